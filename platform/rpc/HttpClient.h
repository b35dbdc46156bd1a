#pragma once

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
class HttpClient {
public:
  HttpClient(System::Dispatcher& dispatcher, const std::string& address, uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and fills `response` with the answer (any status).
  void request(const HttpRequest& request, HttpResponse& response);
  bool isConnected() const { return connected; }
  void disconnect();

private:
  void connect();

  System::Dispatcher& dispatcher;
  std::string address;
  uint16_t port;
  bool connected = false;
  System::TcpConnection connection;
  std::unique_ptr<HttpStream> stream;
};

}  // namespace Quorvel
