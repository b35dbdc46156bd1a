/*
 * Reads and writes the JSON-RPC envelopes and runs one client call over HTTP. A request is held as
 * separate method, params and id fields and put together on output, while a response is one JSON
 * object that its setters edit and its getters search. The client call sends the request body,
 * checks the HTTP status, bounds the number of JSON values, parses the answer and finally throws
 * the error it may hold. Only then can the caller ask for the result.
 */
#include "rpc/JsonRpc.h"

#include <limits>

#include "rpc/HttpClient.h"
#include "serialization/JsonElementCount.h"

namespace Quorvel {
namespace JsonRpc {

namespace {

std::string defaultMessage(int code) {
  switch (code) {
    case errParseError:
      return "Parse error";
    case errInvalidRequest:
      return "Invalid Request";
    case errMethodNotFound:
      return "Method not found";
    case errInvalidParams:
      return "Invalid params";
    case errInternalError:
      return "Internal error";
    default:
      // Codes outside the five above end here, such as the node's own -1 or -5; give those a
      // message through the two-argument constructor.
      return "Unknown error";
  }
}

}  // namespace

JsonRpcError::JsonRpcError(int code) : std::runtime_error(defaultMessage(code)), code(code) {}

// A new request can be sent without setting an id or params: it carries id 0 and an empty object.
JsonRpcRequest::JsonRpcRequest() : params(Common::JsonValue::OBJECT), id(Common::JsonValue::Integer(0)) {}

void JsonRpcRequest::parseRequest(const std::string& body) {
  Common::JsonValue value;
  try {
    value = Common::JsonValue::fromString(body);
  } catch (const std::exception&) {
    throw JsonRpcError(errParseError);
  }
  if (!value.isObject()) {
    throw JsonRpcError(errInvalidRequest);
  }
  if (const Common::JsonValue* idValue = value.find("id")) {
    id = *idValue;
  } else {
    // A missing id becomes null, replacing the 0 set by the constructor, so that a server does not
    // echo an id the caller never sent.
    id = Common::JsonValue();
  }
  const Common::JsonValue* methodValue = value.find("method");
  if (methodValue == nullptr || !methodValue->isString()) {
    throw JsonRpcError(errInvalidRequest);
  }
  method = methodValue->getString();
  const Common::JsonValue* paramsValue = value.find("params");
  if (paramsValue == nullptr) {
    // Left-out params read as an empty object, so handlers always find an object or an array here.
    params = Common::JsonValue(Common::JsonValue::OBJECT);
  } else if (paramsValue->isObject() || paramsValue->isArray()) {
    params = *paramsValue;
  } else {
    throw JsonRpcError(errInvalidRequest);
  }
}

std::string JsonRpcRequest::getBody() const {
  Common::JsonValue value(Common::JsonValue::OBJECT);
  value.set("jsonrpc", Common::JsonValue("2.0"));
  value.set("id", Common::JsonValue(id));
  value.set("method", Common::JsonValue(method));
  value.set("params", Common::JsonValue(params));
  return value.toString();
}

JsonRpcResponse::JsonRpcResponse() : value_(Common::JsonValue::OBJECT) {
  value_.set("jsonrpc", Common::JsonValue("2.0"));
}

void JsonRpcResponse::parse(const std::string& body) {
  Common::JsonValue value;
  try {
    value = Common::JsonValue::fromString(body);
  } catch (const std::exception&) {
    throw JsonRpcError(errParseError);
  }
  if (!value.isObject()) {
    throw JsonRpcError(errParseError);
  }
  // Assigned only after both checks, so a failed parse leaves the earlier value in place. The
  // received object replaces everything, including the "jsonrpc" member set by the constructor.
  value_ = std::move(value);
}

std::string JsonRpcResponse::getBody() const {
  return value_.toString();
}

// Drops an earlier error, as setError drops an earlier result: an answer built by these setters
// holds one of the two, while its id stays.
void JsonRpcResponse::setResult(const Common::JsonValue& result) {
  value_.erase("error");
  value_.set("result", Common::JsonValue(result));
}

void JsonRpcResponse::setError(const JsonRpcError& error) {
  value_.erase("result");
  Common::JsonValue errorValue(Common::JsonValue::OBJECT);
  errorValue.set("code", Common::JsonValue(static_cast<Common::JsonValue::Integer>(error.code)));
  errorValue.set("message", Common::JsonValue(std::string(error.what())));
  value_.set("error", std::move(errorValue));
}

bool JsonRpcResponse::getError(JsonRpcError& error) const {
  const Common::JsonValue* errorValue = value_.find("error");
  // An "error" that is null or another non-object counts as no error, so an answer with both
  // "result" and "error": null is a success.
  if (errorValue == nullptr || !errorValue->isObject()) {
    return false;
  }
  // Used when the error object lacks a code or message, or has one of the wrong type: it is still
  // reported as an error.
  int code = errInternalError;
  std::string message = "Unknown error";
  if (const Common::JsonValue* c = errorValue->find("code")) {
    if (c->isInteger()) {
      code = static_cast<int>(c->getInteger());
    }
  }
  if (const Common::JsonValue* m = errorValue->find("message")) {
    if (m->isString()) {
      message = m->getString();
    }
  }
  error = JsonRpcError(code, message);
  return true;
}

bool JsonRpcResponse::getResult(Common::JsonValue& result) const {
  const Common::JsonValue* resultValue = value_.find("result");
  if (resultValue == nullptr) {
    return false;
  }
  result = *resultValue;
  return true;
}

// Takes the client's default body limit. No count can exceed the largest size_t, so the element
// check never refuses here.
void invokeJsonRpcCommand(HttpClient& client, JsonRpcRequest& request, JsonRpcResponse& response) {
  invokeJsonRpcCommand(client, request, response, HttpClient::DEFAULT_BODY_BYTES,
                       std::numeric_limits<size_t>::max());
}

void invokeJsonRpcCommand(HttpClient& client, JsonRpcRequest& request, JsonRpcResponse& response,
                          size_t maxBodyBytes, size_t maxElements) {
  HttpRequest httpRequest;
  httpRequest.setUrl("/json_rpc");
  httpRequest.setBody(request.getBody());
  HttpResponse httpResponse;
  client.request(httpRequest, httpResponse, maxBodyBytes);
  if (httpResponse.getStatus() != HttpResponse::STATUS_200) {
    throw std::runtime_error("JSON-RPC call failed, HTTP status = " +
                             std::to_string(HttpResponse::statusCode(httpResponse.getStatus())));
  }
  // Counted on the raw text, before the parse builds a tree that can take far more memory than the
  // body.
  if (Common::countJsonElements(httpResponse.getBody(), maxElements) > maxElements) {
    throw std::runtime_error("JSON-RPC answer of more than " + std::to_string(maxElements) + " JSON values");
  }
  response.parse(httpResponse.getBody());
  JsonRpcError error(0, "");
  if (response.getError(error)) {
    // JsonRpcError derives from std::runtime_error, so a caller that tells the node's errors from
    // transport failures must catch JsonRpcError first.
    throw error;
  }
}

}  // namespace JsonRpc
}  // namespace Quorvel
