#include "rpc/HttpServer.h"

#include <algorithm>
#include <memory>

#include "System/InterruptedException.h"
#include "System/Ipv4Address.h"
#include "dispatcher/Timer.h"
#include "rpc/HttpClient.h"

namespace Quorvel {

namespace {
constexpr std::chrono::milliseconds REAPER_PERIOD{100};
}

// A long body waiting for room (its bytes left in the socket: the client sees none move) is let
// in or refused, the reaper's period late at most, while the project's own client still waits,
// with half its silence limit to spare for a loaded machine and for the refusal to reach it.
static_assert(HttpServer::Limits().largeBodyWait + REAPER_PERIOD < HttpClient::SILENCE_LIMIT / 2,
              "a long body must not wait for room longer than half the client's silence limit");

HttpServer::HttpServer(System::Dispatcher& dispatcher, Logging::ILogger& log)
    : dispatcher(dispatcher), logger(log, "HttpServer"), workingGroup(dispatcher) {}

HttpServer::~HttpServer() {
  // The group's destructor interrupts and waits for anything still running.
}

void HttpServer::start(const std::string& address, uint16_t bindPort) {
  listener = System::TcpListener(dispatcher, System::Ipv4Address(address), bindPort);
  port = listener.getPort();
  bindAddress = address;
  running = true;
  workingGroup.spawn([this] { acceptLoop(); });
  workingGroup.spawn([this] { reaperLoop(); });
}

void HttpServer::stop() {
  if (!running) {
    return;
  }
  running = false;
  workingGroup.interrupt();
  workingGroup.wait();
  listener = System::TcpListener();
}

void HttpServer::acceptLoop() {
  while (running) {
    System::TcpConnection connection;
    try {
      connection = listener.accept();
    } catch (const System::InterruptedException&) {
      return;
    } catch (const std::exception& e) {
      logger(Logging::WARNING) << "accept failed: " << e.what();
      continue;
    }
    size_t open = 0;
    for (const auto& existing : connections) {
      open += existing.evicted ? 0 : 1;
    }
    if (open >= limits.maxConnections && !evictOne()) {
      logger(Logging::DEBUGGING) << "connection refused: " << open << " open, all handling requests";
      continue;  // closed as it leaves scope
    }
    // The connection moves into its own context; the entry is made before that context runs so
    // that the count is right at the next accept.
    connections.emplace_back();
    auto entry = std::prev(connections.end());
    entry->sinceNs = System::Dispatcher::monotonicNow();
    auto shared = std::make_shared<System::TcpConnection>(std::move(connection));
    workingGroup.spawn([this, entry, shared]() mutable {
      // Owned by this frame, so the socket closes when the context ends.
      System::TcpConnection own(std::move(*shared));
      shared.reset();
      entry->context = dispatcher.getCurrentContext();
      try {
        if (!entry->evicted) {
          serveConnection(own, *entry);
        }
      } catch (const System::InterruptedException&) {
      } catch (const std::exception& e) {
        logger(Logging::DEBUGGING) << "connection ended: " << e.what();
      }
      connections.erase(entry);
    });
  }
}

bool HttpServer::evictOne() {
  Connection* victim = nullptr;
  for (auto& connection : connections) {
    if (connection.evicted || connection.stage == Stage::handling) {
      continue;
    }
    // Idle connections go first, then the one that has spent longest on its request or answer.
    auto rank = [](const Connection& c) { return c.stage == Stage::idle ? 0 : 1; };
    if (victim == nullptr || rank(connection) < rank(*victim) ||
        (rank(connection) == rank(*victim) && connection.sinceNs < victim->sinceNs)) {
      victim = &connection;
    }
  }
  if (victim == nullptr) {
    return false;
  }
  logger(Logging::DEBUGGING) << "all " << limits.maxConnections << " connections taken: closed the "
                             << (victim->stage == Stage::idle ? "longest idle" : "slowest") << " one";
  victim->evicted = true;
  victim->deadlineNs = 0;
  if (victim->context != nullptr) {
    dispatcher.interrupt(victim->context);
  }  // else it ends as soon as its context starts
  return true;
}

void HttpServer::serveConnection(System::TcpConnection& connection, Connection& entry) {
  HttpStream stream(connection, limits.message, &dispatcher);
  auto toNs = [](std::chrono::milliseconds value) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
  };
  const uint64_t timeoutNs = toNs(limits.requestTimeout);
  const uint64_t headNs = std::min(toNs(limits.headTimeout), timeoutNs);
  bool fresh = true;
  while (running) {
    uint64_t requestStart = System::Dispatcher::monotonicNow();
    uint64_t bodyMark = 0;  // bytes read when the body's deadline last moved
    entry.stage = Stage::idle;
    entry.sinceNs = requestStart;
    // A new connection has nothing to wait for but its first request; a kept one may idle.
    entry.deadlineNs = requestStart + (fresh ? headNs : timeoutNs);
    auto progress = [&](HttpStream::RequestStage stage) {
      uint64_t now = System::Dispatcher::monotonicNow();
      if (stage == HttpStream::RequestStage::firstByte) {
        if (!fresh) {
          requestStart = now;
          entry.deadlineNs = now + headNs;
        }
        entry.stage = Stage::receiving;
        entry.sinceNs = requestStart;
      } else if (stage == HttpStream::RequestStage::headComplete) {
        entry.deadlineNs = requestStart + timeoutNs;
        bodyMark = stream.bytesRead();
      } else if (stage == HttpStream::RequestStage::bodyBytes && entry.deadlineNs != 0 && limits.minBodyRate != 0) {
        const uint64_t arrived = stream.bytesRead() - bodyMark;
        bodyMark = stream.bytesRead();
        const uint64_t earned = static_cast<uint64_t>(static_cast<double>(arrived) * 1e9 / limits.minBodyRate);
        entry.deadlineNs = std::min(now + timeoutNs, entry.deadlineNs + earned);
        if (entry.lagDeadlineNs != 0) {
          entry.lagDeadlineNs = std::min(now + timeoutNs, entry.lagDeadlineNs + earned);
        }
      }
    };
    // What this request holds in the long bodies' budget, given back when its handler is done
    // or it fails.
    struct Charge {
      HttpServer& server;
      Connection& entry;
      uint64_t bytes;
      void release() {
        entry.lagDeadlineNs = 0;
        if (bytes != 0) {
          server.releaseLargeBody(bytes);
          bytes = 0;
        }
      }
      ~Charge() { release(); }
    } charge{*this, entry, 0};
    // Called once more of a long body has arrived than the general limit lets any body hold: a
    // head, with as many of its body's bytes as any short request may send, takes no room.
    auto beforeLongBody = [&](uint64_t bytes) {
      if (bytes <= limits.message.maxBodyBytes) {
        return;
      }
      // Our own budget's wait is not the client's delay: it has its own bound, and the request's
      // time starts again once the body may come.
      entry.deadlineNs = 0;
      chargeLargeBody(bytes);
      charge.bytes = bytes;
      requestStart = System::Dispatcher::monotonicNow();
      entry.sinceNs = requestStart;
      entry.deadlineNs = requestStart + timeoutNs;
      // The room is kept for bytes that keep coming; a rate of 0 sets no pace to keep.
      bodyMark = stream.bytesRead();
      if (limits.minBodyRate != 0) {
        entry.lagDeadlineNs = requestStart + toNs(limits.largeBodyLag);
      }
    };
    HttpRequest request;
    HttpResponse response;
    bool keepAlive = true;
    try {
      if (!stream.readRequest(
              request, progress, [this](const std::string& target) { return maxBodyBytes(target); }, beforeLongBody)) {
        return;
      }
      keepAlive = stream.keepAlive();
    } catch (const HttpError& error) {
      logger(Logging::DEBUGGING) << "bad request: " << error.what();
      response.setStatus(error.status);
      response.setBody(std::string("{\"error\":\"") +
                       (error.status == HttpResponse::STATUS_413   ? "request too large"
                        : error.status == HttpResponse::STATUS_431 ? "headers too large"
                        : error.status == HttpResponse::STATUS_503 ? "busy with other long requests"
                                                                   : "malformed request") +
                       "\"}");
      stream.writeResponse(response, false);
      return;
    }
    entry.deadlineNs = 0;
    entry.lagDeadlineNs = 0;
    entry.stage = Stage::handling;
    try {
      processRequest(request, response);
    } catch (const System::InterruptedException&) {
      throw;
    } catch (const std::exception& e) {
      logger(Logging::WARNING) << "handler of " << request.getUrl() << " failed: " << e.what();
      response = HttpResponse();
      response.setStatus(HttpResponse::STATUS_500);
      response.setBody("{\"error\":\"internal error\"}");
    }
    request = HttpRequest();
    charge.release();
    entry.stage = Stage::writing;
    entry.sinceNs = System::Dispatcher::monotonicNow();
    entry.deadlineNs = entry.sinceNs + timeoutNs;
    stream.writeResponse(response, keepAlive && running);
    if (!keepAlive) {
      return;
    }
    fresh = false;
  }
}

