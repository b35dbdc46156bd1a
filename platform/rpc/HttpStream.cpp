#include "rpc/HttpStream.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "dispatcher/Dispatcher.h"
#include "dispatcher/TcpConnection.h"

namespace Quorvel {

namespace http = boost::beast::http;

namespace {

const size_t READ_CHUNK = 16384;
const size_t YIELD_BYTES = 1024 * 1024;
const size_t COPY_BODY_BYTES = 1024 * 1024;

HttpResponse::HTTP_STATUS statusOfParseError(const boost::beast::error_code& error) {
  if (error == http::error::header_limit) {
    return HttpResponse::STATUS_431;
  }
  if (error == http::error::body_limit) {
    return HttpResponse::STATUS_413;
  }
  return HttpResponse::STATUS_400;
}

// Appends what `serializer` yields to a string until `done` says so.
template <typename Serializer, typename Done>
std::string drainSerializer(Serializer& serializer, Done done) {
  std::string out;
  boost::beast::error_code error;
  do {
    serializer.next(error, [&](boost::beast::error_code& visitError, const auto& buffers) {
      visitError = {};
      size_t total = 0;
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
        total += buffer.size();
      }
      serializer.consume(total);
    });
    if (error) {
      throw std::runtime_error("HTTP serialization failed: " + error.message());
    }
  } while (!done());
  return out;
}

template <bool isRequest>
std::string serializeMessage(http::message<isRequest, http::string_body>& message) {
  message.prepare_payload();
  http::serializer<isRequest, http::string_body> serializer{message};
  return drainSerializer(serializer, [&] { return serializer.is_done(); });
}

// The head of a message whose fields are set (Content-Length included), as text.
std::string serializeHead(http::response<http::empty_body>& message) {
  http::serializer<false, http::empty_body> serializer{message};
  serializer.split(true);
  return drainSerializer(serializer, [&] { return serializer.is_header_done(); });
}

// A string body that reserves no more than `reserveMost` bytes ahead of those that arrived: a
// declared length is a promise, not bytes, and a longer body grows as its bytes come (or is
// reserved whole by its reader once room is made for it).
struct ArrivingStringBody {
  struct value_type {
    std::string data;
    size_t reserveMost = 0;
  };
  static uint64_t size(const value_type& body) { return body.data.size(); }

  class reader {
  public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body(body) {}
    void init(const boost::optional<uint64_t>& length, boost::beast::error_code& error) {
      if (length) {
        body.data.reserve(static_cast<size_t>(std::min<uint64_t>(*length, body.reserveMost)));
      }
      error = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& error) {
      size_t taken = 0;
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body.data.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      error = {};
      return taken;
    }
    void finish(boost::beast::error_code& error) { error = {}; }

