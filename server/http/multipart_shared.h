// What the multipart sources share: the token rule, the read size and the
// size error.
#pragma once

#include <cstddef>
#include <cstring>

namespace kovira::http::multipart {

constexpr std::size_t kChunk = 256 * 1024;
inline constexpr const char* kTooLarge = "multipart: message too large";

inline bool isTSpecial(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0; }
inline bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

}  // namespace kovira::http::multipart
