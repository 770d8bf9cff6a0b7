// Strict JSON reading into generic values on Boost.JSON's SAX parser.
//
// The parser validates and unescapes; a builder turns its events into Values
// on an explicit stack (no recursion), and a small token tracker follows the
// same text to give every value its byte span and to word errors in the
// reader's usual phrases ("invalid character 'x' after array element").
// Lone UTF-16 surrogate escapes are rewritten to \uFFFD before the parser sees
// them (same length, so offsets hold), and invalid UTF-8 in strings becomes
// U+FFFD after unescaping.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <new>

#include "common/ascii.h"
#include "json/json.h"
#include "json/utf8.h"

namespace kovira::json {
namespace {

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

// ---- token tracker ------------------------------------------------------

struct Span {
  std::size_t begin = 0, end = 0;
};

bool numberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Follows the tokens of the text window by window, as the parser reports them.
class Tracker {
 public:
  enum class Lex { Idle, String, Number, Literal };

  void window(const char* data, std::size_t size, std::size_t base, bool final) {
    data_ = data;
    size_ = size;
    base_ = base;
    final_ = final;
    pos_ = 0;
  }

  // The span of the next token (absolute offsets).
  Span next() {
    if (!queue_.empty()) {
      Span s = queue_.front();
      queue_.pop_front();
      return s;
    }
    if (step(size_)) return token_;
    return Span{base_ + pos_, base_ + pos_};
  }

  // The span of the next token when the parser handed over its bytes in place
  // (`first` to `last` inside the window): no need to lex it.
  // `widen` bytes on each side of [first, last) belong to the token too (a string's quotes).
  Span take(const char* first, const char* last, std::size_t widen = 0) {
    const auto lo = reinterpret_cast<std::uintptr_t>(data_);
    // Integer arithmetic: `first` may point into the parser's own buffer, where
    // stepping back a byte would leave the array.
    const auto a = reinterpret_cast<std::uintptr_t>(first) - widen;
    const auto b = reinterpret_cast<std::uintptr_t>(last) + widen;
    if (queue_.empty() && lex_ == Lex::Idle && a >= lo + pos_ && b >= a && b <= lo + size_) {
      pos_ = b - lo;
      sep_ = 0;
      begin_ = base_ + (a - lo);
      token_ = Span{begin_, base_ + pos_};
      return token_;
    }
    return next();
  }

  // Lexes up to window offset `limit`, keeping completed tokens for next().
  void lexTo(std::size_t limit) {
    while (step(limit)) queue_.push_back(token_);
  }

  Lex lex() const { return lex_; }
  char separator() const { return sep_; }
  bool escape() const { return escape_; }
  char lastNumberChar() const { return last_; }
  bool inExponent() const { return exponent_; }
  char word() const { return word_; }
  std::size_t wordIndex() const { return index_; }
  std::size_t tokenBegin() const { return begin_; }
  std::size_t windowBase() const { return base_; }

 private:
  bool complete() {
    lex_ = Lex::Idle;
    token_ = Span{begin_, base_ + pos_};
    return true;
  }

  bool step(std::size_t limit) {
    while (pos_ < limit) {
      switch (lex_) {
        case Lex::Idle: {
          const char c = data_[pos_];
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++pos_;
            continue;
          }
          if (c == ',' || c == ':') {
            sep_ = c;
            ++pos_;
            continue;
          }
          begin_ = base_ + pos_;
          sep_ = 0;
          ++pos_;
          if (c == '"') {
            lex_ = Lex::String;
            escape_ = false;
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            lex_ = Lex::Number;
            last_ = c;
            exponent_ = false;
          } else if (c == 't' || c == 'f' || c == 'n') {
            lex_ = Lex::Literal;
            word_ = c;
            index_ = 1;
          } else {
            return complete();  // brackets, braces, or a stray byte
          }
          continue;
        }
        case Lex::String: {
          if (escape_) {
            escape_ = false;
            ++pos_;
            continue;
          }
          const char* p = data_ + pos_;
          const std::size_t left = limit - pos_;
          const char* q = static_cast<const char*>(std::memchr(p, '"', left));
          const std::size_t upto = q ? static_cast<std::size_t>(q - p) : left;
          const char* b = static_cast<const char*>(std::memchr(p, '\\', upto));
          if (b) {
            pos_ += static_cast<std::size_t>(b - p) + 1;
            escape_ = true;
            continue;
          }
          pos_ += upto;
          if (!q) continue;
          ++pos_;
          return complete();
        }
        case Lex::Number: {
          const char c = data_[pos_];
          if (!numberChar(c)) return complete();
          if (c == 'e' || c == 'E') exponent_ = true;
          last_ = c;
          ++pos_;
          continue;
        }
        case Lex::Literal: {
          ++pos_;
          ++index_;
          if (index_ == (word_ == 'f' ? 5u : 4u)) return complete();
          continue;
        }
      }
    }
    if (lex_ == Lex::Number && final_ && limit == size_) return complete();
    return false;
  }

  const char* data_ = nullptr;
  std::size_t size_ = 0, base_ = 0, pos_ = 0;
  bool final_ = false;
  Lex lex_ = Lex::Idle;
  std::size_t begin_ = 0;
  char sep_ = 0;
  bool escape_ = false;
  char last_ = 0;
  bool exponent_ = false;
  char word_ = 0;
  std::size_t index_ = 0;
  Span token_;
  std::deque<Span> queue_;
};

// ---- value builder --------------------------------------------------------

namespace bj = boost::json;

class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  enum class Last { Nothing, Begin, Key, Value };