  private:
    value_type& body;
  };
};

using RequestParser = http::request_parser<ArrivingStringBody>;

// A request's framing is its Content-Length or chunked alone: another coding, chunked twice, or
// a Transfer-Encoding beside a Content-Length would be read one way here and another way by some
// proxy in front, and their reader would find one request's body taken for another request.
void checkFraming(const RequestParser::value_type& message) {
  auto encodings = message.equal_range(http::field::transfer_encoding);
  if (encodings.first == encodings.second) {
    return;
  }
  if (std::next(encodings.first) != encodings.second ||
      !boost::beast::iequals(encodings.first->value(), "chunked")) {
    throw HttpError(HttpResponse::STATUS_400, "Transfer-Encoding other than chunked alone");
  }
  if (message.count(http::field::content_length) != 0) {
    throw HttpError(HttpResponse::STATUS_400, "Transfer-Encoding beside Content-Length");
  }
}

// Once the head is parsed, only a chunk line or the trailer can be left unparsed at a read (a
// body's data is always taken): the parser waits for its end with every byte of it buffered, so
// past `lineLimit` bytes it is refused, as a head past its limit is. A trailer is header fields
// (431); a chunk line that long, size and extensions, is malformed (400).
void checkPendingLine(const std::string& pending, size_t lineLimit) {
  if (pending.size() <= lineLimit) {
    return;
  }
  // The end of line after a chunk's data opens the next chunk line. A line still waiting that
  // has ended can only be the last chunk's: the trailer follows it.
  const size_t start = pending.compare(0, 2, "\r\n") == 0 ? 2 : 0;
  if (pending.find("\r\n", start) != std::string::npos) {
    throw HttpError(HttpResponse::STATUS_431, "chunked trailer longer than " + std::to_string(lineLimit) + " bytes");
  }
  throw HttpError(HttpResponse::STATUS_400, "chunk line longer than " + std::to_string(lineLimit) + " bytes");
}

// Feeds buffered and newly read bytes to `parser` until a whole message is parsed. Returns
// false when the connection closed before any byte of it. A chunk line or trailer longer than
// `lineLimit` is refused (see checkPendingLine). Once the head is parsed, `beforeBodyBytes` is
// told how many bytes are buffered before the parser is given them.
template <class Parser, class ReadMore>
bool parseMessage(Parser& parser, std::string& buffer, size_t lineLimit, ReadMore readMore,
                  const std::function<void(HttpStream::RequestStage)>& progress = nullptr,
                  const std::function<void(size_t buffered)>& beforeBodyBytes = nullptr) {
  bool sawBytes = !buffer.empty();
  bool headReported = false;
  if (sawBytes && progress) {
    progress(HttpStream::RequestStage::firstByte);
  }
  while (!parser.is_done()) {
    if (!buffer.empty()) {
      if (parser.is_header_done() && beforeBodyBytes) {
        beforeBodyBytes(buffer.size());
      }
      boost::beast::error_code error;
      size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), error);
      buffer.erase(0, used);
      if (!headReported && parser.is_header_done() && progress) {
        headReported = true;
        progress(HttpStream::RequestStage::headComplete);
      }
      if (error == http::error::need_more) {
        error = {};
        if (used != 0) {
          continue;
        }
      } else if (error) {
        throw HttpError(statusOfParseError(error), "malformed HTTP message: " + error.message());
      } else {
        continue;
      }
    }
    if (parser.is_header_done()) {
      checkPendingLine(buffer, lineLimit);
    }
    if (readMore() == 0) {
      if (!sawBytes) {
        return false;
      }
      boost::beast::error_code error;
      parser.put_eof(error);
      if (error) {
        throw HttpError(HttpResponse::STATUS_400, "HTTP message cut off");
      }
      break;
    }
    if (!sawBytes && progress) {
      progress(HttpStream::RequestStage::firstByte);
    } else if (headReported && progress) {
      progress(HttpStream::RequestStage::bodyBytes);
    }
    sawBytes = true;
  }
  return true;
}

}  // namespace

HttpStream::HttpStream(System::TcpConnection& connection, const Limits& limits, System::Dispatcher* yieldTo)
    : connection(connection), limits(limits), yieldTo(yieldTo) {}

size_t HttpStream::readMore() {
  size_t old = buffer.size();
  buffer.resize(old + READ_CHUNK);
  size_t received = 0;
  try {
    received = connection.read(reinterpret_cast<uint8_t*>(&buffer[old]), READ_CHUNK);
  } catch (...) {
    buffer.resize(old);
    throw;
  }
  buffer.resize(old + received);
  totalRead += received;
  readSinceYield += received;
  if (yieldTo != nullptr && readSinceYield >= YIELD_BYTES) {
    readSinceYield = 0;
    yieldTo->yield();
  }
  return received;
}

void HttpStream::writeAll(const std::string& data) {
  size_t offset = 0;
  while (offset < data.size()) {
    const size_t written =
        connection.write(reinterpret_cast<const uint8_t*>(data.data()) + offset, data.size() - offset);
    offset += written;
    totalWritten += written;
  }
}

bool HttpStream::readRequest(HttpRequest& request) {
  return readRequest(request, nullptr);
}

bool HttpStream::readRequest(HttpRequest& request, const std::function<void(RequestStage)>& progress) {
  return readRequest(request, progress, nullptr);
}

