// Strict JSON reading into generic values on Boost.JSON's SAX parser.
//
// The parser validates and unescapes; a builder (builder.h) turns its events
// into Values, and a token tracker (tokens.h) follows the same text to give
// every value its byte span. This file holds the entry points and words the
// errors in the reader's usual phrases ("invalid character 'x' after array element").
// Lone UTF-16 surrogate escapes are rewritten to \uFFFD before the parser sees
// them (same length, so offsets hold), and invalid UTF-8 in strings becomes
// U+FFFD after unescaping.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/ascii.h"
#include "json/builder.h"
#include "json/json.h"

namespace kovira::json {
namespace {

using namespace detail;

// ---- lone surrogate escapes ----------------------------------------------

// The code unit of the escape "\uXXXX" at p (p[0] is the backslash), or -1.
int escapeUnit(const char* p) {
  if (p[1] != 'u') return -1;
  int u = 0;
  for (int k = 2; k < 6; ++k) {
    const int h = ascii::hexDigit(p[k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

// Walks the escapes of data[from, size) and calls lone(i) for every "\uXXXX" at
// i holding a surrogate without its partner. Returns where the walk stopped:
// size, or (when !final) the start of an escape that needs more bytes to decide.
template <class Lone>
std::size_t scanSurrogates(const char* data, std::size_t size, bool final, Lone lone) {
  std::size_t i = 0;
  while (i < size) {
    const void* hit = std::memchr(data + i, '\\', size - i);
    if (!hit) return size;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (size - i < 2) return final ? size : i;
    if (data[i + 1] != 'u') {
      i += 2;
      continue;
    }
    if (size - i < 6) return final ? size : i;
    const int u = escapeUnit(data + i);
    if (u < 0xD800 || u > 0xDFFF) {
      i += u < 0 ? 2 : 6;
      continue;
    }
    if (u <= 0xDBFF) {
      if (size - i < 12 && !final) return i;
      if (size - i >= 12 && data[i + 6] == '\\') {
        const int low = escapeUnit(data + i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
    }
    lone(i);
    i += 6;
  }
  return size;
}

void patchSurrogate(char* p) { std::memcpy(p + 1, "uFFFD", 5); }

using Parser = bj::basic_parser<Builder>;

bj::parse_options options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD in the builder
  return opt;
}

// ---- error texts --------------------------------------------------------

// A byte as the reader's messages quote it: 'x', '\n', '\x01', '\u0080'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      } else {
        s += static_cast<char>(0xC0 | (c >> 6));  // the byte read as U+0080..U+00FF
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  return s + "'";
}

// Words the parser's failure at window offset `at` (the window is still set).
std::string describe(Parser& parser, const bj::error_code& ec, const char* data, std::size_t size,
                     std::size_t at, bool final, const char* endText) {
  Builder& b = parser.handler();
  if (!b.error.empty()) return b.error;
  if (ec == bj::error::incomplete || (at >= size && final)) return endText;
  if (at >= size) return endText;
  const unsigned char c = static_cast<unsigned char>(data[at]);
  b.tracker.lexTo(at);
  const std::string invalid = "invalid character " + quoteChar(c) + " ";
  if (ec == bj::error::too_deep) return invalid + "exceeded max depth";
  if (ec == bj::error::expected_hex_digit) {
    // The parser may point into the four digits; name the first one that is not hex.
    std::size_t i = at;
    while (i < size && i < at + 5 && (ascii::hexDigit(data[i]) >= 0 || data[i] == 'u')) ++i;
    const unsigned char bad = i < size ? static_cast<unsigned char>(data[i]) : c;
    if (i >= size && final) return endText;
    return "invalid character " + quoteChar(bad) + " in \\u hexadecimal character escape";
  }
  if (ec == bj::error::exponent_overflow) {
    // Name the literal when its start is still in the window.
    std::size_t first = b.tracker.tokenBegin(), last = b.tracker.windowBase() + at;
    if (b.tracker.lex() == Tracker::Lex::Number && first >= b.tracker.windowBase()) {
      first -= b.tracker.windowBase();
      last -= b.tracker.windowBase();
      while (last < size && numberChar(data[last])) ++last;
      return "json: cannot unmarshal number " + std::string(data + first, last - first) +
             " into a value of type float64";
    }
    return "json: cannot unmarshal a number out of the range of float64";
  }
  switch (b.tracker.lex()) {
    case Tracker::Lex::String:
      return invalid + (b.tracker.escape() ? "in string escape code" : "in string literal");
    case Tracker::Lex::Number: {
      const char last = b.tracker.lastNumberChar();
      if (last >= '0' && last <= '9') return invalid + b.contextAfterValue();  // the number had ended
      if (last == '.') return invalid + "after decimal point in numeric literal";
      if (b.tracker.inExponent()) return invalid + "in exponent of numeric literal";
      return invalid + "in numeric literal";
    }
    case Tracker::Lex::Literal: {
      const char* word = b.tracker.word() == 't' ? "true" : b.tracker.word() == 'f' ? "false" : "null";
      std::string s = invalid + "in literal " + word + " (expecting ";
      s += quoteChar(static_cast<unsigned char>(word[b.tracker.wordIndex()]));
      return s + ")";
    }
    case Tracker::Lex::Idle: break;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    // The parser points at the start of a misspelt literal; name the first wrong byte.
    const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    for (std::size_t k = 1; word[k]; ++k) {
      if (at + k >= size) return endText;
      if (data[at + k] != word[k]) {
        return "invalid character " + quoteChar(static_cast<unsigned char>(data[at + k])) + " in literal " +
               word + " (expecting " + quoteChar(static_cast<unsigned char>(word[k])) + ")";
      }
    }
  }
  return invalid + b.context();
}

bool onlySpace(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\n' && p[i] != '\r') return false;
  }
  return true;
}

Result<Value> parseText(std::string_view text, bool whole, Range range) {
  // Rewrite lone surrogate escapes in a copy, only when there are any.
  std::string patched;
  scanSurrogates(text.data(), text.size(), true, [&](std::size_t i) {
    if (patched.empty()) patched.assign(text.data(), text.size());
    patchSurrogate(patched.data() + i);
  });
  const char* data = patched.empty() ? text.data() : patched.data();
  const std::size_t size = text.size();
  try {
    Parser parser(options());
    parser.handler().range = range;
    parser.handler().tracker.window(data, size, 0, true);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, data, size, ec);
    if (ec) return failure(describe(parser, ec, data, size, used, true, "unexpected end of JSON input"));
    if (whole && !onlySpace(data + used, size - used)) {
      std::size_t at = used;
      while (at < size && onlySpace(data + at, 1)) ++at;
      return failure("invalid character " + quoteChar(static_cast<unsigned char>(data[at])) +
                     " after top-level value");
    }
    return std::move(parser.handler().root);
  } catch (const std::bad_alloc&) {
    return failure("json: out of memory while reading the document");
  } catch (const std::exception& e) {
    return failure(std::string("json: ") + e.what());
  }
}

}  // namespace

Result<Value> parse(std::string_view text, Range range) { return parseText(text, true, range); }

Result<Value> parseFirst(std::string_view text, Range range) { return parseText(text, false, range); }

Result<Value> parseFirst(Reader& in, Range range) {
  constexpr std::size_t kChunk = 64 * 1024;
  try {
    Parser parser(options());
    Builder& builder = parser.handler();
    builder.range = range;
    // An undecided escape at the end of a chunk (under 12 bytes) waits at the
    // front of the buffer for the next one.
    std::string buf(kChunk + 12, '\0');
    std::size_t carry = 0;
    std::size_t base = 0;  // stream offset of buf[0]
    while (true) {
      auto got = in.read(buf.data() + carry, kChunk);
      if (!got) return got.error();
      const bool eof = *got == 0;
      const std::size_t size = carry + std::min(*got, kChunk);
      const std::size_t decided = scanSurrogates(buf.data(), size, eof, [&](std::size_t i) {
        patchSurrogate(buf.data() + i);
      });
      builder.tracker.window(buf.data(), decided, base, eof);
      bj::error_code ec;
      const std::size_t used = parser.write_some(!eof, buf.data(), decided, ec);
      if (ec) return failure(describe(parser, ec, buf.data(), decided, used, eof, "unexpected EOF"));
      if (parser.done()) return std::move(builder.root);
      if (eof) return failure("unexpected EOF");
      builder.tracker.lexTo(decided);
      carry = size - decided;
      std::memmove(buf.data(), buf.data() + decided, carry);
      base += decided;
    }
  } catch (const std::bad_alloc&) {
    return failure("json: out of memory while reading the document");
  } catch (const std::exception& e) {
    return failure(std::string("json: ") + e.what());
  }
}

}  // namespace kovira::json