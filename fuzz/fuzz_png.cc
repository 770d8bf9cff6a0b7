// The PNG shape check gives the same answer however the bytes are cut into
// pieces, and passes only what begins with the signature and a header chunk
// and ends in the end chunk.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "render/export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kovira::render::PngCheck;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool whole = kovira::render::isWholePng(bytes);

  // Pieces whose lengths follow the bytes themselves.
  PngCheck pieces;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = 1 + data[at] % 7;
    pieces.feed(bytes.substr(at, n));
    at += n;
  }
  if (pieces.complete() != whole) __builtin_trap();

  if (whole) {
    if (size < 57 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0) __builtin_trap();
    if (std::memcmp(data + 12, "IHDR", 4) != 0 || std::memcmp(data + size - 8, "IEND", 4) != 0) __builtin_trap();
  }
  return 0;
}
