// Writes the seed inputs of the node and wallet fuzz targets from real objects: the fuzz
// chain's blocks and transactions, the files a core writes, a legacy wallet's own save after
// it received and sent, a container of real keys, the requests a node client makes and the
// answers a node gives. The random source is fixed, so the chain (and with it most seeds) is
// the same on every run; wallet records also carry the clock's time.
//   fuzz-seeds <corpus directory>     (writes <dir>/<target>/<name>)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "Chain/ObjectHash.h"
#include "Common/MemoryInputStream.h"
#include "Common/StreamTools.h"
#include "Common/StringTools.h"
#include "FuzzSupport.h"
#include "P2p/LevinProtocol.h"
#include "Serialization/BinaryInputStreamSerializer.h"
#include "StandInNode.h"
#include "WalletSealing.h"
#include "WalletSupport/KeysStorage.h"
#include "chain-records/ChainRecordHashing.h"
#include "core-storage/BlockFileStore.h"
#include "core-storage/FileBlockchainStorage.h"
#include "node-client/NodeRpcProxy.h"
#include "p2p/KvMessage.h"
#include "p2p/NodeServer.h"
#include "p2p/P2pMessages.h"
#include "p2p/QuorvelProtocolDefinitions.h"
#include "rpc/JsonCommands.h"
#include "transfers/BlockchainSynchronizer.h"
#include "transfers/TransfersContainer.h"
#include "transfers/TransfersSynchronizer.h"
#include "unit-support/INodeStubs.h"
#include "unit-support/TestBlockchainGenerator.h"
#include "wallet-green/WalletContainerFile.h"
#include "wallet/WalletFile.h"
#include "wallet/WalletLegacy.h"

using namespace Quorvel;
using FuzzSupport::fail;
using FuzzSupport::putRecord;

namespace {

// Folder that all seeds go under. main sets it from its argument before it calls a seed function,
// because write() builds each path from it.
std::string root;
FuzzSupport::NullLogger logger;
// Counts the files write() has finished, for the total main prints at the end. Writing one name
// twice would count it twice, although the second file replaces the first.
size_t written = 0;

// The targets run with -max_len=4096 and cut longer inputs, seeds included: a sealed file or
// a length-framed record cut short would never reach the reader behind it.
const size_t MAX_SEED_SIZE = 4096;

// Puts one seed at root/target/name. The limit applies to the whole input, mode byte included:
// 4096 bytes pass and 4097 stop the run, so a seed that has grown too long shows up here and not
// as an input cut short in the target.
void write(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  if (bytes.size() > MAX_SEED_SIZE) {
    fail(target + "/" + name + " is longer than the targets read (" + std::to_string(bytes.size()) + " bytes)");
  }
  // The result of mkdir is not looked at, because the folder usually exists from an earlier seed
  // of the same target. If it could not be made, opening the file below fails and the stream check
  // reports it. mkdir makes one level only, so root itself must already exist.
  const std::string dir = root + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    fail("cannot write " + dir + "/" + name);
  }
  ++written;
}

// Puts the mode byte, by which a target chooses what to do with the input, ahead of the rest.
// Without a second argument the result is that single byte.
std::vector<uint8_t> withMode(uint8_t mode, const std::vector<uint8_t>& rest = {}) {
  std::vector<uint8_t> out{mode};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Reads a whole file as raw bytes. A file that cannot be opened gives an empty vector and no
// error.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep the compiler from taking this line for a
  // function declaration.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes a new folder under /tmp and returns its path. The caller has to empty and remove it, as
// blockFileSeeds does at its end.
std::string scratch() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/fuzz-seeds.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    fail("no scratch directory");
  }
  return pattern;
}

