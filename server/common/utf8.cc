#include "common/utf8.h"

namespace kovira::utf8 {

char32_t decode(std::string_view s, std::size_t pos, std::size_t& width) {
  width = 1;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; c = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; c = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; c = b0 & 0x07; min = 0x10000; }
  else return kInvalid;
  if (pos + need >= s.size()) return kInvalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
  width = need + 1;
  return c;
}

bool valid(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); i += width)
    if (decode(text, i, width) == kInvalid) return false;
  return true;
}

}  // namespace kovira::utf8
