/*
 * Bounds what routes read from a request body and builds the JSON answer for exports. Both readers
 * lower left_ by the bytes really delivered, so short reads are fine and a failed read uses up
 * nothing. readJsonObject puts LimitedReader between body and parser.
 */
#include "main/request_body.h"

#include <algorithm>

#include "main/server.h"

namespace kovira {

Result<std::size_t> LimitedReader::read(char* out, std::size_t size) {
  if (left_ == 0) return std::size_t{0};
  // The minimum is taken in 64 bits before narrowing; it is at most `size`, so the cast loses
  // nothing.
  auto n = inner_.read(out, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)));
  if (n) left_ -= *n;
  return n;
}

Result<std::size_t> MaxBytesReader::read(char* out, std::size_t size) {
  if (left_ == 0) {
    // One byte more than allowed tells a body that ends exactly at the limit from a longer one.
    char probe;
    auto n = request_.body->read(&probe, 1);
    if (!n) return n;
    if (*n == 0) return std::size_t{0};
    // Unread body bytes would otherwise be taken for the next request on this connection.
    request_.closeAfter = true;
    return failure("http: request body too large");
  }
  auto n = request_.body->read(out, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)));
  if (n) left_ -= *n;
  return n;
}

Result<json::Object> readJsonObject(http::Request& r, std::uint64_t limit) {
  LimitedReader body(*r.body, limit);
  auto value = json::parseFirst(body);
  if (!value) return value.error();
  if (value->isNull()) return json::Object{};
  if (!value->isObject()) return failure("The request body must be a JSON object.");
  return std::move(value->asObject());
}

std::string exportAnswer(const std::string& name) {
  std::string out;
  json::Writer j(out);
  j.beginObject().key("name").string(name).key("url").string("/__studio_export_file?name=" + http::queryEscape(name));
  j.endObject();
  return out;
}

void respondExport(http::ResponseWriter& w, const std::string& name) { respondRaw(w, exportAnswer(name)); }

}  // namespace kovira