// ---- core-fuzz ----
void coreSeeds(const FuzzSupport::Chain& chain) {
  // These blobs are encoded once and reused in many sequences. In the records below tag 0 carries
  // a block, and tags 1 and 2 carry a transaction.
  const BinaryArray spend0 = toBinaryArray(chain.spends[0]);
  const BinaryArray spend1 = toBinaryArray(chain.spends[1]);
  const BinaryArray next = toBinaryArray(chain.nextWithSpend);
  // Each of the three sequences is written once per mode. The two files differ only in their first
  // byte and in the prefix of their name.
  for (uint8_t mode : {0, 1}) {
    const std::string prefix = mode == 0 ? "replay-" : "checked-";
    std::vector<uint8_t> in;
    // Both spends come before the block. nextWithSpend goes with spends[0] (p2pSeeds relays the
    // two as a pair), so spends[1] is the one the block leaves over.
    putRecord(in, 1, spend0);
    putRecord(in, 1, spend1);
    putRecord(in, 0, next);
    write("core-fuzz", prefix + "spends-then-block", withMode(mode, in));
    in.clear();
    // Parent before child: alternative takes the place of the top block and alternativeChild goes
    // one above it, which makes the branch longer than the main chain. The orphan seed further
    // down sends the same two blocks the other way round.
    putRecord(in, 0, toBinaryArray(chain.alternative));
    putRecord(in, 0, toBinaryArray(chain.alternativeChild));
    putRecord(in, 1, spend0);
    write("core-fuzz", prefix + "switch-to-branch", withMode(mode, in));
    in.clear();
    putRecord(in, 2, spend1);
    putRecord(in, 1, spend1);
    putRecord(in, 0, toBinaryArray(chain.blocks[5]));
    write("core-fuzz", prefix + "kept-by-block-then-again", withMode(mode, in));
  }
  std::vector<uint8_t> in;
  // The same spend is offered before the block that carries it and again after, when its inputs
  // are already used on the chain.
  putRecord(in, 1, spend0);
  putRecord(in, 0, next);
  putRecord(in, 1, spend0);
  write("core-fuzz", "replay-spend-after-its-block", withMode(0, in));
  in.clear();
  // The child comes first, while its parent is still unknown, and the parent follows.
  putRecord(in, 0, toBinaryArray(chain.alternativeChild));
  putRecord(in, 0, toBinaryArray(chain.alternative));
  write("core-fuzz", "replay-orphan-then-parent", withMode(0, in));
  // Alternatives of downloads (tag 3 + 6k: a block of download 1 + k % 3; 4: hold; 5: end).
  for (uint8_t mode : {0, 1, 2}) {
    // The mode decides the prefix: 0 gives node-, 1 gives checked-node- and 2 gives replay-rules-.
    // Mode 2 appears only in this loop.
    const std::string prefix = mode == 0 ? "node-" : mode == 1 ? "checked-node-" : "replay-rules-";
    in.clear();
    putRecord(in, 3, toBinaryArray(chain.alternative));
    putRecord(in, 0, toBinaryArray(chain.alternativeChild));
    write("core-fuzz", prefix + "download-switch-to-branch", withMode(mode, in));
    in.clear();
    for (const Block& sibling : chain.siblings) {
      putRecord(in, 3, toBinaryArray(sibling));
    }
    // By the tag rule above, 9 is 3 + 6 * 1, a block of download 1 + 1 = 2, and 15 is 3 + 6 * 2, a
    // block of download 3. Tag 10 is 4 + 6, a hold. The siblings before them all came with tag 3,
    // from download 1.
    putRecord(in, 9, toBinaryArray(chain.siblings[0]));
    putRecord(in, 15, toBinaryArray(chain.alternative));
    putRecord(in, 10, toBinaryArray(chain.siblings[1]));
    // The end of a download needs no block, so its record has an empty body. The alternative sent
    // with tag 15 before the end is then sent once more after it.
    putRecord(in, 5, std::vector<uint8_t>());
    putRecord(in, 15, toBinaryArray(chain.alternative));
    write("core-fuzz", prefix + "download-rooms-and-count", withMode(mode, in));
    in.clear();
    // The same deep block is offered twice, first by download 1 and then by download 2, with a new
    // main chain block offered in between.
    putRecord(in, 3, toBinaryArray(chain.deepAlternative));
    putRecord(in, 1, spend0);
    putRecord(in, 0, next);
    putRecord(in, 9, toBinaryArray(chain.deepAlternative));
    write("core-fuzz", prefix + "download-out-of-the-window", withMode(mode, in));
    // A block on the top's parent and a lighter branch of three blocks, the second carrying
    // its transaction: download 2 takes the third and so holds the two below it too (its
    // room's walk over held ancestors); the fourth block switches to it, parsing what is held
    // again, and pops the parent of download 1's first block; then the popped top again.
    in.clear();
    putRecord(in, 3, toBinaryArray(chain.alternative));
    putRecord(in, 3, toBinaryArray(chain.lighterBranch[0]));
    putRecord(in, 3, toBinaryArray(chain.lighterBranch[1]));
    putRecord(in, 9, toBinaryArray(chain.lighterBranch[2]));
    putRecord(in, 9, toBinaryArray(chain.lighterBranch[3]));
    putRecord(in, 3, toBinaryArray(chain.blocks[chain.blocks.size() - 1]));
    write("core-fuzz", prefix + "download-lighter-branch-switch", withMode(mode, in));
  }
}

