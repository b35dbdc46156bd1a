#include "rpc/HttpServer.h"

#include <memory>

#include "System/InterruptedException.h"
#include "System/Ipv4Address.h"
#include "dispatcher/Timer.h"

namespace Quorvel {

namespace {
const std::chrono::milliseconds REAPER_PERIOD{100};
}

HttpServer::HttpServer(System::Dispatcher& dispatcher, Logging::ILogger& log)
    : dispatcher(dispatcher), logger(log, "HttpServer"), workingGroup(dispatcher) {}

HttpServer::~HttpServer() {
  // The group's destructor interrupts and waits for anything still running.
}

void HttpServer::start(const std::string& address, uint16_t bindPort) {
  listener = System::TcpListener(dispatcher, System::Ipv4Address(address), bindPort);
  port = listener.getPort();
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
    if (connections.size() >= limits.maxConnections) {
      logger(Logging::DEBUGGING) << "connection refused: " << connections.size() << " open";
      continue;  // closed as it leaves scope
    }
    // The connection moves into its own context; the entry is made before that context runs so
    // that the count is right at the next accept.
    connections.emplace_back();
    auto entry = std::prev(connections.end());
    auto shared = std::make_shared<System::TcpConnection>(std::move(connection));
    workingGroup.spawn([this, entry, shared]() mutable {
      // Owned by this frame, so the socket closes when the context ends.
      System::TcpConnection own(std::move(*shared));
      shared.reset();
      entry->context = dispatcher.getCurrentContext();
      try {
        serveConnection(own, *entry);
      } catch (const System::InterruptedException&) {
      } catch (const std::exception& e) {
        logger(Logging::DEBUGGING) << "connection ended: " << e.what();
      }
      connections.erase(entry);
    });
  }
}

void HttpServer::serveConnection(System::TcpConnection& connection, Connection& entry) {
  HttpStream stream(connection, limits.message);
  const uint64_t timeoutNs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits.requestTimeout).count());
  while (running) {
    entry.deadlineNs = System::Dispatcher::monotonicNow() + timeoutNs;
    HttpRequest request;
    HttpResponse response;
    bool keepAlive = true;
    try {
      if (!stream.readRequest(request)) {
        return;
      }
      keepAlive = stream.keepAlive();
    } catch (const HttpError& error) {
      logger(Logging::DEBUGGING) << "bad request: " << error.what();
      response.setStatus(error.status);
      response.setBody(std::string("{\"error\":\"") +
                       (error.status == HttpResponse::STATUS_413   ? "request too large"
                        : error.status == HttpResponse::STATUS_431 ? "headers too large"
                                                                   : "malformed request") +
                       "\"}");
      stream.writeResponse(response, false);
      return;
    }
    entry.deadlineNs = 0;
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
    entry.deadlineNs = System::Dispatcher::monotonicNow() + timeoutNs;
    stream.writeResponse(response, keepAlive && running);
    if (!keepAlive) {
      return;
    }
  }
}

void HttpServer::reaperLoop() {
  System::Timer timer(dispatcher);
  for (;;) {
    timer.sleep(REAPER_PERIOD);
    uint64_t now = System::Dispatcher::monotonicNow();
    for (auto& connection : connections) {
      if (connection.deadlineNs != 0 && connection.deadlineNs < now && connection.context != nullptr) {
        connection.deadlineNs = 0;
        dispatcher.interrupt(connection.context);
      }
    }
  }
}

}  // namespace Quorvel
