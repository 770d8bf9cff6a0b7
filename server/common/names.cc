// Random identifiers and safe file-name stems.
#include "common/names.h"

#include "common/random.h"
#include "common/utf8.h"

namespace kovira {

std::string id() {
  unsigned char bytes[16];
  secureRandom(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // High nibble first, so byte 0x3f gives "3f".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string safe(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  std::size_t width = 0;
  for (std::size_t i = 0; i < name.size(); i += width) {
    const char32_t c = utf8::decode(name, i, width);
    // A character outside this set becomes one underscore however many bytes it took: "é.mp4"
    // turns into "_.mp4", then "mp4" once stripped.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
    kept += allowed ? static_cast<char>(c) : '_';
  }
  const auto strip = [](char c) { return c == '.' || c == '_'; };
  std::size_t begin = 0, end = kept.size();
  while (begin < end && strip(kept[begin])) ++begin;
  while (end > begin && strip(kept[end - 1])) --end;
  std::string out = kept.substr(begin, end - begin);
  // Reached for an empty name or one like "..", where stripping leaves nothing.
  if (out.empty()) out = "Kovira";
  // Cutting after the strip means a stem of exactly 100 characters can still end in '.' or '_'.
  if (out.size() > 100) out.resize(100);
  return out;
}

}  // namespace kovira
