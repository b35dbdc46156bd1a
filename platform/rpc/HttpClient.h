#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dispatcher/Dispatcher.h"
#include "dispatcher/TcpConnection.h"
#include "rpc/HttpStream.h"

namespace Quorvel {

// A blocking HTTP/1.1 client on one dispatcher, for one host and port. Connects at the first
// request and keeps the connection; a request on a kept connection that the server has closed
// in the meantime (for example after a restart) is sent once more on a fresh connection.
// Failures throw std::runtime_error; the client stays usable. Calls on the dispatcher's thread,
// one request at a time.
//
// A request whose connection stays silent (no byte connected, sent or received) for the
// silence limit ends with std::runtime_error and its connection is dropped, so the next request
// connects afresh: a hung server, a host gone behind an open connection or a dropped NAT entry
// cannot hold the caller for ever. A request that keeps moving but too slowly ends the same way:
// while it is being sent and once its answer's first byte is in, the bytes moved must keep up
// with MIN_RATE after a grace of PACE_GRACE (an honest slow link moves a hundred times that; a
// server dripping a byte every few seconds never goes silent but is caught). The wait between
// the sent request and the answer's first byte is judged by the silence limit alone, as a busy
// server may think before it answers.
// An answer's body is bounded by the limit the request names (DEFAULT_BODY_BYTES unless given):
// one declared longer is refused from its head, before any of it is kept.
// Interrupting the caller ends the request at once with InterruptedException.
class HttpClient {
public:
  // Longer than a busy node takes to begin an answer, short enough for a wallet to notice a
  // node gone and to connect again.
  static constexpr std::chrono::seconds SILENCE_LIMIT{10};
  // The floor of a request's pace, in bytes per second, and how long it may fall behind it at
  // first (a slow start, a pause mid-answer): after t seconds of sending, or of answer, at least
  // MIN_RATE * (t - PACE_GRACE) bytes have moved.
  static constexpr uint64_t MIN_RATE = 8 * 1024;
  static constexpr std::chrono::seconds PACE_GRACE{10};
  static constexpr size_t DEFAULT_BODY_BYTES = 256 * 1024 * 1024;

  HttpClient(System::Dispatcher& dispatcher, const std::string& address, uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and fills `response` with the answer (any status) of at most `maxBodyBytes`
  // of body.
  void request(const HttpRequest& request, HttpResponse& response, size_t maxBodyBytes = DEFAULT_BODY_BYTES);
  bool isConnected() const { return connected; }
  void disconnect();
  // For the requests from now on; SILENCE_LIMIT unless set.
  void setSilenceLimit(std::chrono::nanoseconds limit) { silenceLimit = limit; }
  System::Dispatcher& getDispatcher() const { return dispatcher; }

private:
  void connect();
  // The request itself, on a context of its own while request() watches its progress.
  void exchange(const HttpRequest& request, HttpResponse& response, size_t maxBodyBytes);
  // Grows with every connection made and every byte sent or received.
  uint64_t progress() const;
  // Starts the pace's clock (sending, or the answer begun) at `since`.
  void startPace(uint64_t since);
  // Behind the pace's floor at `now`; the answer's first byte starts the clock again.
  bool tooSlow(uint64_t now);

  System::Dispatcher& dispatcher;
  std::string address;
  uint16_t port;
  bool connected = false;
  System::TcpConnection connection;
  std::unique_ptr<HttpStream> stream;
  size_t streamBodyBytes = DEFAULT_BODY_BYTES;  // the body bound of `stream`
  std::chrono::nanoseconds silenceLimit = SILENCE_LIMIT;
  uint64_t progressBefore = 0;  // progress of the connections dropped so far
  // The pace's clock: running while a request is sent and once its answer began; while it waits
  // for the answer, `awaitedRead` is what the connection had read when the request was sent.
  enum class Pace { idle, sending, awaiting, receiving } pace = Pace::idle;
  uint64_t paceSince = 0;
  uint64_t paceBase = 0;
  uint64_t awaitedRead = 0;
};

}  // namespace Quorvel
