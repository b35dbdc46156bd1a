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

HttpStream::Limits clientLimits(size_t maxBodyBytes) {
  HttpStream::Limits limits;
  limits.maxHeaderBytes = 64 * 1024;
  limits.maxBodyBytes = maxBodyBytes;
  return limits;
}

// The silence is looked at this many times per limit, so a stall is found at most an eighth
// of the limit late.
const int CHECKS_PER_LIMIT = 8;


}  // namespace

constexpr std::chrono::seconds HttpClient::SILENCE_LIMIT;
constexpr uint64_t HttpClient::MIN_RATE;
constexpr std::chrono::seconds HttpClient::PACE_GRACE;
constexpr size_t HttpClient::DEFAULT_BODY_BYTES;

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
  stream.reset(new HttpStream(connection, clientLimits(DEFAULT_BODY_BYTES), &dispatcher));
  streamBodyBytes = DEFAULT_BODY_BYTES;
  connected = true;
  ++progressBefore;
}

void HttpClient::startPace(uint64_t since) {
  paceSince = since;
  paceBase = progress();
}

bool HttpClient::tooSlow(uint64_t now) {
  if (pace == Pace::awaiting && stream && stream->bytesRead() != awaitedRead) {
    // The answer began (at most a check ago): its own clock, from its first bytes.
    pace = Pace::receiving;
    paceSince = now;
    paceBase = progress() - (stream->bytesRead() - awaitedRead);
  }
  if (pace != Pace::sending && pace != Pace::receiving) {
    return false;
  }
  const uint64_t grace = static_cast<uint64_t>(std::chrono::nanoseconds(PACE_GRACE).count());
  const uint64_t elapsed = now - paceSince;
  if (elapsed <= grace) {
    return false;
  }
  const double owed = static_cast<double>(MIN_RATE) * static_cast<double>(elapsed - grace) / 1e9;
  return static_cast<double>(progress() - paceBase) < owed;
}

void HttpClient::request(const HttpRequest& request, HttpResponse& response, size_t maxBodyBytes) {
  if (dispatcher.interrupted()) {
    throw System::InterruptedException();
  }
  // The exchange runs on a context of its own and a watch on another, so that silence ends the
  // exchange without touching the caller's own interrupts: an interrupt of the caller (a
  // shutdown) always reaches it as one.
  System::Event done(dispatcher);
  bool finished = false;
  bool silent = false;
  bool slow = false;
  std::exception_ptr failure;
  bool interrupted = false;
  {
    System::ContextGroup group(dispatcher);
    group.spawn([&] {
      try {
        exchange(request, response, maxBodyBytes);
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
          if (tooSlow(now)) {
            slow = true;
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
  pace = Pace::idle;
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
  if (slow) {
    disconnect();
    throw std::runtime_error("HTTP request " + request.getUrl() + " to " + address + ":" + std::to_string(port) +
                             ": fell behind " + std::to_string(MIN_RATE) + " bytes a second after " +
                             Logging::durationText(PACE_GRACE) + " (the server sends or reads too slowly)");
  }
  std::rethrow_exception(failure);
}

void HttpClient::exchange(const HttpRequest& request, HttpResponse& response, size_t maxBodyBytes) {
  for (int attempt = 0;; ++attempt) {
    bool reused = connected;
    pace = Pace::sending;
    startPace(System::Dispatcher::monotonicNow());
    if (!connected) {
      connect();
    }
    if (streamBodyBytes != maxBodyBytes) {
      // The body's bound is the stream's: a fresh one on the same connection. Between a whole
      // answer and the next request a server has nothing to say, so nothing buffered is lost.
      progressBefore += stream->bytesRead() + stream->bytesWritten();
      stream.reset(new HttpStream(connection, clientLimits(maxBodyBytes), &dispatcher));
      streamBodyBytes = maxBodyBytes;
    }
    const uint64_t readBefore = stream->bytesRead();
    try {
      stream->writeRequest(request, address);
      pace = Pace::awaiting;
      awaitedRead = stream->bytesRead();
      stream->readResponse(response);
      if (!stream->keepAlive()) {
        disconnect();
      }
      return;
    } catch (const System::InterruptedException&) {
      disconnect();
      throw;
    } catch (const std::exception&) {
      const bool answered = stream && stream->bytesRead() != readBefore;
      disconnect();
      // A kept connection may have been closed by the server while idle: one fresh try, unless
      // the server answered (an answer refused is refused again).
      if (!reused || attempt > 0 || answered) {
        throw;
      }
    }
  }
}

}  // namespace Quorvel
