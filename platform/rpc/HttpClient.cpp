#include "rpc/HttpClient.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "System/Ipv4Resolver.h"
#include "System/TcpConnector.h"
#include "dispatcher/Event.h"
#include "dispatcher/Timer.h"
#include "logging/DurationText.h"

namespace Quorvel {

namespace {

HttpStream::Limits clientLimits() {
  HttpStream::Limits limits;
  limits.maxHeaderBytes = 64 * 1024;
  // Answers carry whole blocks; the peer is a node the caller chose.
  limits.maxBodyBytes = 256 * 1024 * 1024;
  return limits;
}

// The silence is looked at this many times per limit, so a stall is found at most an eighth
// of the limit late.
const int CHECKS_PER_LIMIT = 8;


}  // namespace

constexpr std::chrono::seconds HttpClient::SILENCE_LIMIT;

HttpClient::HttpClient(System::Dispatcher& dispatcher, const std::string& address, uint16_t port)
    : dispatcher(dispatcher), address(address), port(port) {}

HttpClient::~HttpClient() {
  disconnect();
}

void HttpClient::disconnect() {
  if (stream) {
    progressBefore += stream->bytesRead() + stream->bytesWritten();
  }
  stream.reset();
  connection = System::TcpConnection();
  connected = false;
}

uint64_t HttpClient::progress() const {
  uint64_t mark = progressBefore;
  if (stream) {
    mark += stream->bytesRead() + stream->bytesWritten();
  }
  return mark;
}

void HttpClient::connect() {
  System::Ipv4Address ip(0);
  try {
    ip = System::Ipv4Address(address);
  } catch (const std::runtime_error&) {
    ip = System::Ipv4Resolver(dispatcher).resolve(address);
  }
  connection = System::TcpConnector(dispatcher).connect(ip, port);
  stream.reset(new HttpStream(connection, clientLimits()));
  connected = true;
  ++progressBefore;
}

void HttpClient::request(const HttpRequest& request, HttpResponse& response) {
  if (dispatcher.interrupted()) {
    throw System::InterruptedException();
  }
  // The exchange runs on a context of its own and a watch on another, so that silence ends the
  // exchange without touching the caller's own interrupts: an interrupt of the caller (a
  // shutdown) always reaches it as one.
  System::Event done(dispatcher);
  bool finished = false;
  bool silent = false;
  std::exception_ptr failure;
  bool interrupted = false;
  {
    System::ContextGroup group(dispatcher);
    group.spawn([&] {
      try {
        exchange(request, response);
      } catch (...) {
        failure = std::current_exception();
      }
      finished = true;
      done.set();
    });
    group.spawn([&] {
      System::Timer timer(dispatcher);
      const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(silenceLimit.count(), 1));
      const uint64_t step = std::max<uint64_t>(limit / CHECKS_PER_LIMIT, 1);
      uint64_t seen = progress();
      uint64_t since = System::Dispatcher::monotonicNow();
      try {
        for (;;) {
          timer.sleep(std::chrono::nanoseconds(step));
          const uint64_t now = System::Dispatcher::monotonicNow();
          const uint64_t mark = progress();
          if (mark != seen) {
            seen = mark;
            since = now;
          } else if (now - since >= limit) {
            silent = true;
            done.set();
            return;
          }
        }
      } catch (const System::InterruptedException&) {
        // the exchange ended first
      }
    });
    try {
      done.wait();
    } catch (const System::InterruptedException&) {
      interrupted = true;
    }
    // Leaving the scope interrupts what still runs (the exchange drops its connection) and
    // waits for it.
  }
  if (interrupted) {
    disconnect();
    throw System::InterruptedException();
  }
  if (finished && !failure) {
    return;  // a whole answer, even if the watch gave up on it in the same turn
  }
  if (silent) {
    disconnect();
    throw std::runtime_error("HTTP request " + request.getUrl() + " to " + address + ":" + std::to_string(port) +
                             ": nothing received or sent for " + Logging::durationText(silenceLimit) +
                             " (the server or the connection stopped answering)");
  }
  std::rethrow_exception(failure);
}

void HttpClient::exchange(const HttpRequest& request, HttpResponse& response) {
  for (int attempt = 0;; ++attempt) {
    bool reused = connected;
    if (!connected) {
      connect();
    }
    try {
      stream->writeRequest(request, address);
      stream->readResponse(response);
      if (!stream->keepAlive()) {
        disconnect();
      }
      return;
    } catch (const System::InterruptedException&) {
      disconnect();
      throw;
    } catch (const std::exception&) {
      disconnect();
      // A kept connection may have been closed by the server while idle: one fresh try.
      if (!reused || attempt > 0) {
        throw;
      }
    }
  }
}

}  // namespace Quorvel
