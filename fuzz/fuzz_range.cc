// Fuzzes the Range header parser: it must never crash, and every range it
// returns must be non-empty and lie within the content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t contentSize;
  std::memcpy(&contentSize, data, sizeof contentSize);
  // Mostly small sizes, sometimes huge ones.
  if (contentSize & 1) contentSize >>= 1;
  else contentSize %= 4096;
  const std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  const auto parsed = kovira::http::parseRange(header, contentSize);
  if (parsed.status != kovira::http::RangeStatus::ok && !parsed.ranges.empty()) std::abort();
  for (const auto& r : parsed.ranges) {
    if (r.length == 0 || r.start >= contentSize || r.length > contentSize - r.start) std::abort();
  }
  return 0;
}
