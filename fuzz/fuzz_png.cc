// The PNG shape check gives the same answer however the bytes are cut into
// pieces, and passes only what begins with the signature and a header chunk
// and ends in the end chunk. The input is also wrapped as the image data of a
// well-formed file, which must pass whole and fail when cut short.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "render/export.h"

namespace {

std::string chunk(std::string_view type, std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (std::string_view part : {type, data})
    for (const char ch : part) {
      crc ^= static_cast<unsigned char>(ch);
      for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
  crc ^= 0xffffffffu;
  const auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return be(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) + be(crc);
}

}  // namespace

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

  const std::string made = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1')) +
                           chunk("IDAT", bytes) + chunk("IEND", "");
  if (!kovira::render::isWholePng(made)) __builtin_trap();
  const std::size_t cut = size ? data[0] % made.size() : made.size() - 1;
  if (kovira::render::isWholePng(std::string_view(made).substr(0, cut))) __builtin_trap();
  return 0;
}
