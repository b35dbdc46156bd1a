#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "rpc/HttpMessages.h"

namespace System {
class Dispatcher;
class TcpConnection;
}

namespace Quorvel {

// A malformed or over-limit HTTP message. `status` is the answer a server gives for it.
class HttpError : public std::runtime_error {
public:
  HttpError(HttpResponse::HTTP_STATUS status, const std::string& what)
      : std::runtime_error(what), status(status) {}
  HttpResponse::HTTP_STATUS status;
};

// HTTP/1.1 messages on one TCP connection, parsed and written with Boost.Beast's parser and
// serializer over our own connection (no Asio I/O). Keeps the bytes read past one message for
// the next, so keep-alive works. Holds the connection by reference; one reader at a time.
class HttpStream {
public:
  struct Limits {
    // A message's head; a chunk line (size and extensions) and the trailer of a chunked body
    // each have the same bound.
    size_t maxHeaderBytes = 8192;
    size_t maxBodyBytes = 8 * 1024 * 1024;
  };

  // With `yieldTo` (the connection's dispatcher), reading lets its other contexts run after each
  // MiB, so a long message that keeps arriving does not hold them until its end.
  HttpStream(System::TcpConnection& connection, const Limits& limits, System::Dispatcher* yieldTo = nullptr);

  // False when the peer closed before the first byte of a message; HttpError when the message
  // is malformed, too large or cut off; connection errors and interruption propagate. A request
  // framed by anything but a Content-Length or chunked alone (another Transfer-Encoding, or one
  // beside a Content-Length) is malformed (400).
  bool readRequest(HttpRequest& request);
  // The same, telling `progress` when the request's first byte is there, when its head is
  // complete (a server bounds the two waits apart) and after each read of its body
  // (`bytesRead()` tells how far it has come).
  enum class RequestStage { firstByte, headComplete, bodyBytes };
  bool readRequest(HttpRequest& request, const std::function<void(RequestStage)>& progress);
  // The same, with the body's limit chosen by the request's target once its head is read (in
  // place of Limits::maxBodyBytes): a longer body gets HttpError 413 before any of it is kept.
  // A body the target lets be longer than Limits::maxBodyBytes (the general limit) keeps no more
  // room reserved than the general limit until more of it has arrived than that; then
  // `beforeLongBody`, when given, is told the most bytes the body may take (its Content-Length,
  // or the target's limit for a chunked body), at most one read past the general limit and
  // before those bytes are parsed: it may wait, leaving the rest of the body in the socket, or
  // throw. A body that never passes the general limit is never told of.
  bool readRequest(HttpRequest& request, const std::function<void(RequestStage)>& progress,
                   const std::function<size_t(const std::string& target)>& bodyLimit,
                   const std::function<void(uint64_t bodyBytes)>& beforeLongBody = nullptr);
  // Reads a response; std::runtime_error on a malformed, over-limit or missing response.
  void readResponse(HttpResponse& response);

  void writeRequest(const HttpRequest& request, const std::string& host);
  void writeResponse(const HttpResponse& response, bool keepAlive);

  // Whether the last request asked to keep the connection open.
  bool keepAlive() const { return lastKeepAlive; }
  // Bytes read from the connection so far.
  uint64_t bytesRead() const { return totalRead; }
  // Bytes written to the connection so far.
  uint64_t bytesWritten() const { return totalWritten; }

private:
  size_t readMore();
  void writeAll(const std::string& data);

  System::TcpConnection& connection;
  Limits limits;
  System::Dispatcher* yieldTo;
  size_t readSinceYield = 0;
  uint64_t totalRead = 0;
  uint64_t totalWritten = 0;
  std::string buffer;  // bytes read but not yet parsed
  bool lastKeepAlive = true;
};

}  // namespace Quorvel
