// Range header parsing for byte-range answers.
#include "http/ranges.h"

#include <limits>

namespace kovira::http {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A signed decimal 64-bit number with an optional sign, as the whole text.
bool parseInt(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return true;
}

}  // namespace

RangeParse parseRange(std::string_view header, std::uint64_t size) {
  RangeParse result;
  if (header.empty()) return result;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return {RangeStatus::invalid, {}};
  const auto total = static_cast<std::int64_t>(
      size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          : size);
  std::string_view rest = header.substr(kPrefix.size());
  bool noOverlap = false;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view spec = trim(rest.substr(0, comma));
    if (!spec.empty()) {
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {RangeStatus::invalid, {}};
      const std::string_view first = trim(spec.substr(0, dash));
      const std::string_view last = trim(spec.substr(dash + 1));
      std::int64_t start = 0, length = 0;
      if (first.empty()) {
        // "-N": the last N bytes.
        std::int64_t n;
        if (last.empty() || last[0] == '-' || !parseInt(last, n) || n < 0) return {RangeStatus::invalid, {}};
        if (n > total) n = total;
        start = total - n;
        length = n;
      } else {
        std::int64_t i;
        if (!parseInt(first, i) || i < 0) return {RangeStatus::invalid, {}};
        if (i >= total) {
          noOverlap = true;
          goto next;
        }
        start = i;
        if (last.empty()) {
          length = total - start;
        } else {
          std::int64_t end;
          if (!parseInt(last, end) || start > end) return {RangeStatus::invalid, {}};
          if (end >= total) end = total - 1;
          length = end - start + 1;
        }
      }
      // An empty suffix ("-0", or any suffix of an empty content) selects nothing.
      if (length == 0) {
        noOverlap = true;
      } else {
        result.ranges.push_back({static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(length)});
      }
    }
  next:
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (noOverlap && result.ranges.empty()) return {RangeStatus::noOverlap, {}};
  return result;
}

}  // namespace kovira::http
