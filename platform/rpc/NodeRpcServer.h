#pragma once

#include <functional>
#include <map>
#include <string>

#include "chain/Currency.h"
#include "dispatcher/Event.h"
#include "rpc/HttpServer.h"
#include "rpc/JsonRpc.h"

namespace Quorvel {

class core;
class miner;
class NodeServer;
class QuorvelProtocolHandler;

// The node's RPC: HTTP JSON paths (/getinfo, /getheight, /start_mining, /stop_mining,
// /stop_daemon, /sendrawtransaction, and what a wallet's node client needs: /queryblocks,
// /get_pool_changes, /getrandom_outs, /get_o_indexes, /gettransactions) and JSON-RPC 2.0 on
// /json_rpc (getblocktemplate, submitblock, getlastblockheader, getblockheaderbyhash,
// getblockheaderbyheight, getblockcount, on_getblockhash).
//
// Every handler checks its input (hex lengths, counts, heights, addresses). A body that is not
// JSON, or whose fields have the wrong types, gets HTTP 400 on the JSON paths and a JSON-RPC
// error on /json_rpc; an unknown path gets 404; a refused operation answers its "status".
//
// Web pages must not reach it: a request carrying an `Origin` header, or a `Host` other than the
// bound address, localhost or 127.0.0.1 (with any port), gets 403 (so DNS rebinding fails too);
// a body that is not sent as application/json gets 415; state-changing paths (mining, stop,
// relay, /json_rpc) take only POST with application/json, the reading paths also GET (405
// otherwise). A start on an address outside 127.0.0.0/8 logs a warning.
//
// A body may hold no more JSON elements than its path carries (its lists' bounds and a few
// more), counted before it is parsed; a body over 1 MiB is counted and parsed on a thread of its
// own, and /get_pool_changes is answered on one (parse, pool query and answer), so large bodies
// and large pools never hold the requests of other clients. Those threads take turns, one at a
// time. /get_pool_changes takes as many known ids as the node's pool can hold transactions; its
// bodies over the general limit share the server's long-body budget (room for two full polls),
// and one that does not fit waits for room with its bytes left in the socket.
//
// Runs on the dispatcher of the peer-to-peer server (node server and protocol handler are read
// there); the core and the miner are thread-safe. `onStop` is called after the /stop_daemon
// answer has been queued.
class NodeRpcServer : public HttpServer {
public:
  NodeRpcServer(System::Dispatcher& dispatcher, Logging::ILogger& log, core& c,
                QuorvelProtocolHandler& protocol, NodeServer& p2p, miner& m);
  void setStopHandler(std::function<void()> handler) { onStop = std::move(handler); }
  // HttpServer::start, with a warning when the address is reachable from other hosts.
  void start(const std::string& address, uint16_t port);

  // Block ids one /queryblocks request may carry.
  static const size_t MAX_IDS = 10000;
  static const size_t MAX_BLOB_HEX = 8 * 1000 * 1000;
  // JSON elements a body may hold beyond its lists' bounds.
  static const size_t FEW_ELEMENTS = 256;

  // The smallest transaction a pool can hold, in bytes: one multisignature input worth the
  // minimum fee with its one signature, no output and no extra (76 bytes for a fee below 128).
  static size_t smallestPoolTransactionBytes(uint64_t minimumFee);
  // Known ids one /get_pool_changes request may carry: as many transactions as the node's pool
  // can hold, its byte bound over the smallest transaction (441,505 for a fee below 128).
  static size_t maxKnownPoolIds(uint64_t minimumFee);
  // The longest /get_pool_changes body: that many ids of 66 characters in quotes, each with its
  // comma and up to 9 characters of white space (a newline and an indentation), and 4 KiB for
  // the rest of the request.
  static size_t maxPoolChangesBody(uint64_t minimumFee);

protected:
  void processRequest(const HttpRequest& request, HttpResponse& response) override;
  size_t maxBodyBytes(const std::string& target) const override;
  // The longest pool poll: unless set otherwise, pool polls over the general limit may hold
  // room for two of them at once, all clients together.
  size_t largestBodyBytes() const override;

private:
  using JsonHandler = std::function<Common::JsonValue(const Common::JsonValue&)>;
  using RpcHandler = std::function<Common::JsonValue(const JsonRpc::JsonRpcRequest&)>;
  struct JsonPath {
    JsonHandler handler;
    size_t maxElements;
    // Parsed and handled on a thread of its own (the handler uses only the core and the currency).
    bool aside;
  };

  void processJsonRpc(const HttpRequest& request, HttpResponse& response);
  // Runs `work` on a thread of its own, one such thread at a time, and waits for it (also when
  // interrupted, as `work` uses the caller's frame; the interruption is passed on afterwards).
  // What `work` throws is thrown here.
  void runAside(const std::function<void()>& work);
  // Empty when the request may go on; else sets the refusal's status and returns its reason.
  std::string refusal(const HttpRequest& request, bool stateChanging, HttpResponse& response) const;

  Common::JsonValue onGetInfo(const Common::JsonValue& params);
  Common::JsonValue onGetHeight(const Common::JsonValue& params);
  Common::JsonValue onStartMining(const Common::JsonValue& params);
  Common::JsonValue onStopMining(const Common::JsonValue& params);
  Common::JsonValue onStopDaemon(const Common::JsonValue& params);
  Common::JsonValue onSendRawTransaction(const Common::JsonValue& params);
  Common::JsonValue onQueryBlocks(const Common::JsonValue& params);
  Common::JsonValue onGetPoolChanges(const Common::JsonValue& params);
  Common::JsonValue onGetRandomOuts(const Common::JsonValue& params);
  Common::JsonValue onGetOutputIndexes(const Common::JsonValue& params);
  Common::JsonValue onGetTransactions(const Common::JsonValue& params);

  Common::JsonValue onGetBlockTemplate(const JsonRpc::JsonRpcRequest& request);
  Common::JsonValue onSubmitBlock(const JsonRpc::JsonRpcRequest& request);
  Common::JsonValue onGetLastBlockHeader(const JsonRpc::JsonRpcRequest& request);
  Common::JsonValue onGetBlockHeaderByHash(const JsonRpc::JsonRpcRequest& request);
  Common::JsonValue onGetBlockHeaderByHeight(const JsonRpc::JsonRpcRequest& request);
  Common::JsonValue onGetBlockCount(const JsonRpc::JsonRpcRequest& request);
  Common::JsonValue onGetBlockHash(const JsonRpc::JsonRpcRequest& request);

  Common::JsonValue blockHeader(uint32_t height);

  core& c;
  QuorvelProtocolHandler& protocol;
  NodeServer& p2p;
  miner& m;
  std::function<void()> onStop;
  const size_t maxPoolIds;
  const size_t poolChangesBodyBytes;
  std::map<std::string, JsonPath> jsonPaths;
  std::map<std::string, RpcHandler> rpcHandlers;
  System::Event asideFree;  // set while no thread of runAside runs
};

}  // namespace Quorvel
