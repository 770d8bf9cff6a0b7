// Rendered overlays: PNG data URLs from the page, checked and decoded from
// Base64 straight into a file of the render folder.
#include <array>
#include <cstdint>
#include <string>

#include "files/files.h"
#include "render/export.h"

namespace kovira::render {
namespace {

// Turns the Base64 text of an overlay into bytes in one forward pass, handing them to an optional
// sink in pieces so that the whole image is never held decoded. An overlay is decoded twice: the
// first pass feeds the PNG check and counts bytes, and the second writes the file, which is
// created only once the first has passed. Both passes read the same text through this table of
// six-bit values.
constexpr std::array<std::int8_t, 256> kAlphabet = [] {
  std::array<std::int8_t, 256> t{};
  // -1 marks every character outside the alphabet, '=' and line breaks included. Its sign bit
  // survives an OR, so one test covers four characters.
  t.fill(-1);
  const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Pieces are flushed when another three bytes might not fit, so a full one holds 65535 bytes, the
// largest multiple of three below 65536.
constexpr std::size_t kPiece = 1 << 16;

}  // namespace

// Without a sink the text is only checked and counted. With one, earlier pieces have already been
// delivered when a later fault is found, and each view lasts only for its call because the buffer
// is reused.
Result<std::size_t> decodeBase64(std::string_view text,
                                 const std::function<Result<void>(std::string_view)>* sink) {
  const auto bad = [] { return failure("Invalid overlay image"); };
  std::string piece(sink ? kPiece : 0, '\0');
  std::size_t used = 0;  // bytes waiting in `piece`
  std::size_t at = 0, total = 0;
  const std::size_t size = text.size();
  const auto skipBreaks = [&] {
    while (at < size && (text[at] == '\r' || text[at] == '\n')) ++at;
  };
  const auto emit = [&](const std::uint8_t* q, int count) -> Result<void> {
    total += static_cast<std::size_t>(count);
    if (!sink) return {};
    // The casts drop the bits above eight. For "TWE=" the values 19, 22, 4 give 77 and 97, "Ma";
    // `count` is 2, so the third byte is not stored.
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(q[0] << 2 | q[1] >> 4),
                                   static_cast<std::uint8_t>(q[1] << 4 | q[2] >> 2),
                                   static_cast<std::uint8_t>(q[2] << 6 | q[3])};
    for (int k = 0; k < count; ++k) piece[used++] = static_cast<char>(bytes[k]);
    if (used + 3 > kPiece) {
      if (auto r = (*sink)(std::string_view(piece.data(), used)); !r) return r.error();
      used = 0;
    }
    return {};
  };
  for (;;) {
    std::uint8_t q[4] = {0, 0, 0, 0};
    // Fast path: runs of four alphabet characters.
    while (at + 4 <= size) {
      const std::int8_t a = kAlphabet[static_cast<unsigned char>(text[at])];
      const std::int8_t b = kAlphabet[static_cast<unsigned char>(text[at + 1])];
      const std::int8_t c = kAlphabet[static_cast<unsigned char>(text[at + 2])];
      const std::int8_t d = kAlphabet[static_cast<unsigned char>(text[at + 3])];
      // Nothing has been consumed yet, so the slow path rereads these same four characters.
      if ((a | b | c | d) < 0) break;
      at += 4;
      total += 3;
      if (!sink) continue;
      piece[used++] = static_cast<char>(a << 2 | b >> 4);
      piece[used++] = static_cast<char>(b << 4 | c >> 2);
      piece[used++] = static_cast<char>(c << 6 | d);
      if (used + 3 > kPiece) {
        if (auto r = (*sink)(std::string_view(piece.data(), used)); !r) return r.error();
        used = 0;
      }
    }
    // Slow path: line breaks, padding and the end of the text.
    int have = 4;
    bool last = false;
    // Handles one group of four, with line breaks allowed between its characters, then returns to
    // the fast path.
    for (int j = 0; j < 4; ++j) {
      skipBreaks();
      if (at == size) {
        if (j != 0) return bad();  // a quantum cut short
        have = 0;
        last = true;
        break;
      }
      const char ch = text[at++];
      const std::int8_t v = kAlphabet[static_cast<unsigned char>(ch)];
      if (v >= 0) {
        q[j] = static_cast<std::uint8_t>(v);
        continue;
      }
      // Padding cannot come before the third place, since one character carries only six bits,
      // less than a byte.
      if (ch != '=' || j < 2) return bad();
      if (j == 2) {  // "xx==": the second pad must follow
        skipBreaks();
        if (at == size || text[at] != '=') return bad();
        ++at;
      }
      skipBreaks();
      if (at != size) return bad();  // nothing may follow the padding
      have = j;
      last = true;
      break;
    }
    // A group of n characters yields n - 1 bytes: four give three, "xx==" gives one. At the plain
    // end of the text `have` is 0 and nothing is emitted.
    if (have > 0) {
      if (auto r = emit(q, have - 1); !r) return r.error();
    }
    if (last) break;
  }
  if (sink && used > 0) {
    if (auto r = (*sink)(std::string_view(piece.data(), used)); !r) return r.error();
  }
  return total;
}

Result<void> writeOverlay(std::string_view dataUrl, const std::string& path) {
  if (dataUrl.size() < kOverlayPrefix.size() || dataUrl.substr(0, kOverlayPrefix.size()) != kOverlayPrefix)
    return failure("Rendered overlays must be PNG data URLs");
  const std::string_view payload = dataUrl.substr(kOverlayPrefix.size());
  // A first pass checks the text, the size and the PNG's chunks, so that
  // nothing is written and no FFmpeg runs for a bad image.
  PngCheck png;
  const std::function<Result<void>(std::string_view)> check = [&](std::string_view bytes) -> Result<void> {
    png.feed(bytes);
    return {};
  };
  auto size = decodeBase64(payload, &check);
  // The size is known only after the whole text is decoded. Faulty text and an oversized image
  // give the same message.
  if (!size || *size > kMaxOverlayBytes) return failure("Invalid overlay image");
  if (!png.complete()) return failure("Rendered overlays must be whole PNG images");

  auto file = files::File::create(path, 0600);
  if (!file) return file.error();
  const std::function<Result<void>(std::string_view)> sink = [&](std::string_view bytes) {
    return file->writeAll(bytes);
  };
  // The text has already decoded without fault, so an error here comes from writing the file.
  if (auto written = decodeBase64(payload, &sink); !written) return written.error();
  file->close();
  return {};
}

}  // namespace kovira::render