// ---- blockfile-fuzz ----
void blockFileSeeds(const FuzzSupport::Chain& chain) {
  const std::string dir = scratch();
  {
    // The core takes over this storage, and both are destroyed at the end of the block. The files
    // are read only after that, when nothing holds them open or has data left to write.
    auto storage = std::make_unique<FileBlockchainStorage>();
    storage->open(dir, "");
    core c(chain.currency, logger, std::move(storage), CoreSettings());
    c.initWithFirstBlock(chain.blocks[0]);
    // Blocks 1 to 3 join the first block, which gives the four entries that the seed names speak
    // of.
    for (size_t i = 1; i < 4; ++i) {
      block_verification_context bvc;
      c.handle_incoming_block_blob(toBinaryArray(chain.blocks[i]), bvc, false, false);
    }
  }
  const std::vector<uint8_t> blocks = readFile(dir + "/blocks.dat");
  const std::vector<uint8_t> index = readFile(dir + "/blockindexes.dat");
  auto raw = [](const std::vector<uint8_t>& b, const std::vector<uint8_t>& i) {
    // Raw layout: mode 0, the length of the block part in two bytes with the low one first, the
    // block part, then the index part. A block part of 700 bytes (0x2BC) is announced as 0xBC,
    // 0x02. Two bytes are enough because write() refuses anything above 4096. With both parts
    // empty only three zero bytes remain.
    std::vector<uint8_t> out{0, static_cast<uint8_t>(b.size()), static_cast<uint8_t>(b.size() >> 8)};
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), i.begin(), i.end());
    return out;
  };
  write("blockfile-fuzz", "raw-four-blocks", raw(blocks, index));
  // The block file loses its last 40 bytes while the index stays whole, so the index describes
  // more than the file holds. The length in front is that of the shortened part, since raw() takes
  // it from its argument.
  write("blockfile-fuzz", "raw-torn-tail", raw(std::vector<uint8_t>(blocks.begin(), blocks.end() - 40), index));
  // The reverse case: the block file is whole and the index lacks its last 8 bytes.
  write("blockfile-fuzz", "raw-unindexed-tail",
        raw(blocks, std::vector<uint8_t>(index.begin(), index.end() - 8)));
  write("blockfile-fuzz", "raw-empty", raw({}, {}));

  // The files the core left are opened again directly, to get at the stored entries one by one.
  // Each entry becomes a record of its own, so an input can change one without shifting a file
  // offset.
  BlockFileStore store;
  store.open(dir, "");
  std::vector<uint8_t> framed;
  for (size_t i = 0; i < store.size(); ++i) {
    putRecord(framed, 0, store.get(i));
  }
  store.close();
  write("blockfile-fuzz", "framed-four-entries", withMode(1, framed));
  // The same entries without the first block: every record names a parent that is not there.
  std::vector<uint8_t> skipped;
  BlockFileStore again;
  again.open(dir, "");
  // Starts at 1 to leave out the first block.
  for (size_t i = 1; i < again.size(); ++i) {
    putRecord(skipped, 0, again.get(i));
  }
  again.close();
  write("blockfile-fuzz", "framed-without-first", withMode(1, skipped));

  const std::string pool = dir + "/pool.bin";
  // The list goes through a real file and back, so the seed has exactly the bytes saveBlobList
  // puts on disk. The same path then serves for the empty list, which is why the first file is
  // read before the second save.
  saveBlobList(pool, {toBinaryArray(chain.spends[0]), toBinaryArray(chain.spends[1])});
  write("blockfile-fuzz", "pool-two-transactions", withMode(2, readFile(pool)));
  saveBlobList(pool, {});
  write("blockfile-fuzz", "pool-empty", withMode(2, readFile(pool)));
  ::unlink(pool.c_str());
  ::unlink((dir + "/blocks.dat").c_str());
  ::unlink((dir + "/blockindexes.dat").c_str());
  ::rmdir(dir.c_str());
}

