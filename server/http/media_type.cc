// Media types with their parameters (quoted, extended and continued values)
// and the boundary of a multipart/form-data content type.
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "http/multipart.h"
#include "http/multipart_shared.h"

namespace kovira::http {
namespace {

using multipart::isTSpecial;
using multipart::isTokenChar;

const char* const kNotMultipart = "request Content-Type isn't multipart/form-data";
const char* const kNoBoundary = "no multipart boundary param in Content-Type";

// Takes an unsigned char because the callers cast first, so a byte above 0x7f can't arrive as a
// negative number.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLeftSpace(std::string_view v) {
  while (!v.empty() && isSpace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  return v;
}

std::string_view trimSpace(std::string_view v) {
  v = trimLeftSpace(v);
  while (!v.empty() && isSpace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// Splits at the first byte that can't be in a token. Both halves are views into the argument, and
// the first is empty when `v` is empty or starts with such a byte.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string; `ok` false when neither is there.
std::pair<std::string, std::string_view> consumeValue(std::string_view v, bool& ok) {
  ok = false;
  if (v.empty()) return {{}, v};
  if (v[0] != '"') {
    auto [token, rest] = consumeToken(v);
    ok = !token.empty();
    return {std::string(token), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      // An empty quoted string is a value too, so success is told by `ok` and not by the length of
      // the text.
      ok = true;
      return {out, v.substr(i + 1)};
    }
    // A backslash before anything but a special character is taken literally
    // (file paths sent without escaping).
    if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      // In `\"` the quote is special, so only the quote is kept. In `C:\clips` the `c` isn't, so
      // the backslash is kept as well.
      out += v[i + 1];
      ++i;
      continue;
    }
    // A line break inside the quotes ends the attempt like a missing closing quote: no text, `ok`
    // still false, and the input handed back whole.
    if (c == '\r' || c == '\n') return {{}, v};
    out += c;
  }
  return {{}, v};
}

bool percentUnescape(std::string_view v, std::string& out) {
  out.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // Two digits must follow the percent sign: "%C3" passes with i = 0 because 2 < 3, while "%C"
    // fails because 2 >= 2.
    if (i + 2 >= v.size()) return false;
    int hi = hex(v[i + 1]), lo = hex(v[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// charset'language'percent-encoded-text, for the charsets UTF-8 and US-ASCII.
bool decode2231(std::string_view v, std::string& out) {
  // For `UTF-8''%C3%A9` the apostrophes are at 5 and 6, so the text starts at 7. The language
  // between them is skipped, and a later apostrophe belongs to the text.
  auto first = v.find('\'');
  if (first == std::string_view::npos) return false;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return false;
  std::string charset = ascii::lowered(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return percentUnescape(v.substr(second + 1), out);
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view value) {
  std::string_view base = value.substr(0, value.find(';'));
  MediaType out;
  // The copy into `out.type` is made in the same expression, while a temporary string from
  // lowered() is still alive for the view to read.
  out.type = std::string(trimSpace(ascii::lowered(base)));
  {
    auto [type, rest] = consumeToken(out.type);
    if (type.empty()) return failure("mime: no media type");
    // A single token without a slash is accepted as well: MultipartReader::nextPart parses
    // Content-Disposition values such as `form-data; name="a"` with this function.
    if (!rest.empty()) {
      if (rest[0] != '/') return failure("mime: expected slash after first token");
      auto [subtype, after] = consumeToken(rest.substr(1));
      if (subtype.empty()) return failure("mime: expected token after slash");
      if (!after.empty()) return failure("mime: unexpected content after media subtype");
    }
  }
  // Parameters whose names hold a '*' (RFC 2231), grouped by their base name.
  std::map<std::string, std::map<std::string, std::string>> continued;
  // What is left starts at the semicolon itself, or is empty without one. Each round of the loop
  // therefore expects a leading semicolon.
  std::string_view v = value.substr(base.size());
  while (!v.empty()) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    std::string_view rest = v;
    bool parsed = false;
    std::string key, val;
    if (rest[0] == ';') {
      rest = trimLeftSpace(rest.substr(1));
      auto [token, after] = consumeToken(rest);
      key = ascii::lowered(token);
      after = trimLeftSpace(after);
      if (!key.empty() && !after.empty() && after[0] == '=') {
        bool ok = false;
        auto [text, remain] = consumeValue(trimLeftSpace(after.substr(1)), ok);
        if (ok || text.size() > 0) {
          val = std::move(text);
          rest = remain;
          parsed = true;
        }
      }
    }
    if (!parsed) {
      if (trimSpace(v) == ";") break;  // a trailing semicolon
      return failure("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* target = &out.params;
    // The group is found by the name before the star, but the full key is stored in it, so
    // `filename*0` and `filename*1*` stay apart under `filename`.
    if (auto star = key.find('*'); star != std::string::npos) target = &continued[key.substr(0, star)];
    // Repeating a parameter with the same value is harmless; only a different value fails. Names
    // are already in lower case here, so `Boundary` and `boundary` count as one.
    if (auto have = target->find(key); have != target->end() && have->second != val)
      return failure("mime: duplicate parameter name");
    (*target)[key] = val;
    v = rest;
  }
  for (const auto& [name, pieces] : continued) {
    // A single extended value wins over numbered pieces. Once decoded, it also replaces a plain
    // parameter of the same name.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      std::string decoded;
      if (decode2231(single->second, decoded)) out.params[name] = decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are joined by number from 0, whatever their order in the header. The first missing
    // number ends the value, so with pieces 0 and 2 only piece 0 is used.
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto p = pieces.find(simple); p != pieces.end()) {
        valid = true;
        joined += p->second;
        continue;
      }
      auto p = pieces.find(simple + "*");
      if (p == pieces.end()) break;
      valid = true;
      std::string decoded;
      // Only the first piece carries the charset and language; later ones are just percent-encoded
      // text.
      if (n == 0) {
        if (decode2231(p->second, decoded)) joined += decoded;
      } else {
        if (percentUnescape(p->second, decoded)) joined += decoded;
      }
    }
    if (valid) out.params[name] = joined;
  }
  return out;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  if (contentType.empty()) return failure(kNotMultipart);
  auto media = parseMediaType(contentType);
  // The parser's own message is dropped, so a malformed value and another media type give the same
  // error. The type is in lower case by now, which lets `Multipart/Form-Data` match.
  if (!media || media->type != "multipart/form-data") return failure(kNotMultipart);
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end()) return failure(kNoBoundary);
  // A quoted empty boundary gets through here and is refused by MultipartReader::nextPart.
  return boundary->second;
}

}  // namespace kovira::http
