/*
 * Checks, decodes and rewrites UTF-8, with sequenceLength judging each multi-byte sequence, so
 * that all three agree on what is invalid. ASCII is handled before that call, which requires a
 * first byte of 0x80 or above. Rewriting leaves fully valid text untouched.
 */
#include "common/utf8.h"

namespace kovira::utf8 {

char32_t decode(std::string_view s, std::size_t pos, std::size_t& width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  width = 1;
  if (p[0] < 0x80) return p[0];
  const std::size_t len = sequenceLength(p, s.size() - pos);
  if (len == 0) return kInvalid;
  // Payload masks, indexed by sequence length. For E2 82 AC the lead gives 0x2, the next byte
  // makes 0x82 and the last 0x20AC.
  static constexpr unsigned char kLead[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t c = p[0] & kLead[len];
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  width = len;
  return c;
}

std::size_t validPrefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {  // eight ASCII bytes at a time
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A non-ASCII byte has its top bit set, whatever the machine's byte order.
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

void replaceInvalid(std::string& s) {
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
      // Stepping one byte turns a cut-short E2 82 into two replacement characters.
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  s = std::move(out);
}

}  // namespace kovira::utf8
