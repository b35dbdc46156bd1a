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
// cannot hold the caller for ever. Only silence counts: a long answer that keeps arriving, or a
// busy server that answers within the limit, is taken however long the whole takes.
// Interrupting the caller ends the request at once with InterruptedException.
class HttpClient {
public:
  // Longer than a busy node takes to begin an answer, short enough for a wallet to notice a
  // node gone and to connect again.
  static constexpr std::chrono::seconds SILENCE_LIMIT{10};

  HttpClient(System::Dispatcher& dispatcher, const std::string& address, uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and fills `response` with the answer (any status).
  void request(const HttpRequest& request, HttpResponse& response);
  bool isConnected() const { return connected; }
  void disconnect();
  // For the requests from now on; SILENCE_LIMIT unless set.
  void setSilenceLimit(std::chrono::nanoseconds limit) { silenceLimit = limit; }

private:
  void connect();
  // The request itself, on a context of its own while request() watches its progress.
  void exchange(const HttpRequest& request, HttpResponse& response);
  // Grows with every connection made and every byte sent or received.
  uint64_t progress() const;

  System::Dispatcher& dispatcher;
  std::string address;
  uint16_t port;
  bool connected = false;
  System::TcpConnection connection;
  std::unique_ptr<HttpStream> stream;
  std::chrono::nanoseconds silenceLimit = SILENCE_LIMIT;
  uint64_t progressBefore = 0;  // progress of the connections dropped so far
};

}  // namespace Quorvel
