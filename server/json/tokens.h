// The reader's token tracker: follows the text window by window beside the
// parser, to give every value its byte span and to word errors by the token
// being read when the parser stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>

namespace kovira::json::detail {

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

}  // namespace kovira::json::detail
