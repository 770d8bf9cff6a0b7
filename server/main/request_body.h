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

// Failure answer: 400 plain-text error with the error's text (main/helpers.cc).
void fail(http::ResponseWriter& w, const Error& e);

// A route over a JSON object body: decodes it as readJsonObject does, runs
// `operation` on it and answers its value through `answer`; either failure is
// answered 400 with its text.
template <class Operation, class Answer>
void answerJsonRequest(http::Request& r, http::ResponseWriter& w, std::uint64_t limit, Operation&& operation,
                       Answer&& answer) {
  auto request = readJsonObject(r, limit);
  if (!request) return fail(w, request.error());
  auto made = operation(*request);
  if (!made) return fail(w, made.error());
  answer(w, *made);
}

// The answer of a route that produced a file in the exports folder:
// {"name": name, "url": "/__studio_export_file?name=" + escaped name}.
void respondExport(http::ResponseWriter& w, const std::string& name);

}  // namespace kovira
