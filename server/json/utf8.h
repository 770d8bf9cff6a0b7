// UTF-8 checks shared by the JSON reader and writer: what counts as a valid
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF) and the
// replacement of every byte that starts no valid sequence by U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kovira::json::detail {

// Length (2 to 4) of the valid multi-byte sequence at p[0..n), or 0 when the
// bytes there start none. p[0] must be 0x80 or above.
inline std::size_t sequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Offset of the first byte of `s` that starts no valid sequence, or s.size().
inline std::size_t validPrefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequenceLength(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// Rewrites `s` in place with U+FFFD for each byte that starts no valid sequence.
inline void replaceInvalid(std::string& s) {
  std::size_t first = validPrefix(s);
  if (first == s.size()) return;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s, 0, first);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = first;
  while (i < n) {
    if (p[i] < 0x80) {
      std::size_t run = i;
      while (run < n && p[run] < 0x80) ++run;
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    const std::size_t len = sequenceLength(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  s = std::move(out);
}

}  // namespace kovira::json::detail
