/*
 * Answers the node's HTTP requests by turning JSON bodies into calls on the core, the miner and
 * the p2p side, and their results back into JSON. processRequest first lets refusal() turn away
 * browsers, foreign hosts and wrong methods or content types, then sends "/json_rpc" to
 * processJsonRpc and other paths through the jsonPaths table. Each route bounds the number of JSON
 * values before it parses a body. Long bodies, and the whole of a pool changes request, are worked
 * on in a separate thread through runAside, one at a time. Plain paths report bad input as HTTP
 * 400 and many other failures in a "status" field, while JSON-RPC methods report theirs as error
 * objects.
 */
#include "rpc/NodeRpcServer.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>
#include <thread>

#include "Common/StringTools.h"
#include "Serialization/BinarySerializationTools.h"
#include "System/EventLock.h"
#include "System/InterruptedException.h"
#include "System/Ipv4Address.h"
#include "System/WaitAside.h"
#include "chain-records/ChainRecordHashing.h"
#include "chain/TransactionUtils.h"
#include "core/Core.h"
#include "miner/Miner.h"
#include "p2p/NodeServer.h"
#include "p2p/QuorvelProtocolHandler.h"
#include "rpc/CoreRpcCommands.h"
#include "rpc/JsonCommands.h"
#include "serialization/JsonElementCount.h"

