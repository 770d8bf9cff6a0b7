// The Range request header: "bytes=" followed by byte ranges.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kovira::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // never 0; start + length never exceeds the size
};

enum class RangeStatus {
  ok,         // `ranges` holds the satisfiable ranges (empty for an empty header)
  invalid,    // malformed: "invalid range"
  noOverlap,  // well formed, but none lies within the content: "invalid range: failed to overlap"
};

struct RangeParse {
  RangeStatus status = RangeStatus::ok;
  std::vector<ByteRange> ranges;
};

// Parses a Range header against a content of `size` bytes. Ranges starting
// at or past the end are dropped (all dropped: noOverlap); an end past the
// end is cut to it; a suffix range "-N" takes the last N bytes.
RangeParse parseRange(std::string_view header, std::uint64_t size);

}  // namespace kovira::http