// ---- p2p-fuzz ----
void p2pSeeds(const FuzzSupport::Chain& chain) {
  // The height of the top block is one less than the number of blocks, because blocks[0] has
  // height 0: 21 blocks would give 20.
  const uint32_t height = static_cast<uint32_t>(chain.blocks.size() - 1);
  // Two views a peer can announce: ours names the same top as the fuzz chain, ahead names the
  // branch block one height above it.
  CORE_SYNC_DATA ours{height, get_block_hash(chain.blocks.back())};
  CORE_SYNC_DATA ahead{height + 1, get_block_hash(chain.alternativeChild)};
  basic_node_data node;
  node.version = P2P_PROTOCOL_VERSION;
  // Fixed values, the time included, keep the encoded messages the same on every run. The ping
  // answer below repeats this peer id.
  node.peer_id = 42;
  node.my_port = 8080;
  node.local_time = 1338224400;

  std::vector<uint8_t> in;
  COMMAND_HANDSHAKE_request handshake{node, ahead};
  putRecord(in, 0, storeToKv(handshake));
  COMMAND_TIMED_SYNC_request timedSync{ours};
  putRecord(in, 2, storeToKv(timedSync));
  COMMAND_TIMED_SYNC_response timedAnswer{1338224400, ahead, std::string(24, '\x01')};
  putRecord(in, 3, storeToKv(timedAnswer));
  COMMAND_PING_response ping{"OK", 42};
  putRecord(in, 4, storeToKv(ping));
  write("p2p-fuzz", "server-handshake-sync-ping", withMode(0, in));
  in.clear();
  COMMAND_HANDSHAKE_response handshakeAnswer{node, ours, std::string(48, '\x02')};
  putRecord(in, 1, storeToKv(handshakeAnswer));
  putRecord(in, 3, storeToKv(COMMAND_TIMED_SYNC_response{1, ours, ""}));
  write("p2p-fuzz", "server-handshake-answer", withMode(0, in));

  // Opens a connection's input with the height and top hash the peer claims. The fields are copied
  // one by one, so no padding from the struct gets in, and the height keeps the byte order of the
  // machine.
  auto syncRecord = [](std::vector<uint8_t>& out, const CORE_SYNC_DATA& data) {
    std::vector<uint8_t> body(4 + sizeof(data.top_id));
    std::memcpy(body.data(), &data.current_height, 4);
    std::memcpy(body.data() + 4, &data.top_id, sizeof(data.top_id));
    putRecord(out, 0, body);
  };
  // A peer one block ahead on a branch: its chain entry, then the blocks asked for.
  in.clear();
  syncRecord(in, ahead);
  NOTIFY_RESPONSE_CHAIN_ENTRY_request entry;
  // The ids start at a block both sides have. With height 20 they stand at 19, 20 and 21, so
  // start_height is 19 and total_height, which counts from block 0, is 22.
  entry.start_height = height - 1;
  entry.total_height = height + 2;
  entry.m_block_ids = {get_block_hash(chain.blocks[height - 1]), get_block_hash(chain.alternative),
                       get_block_hash(chain.alternativeChild)};
  putRecord(in, 5, storeToKv(entry));
  // Only the two branch blocks are delivered. The first id of the chain entry is a block of the
  // main chain, so it need not be sent.
  NOTIFY_RESPONSE_GET_OBJECTS_request objects;
  objects.blocks.push_back(block_complete_entry{toBinaryArray(chain.alternative), {}});
  objects.blocks.push_back(block_complete_entry{toBinaryArray(chain.alternativeChild), {}});
  objects.current_blockchain_height = height + 2;
  putRecord(in, 3, storeToKv(objects));
  write("p2p-fuzz", "chain-branch-download", withMode(1, in));

  in.clear();
  syncRecord(in, ours);
  NOTIFY_NEW_TRANSACTIONS_request txs;
  txs.txs = {toBinaryArray(chain.spends[0]), toBinaryArray(chain.spends[1])};
  putRecord(in, 1, storeToKv(txs));
  NOTIFY_NEW_BLOCK_request newBlock;
  // The block comes with its transaction, which the record before has already relayed, so the
  // receiver meets spends[0] twice.
  newBlock.b = block_complete_entry{toBinaryArray(chain.nextWithSpend), {toBinaryArray(chain.spends[0])}};
  newBlock.current_blockchain_height = height + 2;
  putRecord(in, 0, storeToKv(newBlock));
  NOTIFY_REQUEST_TX_POOL_request pool;
  pool.txs = {getObjectHash(chain.spends[0])};
  putRecord(in, 6, storeToKv(pool));
  write("p2p-fuzz", "chain-relay-transactions-and-block", withMode(1, in));

  in.clear();
  syncRecord(in, ours);
  NOTIFY_REQUEST_CHAIN_request chainRequest;
  // The ids run from the newer block down to the first one of the chain, so the list ends at a
  // block both sides share.
  chainRequest.block_ids = {get_block_hash(chain.blocks[3]), get_block_hash(chain.blocks[0])};
  putRecord(in, 4, storeToKv(chainRequest));
  NOTIFY_REQUEST_GET_OBJECTS_request get;
  get.blocks = {get_block_hash(chain.blocks[4]), get_block_hash(chain.blocks[5])};
  get.txs = {getObjectHash(chain.spends[0])};
  putRecord(in, 2, storeToKv(get));
  write("p2p-fuzz", "chain-requests", withMode(1, in));

  // Levin frames as a peer writes them: a request, a notification and a reply.
  auto frame = [](std::vector<uint8_t>& out, uint32_t command, const BinaryArray& body, bool expects,
                  uint32_t flags, int32_t result) {
    auto le = [&out](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
      }
    };
    // The header takes 8 + 8 + 1 + 4 + 4 + 4 + 4 = 33 bytes, each number with its low byte first,
    // and the body follows at once. The body length starts at byte 8, an offset that declare()
    // below relies on.
    le(LevinProtocol::SIGNATURE, 8);
    le(body.size(), 8);
    out.push_back(expects ? 1 : 0);
    le(command, 4);
    le(static_cast<uint32_t>(result), 4);
    le(flags, 4);
    le(LevinProtocol::PROTOCOL_VERSION, 4);
    out.insert(out.end(), body.begin(), body.end());
  };
  std::vector<uint8_t> frames;
  frame(frames, P2P_COMMAND_HANDSHAKE, storeToKv(handshake), true, LevinProtocol::FLAG_REQUEST, 0);
  frame(frames, NOTIFY_NEW_TRANSACTIONS_ID, storeToKv(txs), false, LevinProtocol::FLAG_REQUEST, 0);
  frame(frames, P2P_COMMAND_PING, storeToKv(ping), false, LevinProtocol::FLAG_REPLY, 1);
  write("p2p-fuzz", "levin-three-frames", withMode(2, frames));
  std::vector<uint8_t> cut;
  frame(cut, P2P_COMMAND_TIMED_SYNC, storeToKv(timedSync), true, LevinProtocol::FLAG_REQUEST, 0);
  // Three bytes are taken off the end of the body. The header still declares the full length, so
  // the input ends while the reader expects more.
  cut.resize(cut.size() - 3);
  write("p2p-fuzz", "levin-cut-frame", withMode(2, cut));

  // Frames whose headers declare more than follows: over the server's handshake frame cap as
  // a first frame (refused), and as a second one (under the frame cap: read until cut).
  const auto declare = [](std::vector<uint8_t>& out, size_t frameAt, uint64_t length) {
    // Overwrites only the length field of the frame that starts at frameAt and leaves its body
    // alone. A length of 65537 (0x10001) is stored as 1, 0, 1 and five zeros.
    for (int i = 0; i < 8; ++i) {
      out[frameAt + 8 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    }
  };
  // Taken from default limits and not written as a number, so both seeds stay one byte above the
  // cap if it changes.
  const uint64_t handshakeCap = NodeServer::Limits().maxHandshakeFrameBytes;
  std::vector<uint8_t> overCap;
  frame(overCap, P2P_COMMAND_HANDSHAKE, storeToKv(handshake), true, LevinProtocol::FLAG_REQUEST, 0);
  declare(overCap, 0, handshakeCap + 1);
  write("p2p-fuzz", "levin-handshake-over-cap", withMode(2, overCap));
  std::vector<uint8_t> large;
  frame(large, P2P_COMMAND_HANDSHAKE, storeToKv(handshake), true, LevinProtocol::FLAG_REQUEST, 0);
  // The size before the second frame is appended is the offset at which that frame starts.
  const size_t second = large.size();
  frame(large, NOTIFY_NEW_TRANSACTIONS_ID, storeToKv(txs), false, LevinProtocol::FLAG_REQUEST, 0);
  declare(large, second, handshakeCap + 1);
  write("p2p-fuzz", "levin-large-after-handshake", withMode(2, large));
}

