// UTF-8 with the service's one rule for broken input: a valid sequence has no
// overlong form, no surrogate and nothing above U+10FFFF, and every byte that
// starts no valid sequence counts as one invalid character (U+FFFD where text
// is rewritten).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kovira::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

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

// Decodes the character at `text[pos]`; sets `width` (at least 1). Returns
// kInvalid for a byte that starts no valid sequence.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& width);

// Offset of the first byte of `s` that starts no valid sequence, or s.size().
std::size_t validPrefix(std::string_view s);
inline bool valid(std::string_view text) { return validPrefix(text) == text.size(); }

// Rewrites `s` in place with U+FFFD for each byte that starts no valid sequence.
void replaceInvalid(std::string& s);

}  // namespace kovira::utf8
