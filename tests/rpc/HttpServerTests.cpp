#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "System/Ipv4Address.h"
#include "dispatcher/TcpListener.h"
#include "rpc/DispatcherThread.h"
#include "rpc/HttpClient.h"
#include "rpc/HttpServer.h"
#include "rpc/JsonCommands.h"
#include "rpc/RawSocket.h"

using namespace Quorvel;
using TestSupport::DispatcherThread;
using TestSupport::RawSocket;

namespace {

// Echoes "/echo", holds "/sleep" until woken, and serves JSON-RPC "sum" {a, b} on "/json_rpc".
// "/long" and "/long-quick" take bodies up to `longBody` bytes and answer their length; "/long",
// like "/sleep", holds them until woken.
class TestServer : public HttpServer {
public:
  TestServer(System::Dispatcher& dispatcher, Logging::ILogger& log) : HttpServer(dispatcher, log), wake(dispatcher) {}

  int sleeping = 0;
  System::Event wake;
  size_t longBody = 0;

protected:
  size_t maxBodyBytes(const std::string& target) const override {
    const bool isLong = target == "/long" || target == "/long-quick";
    return isLong && longBody != 0 ? longBody : HttpServer::maxBodyBytes(target);
  }
  size_t largestBodyBytes() const override { return std::max(longBody, HttpServer::largestBodyBytes()); }