size_t HttpServer::maxBodyBytes(const std::string&) const {
  return limits.message.maxBodyBytes;
}

size_t HttpServer::largestBodyBytes() const {
  return limits.message.maxBodyBytes;
}

size_t HttpServer::largeBodyBudget() const {
  return limits.largeBodyBudget != 0 ? limits.largeBodyBudget : 2 * largestBodyBytes();
}

void HttpServer::chargeLargeBody(uint64_t bytes) {
  if (largeBodyQueue.empty() && (largeBodyBytes == 0 || largeBodyBytes + bytes <= largeBodyBudget())) {
    largeBodyBytes += static_cast<size_t>(bytes);
    largeBodyPeak = std::max(largeBodyPeak, largeBodyBytes);
    return;
  }
  const uint64_t waitNs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits.largeBodyWait).count());
  BodyWaiter waiter{bytes, System::Dispatcher::monotonicNow() + waitNs, System::Event(dispatcher)};
  largeBodyQueue.push_back(&waiter);
  logger(Logging::DEBUGGING) << "a body of " << bytes << " bytes waits for room: " << largeBodyBytes << " of "
                             << largeBodyBudget() << " bytes taken, " << largeBodyQueue.size() << " waiting";
  try {
    waiter.ready.wait();
  } catch (...) {
    if (waiter.granted) {
      releaseLargeBody(bytes);
    } else if (!waiter.timedOut) {
      largeBodyQueue.remove(&waiter);
      grantLargeBodies();
    }
    throw;
  }
  if (waiter.timedOut) {
    throw HttpError(HttpResponse::STATUS_503, "a body of " + std::to_string(bytes) + " bytes found no room in " +
                                                  std::to_string(limits.largeBodyWait.count()) + " ms");
  }
}