bool HttpStream::readRequest(HttpRequest& request, const std::function<void(RequestStage)>& progress,
                             const std::function<size_t(const std::string& target)>& bodyLimit,
                             const std::function<void(uint64_t bodyBytes)>& beforeLongBody) {
  RequestParser parser;
  parser.header_limit(static_cast<uint32_t>(limits.maxHeaderBytes));
  parser.body_limit(limits.maxBodyBytes);
  parser.get().body().reserveMost = limits.maxBodyBytes;
  size_t most = limits.maxBodyBytes;  // the target's body limit, once the head names it
  if (bodyLimit) {
    // No limit until the head names the target. The parser is not eager: it stops once the head is
    // complete, and takes no body byte (nor reserves room for one) before the next put, so the
    // target's limit is in place before the body.
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    parser.eager(false);
  }
  auto stages = [&](RequestStage stage) {
    if (stage == RequestStage::headComplete) {
      checkFraming(parser.get());
      if (bodyLimit) {
        most = bodyLimit(std::string(parser.get().target()));
        boost::optional<uint64_t> length = parser.content_length();
        if (length && *length > most) {
          throw HttpError(HttpResponse::STATUS_413, "body of " + std::to_string(*length) + " bytes, at most " +
                                                        std::to_string(most) + " for this target");
        }
        parser.body_limit(most);
      }
    }
    if (progress) {
      progress(stage);
    }
  };
  // A body longer than the general limit is told of once more of it has arrived than that limit
  // lets any body hold, before the parser takes those bytes.
  bool told = false;
  auto beforeBodyBytes = [&](size_t buffered) {
    std::string& body = parser.get().body().data;
    if (told || !beforeLongBody || most <= limits.maxBodyBytes || body.size() + buffered <= limits.maxBodyBytes) {
      return;
    }
    told = true;
    boost::optional<uint64_t> length = parser.content_length();
    beforeLongBody(length ? *length : most);
    if (length) {
      body.reserve(static_cast<size_t>(*length));
    }
  };
  if (!parseMessage(parser, buffer, limits.maxHeaderBytes, [this] { return readMore(); }, stages, beforeBodyBytes)) {
    return false;
  }
  auto& message = parser.get();
  request = HttpRequest();
  request.setMethod(std::string(message.method_string()));
  request.setUrl(std::string(message.target()));
  for (const auto& field : message) {
    request.addHeader(std::string(field.name_string()), std::string(field.value()));
  }
  request.setBody(std::move(message.body().data));
  lastKeepAlive = message.keep_alive();
  return true;
}

void HttpStream::readResponse(HttpResponse& response) {
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(limits.maxHeaderBytes));
  parser.body_limit(limits.maxBodyBytes);
  bool parsed;
  try {
    parsed = parseMessage(parser, buffer, limits.maxHeaderBytes, [this] { return readMore(); });
  } catch (const HttpError& error) {
    throw std::runtime_error(error.what());
  }
  if (!parsed) {
    throw std::runtime_error("HTTP connection closed before the response");
  }
  auto& message = parser.get();
  response = HttpResponse();
  response.setStatus(HttpResponse::statusFromCode(message.result_int()));
  for (const auto& field : message) {
    response.addHeader(std::string(field.name_string()), std::string(field.value()));
  }
  response.setBody(std::move(message.body()));
  lastKeepAlive = message.keep_alive();
}

void HttpStream::writeRequest(const HttpRequest& request, const std::string& host) {
  http::request<http::string_body> message;
  message.method_string(request.getMethod());
  message.target(request.getUrl());
  message.version(11);
  message.set(http::field::host, host);
  message.set(http::field::content_type, "application/json");
  for (const auto& header : request.getHeaders()) {
    message.set(header.first, header.second);
  }
  message.body() = request.getBody();
  message.keep_alive(true);
  writeAll(serializeMessage(message));
}

void HttpStream::writeResponse(const HttpResponse& response, bool keepAlive) {
  // The head alone through the serializer, then the body from where it is: a large answer is not
  // copied on the dispatcher's thread before its first byte goes out.
  http::response<http::empty_body> message;
  message.result(HttpResponse::statusCode(response.getStatus()));
  message.version(11);
  message.set(http::field::content_type, "application/json");
  for (const auto& header : response.getHeaders()) {
    message.set(header.first, header.second);
  }
  message.keep_alive(keepAlive);
  message.content_length(response.getBody().size());
  std::string head = serializeHead(message);
  // A small answer goes in one write: a lone head segment would hold the body back until the
  // client's delayed acknowledgement.
  if (response.getBody().size() <= COPY_BODY_BYTES) {
    writeAll(head + response.getBody());
    return;
  }
  writeAll(head);
  writeAll(response.getBody());
}

}  // namespace Quorvel