// ---- rpc-fuzz and node-proxy-fuzz ----
std::string httpRequest(const std::string& path, const std::string& body, bool close = false) {
  // Content-Length is counted from the body, so requests can be joined into one connection and the
  // reader still finds where each one ends. The body "{}" gives 2 and an empty body gives 0.
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

// Method and params are pasted in as they are, without escaping, so params must already be a JSON
// object or array.
std::string jsonRpc(const std::string& method, const std::string& params) {
  return "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"" + method + "\",\"params\":" + params + "}";
}

void rpcAndProxySeeds(const FuzzSupport::Chain& chain) {
  // The requests a node client makes, and the answers a real node gives them.
  std::vector<std::pair<std::string, std::string>> requests;
  {
    FuzzSupport::StandInNode standIn({});
    NodeRpcProxy proxy("127.0.0.1", standIn.getPort());
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    // Counts finished calls and ignores their error, since only the requests matter here. All
    // calls share it, so wait() takes a running total: wait(3) returns once the third call is
    // done. Waiting after each call also keeps the calls in order.
    auto callback = [&](std::error_code) {
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
      changed.notify_all();
    };
    auto wait = [&](int n) {
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return done >= n; })) {
        fail("the node client did not answer within 30 s");
      }
    };
    proxy.init(callback);
    wait(1);
    // The client fills this and the other result variables while the call is under way, so they
    // are declared where they outlive the wait for its callback.
    std::vector<COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_outs_for_amount> outs;
    proxy.getRandomOutsByAmounts({chain.blocks[1].baseTransaction.outputs[0].amount}, 2, outs, callback);
    wait(2);
    std::vector<uint32_t> indexes;
    proxy.getTransactionOutsGlobalIndices(getObjectHash(chain.blocks[3].baseTransaction), indexes, callback);
    wait(3);
    std::vector<BlockShortEntry> shortBlocks;
    uint32_t start = 0;
    proxy.queryBlocks({get_block_hash(chain.blocks[10]), get_block_hash(chain.blocks[0])}, 0, shortBlocks, start,
                      callback);
    wait(4);
    proxy.relayTransaction(chain.spends[0], callback);
    wait(5);
    bool actual = false;
    std::vector<std::unique_ptr<ITransactionReader>> added;
    std::vector<Crypto::Hash> deleted;
    proxy.getPoolSymmetricDifference({}, get_block_hash(chain.blocks.back()), actual, added, deleted, callback);
    wait(6);
    proxy.shutdown();
    requests = standIn.requests();
  }
  // Answers: the real node's, one per path, replayed through a stand-in of its own.
  {
    System::Dispatcher dispatcher;
    FuzzSupport::RpcNode node(dispatcher, logger);
    std::vector<uint8_t> all;
    // One flag per known path: a client may ask for a path repeatedly, but only the first answer
    // becomes a seed.
    std::vector<bool> seen(FuzzSupport::standInPaths().size(), false);
    for (const auto& request : requests) {
      HttpRequest httpRequest;
      httpRequest.setUrl(request.first);
      httpRequest.setBody(request.second);
      httpRequest.addHeader("Host", "127.0.0.1");
      httpRequest.addHeader("Content-Type", "application/json");
      HttpResponse response;
      node.server.answer(httpRequest, response);
      for (size_t i = 0; i < FuzzSupport::standInPaths().size(); ++i) {
        if (FuzzSupport::standInPaths()[i] == request.first && !seen[i]) {
          seen[i] = true;
          // The index of the path is the tag, and the record holds the body alone. The upper bit
          // marks a complete HTTP answer instead, so index 3 becomes 0x83 there. This works while
          // there are at most 128 paths.
          putRecord(all, static_cast<uint8_t>(i), response.getBody());
          std::vector<uint8_t> one;
          putRecord(one, static_cast<uint8_t>(i | 0x80),
                    FuzzSupport::httpAnswer(HttpResponse::statusCode(response.getStatus()), response.getBody()));
          // substr(1) drops the leading slash, so a path "/getinfo" gives the name
          // "answer-getinfo".
          write("node-proxy-fuzz", "answer-" + request.first.substr(1), one);
        }
      }
    }
    write("node-proxy-fuzz", "answers-every-path", all);
    // Mixes both kinds of record: bodies alone for paths 0 and 5, and a complete 503 answer with
    // an empty body for path 3.
    std::vector<uint8_t> failing;
    putRecord(failing, 0, std::string("{\"status\":\"BUSY\"}"));
    putRecord(failing, 0x80 | 3, std::string("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"));
    putRecord(failing, 5, std::string("{\"status\":\"OK\",\"items\":[{}]}"));
    write("node-proxy-fuzz", "busy-node", failing);

    // The same requests as one keep-alive connection to the RPC server, and more.
    std::string connection;
    for (const auto& request : requests) {
      connection += httpRequest(request.first, request.second);
    }
    write("rpc-fuzz", "node-client-requests", FuzzSupport::toBytes(connection));
  }
  const std::string top = Common::podToHex(get_block_hash(chain.blocks.back()));
  const std::string address = chain.currency.accountAddressAsString(chain.miner);
  // Only the last of the five calls asks to close the connection, so the ones before it pass
  // through the keep-alive path.
  std::string calls = httpRequest("/json_rpc", jsonRpc("getblockcount", "{}")) +
                      httpRequest("/json_rpc", jsonRpc("on_getblockhash", "[2]")) +
                      httpRequest("/json_rpc", jsonRpc("getlastblockheader", "{}")) +
                      httpRequest("/json_rpc", jsonRpc("getblockheaderbyhash", "{\"hash\":\"" + top + "\"}")) +
                      httpRequest("/json_rpc", jsonRpc("getblockheaderbyheight", "{\"height\":3}"), true);
  write("rpc-fuzz", "json-rpc-headers", FuzzSupport::toBytes(calls));
  std::string mining =
      httpRequest("/json_rpc",
                  jsonRpc("getblocktemplate", "{\"reserve_size\":8,\"wallet_address\":\"" + address + "\"}")) +
      httpRequest("/json_rpc", jsonRpc("submitblock", "[\"" + Common::toHex(toBinaryArray(chain.alternative)) + "\"]")) +
      httpRequest("/start_mining", "{\"miner_address\":\"" + address + "\",\"threads_count\":1}") +
      httpRequest("/stop_mining", "{}") + httpRequest("/getinfo", "") + httpRequest("/getheight", "{}");
  write("rpc-fuzz", "mining-and-status", FuzzSupport::toBytes(mining));
  // The transaction is submitted before it is looked up by its hash, and the request to stop the
  // daemon comes last so that the others are handled first.
  std::string txs =
      httpRequest("/sendrawtransaction", "{\"tx_as_hex\":\"" + Common::toHex(toBinaryArray(chain.spends[1])) + "\"}") +
      httpRequest("/gettransactions",
                  "{\"txs_hashes\":[\"" + Common::podToHex(getObjectHash(chain.spends[1])) + "\"]}") +
      httpRequest("/stop_daemon", "{}");
  write("rpc-fuzz", "transactions-and-stop", FuzzSupport::toBytes(txs));
  // The chunk declares 3 bytes and holds "{}x", then the empty chunk ends the body. A well-formed
  // request for another path follows on the same connection.
  write("rpc-fuzz", "malformed-then-more",
        FuzzSupport::toBytes("GET /getinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\n{}x\r\n0\r\n\r\n" +
                             httpRequest("/nothing", "[]")));
}