void HttpServer::releaseLargeBody(uint64_t bytes) {
  largeBodyBytes -= static_cast<size_t>(bytes);
  grantLargeBodies();
}

void HttpServer::grantLargeBodies() {
  // In arrival order: a long body is not passed over by shorter ones that came after it. One
  // longer than the whole budget goes alone.
  while (!largeBodyQueue.empty()) {
    BodyWaiter& first = *largeBodyQueue.front();
    if (largeBodyBytes != 0 && largeBodyBytes + first.bytes > largeBodyBudget()) {
      return;
    }
    largeBodyBytes += static_cast<size_t>(first.bytes);
    largeBodyPeak = std::max(largeBodyPeak, largeBodyBytes);
    first.granted = true;
    largeBodyQueue.pop_front();
    first.ready.set();
  }
}

void HttpServer::reaperLoop() {
  System::Timer timer(dispatcher);
  for (;;) {
    timer.sleep(REAPER_PERIOD);
    uint64_t now = System::Dispatcher::monotonicNow();
    // A long body that falls behind its pace gives its room up only to bodies waiting for it.
    const bool bodiesWait = !largeBodyQueue.empty();
    for (auto& connection : connections) {
      if (connection.context == nullptr) {
        continue;
      }
      if (connection.deadlineNs != 0 && connection.deadlineNs < now) {
        connection.deadlineNs = 0;
        dispatcher.interrupt(connection.context);
      } else if (bodiesWait && connection.lagDeadlineNs != 0 && connection.lagDeadlineNs < now) {
        logger(Logging::DEBUGGING) << "a long body fell behind " << limits.minBodyRate
                                   << " bytes/s while others waited for its room: dropped";
        connection.deadlineNs = 0;
        connection.lagDeadlineNs = 0;
        dispatcher.interrupt(connection.context);
      }
    }
    bool expired = false;
    for (auto it = largeBodyQueue.begin(); it != largeBodyQueue.end();) {
      if ((*it)->deadlineNs < now) {
        (*it)->timedOut = true;
        (*it)->ready.set();
        it = largeBodyQueue.erase(it);
        expired = true;
      } else {
        ++it;
      }
    }
    if (expired) {
      grantLargeBodies();
    }
  }
}

}  // namespace Quorvel
