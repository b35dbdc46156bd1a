#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "rpc/DispatcherThread.h"
#include "rpc/HttpClient.h"
#include "rpc/HttpServer.h"
#include "rpc/JsonCommands.h"
#include "rpc/RawSocket.h"

using namespace Quorvel;
using TestSupport::DispatcherThread;
using TestSupport::RawSocket;

namespace {

// Echoes "/echo" and serves JSON-RPC "sum" {a, b} on "/json_rpc".
class TestServer : public HttpServer {
public:
  using HttpServer::HttpServer;

protected:
  void processRequest(const HttpRequest& request, HttpResponse& response) override {
    if (request.getUrl() == "/echo") {
      response.setBody(request.getBody());
      return;
    }
    if (request.getUrl() == "/throw") {
      throw std::runtime_error("handler failure");
    }
    if (request.getUrl() != "/json_rpc") {
      response.setStatus(HttpResponse::STATUS_404);
      return;
    }
    JsonRpc::JsonRpcResponse answer;
    try {
      JsonRpc::JsonRpcRequest call;
      call.parseRequest(request.getBody());
      answer.setId(call.getId());
      if (call.getMethod() != "sum") {
        throw JsonRpc::JsonRpcError(JsonRpc::errMethodNotFound);
      }
      const auto& params = call.getParams();
      if (!params.isObject() || !params.contains("a") || !params("a").isInteger() || !params.contains("b") ||
          !params("b").isInteger()) {
        throw JsonRpc::JsonRpcError(JsonRpc::errInvalidParams);
      }
      answer.setResult(Common::JsonValue(params("a").getInteger() + params("b").getInteger()));
    } catch (const JsonRpc::JsonRpcError& error) {
      answer.setError(error);
    }
    response.setBody(answer.getBody());
  }
};

class HttpServerTest : public testing::Test {
protected:
  void startServer(const HttpServer::Limits& limits) {
    thread.reset(new DispatcherThread(
        [this, limits](System::Dispatcher& dispatcher) {
          server.reset(new TestServer(dispatcher, logger));
          server->setLimits(limits);
          server->start("127.0.0.1", port);
          port = server->getPort();
        },
        [this] {
          server->stop();
          server.reset();
        }));
  }
  void stopServer() { thread.reset(); }
  void TearDown() override { stopServer(); }

  size_t connectionCount() {
    return thread->call([this] { return server->getConnectionCount(); });
  }

  static std::string rawRequest(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  Logging::ConsoleLogger logger{Logging::ERROR};
  std::unique_ptr<TestServer> server;
  std::unique_ptr<DispatcherThread> thread;
  uint16_t port = 0;
};

TEST_F(HttpServerTest, clientRoundTripsOnOneKeptConnection) {
  startServer(HttpServer::Limits());
  System::Dispatcher dispatcher;
  HttpClient client(dispatcher, "127.0.0.1", port);
  for (int i = 0; i < 3; ++i) {
    HttpRequest request;
    request.setUrl("/echo");
    request.setBody("payload " + std::to_string(i));
    HttpResponse response;
    client.request(request, response);
    EXPECT_EQ(HttpResponse::STATUS_200, response.getStatus());
    EXPECT_EQ("payload " + std::to_string(i), response.getBody());
  }
  EXPECT_EQ(1u, connectionCount());

  HttpRequest missing;
  missing.setUrl("/nothing");
  HttpResponse response;
  client.request(missing, response);
  EXPECT_EQ(HttpResponse::STATUS_404, response.getStatus());
  missing.setUrl("/throw");
  client.request(missing, response);
  EXPECT_EQ(HttpResponse::STATUS_500, response.getStatus());
}

TEST_F(HttpServerTest, jsonRpcCallsAndErrors) {
  startServer(HttpServer::Limits());
  System::Dispatcher dispatcher;
  HttpClient client(dispatcher, "127.0.0.1", port);

  JsonRpc::JsonRpcRequest call;
  call.setMethod("sum");
  Common::JsonValue params(Common::JsonValue::OBJECT);
  params.set("a", Common::JsonValue(Common::JsonValue::Integer(2)));
  params.set("b", Common::JsonValue(Common::JsonValue::Integer(40)));
  call.setParams(params);
  JsonRpc::JsonRpcResponse answer;
  JsonRpc::invokeJsonRpcCommand(client, call, answer);
  Common::JsonValue result;
  ASSERT_TRUE(answer.getResult(result));
  EXPECT_EQ(42, result.getInteger());

  struct Case {
    const char* body;
    int code;
  };
  const Case cases[] = {
      {"{not json", JsonRpc::errParseError},
      {"[1,2]", JsonRpc::errInvalidRequest},
      {"{\"jsonrpc\":\"2.0\",\"id\":1}", JsonRpc::errInvalidRequest},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":7}", JsonRpc::errInvalidRequest},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"sum\",\"params\":5}", JsonRpc::errInvalidRequest},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"nope\"}", JsonRpc::errMethodNotFound},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"sum\",\"params\":{\"a\":\"x\",\"b\":1}}",
       JsonRpc::errInvalidParams},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.setUrl("/json_rpc");
    request.setBody(c.body);
    HttpResponse response;
    client.request(request, response);
    ASSERT_EQ(HttpResponse::STATUS_200, response.getStatus()) << c.body;
    JsonRpc::JsonRpcResponse parsed;
    parsed.parse(response.getBody());
    JsonRpc::JsonRpcError error(0, "");
    ASSERT_TRUE(parsed.getError(error)) << c.body;
    EXPECT_EQ(c.code, error.code) << c.body;
  }
}

