#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>

#include "Logging/LoggerRef.h"
#include "System/ContextGroup.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"
#include "dispatcher/TcpListener.h"
#include "rpc/HttpStream.h"

namespace Quorvel {

// An HTTP/1.1 server on one dispatcher: one context per connection, keep-alive, and the limits
// a node facing unknown clients needs. A new connection must complete its request's head within
// `headTimeout`, and a kept one within `headTimeout` of its next request's first byte; a whole
// request, the idle wait of a kept connection and the writing of an answer are bounded by
// `requestTimeout`, a body's time growing with its bytes as they arrive (`minBodyRate`); a
// client that overruns is dropped. When `maxConnections` are open, a new
// connection takes the slot of the connection idle the longest, else of the one slowest in
// sending its request or reading its answer; only when every slot is running a handler is it
// closed at once. A malformed or over-limit request gets a 4xx answer and the connection is
// closed. A handler exception becomes a 500 answer.
//
// Bodies longer than the general limit (`message.maxBodyBytes`; a subclass may allow longer ones
// for some targets) share one budget of `largeBodyBudget` bytes, charged with the whole body (its
// Content-Length) once more of it has arrived than the general limit, until the handler returns:
// a head, with as many body bytes as any request may send, holds none of it (those bytes come at
// `minBodyRate` like any body's). A request whose long body does not fit waits its turn, first
// come first served, with the rest of its body left in the socket (the client is slowed by TCP,
// not refused); that wait does not count against its request time-out. Only a wait longer than
// `largeBodyWait` gets 503 and the connection closed; by default that is well within the silence
// the project's own client bears (HttpClient::SILENCE_LIMIT). While others wait, a body let in
// keeps its room only while its bytes keep `minBodyRate` from the moment it was let in,
// `largeBodyLag` behind at most; one that falls further behind is dropped and its room goes to
// the next. Shorter bodies never wait.
//
// Subclasses answer requests in processRequest, which runs in the connection's context on the
// dispatcher's thread and may block cooperatively. All calls on the dispatcher's thread; stop
// must not be called from a handler (it waits for the handlers' contexts).
class HttpServer {
public:
  struct Limits {
    size_t maxConnections = 64;
    HttpStream::Limits message;
    std::chrono::milliseconds requestTimeout{10000};
    // Once a request's head is in, each byte of its body moves its deadline on by
    // 1 / minBodyRate s (never past requestTimeout from now): a body that keeps arriving at this
    // rate is never cut, whatever its length; one that falls behind it is.
    size_t minBodyRate = 1 << 20;
    std::chrono::milliseconds headTimeout{3000};
    // Bytes the bodies over `message.maxBodyBytes` may hold at once, all requests together;
    // 0: room for two of the longest (largestBodyBytes()).
    size_t largeBodyBudget = 0;
    // Within half HttpClient::SILENCE_LIMIT: the client is refused before it would give up.
    std::chrono::milliseconds largeBodyWait{4000};
    // While other long bodies wait for room: how far behind minBodyRate, counted from when it
    // was let in, a long body may fall before it loses its room (its connection dropped).
    std::chrono::milliseconds largeBodyLag{1000};
  };

  HttpServer(System::Dispatcher& dispatcher, Logging::ILogger& log);
  // REQUIRES: stopped (or never started).
  virtual ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void setLimits(const Limits& value) { limits = value; }
  const Limits& getLimits() const { return limits; }
  // Binds and starts accepting; throws std::runtime_error when the address cannot be bound.
  void start(const std::string& address, uint16_t port);
  // Closes the listener and every connection and waits for their contexts to end.
  void stop();
  uint16_t getPort() const { return port; }
  size_t getConnectionCount() const { return connections.size(); }
  // The address given to start.
  const std::string& getBindAddress() const { return bindAddress; }
  // Bytes charged to the long bodies' budget now, the most charged at once since start, and the
  // requests waiting for room.
  size_t getLargeBodyBytes() const { return largeBodyBytes; }
  size_t getLargeBodyPeak() const { return largeBodyPeak; }
  size_t getLargeBodyWaiting() const { return largeBodyQueue.size(); }
  // The budget in force: Limits::largeBodyBudget, or room for two of the longest bodies.
  size_t largeBodyBudget() const;

protected:
  virtual void processRequest(const HttpRequest& request, HttpResponse& response) = 0;
  // The longest body a request to `target` may carry (longer: 413 before the body is read).
  // Called on the dispatcher's thread.
  virtual size_t maxBodyBytes(const std::string& target) const;
  // The longest body any target allows (a subclass that raises maxBodyBytes says by how much).
  virtual size_t largestBodyBytes() const;

  System::Dispatcher& dispatcher;
  Logging::LoggerRef logger;

private:
  enum class Stage { idle, receiving, handling, writing };
  struct Connection {
    System::NativeContext* context = nullptr;
    uint64_t deadlineNs = 0;  // 0: not waiting on the client
    // While its long body holds room in the budget and is being read: when it falls behind the
    // body rate counted from when it was let in (see Limits::largeBodyLag); else 0.
    uint64_t lagDeadlineNs = 0;
    Stage stage = Stage::idle;
    uint64_t sinceNs = 0;  // start of the stage (of the request, while receiving)
    bool evicted = false;  // gave its slot to a newer connection; ending
  };

  // A request waiting for room in the long bodies' budget.
  struct BodyWaiter {
    uint64_t bytes;
    uint64_t deadlineNs;
    System::Event ready;
    bool granted = false;
    bool timedOut = false;
  };

  void acceptLoop();
  // Charges `bytes` to the long bodies' budget, waiting for room; HttpError 503 when the wait
  // exceeds its bound.
  void chargeLargeBody(uint64_t bytes);
  void releaseLargeBody(uint64_t bytes);
  // Grants the waiting requests that now fit, in their order.
  void grantLargeBodies();
  // Frees a slot for a new connection; false when every slot is running a handler.
  bool evictOne();
  void serveConnection(System::TcpConnection& connection, Connection& entry);
  void reaperLoop();

  Limits limits;
  uint16_t port = 0;
  std::string bindAddress;
  bool running = false;
  System::TcpListener listener;
  std::list<Connection> connections;
  size_t largeBodyBytes = 0;
  size_t largeBodyPeak = 0;
  std::list<BodyWaiter*> largeBodyQueue;
  System::ContextGroup workingGroup;
};

}  // namespace Quorvel
