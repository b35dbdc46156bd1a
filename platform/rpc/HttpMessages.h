#pragma once

#include <cstdint>
#include <map>
#include <string>

// Plain HTTP request and response records shared by the client and the server. Copying is
// intended. Header names are stored as given; look-ups ignore case.
namespace Quorvel {

class HttpRequest {
public:
  const std::string& getMethod() const { return method; }
  const std::string& getUrl() const { return url; }
  const std::string& getBody() const { return body; }
  const std::map<std::string, std::string>& getHeaders() const { return headers; }
  // The value of a header, empty when absent.
  std::string getHeader(const std::string& name) const;

  void setMethod(const std::string& value) { method = value; }
  void setUrl(const std::string& value) { url = value; }
  void setBody(const std::string& value) { body = value; }
  void setBody(std::string&& value) { body = std::move(value); }
  void addHeader(const std::string& name, const std::string& value) { headers[name] = value; }

private:
  std::string method = "POST";
  std::string url = "/";
  std::map<std::string, std::string> headers;
  std::string body;
};

class HttpResponse {
public:
  // Status values: STATUS_200 is 0, the success value the callers compare with.
  enum HTTP_STATUS {
    STATUS_200 = 0,
    STATUS_400,
    STATUS_404,
    STATUS_405,
    STATUS_408,
    STATUS_411,
    STATUS_413,
    STATUS_431,
    STATUS_500,
    STATUS_503,
    STATUS_403,
    STATUS_415,
    STATUS_OTHER
  };

  HTTP_STATUS getStatus() const { return status; }
  const std::string& getBody() const { return body; }
  const std::map<std::string, std::string>& getHeaders() const { return headers; }
  std::string getHeader(const std::string& name) const;

  void setStatus(HTTP_STATUS value) { status = value; }
  void setBody(const std::string& value) { body = value; }
  void setBody(std::string&& value) { body = std::move(value); }
  void addHeader(const std::string& name, const std::string& value) { headers[name] = value; }

  static unsigned statusCode(HTTP_STATUS status);
  static HTTP_STATUS statusFromCode(unsigned code);

private:
  HTTP_STATUS status = STATUS_200;
  std::map<std::string, std::string> headers;
  std::string body;
};

}  // namespace Quorvel