  Tracker tracker;
  Range range = Range::Refuse;
  std::string error;  // set when the builder itself refuses the text
  Value root;
  bool haveRoot = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) { return open(false); }
  bool on_object_begin(bj::error_code&) { return open(true); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    string_.append(s.data(), s.size());
    parts_ = true;
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    const Span span = stringSpan(s);
    string_.append(s.data(), s.size());
    detail::replaceInvalid(string_);
    Value v(std::move(string_));
    string_.clear();
    return add(std::move(v), span);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    parts_ = true;
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stringSpan(s);
    key_.append(s.data(), s.size());
    detail::replaceInvalid(key_);
    // The member waits on the scratch stack for its value.
    members_.emplace_back();
    members_.back().key.swap(key_);
    key_.clear();
    last_ = Last::Key;
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    numberParts_ = true;
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    const std::string_view text = numberText(s);
    // "-0" keeps its sign as a double.
    Value v(i == 0 && !text.empty() && text[0] == '-' ? -0.0 : static_cast<double>(i));
    v.setInteger(i);
    const Span span = numberSpan(s);
    return add(std::move(v), span);
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
    const Span span = numberSpan(s);
    return add(Value(static_cast<double>(u)), span);
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    const std::string_view text = numberText(s);
    // Read again with correct rounding; the parser's own conversion may be off by one unit.
    double value = d;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      const bool negative = text[0] == '-';
      if (std::isinf(d) || std::fabs(d) > 1) {
        if (range == Range::Refuse) {
          error = "json: cannot unmarshal number " + std::string(text) + " into a value of type float64";
          return refuse(ec);
        }
        value = negative ? -HUGE_VAL : HUGE_VAL;  // beyond the largest double, kept as written
      } else {
        value = negative ? -0.0 : 0.0;  // below the smallest double
      }
    } else if (r.ec != std::errc() || !std::isfinite(value)) {
      value = d;
    }
    const Span span = numberSpan(s);
    return add(Value(value), span);
  }

  bool on_bool(bool b, bj::error_code&) { return add(Value(b), tracker.next()); }
  bool on_null(bj::error_code&) { return add(Value(), tracker.next()); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // Structural context of an error, in the reader's usual words.
  std::string context() const {
    if (stack_.empty()) return haveRoot ? "after top-level value" : "looking for beginning of value";
    const bool inArray = !stack_.back().object;
    const char sep = tracker.separator();
    switch (last_) {
      case Last::Key:
        return sep == ':' ? "looking for beginning of value" : "after object key";
      case Last::Value:
        if (inArray) return sep == ',' ? "looking for beginning of value" : "after array element";
        return sep == ',' ? "looking for beginning of object key string" : "after object key:value pair";
      default:
        return inArray ? "looking for beginning of value" : "looking for beginning of object key string";
    }
  }
  // The context once the number being read has ended.
  std::string contextAfterValue() const {
    if (stack_.empty()) return "after top-level value";
    return stack_.back().object ? "after object key:value pair" : "after array element";
  }

 private:
  // One open container. Its elements wait on the scratch stacks (values_ for
  // arrays, members_ for objects) from `start` on, and move into a vector of
  // exactly their size when it closes.
  struct Frame {
    bool object;
    std::size_t begin;
    std::size_t start;
  };

  // A string that came in one piece without escapes lies in the text between its quotes.
  Span stringSpan(bj::string_view s) {
    const bool whole = !parts_;
    parts_ = false;
    if (whole) return tracker.take(s.data(), s.data() + s.size(), 1);
    return tracker.next();
  }

  Span numberSpan(bj::string_view s) {
    const bool whole = !numberParts_;
    numberParts_ = false;
    number_.clear();
    if (whole) return tracker.take(s.data(), s.data() + s.size());
    return tracker.next();
  }

  std::string_view numberText(bj::string_view s) {
    if (number_.empty()) return std::string_view(s.data(), s.size());
    number_.append(s.data(), s.size());
    return number_;
  }

  bool refuse(bj::error_code& ec) {
    ec = bj::error::exception;
    return false;
  }

  bool open(bool object) {
    stack_.push_back(Frame{object, tracker.next().begin, object ? members_.size() : values_.size()});
    last_ = Last::Begin;
    return true;
  }

  bool close() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    const Span span{frame.begin, tracker.next().end};
    if (frame.object) {
      const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.start);
      Object o;
      o.members().assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
      members_.erase(first, members_.end());
      return add(Value(std::move(o)), span);
    }
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.start);
    Array a(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    return add(Value(std::move(a)), span);
  }

  bool add(Value v, Span span) {
    v.setSource(span.begin, span.end);
    last_ = Last::Value;
    if (stack_.empty()) {
      root = std::move(v);
      haveRoot = true;
      return true;
    }
    if (stack_.back().object) {
      members_.back().value = std::move(v);
    } else {
      values_.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::vector<Value> values_;
  std::vector<Member> members_;
  std::string string_, key_, number_;
  bool parts_ = false;        // the string or key being read arrived in pieces
  bool numberParts_ = false;  // so did the number
  Last last_ = Last::Nothing;
};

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
