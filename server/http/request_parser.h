// Request parsing on Beast's parser: fields go straight into the request,
// body bytes straight into the reader's buffer.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <cstring>

#include "http/http.h"

namespace kovira::http {

// Turns the callbacks of Beast's basic_parser into direct writes: method, target and fields land
// in the Request, body bytes in memory the caller lends through `out` and `room`. The request
// pointer has to be set before parsing starts, because the callbacks use it untested. Plain and
// chunked bodies meet in one copy step, which moves the shared cursor and counters along.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  Request* request = nullptr;
  int version = 11;
  char* out = nullptr;    // null while discarding
  std::size_t room = 0;   // space left in `out`
  // Only added to in this class, so a count per call needs resetting from outside.
  std::size_t taken = 0;  // bytes delivered by the last calls

 protected:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int v,
                       error_code&) override {
    request->method.assign(method.data(), method.size());
    request->target.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    request->headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

 private:
  std::size_t take(string_view body) {
    // With room for 10 and a body piece of 25, 10 is returned, which tells Beast that the other 15
    // are not consumed.
    const std::size_t n = std::min(body.size(), room);
    if (out != nullptr && n > 0) {
      std::memcpy(out, body.data(), n);
      out += n;
    }
    // Room shrinks while discarding too, so a null `out` still needs a nonzero room to get past
    // any body bytes.
    room -= n;
    taken += n;
    return n;
  }
};

}  // namespace kovira::http