// ---- wallet-fuzz ----
class WalletEvents : public IWalletLegacyObserver {
public:
  // Both callbacks drop the error code: they tell waitFor that something finished, not that it
  // succeeded.
  void synchronizationCompleted(std::error_code) override { bump(syncs); }
  void sendTransactionCompleted(size_t, std::error_code) override { bump(sends); }
  // The counter must be syncs or sends of this object, passed by reference, because the condition
  // reads it again after each wake-up under the mutex that bump() holds. Targets are running
  // totals, so an event that came before the wait still counts.
  void waitFor(const int& counter, int target, const char* what) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return counter >= target; })) {
      fail(std::string("the seed wallet did not ") + what + " within 60 s");
    }
  }
  int syncs = 0;
  int sends = 0;

private:
  void bump(int& counter) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counter;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
};

// The parts of a legacy wallet payload: version, keys record, then the cache and the
// transfers state, each preceded by its length, then (version 2) the unconfirmed sends.
struct LegacyPayload {
  uint8_t version = 0;
  std::string cache;
  std::string state;
  // Number of unconfirmed sends. It stays 0 for a payload below version 2, which has no such part.
  uint64_t reservations = 0;
};

// Takes the payload apart in the order it was written. No part can be skipped, because each one
// starts where the read before it stopped.
LegacyPayload splitLegacyPayload(const std::string& payload) {
  LegacyPayload parts;
  Common::MemoryInputStream in(payload.data(), payload.size());
  Common::read(in, parts.version);
  KeysStorage keys;
  BinaryInputStreamSerializer serializer(in);
  // The keys are not used. Reading them moves the shared stream past their record to the length of
  // the cache.
  keys.serialize(serializer, "keys");
  uint64_t size = 0;
  Common::readVarint(in, size);
  Common::read(in, parts.cache, static_cast<size_t>(size));
  Common::readVarint(in, size);
  Common::read(in, parts.state, static_cast<size_t>(size));
  if (parts.version >= 2) {
    // Only the count is read; the sends themselves stay unread in the stream.
    Common::readVarint(in, parts.reservations);
  }
  return parts;
}

