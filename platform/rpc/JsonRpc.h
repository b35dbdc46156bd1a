#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "serialization/JsonInputValueSerializer.h"
#include "serialization/JsonOutputStreamSerializer.h"
#include "serialization/JsonValue.h"

namespace Quorvel {

class HttpClient;

namespace JsonRpc {

const int errParseError = -32700;
const int errInvalidRequest = -32600;
const int errMethodNotFound = -32601;
const int errInvalidParams = -32602;
const int errInternalError = -32603;

// A JSON-RPC 2.0 error: its code and message, as sent and as received.
class JsonRpcError : public std::runtime_error {
public:
  JsonRpcError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  explicit JsonRpcError(int code);
  int code;
};

// One call: "jsonrpc" "2.0", "id", "method", "params". Copying is intended.
class JsonRpcRequest {
public:
  JsonRpcRequest();
  // Reads a request body. Throws JsonRpcError errParseError (not JSON) or errInvalidRequest
  // (not an object, no string method, params neither object nor array).
  void parseRequest(const std::string& body);
  std::string getBody() const;

  const std::string& getMethod() const { return method; }
  void setMethod(const std::string& value) { method = value; }
  const Common::JsonValue& getParams() const { return params; }
  void setParams(const Common::JsonValue& value) { params = value; }
  const Common::JsonValue& getId() const { return id; }
  void setId(const Common::JsonValue& value) { id = value; }

  // Reads the params object into a record; JsonRpcError errInvalidParams when it does not fit.
  template <typename T>
  void loadParams(T& record) const {
    try {
      JsonInputValueSerializer s(params.isNull() ? Common::JsonValue(Common::JsonValue::OBJECT)
                                                 : Common::JsonValue(params));
      serialize(record, s);
    } catch (const std::exception& e) {
      throw JsonRpcError(errInvalidParams, std::string("Invalid params: ") + e.what());
    }
  }

private:
  std::string method;
  Common::JsonValue params;
  Common::JsonValue id;
};

// One answer: "result" or "error" and the caller's "id".
class JsonRpcResponse {
public:
  JsonRpcResponse();
  // Throws JsonRpcError errParseError when the text is not a JSON object.
  void parse(const std::string& body);
  std::string getBody() const;

  void setId(const Common::JsonValue& value) { value_.set("id", Common::JsonValue(value)); }
  void setResult(const Common::JsonValue& result);
  void setError(const JsonRpcError& error);
  // Throws the received error as JsonRpcError; false when the answer holds none.
  bool getError(JsonRpcError& error) const;
  // False when the answer holds no "result".
  bool getResult(Common::JsonValue& result) const;
  const Common::JsonValue& getValue() const { return value_; }

  template <typename T>
  void setResultRecord(T& record) {
    JsonOutputStreamSerializer s;
    serialize(record, s);
    setResult(s.getValue());
  }

private:
  Common::JsonValue value_;
};

// One JSON-RPC exchange on path "/json_rpc": sends the request, checks the HTTP status and the
// envelope and fills `response`. Throws std::runtime_error on transport or HTTP failures and
// JsonRpcError when the node answered with an error.
void invokeJsonRpcCommand(HttpClient& client, JsonRpcRequest& request, JsonRpcResponse& response);
// The same, taking an answer of at most `maxBodyBytes` and `maxElements` JSON values (counted
// before the parse); a longer one is a std::runtime_error.
void invokeJsonRpcCommand(HttpClient& client, JsonRpcRequest& request, JsonRpcResponse& response,
                          size_t maxBodyBytes, size_t maxElements);

}  // namespace JsonRpc
}  // namespace Quorvel
