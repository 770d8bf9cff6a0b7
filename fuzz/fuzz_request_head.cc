// Fuzzes the reading of a request head and its target: the parser, the
// transfer-coding rule, target splitting, percent-decoding and the query
// reader must never crash, and a decoded path escaped again must decode to
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_parser.h"
#include "http/wire.h"

namespace {

void checkTarget(std::string_view target) {
  kovira::http::Request r;
  std::string host;
  if (!kovira::http::parseTarget(target, r, &host)) return;
  std::string again;
  if (!kovira::http::percentDecode(kovira::http::queryEscape(r.path), again, true) || again != r.path) std::abort();
  // Every key the query names can be read back.
  std::string_view query = r.rawQuery;
  const std::string_view key = query.substr(0, query.find_first_of("=&"));
  std::string decodedKey;
  if (kovira::http::percentDecode(key, decodedKey, true)) (void)kovira::http::queryValue(r.rawQuery, decodedKey);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkTarget(input);

  kovira::http::Request request;
  kovira::http::RequestParser parser;
  parser.request = &request;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::const_buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  (void)kovira::http::transferCodingSupported(request.headers);
  (void)kovira::http::hasToken(request.headers.get("Connection"), "close");
  checkTarget(request.target);
  return 0;
}
