#pragma once

#include <functional>
#include <map>
#include <string>

#include "chain/Currency.h"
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

  // Ids one request may carry (/queryblocks, /get_pool_changes).
  static const size_t MAX_IDS = 10000;
  // The longest /get_pool_changes body: MAX_IDS ids of 66 characters with their commas, twice
  // over for spaces a client may add, and the rest of the request.
  static const size_t MAX_POOL_CHANGES_BODY = MAX_IDS * 67 * 2 + 4096;
  static const size_t MAX_BLOB_HEX = 8 * 1000 * 1000;

protected:
  void processRequest(const HttpRequest& request, HttpResponse& response) override;

private:
  using JsonHandler = std::function<Common::JsonValue(const Common::JsonValue&)>;
  using RpcHandler = std::function<Common::JsonValue(const JsonRpc::JsonRpcRequest&)>;

  void processJsonRpc(const HttpRequest& request, HttpResponse& response);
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
  std::map<std::string, JsonHandler> jsonHandlers;
  std::map<std::string, RpcHandler> rpcHandlers;
};

}  // namespace Quorvel
