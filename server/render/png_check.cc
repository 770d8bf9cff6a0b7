// The shape of a whole PNG file, checked piece by piece as the bytes arrive:
// the signature, the header chunk first, image data, the end chunk last, and
// every chunk whole, within the data, with its checksum right.
#include <array>
#include <cstdint>

#include "render/export.h"

namespace kovira::render {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}();

std::uint32_t crcStep(std::uint32_t crc, std::uint8_t byte) { return kCrcTable[(crc ^ byte) & 0xff] ^ (crc >> 8); }

bool isLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

void PngCheck::feed(std::string_view bytes) {
  for (const char ch : bytes) {
    if (state_ == State::Bad) return;
    const auto b = static_cast<std::uint8_t>(ch);
    switch (state_) {
      case State::Signature:
        if (b != kSignature[count_]) return fail();
        if (++count_ == kSignature.size()) next(State::Length);
        break;
      case State::Length:
        length_ = length_ << 8 | b;
        if (++count_ == 4) {
          if (length_ > 0x7fffffffu) return fail();
          crc_ = 0xffffffffu;
          next(State::Type);
        }
        break;
      case State::Type:
        if (!isLetter(b)) return fail();
        type_ = type_ << 8 | b;
        crc_ = crcStep(crc_, b);
        if (++count_ == 4) {
          if (!startChunk()) return fail();
          next(length_ ? State::Data : State::Crc);
        }
        break;
      case State::Data:
        crc_ = crcStep(crc_, b);
        if (++remaining_ == length_) next(State::Crc);
        break;
      case State::Crc:
        stored_ = stored_ << 8 | b;
        if (++count_ == 4) {
          if (stored_ != (crc_ ^ 0xffffffffu)) return fail();
          next(type_ == kIend ? State::End : State::Length);
        }
        break;
      case State::End:  // nothing may follow the end chunk
      case State::Bad:
        return fail();
    }
  }
}

bool PngCheck::startChunk() {
  const bool first = chunks_++ == 0;
  if (first != (type_ == kIhdr)) return false;  // the header comes first, and once
  if (type_ == kIhdr && length_ != 13) return false;
  if (type_ == kIdat) sawData_ = true;
  if (type_ == kIend && (length_ != 0 || !sawData_)) return false;
  return true;
}

void PngCheck::next(State s) {
  state_ = s;
  count_ = 0;
  remaining_ = 0;
  if (s == State::Length) length_ = type_ = stored_ = 0;
}

void PngCheck::fail() { state_ = State::Bad; }

bool isWholePng(std::string_view bytes) {
  PngCheck check;
  check.feed(bytes);
  return check.complete();
}

}  // namespace kovira::render
