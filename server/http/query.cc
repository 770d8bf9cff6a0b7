// Query strings: form-style reading of one parameter and component escaping.
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "http/http.h"

namespace kovira::http {

// Both directions of component escaping, and a lookup that takes one parameter out of a raw query.
// The lookup splits on & and = first and decodes the parts afterwards, so an escaped separator
// inside a name or value stays data. Decoding writes into a buffer the caller supplies and may
// leave a partial text there on failure, so the returned bool has to be tested before the text is
// used.
bool percentDecode(std::string_view in, std::string& out, bool plusIsBlank) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: a text ending in "%4" fails here, before in[i + 2] is read.
      if (i + 2 >= in.size()) return false;
      const int hi = ascii::hexDigit(in[i + 1]), lo = ascii::hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::string key, value;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    const std::size_t amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      rawQuery = {};
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    // A pair holding a semicolon is refused whole, not split.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!percentDecode(rawKey, key, true) || key != name) continue;
    // An undecodable value skips just this pair, so a later duplicate of the name can still
    // answer.
    if (!percentDecode(rawValue, value, true)) continue;
    return value;
  }
  return {};
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that a byte such as 0xE9 indexes kHex with 14 and 9, not with a negative
    // number.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kovira::http
