/*
 * Both getHeader methods share one header scan, and both status conversions search one table, so a
 * row added there serves both directions.
 */
#include "rpc/HttpMessages.h"

#include <strings.h>

namespace Quorvel {

namespace {

// A map lookup would be case-sensitive, hence the scan. If "Host" and "host" are both stored,
// "Host" wins, being first in map order. An absent header and an empty one look alike.
std::string findHeader(const std::map<std::string, std::string>& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) {
      return header.second;
    }
  }
  return std::string();
}

struct StatusEntry {
  HttpResponse::HTTP_STATUS status;
  unsigned code;
};

// Enumerators count up from 0 and are not HTTP codes, so each needs a row here.
const StatusEntry STATUS_TABLE[] = {{HttpResponse::STATUS_200, 200}, {HttpResponse::STATUS_400, 400},
                                    {HttpResponse::STATUS_404, 404}, {HttpResponse::STATUS_405, 405},
                                    {HttpResponse::STATUS_408, 408}, {HttpResponse::STATUS_411, 411},
                                    {HttpResponse::STATUS_413, 413}, {HttpResponse::STATUS_431, 431},
                                    {HttpResponse::STATUS_500, 500}, {HttpResponse::STATUS_503, 503},
                                    {HttpResponse::STATUS_403, 403}, {HttpResponse::STATUS_415, 415}};

}  // namespace

std::string HttpRequest::getHeader(const std::string& name) const {
  return findHeader(headers, name);
}

std::string HttpResponse::getHeader(const std::string& name) const {
  return findHeader(headers, name);
}

unsigned HttpResponse::statusCode(HTTP_STATUS status) {
  for (const auto& entry : STATUS_TABLE) {
    if (entry.status == status) {
      return entry.code;
    }
  }
  // STATUS_OTHER has no row: a received 502 converted back gives 500.
  return 500;
}

HttpResponse::HTTP_STATUS HttpResponse::statusFromCode(unsigned code) {
  for (const auto& entry : STATUS_TABLE) {
    if (entry.code == code) {
      return entry.status;
    }
  }
  // Even a 204 lands here, so it does not compare equal to STATUS_200.
  return STATUS_OTHER;
}

}  // namespace Quorvel