namespace Quorvel {

namespace {

// Error codes of the JSON-RPC methods below; clients see these numbers, so changing one changes
// the interface. They lie apart from the protocol's own -32xxx codes in JsonRpc.h.
const int ERR_WRONG_PARAM = -1;
const int ERR_WRONG_WALLET_ADDRESS = -2;
const int ERR_INTERNAL = -5;
const int ERR_WRONG_BLOCKBLOB = -6;
const int ERR_BLOCK_NOT_ACCEPTED = -7;
const int ERR_TOO_BIG_HEIGHT = -8;

// A body longer than this is counted and parsed on a thread of its own.
const size_t PARSE_ASIDE_BYTES = 1024 * 1024;

// Bad input on a JSON path: HTTP 400 with the reason.
class BadRequest : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Turns whatever a record's loading throws into BadRequest, so that wrong types or missing fields
// are answered as the caller's mistake: 400 on a plain path.
template <typename T>
T readParams(const Common::JsonValue& value) {
  T record;
  try {
    loadFromJsonValue(record, value);
  } catch (const std::exception& e) {
    throw BadRequest(std::string("wrong parameters: ") + e.what());
  }
  return record;
}

template <typename T>
Common::JsonValue toJson(const T& record) {
  JsonOutputStreamSerializer s;
  serialize(const_cast<T&>(record), s);
  return s.getValue();
}

// At most `most` bytes of `text` for an answer or a log line, cut at the start of a UTF-8
// character: a cut sequence would make the whole answer invalid UTF-8.
std::string excerpt(const std::string& text, size_t most) {
  if (text.size() <= most) {
    return text;
  }
  // For example, "aé" is the bytes 61 c3 a9. Cut at 2, text[2] is a9, a continuation byte, so the
  // end moves back to 1 and "a" is returned. The result may thus be shorter than `most`, never
  // longer.
  size_t end = most;
  // Back over the continuation bytes (10xxxxxx) of the character the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

// Accepts exactly 64 hex digits; `hash` is meaningful only when this returns true.
bool parseHash(const std::string& text, Crypto::Hash& hash) {
  return text.size() == 64 && Common::podFromHex(text, hash);
}

// Keeps the order and any duplicates of the given ids. One bad id refuses the whole list, so
// callers never work on part of it.
std::vector<Crypto::Hash> parseHashes(const std::vector<std::string>& texts, size_t maxCount) {
  // Checked before any conversion, so an overlong list costs no hashing or hex work.
  if (texts.size() > maxCount) {
    throw BadRequest("too many ids: " + std::to_string(texts.size()));
  }
  std::vector<Crypto::Hash> hashes;
  for (const auto& text : texts) {
    Crypto::Hash hash;
    if (!parseHash(text, hash)) {
      // The text comes from the client and may be very long; the answer quotes at most 80 bytes of
      // it.
      throw BadRequest("not an id: " + excerpt(text, 80));
    }
    hashes.push_back(hash);
  }
  return hashes;
}

// A JSON path's body: an object (no body: an empty one) of at most `maxElements` values.
Common::JsonValue parseBody(const std::string& body, size_t maxElements) {
  Common::JsonValue params(Common::JsonValue::OBJECT);
  if (body.empty()) {
    return params;
  }
  // Counting goes over the raw text, so a body of many tiny values is refused before a tree is
  // built for it. The limit belongs to the path: one taking lists of ids allows more.
  const size_t elements = Common::countJsonElements(body, maxElements);
  if (elements > maxElements) {
    throw BadRequest("too many JSON elements: more than " + std::to_string(maxElements) + " for this path");
  }
  try {
    params = Common::JsonValue::fromString(body);
  } catch (const std::exception&) {
    throw BadRequest("body is not JSON");
  }
  // Handlers look up members by name, so an array or a bare value is turned away here and they can
  // rely on an object.
  if (!params.isObject()) {
    throw BadRequest("body is not a JSON object");
  }
  return params;
}

// The answer of paths that have nothing else to report, also used for refusals and bad input.
Common::JsonValue statusOnly(const std::string& status) {
  STATUS_STRUCT response;
  response.status = status;
  return toJson(response);
}

// Paths that change the node's state (or, for /json_rpc, may): never by a plain GET, which
// a web page can make a browser send anywhere.
const std::set<std::string> STATE_CHANGING_PATHS = {"/start_mining", "/stop_mining", "/stop_daemon",
                                                    "/sendrawtransaction", "/json_rpc"};

std::string lowerCase(std::string text) {
  for (auto& c : text) {
    // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast through unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// `name` must be given in lower case, as only the request's header names are lowered. A header
// that is there with an empty value counts as present.
bool hasHeader(const HttpRequest& request, const std::string& name) {
  for (const auto& header : request.getHeaders()) {
    if (lowerCase(header.first) == name) {
      return true;
    }
  }
  return false;
}

// "application/json", in any case, with or without parameters ("; charset=utf-8").
bool isJsonContentType(const std::string& value) {
  // Without a semicolon find gives npos, and substr then takes the whole value.
  std::string type = value.substr(0, value.find(';'));
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  type.erase(type.begin(), std::find_if(type.begin(), type.end(), notSpace));
  // The base() of the reverse iterator points just past the last character that is not a space, so
  // the erase takes the trailing spaces only.
  type.erase(std::find_if(type.rbegin(), type.rend(), notSpace).base(), type.end());
  return lowerCase(type) == "application/json";
}

// The host name of a Host header without a port suffix.
std::string hostName(const std::string& host) {
  size_t colon = host.rfind(':');
  // Only a colon followed by nothing but digits starts a port: "localhost:8080" becomes
  // "localhost", while "localhost:" stays whole and so matches no allowed name.
  if (colon != std::string::npos && colon + 1 < host.size() &&
      std::all_of(host.begin() + colon + 1, host.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return host.substr(0, colon);
  }
  return host;
}

}  // namespace

NodeRpcServer::NodeRpcServer(System::Dispatcher& dispatcher, Logging::ILogger& log, core& c,
                             QuorvelProtocolHandler& protocol, NodeServer& p2p, miner& m)
    : HttpServer(dispatcher, log),
      c(c),
      protocol(protocol),
      p2p(p2p),
      m(m),
      maxPoolIds(maxKnownPoolIds(c.currency().minimumFee())),
      poolChangesBodyBytes(maxPoolChangesBody(c.currency().minimumFee())),
      asideFree(dispatcher) {
  // runAside waits for this event to take its turn; it has to start out set, or the first caller
  // would wait for a turn nobody gives back.
  asideFree.set();
  using namespace std::placeholders;
  // Makes a table entry: the handler bound to this server, the most JSON values its body may hold,
  // and whether the handler itself runs off the dispatcher's thread. The binding holds `this`, so
  // the table is tied to this object.
  auto path = [this](Common::JsonValue (NodeRpcServer::*handler)(const Common::JsonValue&), size_t maxElements,
                     bool aside = false) {
    return JsonPath{std::bind(handler, this, _1), maxElements, aside};
  };
  // A path that takes a list gets the list's limit plus FEW_ELEMENTS for the object and its other
  // fields. These limits must keep up with the ones the handlers check, or a list the handler
  // allows would be refused before reaching it. Only "/get_pool_changes" sets `aside`: its handler
  // must not touch the p2p side, the miner or other state of the dispatcher's thread.
  jsonPaths = {
      {"/getinfo", path(&NodeRpcServer::onGetInfo, FEW_ELEMENTS)},
      {"/getheight", path(&NodeRpcServer::onGetHeight, FEW_ELEMENTS)},
      {"/start_mining", path(&NodeRpcServer::onStartMining, FEW_ELEMENTS)},
      {"/stop_mining", path(&NodeRpcServer::onStopMining, FEW_ELEMENTS)},
      {"/stop_daemon", path(&NodeRpcServer::onStopDaemon, FEW_ELEMENTS)},
      {"/sendrawtransaction", path(&NodeRpcServer::onSendRawTransaction, FEW_ELEMENTS)},
      {"/queryblocks", path(&NodeRpcServer::onQueryBlocks, MAX_IDS + FEW_ELEMENTS)},
      {"/get_pool_changes", path(&NodeRpcServer::onGetPoolChanges, maxPoolIds + FEW_ELEMENTS, true)},
      {"/getrandom_outs", path(&NodeRpcServer::onGetRandomOuts, 1000 + FEW_ELEMENTS)},
      {"/get_o_indexes", path(&NodeRpcServer::onGetOutputIndexes, FEW_ELEMENTS)},
      {"/gettransactions", path(&NodeRpcServer::onGetTransactions, 1000 + FEW_ELEMENTS)},
  };
  // Methods reached through "/json_rpc". They get the whole call instead of its params, as some
  // read an object through loadParams and others a bare array.
  rpcHandlers = {
      {"getblocktemplate", std::bind(&NodeRpcServer::onGetBlockTemplate, this, _1)},
      {"submitblock", std::bind(&NodeRpcServer::onSubmitBlock, this, _1)},
      {"getlastblockheader", std::bind(&NodeRpcServer::onGetLastBlockHeader, this, _1)},
      {"getblockheaderbyhash", std::bind(&NodeRpcServer::onGetBlockHeaderByHash, this, _1)},
      {"getblockheaderbyheight", std::bind(&NodeRpcServer::onGetBlockHeaderByHeight, this, _1)},
      {"getblockcount", std::bind(&NodeRpcServer::onGetBlockCount, this, _1)},
      {"on_getblockhash", std::bind(&NodeRpcServer::onGetBlockHash, this, _1)},
  };
}

// Gives the divisor for maxKnownPoolIds. It must not exceed the size of any transaction the pool
// can hold, or the id limit would come out too low for a full pool.
size_t NodeRpcServer::smallestPoolTransactionBytes(uint64_t minimumFee) {
  // A pool transaction has an input, and inputs worth the minimum fee more than its outputs; it
  // may have no output and an empty extra. The smallest input spends a multisignature output:
  // no ring and no key image, one signature, as an output needs at least one.
  Transaction tx;
  tx.version = TRANSACTION_VERSION_1;
  MultisignatureInput input;
  input.amount = minimumFee;
  input.signatureCount = 1;
  tx.inputs.push_back(input);
  // One list of signatures for the one input, with the single signature that signatureCount
  // promises.
  tx.signatures.push_back({Crypto::Signature()});
  // Measured by serializing the sample, so the figure follows the binary format without being kept
  // by hand.
  return toBinaryArray(tx).size();
}

// The pool is bounded in bytes, so its byte limit divided by the smallest transaction bounds the
// number of ids a client can know. With a limit of 1,000,000 bytes and a smallest size of 90, that
// would be 11,111 ids, rounded down.
size_t NodeRpcServer::maxKnownPoolIds(uint64_t minimumFee) {
  return CoreSettings::node().poolByteLimit / smallestPoolTransactionBytes(minimumFee);
}

size_t NodeRpcServer::maxPoolChangesBody(uint64_t minimumFee) {
  // An id in JSON is 64 hex digits and two quotes, 66 bytes, and a comma follows it. Each id is
  // allowed 76 bytes in total, and the rest of the body 4096: 1,000 ids would give 80,096 bytes.
  return maxKnownPoolIds(minimumFee) * (66 + 1 + 9) + 4096;
}

// Lets one path take a longer body than the general limit, as a client with a full pool sends all
// the ids it knows. The maximum keeps that path from ever getting less than the others.
size_t NodeRpcServer::maxBodyBytes(const std::string& target) const {
  if (target == "/get_pool_changes") {
    return std::max(poolChangesBodyBytes, HttpServer::maxBodyBytes(target));
  }
  return HttpServer::maxBodyBytes(target);
}

// Has to be at least as large as anything maxBodyBytes returns, so a path given a longer limit
// there must be counted here too.
size_t NodeRpcServer::largestBodyBytes() const {
  return std::max(poolChangesBodyBytes, HttpServer::largestBodyBytes());
}

void NodeRpcServer::runAside(const std::function<void()>& work) {
  // One thread at a time: a client can make the node spend one CPU and hold one parsed body.
  System::EventLock turn(asideFree);
  // Destruction runs in reverse order: `join` waits for the thread, then `worker` goes, then
  // `turn` is given back. Destroying a std::thread that is still joinable ends the process, so the
  // guard must be declared after `worker`. As the thread has ended before this returns, even by an
  // exception, callers may pass work that refers to their locals.
  std::thread worker;
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) {
        thread.join();
      }
    }
  } join{worker};
  System::waitAside(
      dispatcher, [&worker](std::function<void()>&& task) { worker = std::thread(std::move(task)); }, work);
}

void NodeRpcServer::start(const std::string& address, uint16_t port) {
  HttpServer::start(address, port);
  // Reached only when the base class has started listening without an exception, so the warning
  // tells of a server that is really up.
  if (!System::Ipv4Address(address).isLoopback()) {
    logger(Logging::WARNING) << "RPC server bound to " << address
                             << ", outside the loopback network: whoever reaches it can stop the node";
  }
}

// Returns an empty string when the request may go on; otherwise the reason, with the matching HTTP
// status already set in `response`. The checks run from who is asking to how: origin, host,
// method, then content type.
std::string NodeRpcServer::refusal(const HttpRequest& request, bool stateChanging, HttpResponse& response) const {
  // A browser adds Origin to cross-origin requests (and to every POST); our clients never do.
  if (hasHeader(request, "origin")) {
    response.setStatus(HttpResponse::STATUS_403);
    return "requests from web pages are refused";
  }
  // A name other than ours: a page whose name was rebound to this address. No Host at all is
  // no browser.
  std::string host = lowerCase(hostName(request.getHeader("Host")));
  if (!host.empty() && host != "localhost" && host != "127.0.0.1" && host != lowerCase(getBindAddress())) {
    response.setStatus(HttpResponse::STATUS_403);
    return "host not allowed";
  }
  const std::string& method = request.getMethod();
  // POST is accepted everywhere, GET only on paths that change nothing, and any other method
  // nowhere.
  if (method != "POST" && (method != "GET" || stateChanging)) {
    response.setStatus(HttpResponse::STATUS_405);
    return stateChanging ? "only POST changes the node" : "method not allowed";
  }
  // A state-changing path needs the JSON content type even with an empty body. A web form cannot
  // send that type, and a script on another site has to ask the server first. A GET without a body
  // needs none.
  if ((stateChanging || !request.getBody().empty()) && !isJsonContentType(request.getHeader("Content-Type"))) {
    response.setStatus(HttpResponse::STATUS_415);
    return "the body must be sent as application/json";
  }
  return std::string();
}

void NodeRpcServer::processRequest(const HttpRequest& request, HttpResponse& response) {
  std::string path = request.getUrl();
  // Comes before any routing or parsing, so a refused request costs no JSON work and reaches no
  // handler.
  std::string refused = refusal(request, STATE_CHANGING_PATHS.count(path) != 0, response);
  if (!refused.empty()) {
    // The path is the client's text, so the log gets at most 80 bytes of it.
    logger(Logging::DEBUGGING) << request.getMethod() << " " << excerpt(path, 80) << " refused: " << refused;
    response.setBody(statusOnly("Failed: " + refused).toString());
    return;
  }
  if (path == "/json_rpc") {
    processJsonRpc(request, response);
    return;
  }
  auto entry = jsonPaths.find(path);
  if (entry == jsonPaths.end()) {
    response.setStatus(HttpResponse::STATUS_404);
    response.setBody("{\"status\":\"Unknown path\"}");
    return;
  }
  try {
    const JsonPath& handler = entry->second;
    const std::string& body = request.getBody();
    std::string answer;
    if (handler.aside) {
      // Parsing, the handler and the writing of the answer all run on the other thread, as each
      // can be long for a full pool. `answer` is set there and read here after runAside has
      // returned.
      runAside([&] { answer = handler.handler(parseBody(body, handler.maxElements)).toString(); });
    } else {
      Common::JsonValue params;
      if (body.size() > PARSE_ASIDE_BYTES) {
        // Only the parse of a long body moves to the other thread; the handler below still runs on
        // the dispatcher's thread, where it may use the miner and the p2p side.
        runAside([&] { params = parseBody(body, handler.maxElements); });
      } else {
        params = parseBody(body, handler.maxElements);
      }
      answer = handler.handler(params).toString();
    }
    response.setBody(std::move(answer));
  } catch (const BadRequest& e) {
    // Only BadRequest is answered here; other exceptions of a handler pass on to the caller of
    // processRequest.
    response.setStatus(HttpResponse::STATUS_400);
    response.setBody(statusOnly(std::string("Failed: ") + e.what()).toString());
  }
  // Runs after the answer is filled in and only for status 200: a stop request whose body was
  // refused with 400 leaves the node running. `onStop` may be unset, and calling an empty
  // std::function would throw.
  if (path == "/stop_daemon" && response.getStatus() == HttpResponse::STATUS_200 && onStop) {
    onStop();
  }
}

// Every JsonRpcError, from parsing to the handler, ends up in the answer's "error" member, and the
// HTTP status is left alone. Clients therefore have to look at the body to see whether a call
// failed.
void NodeRpcServer::processJsonRpc(const HttpRequest& request, HttpResponse& response) {
  JsonRpc::JsonRpcResponse answer;
  try {
    JsonRpc::JsonRpcRequest call;
    // Its methods carry no lists: a few elements (submitblock's one is a string).
    const std::string& body = request.getBody();
    // Shared by both branches below, so short and long bodies meet the same limit and the same
    // errors.
    auto parse = [&] {
      if (Common::countJsonElements(body, FEW_ELEMENTS) > FEW_ELEMENTS) {
        throw JsonRpc::JsonRpcError(JsonRpc::errInvalidRequest,
                                    "too many JSON elements: more than " + std::to_string(FEW_ELEMENTS));
      }
      call.parseRequest(body);
    };
    if (body.size() > PARSE_ASIDE_BYTES) {
      runAside(parse);
    } else {
      parse();
    }
    // Set before the method is looked up, so the errors for an unknown method or a failing handler
    // carry the caller's id.
    answer.setId(call.getId());
    auto handler = rpcHandlers.find(call.getMethod());
    if (handler == rpcHandlers.end()) {
      throw JsonRpc::JsonRpcError(JsonRpc::errMethodNotFound);
    }
    try {
      answer.setResult(handler->second(call));
    } catch (const BadRequest& e) {
      // Translated so that helpers throwing BadRequest can also serve JSON-RPC methods; without
      // this it would escape the outer catch, which takes only JsonRpcError.
      throw JsonRpc::JsonRpcError(JsonRpc::errInvalidParams, e.what());
    }
  } catch (const JsonRpc::JsonRpcError& error) {
    answer.setError(error);
  }
  response.setBody(answer.getBody());
}

Common::JsonValue NodeRpcServer::onGetInfo(const Common::JsonValue&) {
  COMMAND_RPC_GET_INFO::response r;
  // The height is the number of blocks, and blocks are numbered from 0, so the top block is height
  // - 1. The subtraction relies on the chain holding at least one block.
  uint32_t height = c.get_current_blockchain_height();
  r.height = height;
  uint64_t difficulty = 0;
  c.getBlockDifficulty(height - 1, difficulty);
  r.difficulty = difficulty;
  // Every block has one base transaction, which is not counted: 130 transactions in 100 blocks
  // give 30.
  r.tx_count = c.get_blockchain_total_transactions() - height;
  r.tx_pool_size = c.get_pool_transactions_count();
  r.alt_blocks_count = c.get_alternative_blocks_count();
  r.outgoing_connections_count = p2p.getOutgoingConnectionsCount();
  r.incoming_connections_count = p2p.getIncomingConnectionsCount();
  r.white_peerlist_size = p2p.getPeerlistManager().get_white_peers_count();
  r.grey_peerlist_size = p2p.getPeerlistManager().get_gray_peers_count();
  // An index, not a count, hence the - 1. With 120 observed from peers and 100 of our own it is
  // 119; the maximum keeps it from falling below our own top block.
  r.last_known_block_index = std::max(protocol.getObservedHeight(), height) - 1;
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

Common::JsonValue NodeRpcServer::onGetHeight(const Common::JsonValue&) {
  COMMAND_RPC_GET_HEIGHT::response r;
  // The number of blocks, one more than the top block's index.
  r.height = c.get_current_blockchain_height();
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

// Failures are told in the status text with HTTP 200, so a client must compare the status with the
// OK value.
Common::JsonValue NodeRpcServer::onStartMining(const Common::JsonValue& params) {
  auto request = readParams<COMMAND_RPC_START_MINING::request>(params);
  AccountPublicAddress address;
  if (!c.currency().parseAccountAddressString(request.miner_address, address)) {
    return statusOnly("Failed, wrong address");
  }
  // Accepts 1 to 64 threads. The test comes before the cast to size_t, so the value cast is
  // already small.
  if (request.threads_count == 0 || request.threads_count > 64) {
    return statusOnly("Failed, wrong threads count");
  }
  if (!m.start(address, static_cast<size_t>(request.threads_count))) {
    return statusOnly("Failed, mining not started");
  }
  return statusOnly(CORE_RPC_STATUS_OK);
}

Common::JsonValue NodeRpcServer::onStopMining(const Common::JsonValue&) {
  m.stop();
  return statusOnly(CORE_RPC_STATUS_OK);
}

// Only says that the request was taken. processRequest calls onStop once this answer is in the
// response, so stopping here instead would come before the answer exists.
Common::JsonValue NodeRpcServer::onStopDaemon(const Common::JsonValue&) {
  return statusOnly(CORE_RPC_STATUS_OK);
}

Common::JsonValue NodeRpcServer::onSendRawTransaction(const Common::JsonValue& params) {
  auto request = readParams<COMMAND_RPC_SEND_RAW_TX::request>(params);
  BinaryArray blob;
  // The length is tested first, so an oversized string is never decoded. An empty string may pass
  // as hex but is no transaction, hence the test of the blob.
  if (request.tx_as_hex.size() > MAX_BLOB_HEX || !Common::fromHex(request.tx_as_hex, blob) || blob.empty()) {
    return statusOnly("Failed to parse hex representation of transaction");
  }
  // The braces give the flags defined values, whatever the core leaves unset.
  tx_verification_context tvc{};
  c.handle_incoming_tx(blob, tvc, false);
  if (tvc.verificationFailed) {
    return statusOnly(tvc.txFeeTooSmall ? "Failed, fee too small" : "Failed");
  }
  // Passed on to peers only when it is new to the pool and fit for relaying. One that passed the
  // checks without being added is still answered OK, but sends no traffic.
  if (tvc.addedToPool && tvc.shouldBeRelayed) {
    NOTIFY_NEW_TRANSACTIONS_request relay;
    relay.txs.push_back(blob);
    protocol.relay_transactions(relay);
  }
  return statusOnly(CORE_RPC_STATUS_OK);
}

// Returns blocks for a client that names the block ids it has. The ids reach the core in the order
// sent, and at least one is required.
Common::JsonValue NodeRpcServer::onQueryBlocks(const Common::JsonValue& params) {
  auto request = readParams<COMMAND_RPC_QUERY_BLOCKS::request>(params);
  std::vector<Crypto::Hash> ids = parseHashes(request.block_ids, MAX_IDS);
  if (ids.empty()) {
    throw BadRequest("no block ids");
  }
  COMMAND_RPC_QUERY_BLOCKS::response r;
  uint32_t start = 0;
  uint32_t current = 0;
  uint32_t offset = 0;
  std::vector<BlockFullInfo> entries;
  // A failed query is no bad input: it is answered with HTTP 200 and a status text, without items.
  if (!c.queryBlocks(ids, request.timestamp, start, current, offset, entries)) {
    r.status = "Failed to perform query";
    return toJson(r);
  }
  r.start_height = start;
  r.current_height = current;
  r.full_offset = offset;
  for (const auto& entry : entries) {
    block_complete_entry_json item;
    item.block_id = Common::podToHex(entry.block_id);
    // Block and transactions go out as the hex of their binary form, two digits for each byte.
    item.block = Common::toHex(entry.block);
    for (const auto& tx : entry.txs) {
      item.txs.push_back(Common::toHex(tx));
    }
    r.items.push_back(std::move(item));
  }
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

// Runs aside (see the constructor): the core and the currency only.
Common::JsonValue NodeRpcServer::onGetPoolChanges(const Common::JsonValue& params) {
  // Read from the tree in place: a pool's worth of ids copied into strings first would cost
  // more than the rest of the answer.
  Crypto::Hash tail;
  const Common::JsonValue* tailValue = params.find("tail_block_id");
  if (tailValue == nullptr || !tailValue->isString() || !parseHash(tailValue->getString(), tail)) {
    throw BadRequest("not an id: tail_block_id");
  }
  std::vector<Crypto::Hash> known;
  // The list may be left out, which means that the client knows no pool transactions and is the
  // same as an empty list.
  if (const Common::JsonValue* ids = params.find("known_txs_ids")) {
    if (!ids->isArray()) {
      throw BadRequest("wrong parameters: known_txs_ids is not a list");
    }
    // Tested on the count as sent, duplicates included, and before the reserve, so the memory
    // taken here is bounded by the pool's own limit.
    if (ids->size() > maxPoolIds) {
      throw BadRequest("too many known_txs_ids: " + std::to_string(ids->size()) + ", at most " +
                       std::to_string(maxPoolIds) + " (the most transactions the pool holds)");
    }
    known.reserve(ids->size());
    for (const auto& id : ids->getArray()) {
      Crypto::Hash hash;
      if (!id.isString() || !parseHash(id.getString(), hash)) {
        throw BadRequest("not an id in known_txs_ids");
      }
      known.push_back(hash);
    }
  }
  // In order, the core's set of them is built in linear time.
  std::sort(known.begin(), known.end());
  // std::unique removes only neighbouring duplicates, so it depends on the sort above: b, a, b
  // becomes a, b, b and then a, b.
  known.erase(std::unique(known.begin(), known.end()), known.end());
  std::vector<Transaction> added;
  std::vector<Crypto::Hash> deleted;
  COMMAND_RPC_GET_POOL_CHANGES::response r;
  // Compares the client's tail block and known ids with the node's. The flag tells whether the
  // tail is still current; the two lists tell what to add and what to drop.
  r.is_tail_block_actual = c.getPoolChanges(tail, known, added, deleted);
  for (const auto& tx : added) {
    r.added_txs.push_back(Common::toHex(toBinaryArray(tx)));
  }
  for (const auto& id : deleted) {
    r.deleted_txs_ids.push_back(Common::podToHex(id));
  }
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

Common::JsonValue NodeRpcServer::onGetRandomOuts(const Common::JsonValue& params) {
  auto request = readParams<COMMAND_RPC_GET_RANDOM_OUTPUTS::request>(params);
  // Bounds one answer to 1000 amounts of 100 outputs, 100,000 entries. The 1000 also stands in
  // this path's element limit in the constructor, so change both together.
  if (request.amounts.size() > 1000 || request.outs_count > 100) {
    throw BadRequest("too many amounts or outputs");
  }
  COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_request coreRequest;
  coreRequest.amounts = request.amounts;
  coreRequest.outs_count = request.outs_count;
  COMMAND_RPC_GET_RANDOM_OUTPUTS_FOR_AMOUNTS_response coreResponse;
  COMMAND_RPC_GET_RANDOM_OUTPUTS::response r;
  if (!c.get_random_outs_for_amounts(coreRequest, coreResponse)) {
    r.status = "Failed";
    return toJson(r);
  }
  for (const auto& forAmount : coreResponse.outs) {
    random_outs_for_amount_json item;
    item.amount = forAmount.amount;
    for (const auto& out : forAmount.outs) {
      // The index and the key travel together, since a client building a ring needs the key to use
      // and the index to refer to it.
      item.outs.push_back(random_out_entry_json{out.global_amount_index, Common::podToHex(out.out_key)});
    }
    r.outs.push_back(std::move(item));
  }
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

Common::JsonValue NodeRpcServer::onGetOutputIndexes(const Common::JsonValue& params) {
  auto request = readParams<COMMAND_RPC_GET_TX_GLOBAL_OUTPUTS_INDEXES::request>(params);
  Crypto::Hash id;
  if (!parseHash(request.txid, id)) {
    throw BadRequest("not an id: txid");
  }
  std::vector<uint32_t> indexes;
  COMMAND_RPC_GET_TX_GLOBAL_OUTPUTS_INDEXES::response r;
  // An id the core has no indexes for is a "Failed" status with HTTP 200, while text that is no id
  // at all was a 400 above.
  if (!c.get_tx_outputs_gindexs(id, indexes)) {
    r.status = "Failed";
    return toJson(r);
  }
  r.o_indexes.assign(indexes.begin(), indexes.end());
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

// Looks up at most 1000 transactions. Ids that were not found come back in missed_tx and do not
// fail the request, so the status is OK even when none was found.
Common::JsonValue NodeRpcServer::onGetTransactions(const Common::JsonValue& params) {
  auto request = readParams<COMMAND_RPC_GET_TRANSACTIONS::request>(params);
  std::vector<Crypto::Hash> ids = parseHashes(request.txs_hashes, 1000);
  std::list<Transaction> txs;
  std::list<Crypto::Hash> missed;
  c.getTransactions(ids, txs, missed, true);
  COMMAND_RPC_GET_TRANSACTIONS::response r;
  for (const auto& tx : txs) {
    r.txs_as_hex.push_back(Common::toHex(toBinaryArray(tx)));
  }
  for (const auto& id : missed) {
    r.missed_tx.push_back(Common::podToHex(id));
  }
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

// Builds a block for an outside miner to work on. On request it leaves room for the miner's own
// bytes and tells where in the blob that room starts.
Common::JsonValue NodeRpcServer::onGetBlockTemplate(const JsonRpc::JsonRpcRequest& call) {
  COMMAND_RPC_GETBLOCKTEMPLATE::request request;
  call.loadParams(request);
  // Tested before the buffer of that size is made below.
  if (request.reserve_size > 255) {
    throw JsonRpc::JsonRpcError(ERR_WRONG_PARAM, "Too big reserved size, maximum 255");
  }
  AccountPublicAddress address;
  if (!c.currency().parseAccountAddressString(request.wallet_address, address)) {
    throw JsonRpc::JsonRpcError(ERR_WRONG_WALLET_ADDRESS, "Failed to parse wallet address");
  }
  Block b;
  COMMAND_RPC_GETBLOCKTEMPLATE::response r;
  // All zeros, so that the run can be found again in the finished block; with reserve_size 0 it is
  // empty and no offset is worked out.
  BinaryArray reserve(static_cast<size_t>(request.reserve_size), 0);
  if (!c.get_block_template(b, address, r.difficulty, r.height, reserve)) {
    throw JsonRpc::JsonRpcError(ERR_INTERNAL, "Internal error: failed to create block template");
  }
  BinaryArray blob = toBinaryArray(b);
  if (!reserve.empty()) {
    // The reserve is a run of zero bytes inside the base transaction's extra.
    BinaryArray extra = b.baseTransaction.extra;
    auto at = std::search(blob.begin(), blob.end(), extra.begin(), extra.end());
    auto zeros = std::search(extra.begin(), extra.end(), reserve.begin(), reserve.end());
    if (at != blob.end() && zeros != extra.end()) {
      // Two positions are added: where the extra starts in the blob and where the zeros start in
      // the extra. With 120 and 35 the offset is 155. It counts bytes of the binary blob, so in
      // the hex text the room starts at digit 310.
      r.reserved_offset = static_cast<uint64_t>((at - blob.begin()) + (zeros - extra.begin()));
    }
  }
  r.blocktemplate_blob = Common::toHex(blob);
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

Common::JsonValue NodeRpcServer::onSubmitBlock(const JsonRpc::JsonRpcRequest& call) {
  const Common::JsonValue& params = call.getParams();
  // The params are a bare array with one hex string, so loadParams, which fills a record, is not
  // used. The size is tested before params[0] is read.
  if (!params.isArray() || params.size() != 1 || !params[0].isString()) {
    throw JsonRpc::JsonRpcError(ERR_WRONG_PARAM, "Wrong param");
  }
  const std::string& hex = params[0].getString();
  BinaryArray blob;
  if (hex.size() > MAX_BLOB_HEX || !Common::fromHex(hex, blob)) {
    throw JsonRpc::JsonRpcError(ERR_WRONG_BLOCKBLOB, "Wrong block blob");
  }
  block_verification_context bvc{};
  c.handle_incoming_block_blob(blob, bvc, true, true);
  // Success means that the block is now in the main chain. A block that decoded well but did not
  // get there is an error for the miner, whatever else the core did with it.
  if (!bvc.addedToMainChain) {
    throw JsonRpc::JsonRpcError(ERR_BLOCK_NOT_ACCEPTED, "Block not accepted");
  }
  return statusOnly(CORE_RPC_STATUS_OK);
}

// Shared by the three header methods. It expects a height below the current block count, which
// each caller has to make sure of, and it throws JsonRpcError, so it suits only handlers run by
// processJsonRpc.
Common::JsonValue NodeRpcServer::blockHeader(uint32_t height) {
  Crypto::Hash id = c.getBlockIdByHeight(height);
  Block b;
  if (!c.getBlockByHash(id, b)) {
    throw JsonRpc::JsonRpcError(ERR_INTERNAL,
                                "Internal error: can't get block at height " + std::to_string(height));
  }
  BLOCK_HEADER_RESPONSE r;
  r.block_header.major_version = b.majorVersion;
  r.block_header.minor_version = b.minorVersion;
  r.block_header.timestamp = b.timestamp;
  r.block_header.prev_hash = Common::podToHex(b.parentBlockHash);
  r.block_header.nonce = b.nonce;
  // The block was found by its height in the main chain, so it cannot be an orphan.
  r.block_header.orphan_status = false;
  r.block_header.height = height;
  // The number of blocks on top of this one: with 100 blocks, height 97 has depth 2 and the top
  // block, 99, has depth 0.
  r.block_header.depth = c.get_current_blockchain_height() - 1 - height;
  r.block_header.hash = Common::podToHex(id);
  c.getBlockDifficulty(height, r.block_header.difficulty);
  // The sum of what the base transaction pays out.
  r.block_header.reward = get_outs_money_amount(b.baseTransaction);
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

Common::JsonValue NodeRpcServer::onGetLastBlockHeader(const JsonRpc::JsonRpcRequest&) {
  uint32_t height = 0;
  Crypto::Hash top;
  // Fills in both the height and the id; only the height is needed, as blockHeader looks the id up
  // itself.
  c.get_blockchain_top(height, top);
  return blockHeader(height);
}

Common::JsonValue NodeRpcServer::onGetBlockHeaderByHash(const JsonRpc::JsonRpcRequest& call) {
  COMMAND_RPC_GET_BLOCK_HEADER_BY_HASH::request request;
  call.loadParams(request);
  Crypto::Hash id;
  uint32_t height = 0;
  if (!parseHash(request.hash, id)) {
    throw JsonRpc::JsonRpcError(ERR_WRONG_PARAM, "Failed to parse hex representation of block hash");
  }
  // Looking the id up again by its height makes sure that the block is in the main chain. Without
  // it, a block of a side chain would be answered with the header of the main chain's block at the
  // same height.
  if (!c.getBlockHeight(id, height) || c.getBlockIdByHeight(height) != id) {
    throw JsonRpc::JsonRpcError(ERR_INTERNAL, "Internal error: can't get block by hash");
  }
  return blockHeader(height);
}

Common::JsonValue NodeRpcServer::onGetBlockHeaderByHeight(const JsonRpc::JsonRpcRequest& call) {
  COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request request;
  call.loadParams(request);
  uint32_t count = c.get_current_blockchain_height();
  // The count is one past the last valid height: with 100 blocks, 99 is answered and 100 refused.
  if (request.height >= count) {
    throw JsonRpc::JsonRpcError(ERR_TOO_BIG_HEIGHT,
                                "To big height: " + std::to_string(request.height) +
                                    ", current blockchain height = " + std::to_string(count));
  }
  return blockHeader(static_cast<uint32_t>(request.height));
}

Common::JsonValue NodeRpcServer::onGetBlockCount(const JsonRpc::JsonRpcRequest&) {
  COMMAND_RPC_GETBLOCKCOUNT::response r;
  // Also the height the next block will have, since numbering starts at 0.
  r.count = c.get_current_blockchain_height();
  r.status = CORE_RPC_STATUS_OK;
  return toJson(r);
}

Common::JsonValue NodeRpcServer::onGetBlockHash(const JsonRpc::JsonRpcRequest& call) {
  const Common::JsonValue& params = call.getParams();
  // Negative numbers are refused here as wrong parameters; after the cast below, -1 would be a
  // huge height and get a misleading error.
  if (!params.isArray() || params.size() != 1 || !params[0].isInteger() || params[0].isNegativeInteger()) {
    throw JsonRpc::JsonRpcError(ERR_WRONG_PARAM, "Wrong parameters, expected height");
  }
  uint64_t height = static_cast<uint64_t>(params[0].getInteger());
  uint32_t count = c.get_current_blockchain_height();
  // Compared as 64 bits, before the cast to 32: 4294967296 would otherwise be cut to 0 and
  // answered with the first block's id.
  if (height >= count) {
    throw JsonRpc::JsonRpcError(ERR_TOO_BIG_HEIGHT,
                                "To big height: " + std::to_string(height) +
                                    ", current blockchain height = " + std::to_string(count));
  }
  // The result is the bare hex string, not an object with a status like that of the other methods.
  return Common::JsonValue(Common::podToHex(c.getBlockIdByHeight(static_cast<uint32_t>(height))));
}

}  // namespace Quorvel
