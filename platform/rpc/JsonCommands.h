/*
 * Turns typed records into JSON text or values and back, and builds typed HTTP and JSON-RPC
 * exchanges on top of that. Both call helpers store the request record, send it through the
 * caller's HttpClient and load the answer into the caller's response record. Failures reach the
 * caller as exceptions, except in loadFromJson, which turns them into false.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "rpc/HttpClient.h"
#include "rpc/JsonRpc.h"

// Request-and-response helpers over records that have a free `serialize(T&, ISerializer&)`:
// JSON text in and out, one HTTP JSON exchange, one JSON-RPC call.
namespace Quorvel {

template <typename T>
std::string storeToJson(const T& record) {
  JsonOutputStreamSerializer s;
  // One serialize function serves both loading and storing, so it takes a non-const reference; the
  // cast lets a const record be stored through it.
  serialize(const_cast<T&>(record), s);
  return s.getValue().toString();
}

template <typename T>
void loadFromJsonValue(T& record, const Common::JsonValue& value) {
  JsonInputValueSerializer s{Common::JsonValue(value)};
  serialize(record, s);
}

// True for an empty body (record untouched) or one that reads; false on any failure.
template <typename T>
bool loadFromJson(T& record, const std::string& body) {
  if (body.empty()) {
    return true;
  }
  try {
    loadFromJsonValue(record, Common::JsonValue::fromString(body));
    return true;
  } catch (const std::exception&) {
    // Fields loaded before the failure may already have changed the record.
    return false;
  }
}

template <typename Request, typename Response>
void invokeJsonCommand(HttpClient& client, const std::string& path, const Request& request,
                       Response& response) {
  HttpRequest httpRequest;
  HttpResponse httpResponse;
  httpRequest.setUrl(path);
  httpRequest.setBody(storeToJson(request));
  client.request(httpRequest, httpResponse);
  if (httpResponse.getStatus() != HttpResponse::STATUS_200) {
    throw std::runtime_error("HTTP status: " + std::to_string(static_cast<int>(httpResponse.getStatus())));
  }
  // An answer of 200 without a body counts as success and leaves `response` as the caller passed
  // it.
  if (httpResponse.getBody().empty()) {
    return;
  }
  try {
    loadFromJsonValue(response, Common::JsonValue::fromString(httpResponse.getBody()));
  } catch (const std::exception&) {
    throw std::runtime_error("Failed to parse JSON response");
  }
}

namespace JsonRpc {

// Overload resolution prefers this non-template for a list of strings, so the params become a bare
// array such as ["ab"] instead of an object.
inline Common::JsonValue paramsOf(const std::vector<std::string>& list) {
  Common::JsonValue params(Common::JsonValue::ARRAY);
  for (const auto& item : list) {
    params.pushBack(Common::JsonValue(item));
  }
  return params;
}

template <typename Request>
Common::JsonValue paramsOf(const Request& request) {
  JsonOutputStreamSerializer s;
  serialize(const_cast<Request&>(request), s);
  return s.getValue();
}

template <typename Request, typename Response>
void invokeJsonRpcCommand(HttpClient& client, const std::string& method, const Request& request,
                          Response& response) {
  JsonRpcRequest jsReq;
  JsonRpcResponse jsRes;
  jsReq.setMethod(method);
  jsReq.setParams(paramsOf(request));
  invokeJsonRpcCommand(client, jsReq, jsRes);
  Common::JsonValue result;
  // An "error" answer has already been thrown by the call above; one without "result" leaves
  // `response` unchanged.
  if (jsRes.getResult(result)) {
    loadFromJsonValue(response, result);
  }
}

}  // namespace JsonRpc
}  // namespace Quorvel
