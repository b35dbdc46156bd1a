#include "rpc/HttpClient.h"

#include <stdexcept>

#include "System/InterruptedException.h"
#include "System/Ipv4Resolver.h"
#include "System/TcpConnector.h"

namespace Quorvel {

namespace {

HttpStream::Limits clientLimits() {
  HttpStream::Limits limits;
  limits.maxHeaderBytes = 64 * 1024;
  // Answers carry whole blocks; the peer is a node the caller chose.
  limits.maxBodyBytes = 256 * 1024 * 1024;
  return limits;
}

}  // namespace

HttpClient::HttpClient(System::Dispatcher& dispatcher, const std::string& address, uint16_t port)
    : dispatcher(dispatcher), address(address), port(port) {}

HttpClient::~HttpClient() {
  disconnect();
}

void HttpClient::disconnect() {
  stream.reset();
  connection = System::TcpConnection();
  connected = false;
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
}

void HttpClient::request(const HttpRequest& request, HttpResponse& response) {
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