std::string openLegacyPayload(const std::string& sealed) {
  const SecretBytes payload = openWalletPayload(sealed, FuzzSupport::FUZZ_WALLET_PASSWORD);
  return std::string(payload.chars(), payload.size());
}

// Drives one legacy wallet through a reward and a send, saving it before and after the send is
// seen in a block. The payload, cache, state and transfers container seeds are cut or rebuilt from
// these saves, and the wallet container is put together by hand from the chain's keys.
void walletSeeds(const FuzzSupport::Chain& chain) {
  const std::string password = FuzzSupport::FUZZ_WALLET_PASSWORD;
  const Currency& currency = chain.currency;
  TestBlockchainGenerator generator(currency);
  INodeTrivialRefreshStub node(generator);
  WalletEvents events;
  std::string sealedAfterSend;  // the send not yet seen in a block: saved as unconfirmed
  std::string sealed;
  {
    WalletLegacy wallet(currency, node, logger);
    wallet.addObserver(&events);
    wallet.initWithKeys(chain.receiver.getAccountKeys(), password);
    events.waitFor(events.syncs, 1, "synchronize");
    generator.getBlockRewardForAddress(chain.receiver.getAccountKeys().address);
    // A mined reward can be spent only after the unlock window, so that many empty blocks are put
    // on top before the wallet is told of new blocks.
    generator.generateEmptyBlocks(currency.minedMoneyUnlockWindow());
    node.updateObservers();
    events.waitFor(events.syncs, 2, "synchronize after its reward");
    WalletLegacyTransfer transfer;
    transfer.address = currency.accountAddressAsString(chain.miner);
    // The whole balance: no change, so the saved state stays within the targets' input size.
    transfer.amount = static_cast<int64_t>(wallet.actualBalance() - currency.minimumFee());
    wallet.sendTransaction(transfer, currency.minimumFee());
    events.waitFor(events.sends, 1, "send");
    std::stringstream afterSend;
    // This save has to come before updateObservers(), which lets the wallet see new blocks and
    // with them its own send.
    wallet.save(afterSend);
    sealedAfterSend = afterSend.str();
    node.updateObservers();
    events.waitFor(events.syncs, 3, "synchronize after its send");
    std::stringstream out;
    wallet.save(out);
    sealed = out.str();
    wallet.removeObserver(&events);
    wallet.shutdown();
  }
  const std::string unconfirmed = openLegacyPayload(sealedAfterSend);
  // Makes sure the seed holds what its name says: if the send were already confirmed, the run
  // stops here instead of writing a seed without that part.
  if (splitLegacyPayload(unconfirmed).reservations == 0) {
    fail("the wallet saved right after its send holds no unconfirmed send");
  }
  write("wallet-fuzz", "legacy-payload-unconfirmed-send", withMode(2, FuzzSupport::toBytes(unconfirmed)));

  const std::string payload = openLegacyPayload(sealed);
  write("wallet-fuzz", "legacy-file", withMode(0, FuzzSupport::toBytes(FuzzSupport::sealLegacyWallet(payload))));
  write("wallet-fuzz", "legacy-payload", withMode(2, FuzzSupport::toBytes(payload)));

  const LegacyPayload parts = splitLegacyPayload(payload);
  const std::string& state = parts.state;
  std::vector<uint8_t> records;
  putRecord(records, 0, parts.cache);
  write("wallet-fuzz", "transaction-cache", withMode(6, records));
  records.clear();
  putRecord(records, 0, state);
  // An empty second record with the same tag follows the real state, so the input also covers a
  // state of no bytes.
  putRecord(records, 0, std::string());
  write("wallet-fuzz", "transfers-state", withMode(5, records));

  INodeDummyStub dummy;
  // The dummy node brings no blocks. These objects exist only to load the saved state and hand out
  // the container built from it.
  BlockchainSynchronizer sync(dummy, currency.genesisBlockHash());
  TransfersSyncronizer transfers(currency, sync, dummy);
  AccountSubscription subscription;
  subscription.keys = chain.receiver.getAccountKeys();
  subscription.spendableAge = currency.minedMoneyUnlockWindow();
  ITransfersSubscription& sub = transfers.addSubscription(subscription);
  std::istringstream stateStream(state);
  transfers.load(stateStream);
  std::ostringstream container;
  // The cast is to a reference, so a container of another type throws std::bad_cast instead of
  // giving a null pointer.
  dynamic_cast<TransfersContainer&>(sub.getContainer()).save(container);
  records.clear();
  putRecord(records, 0, container.str());
  write("wallet-fuzz", "transfers-container", withMode(4, records));

  // A container of two addresses sharing the receiver's view key, in the layout of
  // WalletContainerFile.h; opening it back checks the layout written here.
  std::string green(1, '\x01');
  const AccountKeys& r = chain.receiver.getAccountKeys();
  green.append(reinterpret_cast<const char*>(&r.address.viewingPublicKey), 32);
  green.append(reinterpret_cast<const char*>(&r.viewingSecretKey), 32);
  // Must equal the number of accounts in the loop below, since the reader learns from it how many
  // entries follow.
  const uint32_t count = 2;
  green.append(reinterpret_cast<const char*>(&count), 4);
  for (const AccountBase* account : {&chain.receiver, &chain.miner}) {
    const AccountKeys& k = account->getAccountKeys();
    // Only the spend keys of each account are written. The miner's own view key is left out,
    // because the container has one pair of view keys for all addresses.
    green.append(reinterpret_cast<const char*>(&k.address.spendingPublicKey), 32);
    green.append(reinterpret_cast<const char*>(&k.spendingSecretKey), 32);
    FuzzSupport::putU64(green, 1338224400);
  }
  const std::string greenFile = FuzzSupport::sealWalletContainerPayload(green);
  WalletContainerKeys opened = openWalletContainer(greenFile, password);
  // The second address is compared because it lies behind all other fields: a field of the wrong
  // width earlier on would shift it and the keys would differ.
  if (opened.addresses.size() != 2 || opened.addresses[1].spendKey.publicKey != chain.miner.getAccountKeys().address.spendingPublicKey) {
    fail("the container layout written here is not the one the reader reads");
  }
  write("wallet-fuzz", "container-file", withMode(1, FuzzSupport::toBytes(greenFile)));
  write("wallet-fuzz", "container-payload", withMode(3, FuzzSupport::toBytes(green)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz-seeds <corpus directory>\n";
    return 2;
  }
  root = argv[1];
  // The chain is built once here, and all the seed functions read the same one, so a block in one
  // target's seeds is the same block in another's.
  const FuzzSupport::Chain& chain = FuzzSupport::Chain::get();
  coreSeeds(chain);
  blockFileSeeds(chain);
  p2pSeeds(chain);
  rpcAndProxySeeds(chain);
  walletSeeds(chain);
  std::cout << written << " seed inputs written under " << root << "\n";
  return 0;
}
