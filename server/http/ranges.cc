// Range header parsing for byte-range answers.
#include "http/ranges.h"

#include <limits>

#include "common/ascii.h"

namespace kovira::http {
namespace {

// A signed decimal 64-bit number with an optional sign, as the whole text.
bool parseInt(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t value = 0;
  // The negative side reaches one further: 2^63 is a valid magnitude after a minus sign, but only
  // 2^63 - 1 without one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps. At 922337203685477580 a further 7 still
    // fits the positive limit, while an 8 is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Negating in unsigned arithmetic keeps the magnitude 2^63 clear of signed overflow.
  out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return true;
}

enum class Item { Invalid, NoOverlap, Range };

// One "first-last" or "-suffix" item of the list, against content of `total` bytes.
Item parseItem(std::string_view spec, std::int64_t total, ByteRange& out) {
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return Item::Invalid;
  const std::string_view first = ascii::trim(spec.substr(0, dash));
  const std::string_view last = ascii::trim(spec.substr(dash + 1));
  std::int64_t start = 0, length = 0;
  if (first.empty()) {
    // "-N": the last N bytes.
    std::int64_t n;
    // The sign test catches "--0", which would parse to zero and pass n < 0.
    if (last.empty() || last[0] == '-' || !parseInt(last, n) || n < 0) return Item::Invalid;
    // "-500" of 100 bytes becomes the last 100, so start stays at 0 and not below it.
    if (n > total) n = total;
    start = total - n;
    length = n;
  } else {
    std::int64_t i;
    if (!parseInt(first, i) || i < 0) return Item::Invalid;
    // Decided before `last` is looked at: "500-x" of 100 bytes is NoOverlap, not Invalid.
    if (i >= total) return Item::NoOverlap;
    start = i;
    if (last.empty()) {
      length = total - start;
    } else {
      std::int64_t end;
      if (!parseInt(last, end) || start > end) return Item::Invalid;
      // "90-200" of 100 bytes ends at 99 and has length 10. The cut also keeps end + 1 from
      // overflowing when end is the largest 64-bit value.
      if (end >= total) end = total - 1;
      length = end - start + 1;
    }
  }
  // An empty suffix ("-0", or any suffix of an empty content) selects nothing.
  if (length == 0) return Item::NoOverlap;
  out = {static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(length)};
  return Item::Range;
}

}  // namespace

RangeParse parseRange(std::string_view header, std::uint64_t size) {
  RangeParse result;
  if (header.empty()) return result;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return {RangeStatus::invalid, {}};
  // Positions are compared as signed numbers, so a size above the signed maximum is lowered to it
  // before the cast.
  const auto total = static_cast<std::int64_t>(
      size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          : size);
  std::string_view rest = header.substr(kPrefix.size());
  bool noOverlap = false;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view spec = ascii::trim(rest.substr(0, comma));
    // Empty items are passed over, so "bytes=" alone ends as ok with no ranges.
    if (!spec.empty()) {
      ByteRange range;
      switch (parseItem(spec, total, range)) {
        case Item::Invalid:
          // One malformed item rejects the whole header, including ranges already collected.
          return {RangeStatus::invalid, {}};
        case Item::NoOverlap:
          noOverlap = true;
          break;
        case Item::Range:
          result.ranges.push_back(range);
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A single satisfiable range is enough: "bytes=0-9,500-" of 100 bytes is ok and holds just the
  // first.
  if (noOverlap && result.ranges.empty()) return {RangeStatus::noOverlap, {}};
  return result;
}

}  // namespace kovira::http
