/*
 * Turns node operations into requests over HTTP or JSON-RPC and reports failures as a plain result
 * instead of an exception. A method fills a request, hands the call to bounded(), which runs it in
 * its own context under a time limit, and then checks the reply's status. The requests share one
 * HTTP client, which bounded() disconnects after a failed exchange. makeINode() takes a separate
 * path: it builds its own proxy and waits on a NodeCallback under a limit of its own.
 */
#include "functional-harness/RPCTestNode.h"

#include <iostream>
#include <stdexcept>

#include "Common/MemoryInputStream.h"
#include "Common/StringTools.h"
#include "Serialization/BinaryInputStreamSerializer.h"
#include "System/ContextGroup.h"
#include "System/ContextGroupTimeout.h"
#include "System/InterruptedException.h"
#include "chain-records/ChainRecordSerialization.h"
#include "functional-harness/CLogger.h"
#include "functional-harness/NodeCallback.h"
#include "node-client/NodeRpcProxy.h"
#include "rpc/CoreRpcCommands.h"
#include "rpc/JsonCommands.h"

using namespace Quorvel;

namespace Tests {

namespace {

const std::chrono::seconds INIT_BOUND(120);

// Makes a refused request look like a failed exchange: the status text becomes the exception's
// message, and the caller's catch block reports it.
void checkStatus(const std::string& status) {
  if (status != "OK") {
    throw std::runtime_error(status);
  }
}

}  // namespace

RPCTestNode::RPCTestNode(uint16_t port, System::Dispatcher& dispatcher)
    : m_rpcPort(port), m_dispatcher(dispatcher), m_httpClient(dispatcher, "127.0.0.1", port) {}

// The exchange runs in a spawned context so that the timeout can interrupt it while this one
// waits. Its exception is carried over in failure, and the locals captured by reference stay valid
// because group.wait() returns before they go out of scope.
void RPCTestNode::bounded(const std::function<void()>& exchange) {
  std::exception_ptr failure;
  bool finished = false;
  {
    System::ContextGroup group(m_dispatcher);
    group.spawn([&] {
      try {
        exchange();
        finished = true;
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // Declared after the group, so it is destroyed first and does not outlive the group it
    // interrupts.
    System::ContextGroupTimeout timeout(m_dispatcher, group, m_exchangeBound);
    group.wait();
  }
  if (failure) {
    if (!finished) {
      // A connection cut in the middle of an exchange is not reused.
      m_httpClient.disconnect();
    }
    // An interruption arrives as InterruptedException; it becomes a runtime_error so that the
    // callers' handlers for std::exception report a time-out. Other exceptions pass through
    // unchanged.
    try {
      std::rethrow_exception(failure);
    } catch (const System::InterruptedException&) {
      throw std::runtime_error("RPC call timed out");
    }
  }
}

bool RPCTestNode::startMining(size_t threadsCount, const std::string& address) {
  CLogger::Instance().Log("startMining()", CLogger::TRACE, 0);
  try {
    COMMAND_RPC_START_MINING::request req;
    COMMAND_RPC_START_MINING::response resp;
    req.miner_address = address;
    req.threads_count = threadsCount;
    bounded([&] { invokeJsonCommand(m_httpClient, "/start_mining", req, resp); });
    checkStatus(resp.status);
  } catch (const std::exception& e) {
    std::cout << "startMining() RPC call fail: " << e.what();
    return false;
  }
  return true;
}

bool RPCTestNode::stopMining() {
  CLogger::Instance().Log("stopMining()", CLogger::TRACE, 0);
  try {
    EMPTY_STRUCT req;
    STATUS_STRUCT resp;
    bounded([&] { invokeJsonCommand(m_httpClient, "/stop_mining", req, resp); });
    checkStatus(resp.status);
  } catch (const std::exception& e) {
    std::cout << "stopMining() RPC call fail: " << e.what();
    return false;
  }
  return true;
}

bool RPCTestNode::stopDaemon() {
  CLogger::Instance().Log("stopDaemon()", CLogger::TRACE, 0);
  try {
    EMPTY_STRUCT req;
    STATUS_STRUCT resp;
    bounded([&] { invokeJsonCommand(m_httpClient, "/stop_daemon", req, resp); });
    checkStatus(resp.status);
  } catch (const std::exception& e) {
    std::cout << "stopDaemon() RPC call fail: " << e.what();
    return false;
  }
  return true;
}

bool RPCTestNode::getBlockTemplate(const std::string& minerAddress, Block& blockTemplate,
                                   uint64_t& difficulty) {
  CLogger::Instance().Log("getBlockTemplate()", CLogger::TRACE, 0);
  try {
    COMMAND_RPC_GETBLOCKTEMPLATE::request req;
    COMMAND_RPC_GETBLOCKTEMPLATE::response rsp;
    req.wallet_address = minerAddress;
    req.reserve_size = 0;
    bounded([&] { JsonRpc::invokeJsonRpcCommand(m_httpClient, "getblocktemplate", req, rsp); });
    checkStatus(rsp.status);
    // Written before the blob is parsed, so difficulty may have changed even when the method
    // returns false.
    difficulty = rsp.difficulty;
    BinaryArray blob = Common::fromHex(rsp.blocktemplate_blob);
    Common::MemoryInputStream stream(blob.data(), blob.size());
    BinaryInputStreamSerializer serializer(stream);
    serialize(blockTemplate, serializer);
    // The block must use up the whole blob: if parsing stops at byte 198 of 200, the result is
    // false although blockTemplate has already been filled.
    return stream.endOfStream();
  } catch (const std::exception& e) {
    CLogger::Instance().Log(std::string("JSON-RPC call getBlockTemplate() failed: ") + e.what(),
                            CLogger::ERROR, 0);
    return false;
  }
}

bool RPCTestNode::submitBlock(const std::string& block) {
  CLogger::Instance().Log("submitBlock()", CLogger::TRACE, 0);
  try {
    COMMAND_RPC_SUBMITBLOCK::response res;
    // The params of this call are a plain list with the block as its one element, not a request
    // struct.
    std::vector<std::string> params{block};
    bounded([&] { JsonRpc::invokeJsonRpcCommand(m_httpClient, "submitblock", params, res); });
    checkStatus(res.status);
  } catch (const std::exception& e) {
    CLogger::Instance().Log(std::string("RPC call of submit_block returned error: ") + e.what(),
                            CLogger::ERROR, 0);
    return false;
  }
  return true;
}

bool RPCTestNode::getTailBlockId(Crypto::Hash& tailBlockId) {
  CLogger::Instance().Log("getTailBlockId()", CLogger::TRACE, 0);
  try {
    EMPTY_STRUCT req;
    BLOCK_HEADER_RESPONSE rsp;
    bounded([&] { JsonRpc::invokeJsonRpcCommand(m_httpClient, "getlastblockheader", req, rsp); });
    checkStatus(rsp.status);
    // Exactly 64 hex digits fill the id; anything else is no id.
    return Common::fromHex(rsp.block_header.hash, &tailBlockId, sizeof(tailBlockId));
  } catch (const std::exception& e) {
    CLogger::Instance().Log(std::string("JSON-RPC call getTailBlockId() failed: ") + e.what(), CLogger::ERROR,
                            0);
    return false;
  }
}

// node is replaced only on success; after a failed init the new proxy is destroyed and the
// caller's pointer stays as it was.
bool RPCTestNode::makeINode(std::unique_ptr<INode>& node) {
  std::unique_ptr<INode> newNode(new NodeRpcProxy("127.0.0.1", m_rpcPort));
  NodeCallback cb;
  newNode->init(cb.callback());
  if (!cb.waitFor(INIT_BOUND)) {
    // The proxy answers its pending init with an error when shut down.
    newNode->shutdown();
  }
  // Has no limit of its own: it relies on init having completed or on shutdown() making the proxy
  // complete it. The bounded wait above leaves the future intact, so the result can still be read
  // here.
  std::error_code ec = cb.wait();
  if (ec) {
    CLogger::Instance().Log("init error: " + ec.message() + ":" + std::to_string(ec.value()), CLogger::ERROR,
                            0);
    return false;
  }
  CLogger::Instance().Log("NodeRPCProxy on port " + std::to_string(m_rpcPort) + " initialized",
                          CLogger::TRACE, 0);
  node = std::move(newNode);
  return true;
}

// A failed exchange, a status other than OK and a real height of 0 all give 0;
// TestNetwork::waitNodesReady() polls until the value is something else.
uint64_t RPCTestNode::getLocalHeight() {
  try {
    EMPTY_STRUCT req;
    COMMAND_RPC_GET_INFO::response rsp;
    bounded([&] { invokeJsonCommand(m_httpClient, "/getinfo", req, rsp); });
    if (rsp.status == "OK") {
      return rsp.height;
    }
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace Tests