TEST_F(HttpServerTest, malformedAndOversizedRequestsGet4xxAndServerKeepsServing) {
  HttpServer::Limits limits;
  limits.message.maxBodyBytes = 64 * 1024;
  startServer(limits);
  struct Case {
    std::string bytes;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "400"},
      {"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "400"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"POST /echo HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", "413"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFF\r\n" + std::string(1000, 'x'),
       "413"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "200"},
  };
  for (const auto& c : cases) {
    RawSocket socket(port);
    socket.send(c.bytes);
    std::string answer = socket.readUntil("\r\n", std::chrono::milliseconds(5000));
    EXPECT_EQ(0u, answer.find(std::string("HTTP/1.1 ") + c.status))
        << c.bytes.substr(0, 60) << " -> " << answer;
  }
  // A request cut off by the client's close gets no answer and harms nothing.
  {
    RawSocket socket(port);
    socket.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  }
  RawSocket socket(port);
  socket.send(rawRequest("/echo", "still here"));
  EXPECT_NE(std::string::npos,
            socket.readUntil("still here", std::chrono::milliseconds(5000)).find("still here"));
}

TEST_F(HttpServerTest, slowClientIsDroppedAfterTimeout) {
  HttpServer::Limits limits;
  limits.requestTimeout = std::chrono::milliseconds(300);
  startServer(limits);
  RawSocket slow(port);
  slow.send("POST /echo HTTP/1.1\r\nContent-Len");
  bool closed = false;
  auto started = std::chrono::steady_clock::now();
  slow.readUntilClosed(std::chrono::milliseconds(5000), closed);
  EXPECT_TRUE(closed) << "a client stalled mid-request was not dropped within 5 s";
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));

  // An idle kept connection is dropped the same way; a prompt client is served.
  RawSocket prompt(port);
  prompt.send(rawRequest("/echo", "quick"));
  EXPECT_NE(std::string::npos, prompt.readUntil("quick", std::chrono::milliseconds(5000)).find("quick"));
  prompt.readUntilClosed(std::chrono::milliseconds(5000), closed);
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, connectionsBeyondTheCapAreClosed) {
  HttpServer::Limits limits;
  limits.maxConnections = 4;
  startServer(limits);
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(new RawSocket(port));
    held.back()->send(rawRequest("/echo", "x"));
    ASSERT_NE(std::string::npos,
              held.back()->readUntil("\r\n\r\nx", std::chrono::milliseconds(5000)).find("x"));
  }
  for (int i = 0; i < 20; ++i) {
    RawSocket extra(port);
    bool closed = false;
    extra.readUntilClosed(std::chrono::milliseconds(5000), closed);
    EXPECT_TRUE(closed) << "connection " << i << " beyond the cap stayed open";
  }
  EXPECT_EQ(4u, connectionCount());
  held.clear();
  for (int i = 0; i < 100 && connectionCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RawSocket later(port);
  later.send(rawRequest("/echo", "again"));
  EXPECT_NE(std::string::npos, later.readUntil("again", std::chrono::milliseconds(5000)).find("again"));
}

TEST_F(HttpServerTest, clientReconnectsAfterServerRestartOnSamePort) {
  startServer(HttpServer::Limits());
  System::Dispatcher dispatcher;
  HttpClient client(dispatcher, "127.0.0.1", port);
  HttpRequest request;
  request.setUrl("/echo");
  request.setBody("one");
  HttpResponse response;
  client.request(request, response);
  EXPECT_EQ("one", response.getBody());
  stopServer();
  EXPECT_THROW(client.request(request, response), std::runtime_error);
  startServer(HttpServer::Limits());
  request.setBody("two");
  client.request(request, response);
  EXPECT_EQ("two", response.getBody());
}

}  // namespace
