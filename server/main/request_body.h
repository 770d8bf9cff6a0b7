// Reading request bodies under the routes' limits.
#pragma once

#include <cstdint>
#include <string>

#include "common/reader.h"
#include "http/http.h"
#include "json/json.h"

namespace kovira {

// Reads at most `limit` bytes of `inner`, then reports the end: a document cut
// off there fails as an incomplete one.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  Result<std::size_t> read(char* out, std::size_t size) override;

 private:
  Reader& inner_;
  std::uint64_t left_;
};

// Reads at most `limit` bytes of a request body; reading beyond fails with
// "http: request body too large" and marks the connection to close after the answer.
class MaxBytesReader : public Reader {
 public:
  MaxBytesReader(http::Request& request, std::uint64_t limit) : request_(request), left_(limit) {}
  Result<std::size_t> read(char* out, std::size_t size) override;

 private:
  http::Request& request_;
  std::uint64_t left_;
};

// Decodes the first JSON value of the body, read through a limit of `limit`
// bytes, into an object. null counts as an empty object; any other kind fails.
Result<json::Object> readJsonObject(http::Request& r, std::uint64_t limit);

// The answer of a route that produced a file in the exports folder:
// {"name": name, "url": "/__studio_export_file?name=" + escaped name}.
void respondExport(http::ResponseWriter& w, const std::string& name);
std::string exportAnswer(const std::string& name);

}  // namespace kovira
