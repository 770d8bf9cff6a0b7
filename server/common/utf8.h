// UTF-8 decoding with the service's rule for broken input: every byte that
// does not start a valid sequence counts as one invalid character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovira::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the character at `text[pos]`; sets `width` (at least 1). Returns kInvalid
// for a byte that starts no valid sequence (overlong forms, surrogates and values
// above U+10FFFF included).
char32_t decode(std::string_view text, std::size_t pos, std::size_t& width);
bool valid(std::string_view text);

}  // namespace kovira::utf8