  void processRequest(const HttpRequest& request, HttpResponse& response) override {
    if (request.getUrl() == "/sleep" || request.getUrl() == "/long") {
      // Holds its slot in the handler until the test sets `wake`.
      ++sleeping;
      wake.wait();
      --sleeping;
      response.setBody(request.getUrl() == "/sleep" ? "slept" : "long " + std::to_string(request.getBody().size()));
      return;
    }
    if (request.getUrl() == "/long-quick") {
      response.setBody("long " + std::to_string(request.getBody().size()));
      return;
    }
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
  void startServer(const HttpServer::Limits& limits, size_t longBody = 0) {
    thread.reset(new DispatcherThread(
        [this, limits, longBody](System::Dispatcher& dispatcher) {
          server.reset(new TestServer(dispatcher, logger));
          server->longBody = longBody;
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

  // Polls `condition` on the server's thread every 20 ms, up to 5 s.
  template <typename F>
  bool waitForServer(F condition) {
    for (int i = 0; i < 250; ++i) {
      if (thread->call(condition)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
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

// A body's time grows with its bytes: one arriving steadily above the rate is read whole though
// it takes several request time-outs, one falling behind the rate is dropped before its end.
TEST_F(HttpServerTest, aBodyKeepingUpItsRateIsReadPastTheRequestTimeOutAndATrickleIsNot) {
  HttpServer::Limits limits;
  limits.requestTimeout = std::chrono::milliseconds(300);
  limits.minBodyRate = 64 * 1024;
  startServer(limits);
  struct Case {
    const char* name;
    size_t piece;  // bytes sent every 25 ms
    bool served;
  };
  const Case cases[] = {
      {"steady at 5 x the rate", 8 * 1024, true},
      {"trickling at a quarter of the rate", 400, false},
  };
  for (const auto& c : cases) {
    const std::string body = std::string(40 * c.piece, 'b') + "END";  // about a second's sending
    const std::string request = rawRequest("/echo", body);
    RawSocket client(port);
    const size_t head = request.size() - body.size();
    client.send(request.substr(0, head));
    bool closed = false;
    std::string answer;
    for (size_t sent = head; sent < request.size() && !closed; sent += c.piece) {
      if (!client.send(request.substr(sent, c.piece))) {
        closed = true;
        break;
      }
      answer += client.readUntilClosed(std::chrono::milliseconds(25), closed);
    }
    if (c.served) {
      if (answer.find("END") == std::string::npos) {
        answer += client.readUntil("END", std::chrono::milliseconds(5000));
      }
      EXPECT_NE(std::string::npos, answer.find("END")) << c.name << ": cut while its body kept arriving";
    } else {
      EXPECT_TRUE(closed) << c.name << ": kept to the end of its body";
    }
  }
}

TEST_F(HttpServerTest, connectionsBeyondTheCapTakeTheSlotOfTheLongestIdle) {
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
  // The four kept connections idle; each newcomer is served in the slot of the oldest of them.
  std::vector<std::unique_ptr<RawSocket>> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.emplace_back(new RawSocket(port));
    RawSocket& extra = *newcomers.back();
    extra.send(rawRequest("/echo", "extra" + std::to_string(i)));
    EXPECT_NE(std::string::npos, extra.readUntil("extra" + std::to_string(i), std::chrono::milliseconds(5000))
                                     .find("extra" + std::to_string(i)))
        << "connection " << i << " beyond the cap was not served";
    bool closed = false;
    held[i]->readUntilClosed(std::chrono::milliseconds(5000), closed);
    EXPECT_TRUE(closed) << "the longest idle connection " << i << " kept its slot";
    EXPECT_LE(connectionCount(), 4u);
  }
  held.clear();
  newcomers.clear();
  for (int i = 0; i < 100 && connectionCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RawSocket later(port);
  later.send(rawRequest("/echo", "again"));
  EXPECT_NE(std::string::npos, later.readUntil("again", std::chrono::milliseconds(5000)).find("again"));
}

TEST_F(HttpServerTest, connectionsBeyondTheCapAreClosedWhileEverySlotRunsAHandler) {
  HttpServer::Limits limits;
  limits.maxConnections = 4;
  startServer(limits);
  std::vector<std::unique_ptr<RawSocket>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back(new RawSocket(port));
    busy.back()->send(rawRequest("/sleep", ""));
  }
  ASSERT_TRUE(waitForServer([this] { return server->sleeping == 4; })) << "the handlers did not start";
  for (int i = 0; i < 5; ++i) {
    RawSocket extra(port);
    bool closed = false;
    extra.readUntilClosed(std::chrono::milliseconds(5000), closed);
    EXPECT_TRUE(closed) << "connection " << i << " beyond the cap stayed open";
  }
  EXPECT_EQ(4u, connectionCount());
  thread->call([this] {
    server->wake.set();
    return 0;
  });
  for (auto& socket : busy) {
    EXPECT_NE(std::string::npos, socket->readUntil("slept", std::chrono::milliseconds(5000)).find("slept"))
        << "a handler's connection was taken";
  }
}

// Slots held by clients that never finish their request's head do not lock others out, and
// those clients are dropped once the head time is over.
TEST_F(HttpServerTest, halfSentRequestsNeitherBlockOtherClientsNorStay) {
  HttpServer::Limits limits;  // 64 slots, the default
  limits.headTimeout = std::chrono::milliseconds(1000);
  startServer(limits);
  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (size_t i = 0; i < limits.maxConnections; ++i) {
    stalled.emplace_back(new RawSocket(port));
    stalled.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Le");
  }
  ASSERT_TRUE(waitForServer([this] { return server->getConnectionCount() == 64; }));
  System::Dispatcher dispatcher;
  HttpClient client(dispatcher, "127.0.0.1", port);
  HttpRequest request;
  request.setUrl("/echo");
  request.setBody("through");
  HttpResponse response;
  ASSERT_NO_THROW(client.request(request, response)) << "a prompt client was locked out by stalled ones";
  EXPECT_EQ("through", response.getBody());
  size_t closed = 0;
  for (auto& socket : stalled) {
    bool gone = false;
    socket->readUntilClosed(std::chrono::milliseconds(5000), gone);
    closed += gone ? 1 : 0;
  }
  EXPECT_EQ(stalled.size(), closed) << "stalled clients kept their connections past the head time";
}

// The head has its own, short bound, however long a whole request may take; a kept connection
// may idle longer than that between requests.
TEST_F(HttpServerTest, requestHeadIsBoundedApartFromTheWholeRequest) {
  HttpServer::Limits limits;
  limits.requestTimeout = std::chrono::milliseconds(20000);
  limits.headTimeout = std::chrono::milliseconds(500);
  startServer(limits);
  RawSocket dribbling(port);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p');
  bool closed = false;
  auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    if (!dribbling.send(head.substr(i, 1))) {
      closed = true;
      break;
    }
    dribbling.readUntilClosed(std::chrono::milliseconds(50), closed);
  }
  EXPECT_TRUE(closed) << "a client dribbling its head for " << head.size() * 50 << " ms was kept";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(8000));

  RawSocket kept(port);
  kept.send(rawRequest("/echo", "first"));
  EXPECT_NE(std::string::npos, kept.readUntil("first", std::chrono::milliseconds(5000)).find("first"));
  kept.readUntilClosed(std::chrono::milliseconds(1000), closed);
  EXPECT_FALSE(closed) << "a kept connection was cut at the head time while idle";
  kept.send(rawRequest("/echo", "second"));
  EXPECT_NE(std::string::npos, kept.readUntil("second", std::chrono::milliseconds(5000)).find("second"));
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

namespace {

// A client that sends one request from a thread of its own (its body may wait in the socket) and
// keeps what comes back until the server closes or 20 s pass.
struct SendingClient {
  explicit SendingClient(uint16_t port, std::string request) : socket(port) {
    sender = std::thread([this, request] {
      socket.send(request);
      bool closed = false;
      answer = socket.readUntilClosed(std::chrono::seconds(20), closed);
    });
  }
  ~SendingClient() {
    ::shutdown(socket.get(), SHUT_RDWR);
    sender.join();
  }
  std::string finish() {
    sender.join();
    sender = std::thread([] {});
    return answer;
  }
  RawSocket socket;
  std::thread sender;
  std::string answer;
};

std::string closingRequest(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST_F(HttpServerTest, longBodiesShareOneBudgetAndWaitForRoomPastTheirRequestTimeOut) {
  const size_t longBody = 64 * 1024;
  HttpServer::Limits limits;
  limits.message.maxBodyBytes = 4096;
  limits.requestTimeout = std::chrono::milliseconds(1000);
  startServer(limits, longBody);
  // Unless set, the budget holds two of the longest bodies.
  EXPECT_EQ(2 * longBody, thread->call([this] { return server->largeBodyBudget(); }));

  // Six clients each send the longest body at once: two are read and held by their handlers, the
  // other four wait with their bodies in the socket.
  const std::string body(longBody, 'x');
  std::vector<std::unique_ptr<SendingClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back(new SendingClient(port, closingRequest("/long", body)));
  }
  ASSERT_TRUE(waitForServer([this] { return server->sleeping == 2 && server->getLargeBodyWaiting() == 4; }))
      << thread->call([this] { return server->sleeping; }) << " in their handlers, "
      << thread->call([this] { return server->getLargeBodyWaiting(); }) << " waiting";
  EXPECT_EQ(2 * longBody, thread->call([this] { return server->getLargeBodyBytes(); }));

  // Shorter bodies never wait, up to the general limit.
  {
    RawSocket quick(port);
    ASSERT_TRUE(quick.send(closingRequest("/echo", std::string(4096, 'q'))));
    EXPECT_NE(std::string::npos, quick.readUntil(std::string(4096, 'q'), std::chrono::milliseconds(5000)).find("qqqq"));
  }

  // Waiting for our own budget is not the client's delay: past its request time-out it is still
  // served once room is made.
  std::this_thread::sleep_for(limits.requestTimeout + std::chrono::milliseconds(500));
  thread->call([this] { server->wake.set(); });
  for (auto& client : clients) {
    std::string answer = client->finish();
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer.substr(0, 200);
    EXPECT_NE(std::string::npos, answer.find("long " + std::to_string(longBody))) << answer.substr(0, 200);
  }
  EXPECT_EQ(2 * longBody, thread->call([this] { return server->getLargeBodyPeak(); }));
  EXPECT_TRUE(waitForServer([this] { return server->getLargeBodyBytes() == 0; }));
}

TEST_F(HttpServerTest, aLongBodyWaitingPastItsBoundGets503AndAnAbandonedOneGivesItsRoomBack) {
  const size_t longBody = 64 * 1024;
  HttpServer::Limits limits;
  limits.message.maxBodyBytes = 4096;
  limits.largeBodyBudget = 2 * longBody;
  limits.largeBodyWait = std::chrono::milliseconds(300);
  startServer(limits, longBody);
  const std::string body(longBody, 'x');
  std::vector<std::unique_ptr<SendingClient>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back(new SendingClient(port, closingRequest("/long", body)));
  }
  ASSERT_TRUE(waitForServer([this] { return server->sleeping == 2; }));

  // One byte over the general limit is a long body: it waits for room, and gets 503 past the bound.
  struct Case {
    const char* what;
    size_t bytes;
  };
  const Case cases[] = {{"the longest body", longBody}, {"one byte over the general limit", 4097}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawSocket late(port);
    ASSERT_TRUE(late.send(closingRequest("/long", std::string(c.bytes, 'y'))));
    bool closed = false;
    std::string answer = late.readUntilClosed(std::chrono::seconds(10), closed);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 503")) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(0u, thread->call([this] { return server->getLargeBodyWaiting(); }));
  EXPECT_EQ(2 * longBody, thread->call([this] { return server->getLargeBodyPeak(); }));

  thread->call([this] { server->wake.set(); });
  for (auto& holder : holders) {
    EXPECT_EQ(0u, holder->finish().find("HTTP/1.1 200"));
  }
  ASSERT_TRUE(waitForServer([this] { return server->getLargeBodyBytes() == 0; }));

  // A client that names a long body, sends half of it and leaves gives its room back.
  {
    RawSocket leaving(port);
    std::string request = closingRequest("/long", body);
    ASSERT_TRUE(leaving.send(request.substr(0, request.size() / 2)));
    ASSERT_TRUE(waitForServer([this] { return server->getLargeBodyBytes() == longBody; }));
  }
  EXPECT_TRUE(waitForServer([this] { return server->getLargeBodyBytes() == 0; }));
  // With room again, the same long body is served at once.
  RawSocket after(port);
  ASSERT_TRUE(after.send(closingRequest("/long", body)));
  bool closed = false;
  std::string answer = after.readUntilClosed(std::chrono::seconds(10), closed);
  EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer.substr(0, 200);
}

namespace {

// A peer that sends `lead`, then `filler` over and over until `most` bytes are out or the other
// side closes; then it closes its sending side (the socket stays the caller's, to read from).
// `sent` tells how far it got.
struct EndlessSender {
  EndlessSender(RawSocket& socket, std::string lead, std::string filler, size_t most) {
    thread = std::thread([this, &socket, lead, filler, most] {
      std::string block;
      while (block.size() < 65536) {
        block += filler;
      }
      if (socket.send(lead)) {
        sent = lead.size();
        while (sent < most && socket.send(block)) {
          sent += block.size();
        }
      }
      ::shutdown(socket.get(), SHUT_WR);
    });
  }
  ~EndlessSender() { thread.join(); }
  std::atomic<size_t> sent{0};
  std::thread thread;
};

// A chunked message whose chunk line or trailer never ends.
struct EndlessLine {
  const char* what;
  std::string lead;
  std::string filler;
  HttpResponse::HTTP_STATUS status;  // the answer a server gives for it
};

const std::string CHUNKED_REQUEST = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string CHUNKED_RESPONSE = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<EndlessLine> endlessLines(const std::string& head) {
  return {
      {"a chunk extension", head + "1;", "a", HttpResponse::STATUS_400},
      {"a chunk size of leading zeros", head, "0", HttpResponse::STATUS_400},
      {"the chunk line after a chunk's data", head + "3\r\nabc\r\n5;x=", "y", HttpResponse::STATUS_400},
      {"a trailer field", head + "4\r\nabcd\r\n0\r\nX-Trailer: ", "a", HttpResponse::STATUS_431},
      {"trailer fields one after another", head + "0\r\n", "X-Trailer: a\r\n", HttpResponse::STATUS_431},
  };
}

// What a peer sends until it is cut off: far more than any bound.
const size_t ENDLESS_BYTES = 64 * 1024 * 1024;

}  // namespace

// The reader keeps no more of a chunk line or trailer than of a head: it refuses one past that
// bound after reading at most one more read's worth, whether it reads a request or a response.
TEST(HttpStreamTest, anEndlessChunkLineOrTrailerIsRefusedAtTheHeadsBound) {
  HttpStream::Limits limits;
  limits.maxHeaderBytes = 8192;
  limits.maxBodyBytes = 64 * 1024;
  const size_t readSize = 16384;  // one read of the stream
  struct Direction {
    bool request;
    std::vector<EndlessLine> cases;
  };
  const Direction directions[] = {{true, endlessLines(CHUNKED_REQUEST)}, {false, endlessLines(CHUNKED_RESPONSE)}};
  for (const Direction& direction : directions) {
    for (const EndlessLine& c : direction.cases) {
      SCOPED_TRACE(std::string(direction.request ? "request: " : "response: ") + c.what);
      System::Dispatcher dispatcher;
      System::TcpListener listener(dispatcher, System::Ipv4Address("127.0.0.1"), 0);
      RawSocket peer(listener.getPort());
      EndlessSender sender(peer, c.lead, c.filler, ENDLESS_BYTES);
      System::TcpConnection connection = listener.accept();
      HttpStream stream(connection, limits);
      try {
        if (direction.request) {
          HttpRequest request;
          stream.readRequest(request);
        } else {
          HttpResponse response;
          stream.readResponse(response);
        }
        ADD_FAILURE() << "the message was read whole";
      } catch (const HttpError& error) {
        EXPECT_EQ(c.status, error.status) << error.what();
      } catch (const std::runtime_error& error) {
        EXPECT_FALSE(direction.request) << error.what();
        EXPECT_TRUE(std::string(error.what()).find("longer than") != std::string::npos) << error.what();
      }
      EXPECT_LE(stream.bytesRead(), c.lead.size() + limits.maxHeaderBytes + readSize)
          << "bytes of one unended line read before it was refused";
      connection = System::TcpConnection();
    }
  }
}

// A server answers an endless chunk line or trailer at its bound, while the client still sends.
TEST_F(HttpServerTest, anEndlessChunkLineOrTrailerIsAnsweredAtTheHeadsBound) {
  HttpServer::Limits limits;
  limits.message.maxBodyBytes = 64 * 1024;
  startServer(limits);
  for (const EndlessLine& c : endlessLines(CHUNKED_REQUEST)) {
    SCOPED_TRACE(c.what);
    RawSocket client(port);
    std::string answer;
    {
      EndlessSender sender(client, c.lead, c.filler, ENDLESS_BYTES);
      answer = client.readUntil("\r\n", std::chrono::seconds(20));
      EXPECT_LT(sender.sent.load(), ENDLESS_BYTES) << "the client sent all its bytes before an answer";
    }
    const std::string status = std::to_string(HttpResponse::statusCode(c.status));
    EXPECT_EQ(0u, answer.find("HTTP/1.1 " + status)) << answer;
  }
  // Still serving.
  RawSocket socket(port);
  socket.send(rawRequest("/echo", "after"));
  EXPECT_NE(std::string::npos, socket.readUntil("after", std::chrono::milliseconds(5000)).find("after"));
}

namespace {

// A server on a plain socket that answers one request with the bytes `answer` gives, then with
// `filler` over and over up to `most` bytes, then waits for the client to close.
class RawHttpServer {
public:
  RawHttpServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("RawHttpServer: cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
  }
  ~RawHttpServer() {
    if (thread.joinable()) {
      thread.join();
    }
    ::close(fd);
  }

  void serve(std::string answer, std::string filler, size_t most) {
    thread = std::thread([this, answer, filler, most] {
      int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) {
        return;
      }
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          break;
        }
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string block;
      while (!filler.empty() && block.size() < 65536) {
        block += filler;
      }
      auto send = [client](const std::string& data) {
        size_t offset = 0;
        while (offset < data.size()) {
          ssize_t n = ::send(client, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
          if (n <= 0) {
            return false;
          }
          offset += static_cast<size_t>(n);
        }
        return true;
      };
      if (send(answer)) {
        sent = answer.size();
        while (!block.empty() && sent < most && send(block)) {
          sent += block.size();
        }
      }
      // Until the client closes (at most 10 s).
      pollfd p{client, POLLIN, 0};
      while (::poll(&p, 1, 10000) > 0 && ::recv(client, buffer, sizeof(buffer), 0) > 0) {
      }
      ::close(client);
    });
  }

  uint16_t port = 0;
  std::atomic<size_t> sent{0};

private:
  int fd = -1;
  std::thread thread;
};

}  // namespace

// A client (a wallet's, facing a node it chose) keeps no more of a chunk line or trailer than of
// a head, and reads honest chunked answers with extensions and a trailer whole.
TEST(HttpClientTest, anEndlessChunkLineOrTrailerInAnAnswerIsAnErrorAndHonestChunkedAnswersAreRead) {
  for (const EndlessLine& c : endlessLines(CHUNKED_RESPONSE)) {
    SCOPED_TRACE(c.what);
    RawHttpServer server;
    server.serve(c.lead, c.filler, ENDLESS_BYTES);
    System::Dispatcher dispatcher;
    HttpClient client(dispatcher, "127.0.0.1", server.port);
    HttpRequest request;
    request.setUrl("/echo");
    HttpResponse response;
    try {
      client.request(request, response);
      ADD_FAILURE() << "an endless answer was taken whole";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(std::string(error.what()).find("longer than") != std::string::npos) << error.what();
    }
    client.disconnect();
    EXPECT_LT(server.sent.load(), ENDLESS_BYTES) << "the client read all the server sent";
  }

  // Honest chunks: extensions, a trailer, a body near the client's limits' usual size.
  std::string body;
  std::string answer = CHUNKED_RESPONSE;
  for (int i = 0; i < 64; ++i) {
    const std::string data(4096, static_cast<char>('a' + i % 26));
    answer += "1000;part=" + std::to_string(i) + ";note=\"" + std::string(200, 'n') + "\"\r\n" + data + "\r\n";
    body += data;
  }
  answer += "0\r\nX-Checksum: " + std::string(1000, 'c') + "\r\nX-Other: done\r\n\r\n";
  RawHttpServer server;
  server.serve(answer, "", 0);
  System::Dispatcher dispatcher;
  HttpClient client(dispatcher, "127.0.0.1", server.port);
  HttpRequest request;
  request.setUrl("/echo");
  HttpResponse response;
  ASSERT_NO_THROW(client.request(request, response));
  EXPECT_EQ(HttpResponse::STATUS_200, response.getStatus());
  EXPECT_TRUE(body == response.getBody()) << response.getBody().size() << " bytes of " << body.size();
  client.disconnect();
}

// Honest chunked requests within the body limits are read: chunk extensions, a trailer, up to
// the general limit and, to a target that allows it, a long body through the shared budget.
TEST_F(HttpServerTest, honestChunkedBodiesWithExtensionsAndTrailersAreRead) {
  const size_t longBody = 256 * 1024;
  HttpServer::Limits limits;
  limits.message.maxBodyBytes = 64 * 1024;
  startServer(limits, longBody);
  struct Case {
    const char* what;
    std::string path;
    size_t bytes;
    size_t chunk;
    std::string expected;  // in the answer
  };
  const Case cases[] = {
      {"small chunks with extensions", "/echo", 1000, 10, ""},
      {"the general limit in large chunks", "/echo", 64 * 1024, 8192, ""},
      {"a long body through the budget", "/long-quick", longBody, 16384, "long " + std::to_string(longBody)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body;
    std::string request = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0, i = 0; at < c.bytes; at += c.chunk, ++i) {
      const size_t size = std::min(c.chunk, c.bytes - at);
      const std::string data(size, static_cast<char>('a' + i % 26));
      std::ostringstream line;
      line << std::hex << size << ";seq=" << std::dec << i << ";pad=\"" << std::string(100, 'p') << "\"\r\n";
      request += line.str() + data + "\r\n";
      body += data;
    }
    request += "0;last\r\nX-Checksum: " + std::string(2000, 'c') + "\r\nX-Other: done\r\n\r\n";
    RawSocket client(port);
    ASSERT_TRUE(client.send(request));
    const std::string expected = c.expected.empty() ? body : c.expected;
    std::string answer = client.readUntil(expected, std::chrono::seconds(10));
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer.substr(0, 200);
    EXPECT_NE(std::string::npos, answer.find(expected)) << answer.size() << " bytes answered";
  }
}

// A head alone takes no room in the long bodies' budget: clients that send only heads of the
// longest body keep no honest long body waiting, and their bodies, once they come, share the
// budget like any other.
TEST_F(HttpServerTest, headsAloneTakeNoRoomFromLongBodiesAndTheBodiesThatFollowStillShareIt) {
  const size_t longBody = 64 * 1024;
  HttpServer::Limits limits;
  limits.message.maxBodyBytes = 4096;
  limits.largeBodyWait = std::chrono::milliseconds(2000);
  startServer(limits, longBody);
  const std::string body(longBody, 'x');
  const std::string request = closingRequest("/long", body);
  const size_t head = request.size() - body.size();
  std::vector<std::unique_ptr<RawSocket>> heads;
  for (int i = 0; i < 6; ++i) {
    heads.emplace_back(new RawSocket(port));
    ASSERT_TRUE(heads.back()->send(request.substr(0, head)));
  }
  ASSERT_TRUE(waitForServer([this] { return server->getConnectionCount() == 6; }));

  // An honest long body sent at full speed is let in at once.
  {
    RawSocket honest(port);
    ASSERT_TRUE(honest.send(closingRequest("/long-quick", body)));
    bool closed = false;
    std::string answer = honest.readUntilClosed(std::chrono::seconds(10), closed);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer.substr(0, 200);
    EXPECT_NE(std::string::npos, answer.find("long " + std::to_string(longBody))) << answer.substr(0, 200);
  }
  EXPECT_EQ(0u, thread->call([this] { return server->getLargeBodyBytes(); })) << "heads alone hold room";
  EXPECT_EQ(0u, thread->call([this] { return server->getLargeBodyWaiting(); }));
  EXPECT_EQ(longBody, thread->call([this] { return server->getLargeBodyPeak(); }));

  // The heads' bodies come: two are let in and held by their handlers, four wait their turn.
  for (auto& socket : heads) {
    ASSERT_TRUE(socket->send(body));
  }
  ASSERT_TRUE(waitForServer([this] { return server->sleeping == 2 && server->getLargeBodyWaiting() == 4; }))
      << thread->call([this] { return server->sleeping; }) << " in their handlers, "
      << thread->call([this] { return server->getLargeBodyWaiting(); }) << " waiting";
  EXPECT_EQ(2 * longBody, thread->call([this] { return server->getLargeBodyBytes(); }));
  thread->call([this] { server->wake.set(); });
  for (auto& socket : heads) {
    bool closed = false;
    std::string answer = socket->readUntilClosed(std::chrono::seconds(10), closed);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer.substr(0, 200);
  }
  EXPECT_EQ(2 * longBody, thread->call([this] { return server->getLargeBodyPeak(); }));
}

// While another long body waits for room, one that was let in keeps it only while its bytes keep
// the body rate from then on (a lag behind it allowed): a steady sender is read whole and the
// other waits its turn; a trickle or a stall gives its room up and the waiting body is served.
TEST_F(HttpServerTest, aLongBodyKeepsItsRoomFromOthersWaitingOnlyWhileItsBytesKeepTheRate) {
  const size_t longBody = 64 * 1024;
  HttpServer::Limits limits;
  limits.message.maxBodyBytes = 4096;
  limits.largeBodyBudget = longBody;  // room for one
  limits.minBodyRate = 64 * 1024;
  limits.requestTimeout = std::chrono::milliseconds(20000);
  limits.largeBodyLag = std::chrono::milliseconds(300);
  limits.largeBodyWait = std::chrono::milliseconds(10000);
  startServer(limits, longBody);
  struct Case {
    const char* what;
    size_t piece;  // bytes sent every 25 ms after the first piece; 0: nothing more
    bool keeps;
  };
  const Case cases[] = {
      {"steady at twice the rate", 3277, true},
      {"trickling at half the rate", 820, false},
      {"stalled after its first bytes", 0, false},
  };
  const std::string body(longBody, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = closingRequest("/long-quick", body);
    const size_t head = request.size() - body.size();
    // Past the general limit: it holds room from here.
    const size_t first = head + limits.message.maxBodyBytes + 1000;
    RawSocket holder(port);
    ASSERT_TRUE(holder.send(request.substr(0, first)));
    ASSERT_TRUE(waitForServer([&] { return server->getLargeBodyBytes() == longBody; }));
    std::thread sending([&] {
      for (size_t sent = first; c.piece != 0 && sent < request.size(); sent += c.piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!holder.send(request.substr(sent, c.piece))) {
          break;
        }
      }
    });
    SendingClient waiting(port, closingRequest("/long-quick", body));
    const std::string waited = waiting.finish();
    EXPECT_EQ(0u, waited.find("HTTP/1.1 200")) << "the waiting body: " << waited.substr(0, 200);
    bool closed = false;
    const std::string held = holder.readUntilClosed(std::chrono::seconds(10), closed);
    if (c.keeps) {
      EXPECT_EQ(0u, held.find("HTTP/1.1 200")) << "cut while its bytes kept the rate: " << held.substr(0, 200);
    } else {
      EXPECT_TRUE(closed);
      EXPECT_EQ(std::string::npos, held.find("HTTP/1.1 200")) << "kept its room while falling behind";
    }
    ::shutdown(holder.get(), SHUT_RDWR);
    sending.join();
    ASSERT_TRUE(waitForServer([this] { return server->getLargeBodyBytes() == 0; }));
  }
  EXPECT_EQ(longBody, thread->call([this] { return server->getLargeBodyPeak(); }));
}

// Room in the long bodies' budget is charged by bytes that arrived: a long body holds none while
// no more of it is in than the general limit lets any body hold, and its whole length from one
// byte past that. The budget here holds one: an honest long body sent whole is let in at once
// beside one that holds nothing, and waits (then is served) beside one that holds room.
TEST_F(HttpServerTest, aLongBodyTakesRoomOnlyOnceMoreThanTheGeneralLimitHasArrived) {
  const size_t longBody = 64 * 1024;
  HttpServer::Limits limits;
  limits.message.maxBodyBytes = 4096;
  limits.largeBodyBudget = longBody;
  limits.largeBodyWait = std::chrono::milliseconds(3000);
  startServer(limits, longBody);
  const std::string body(longBody, 'x');
  const std::string request = closingRequest("/long-quick", body);
  const size_t head = request.size() - body.size();
  struct Case {
    const char* what;
    size_t bytes;  // of the body, sent at once after the head
    bool holds;
  };
  const Case cases[] = {
      {"one byte of the body", 1, false},
      {"as many bytes as the general limit", 4096, false},
      {"one byte more", 4097, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<RawSocket> partial(new RawSocket(port));
    ASSERT_TRUE(partial->send(request.substr(0, head + c.bytes)));
    if (c.holds) {
      ASSERT_TRUE(waitForServer([this] { return server->getLargeBodyBytes() == longBody; }));
    } else {
      ASSERT_TRUE(waitForServer([this] { return server->getConnectionCount() == 1; }));
      EXPECT_EQ(0u, thread->call([this] { return server->getLargeBodyBytes(); }));
    }
    SendingClient honest(port, request);
    if (c.holds) {
      ASSERT_TRUE(waitForServer([this] { return server->getLargeBodyWaiting() == 1; }));
      partial.reset();  // leaves: its room goes to the waiting body
    }
    const std::string answer = honest.finish();
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer.substr(0, 200);
    EXPECT_NE(std::string::npos, answer.find("long " + std::to_string(longBody))) << answer.substr(0, 200);
    partial.reset();
    ASSERT_TRUE(waitForServer([this] { return server->getConnectionCount() == 0; }));
  }
}

// The server keeps a long body waiting for room no longer than the project's own client bears
// silence: with the default bounds, a body that finds no room is refused before the client would
// give up on it.
TEST_F(HttpServerTest, aLongBodyFindingNoRoomIsRefusedBeforeTheProjectsClientGivesUp) {
  const size_t longBody = 32 * 1024 * 1024;  // more than the sockets between them buffer
  HttpServer::Limits limits;
  limits.message.maxBodyBytes = 4096;
  limits.largeBodyBudget = longBody;  // room for one
  startServer(limits, longBody);
  const std::string body(longBody, 'x');
  SendingClient holder(port, closingRequest("/long", body));
  ASSERT_TRUE(waitForServer([this] { return server->sleeping == 1; }));

  System::Dispatcher dispatcher;
  HttpClient client(dispatcher, "127.0.0.1", port);
  HttpRequest request;
  request.setUrl("/long-quick");
  request.setBody(body);
  HttpResponse response;
  std::string outcome;
  const auto started = std::chrono::steady_clock::now();
  try {
    client.request(request, response);
    outcome = "answered " + std::to_string(HttpResponse::statusCode(response.getStatus()));
    EXPECT_EQ(HttpResponse::STATUS_503, response.getStatus());
  } catch (const std::exception& e) {
    outcome = e.what();  // the refusal may come as a closed connection while the client still sends
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LT(took, HttpClient::SILENCE_LIMIT) << took.count() << " ms: " << outcome;
  EXPECT_EQ(0u, thread->call([this] { return server->getLargeBodyWaiting(); }));

  thread->call([this] { server->wake.set(); });
  EXPECT_EQ(0u, holder.finish().find("HTTP/1.1 200"));
}

// A request's framing must be read the same way by every party on its path: a Transfer-Encoding
// other than chunked alone, or one beside a Content-Length, is refused with 400 and the
// connection closed, its body never taken for a request of its own. Chunked alone is read.
TEST_F(HttpServerTest, transferEncodingsOtherThanChunkedAloneAreRefusedAndTheConnectionClosed) {
  startServer(HttpServer::Limits());
  // The body is itself a whole request, which a server that misreads the framing runs.
  const std::string inner = rawRequest("/echo", "smuggled");
  std::ostringstream size;
  size << std::hex << inner.size();
  const std::string chunked = size.str() + "\r\n" + inner + "\r\n0\r\n\r\n";
  const std::string length = "Content-Length: ";
  struct Case {
    const char* what;
    std::string fields;
    std::string body;
    bool read;
  };
  const std::vector<Case> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n", inner, false},
      {"identity", "Transfer-Encoding: identity\r\n", inner, false},
      {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", inner, false},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, false},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked, false},
      {"gzip with a length", "Transfer-Encoding: gzip\r\n" + length + std::to_string(inner.size()) + "\r\n",
       inner, false},
      {"identity with a length", "Transfer-Encoding: identity\r\n" + length + std::to_string(inner.size()) + "\r\n",
       inner, false},
      {"chunked with a length after it",
       "Transfer-Encoding: chunked\r\n" + length + std::to_string(chunked.size()) + "\r\n", chunked, false},
      {"a length with chunked after it",
       length + std::to_string(chunked.size()) + "\r\nTransfer-Encoding: chunked\r\n", chunked, false},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", chunked, true},
      {"chunked alone in capitals", "Transfer-Encoding: CHUNKED\r\n", chunked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawSocket socket(port);
    ASSERT_TRUE(socket.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + c.body));
    if (c.read) {
      const std::string answer = socket.readUntil("smuggled", std::chrono::milliseconds(5000));
      EXPECT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
      EXPECT_NE(std::string::npos, answer.find(inner)) << "the body was not read whole: " << answer;
      continue;
    }
    bool closed = false;
    const std::string answer = socket.readUntilClosed(std::chrono::milliseconds(3000), closed);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 400")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("HTTP/1.1 ", 1)) << "more than one answer: " << answer;
    EXPECT_TRUE(closed) << "the connection stayed open";
  }
}
