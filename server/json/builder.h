// The reader's value builder: the handler of Boost.JSON's SAX parser that
// turns its events into Values on an explicit stack (no recursion), with the
// spans that the token tracker finds and U+FFFD for invalid UTF-8.
#pragma once

#include <boost/json/basic_parser.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "json/json.h"
#include "json/tokens.h"

namespace kovira::json::detail {

namespace bj = boost::json;

// A stack in chunks, for the elements of the open containers. Growing it
// never moves what it holds, and handing the top elements over to their
// container frees each chunk as soon as it is emptied, so that a container
// of n elements costs about n elements of memory at any moment, not two or
// three times that as a growing vector and its copy would. Chunks double from
// 64 elements (small documents stay small) up to 65536, large enough for
// each to be mapped and given back to the system by itself.
template <class T>
class ChunkStack {
 public:
  std::size_t size() const { return size_; }
  T& back() { return at(size_ - 1); }
  template <class... Args>
  void emplace_back(Args&&... args) {
    const Place p = place(size_);
    if (p.chunk == chunks_.size()) chunks_.push_back(std::make_unique<T[]>(chunkSize(p.chunk)));
    T& slot = chunks_[p.chunk][p.offset];
    slot.~T();
    new (&slot) T{std::forward<Args>(args)...};
    ++size_;
  }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  // Moves the elements from `start` to the top, in order, into the raw room
  // at `out` and pops them.
  void moveOut(std::size_t start, T* out) {
    for (std::size_t i = start; i < size_; ++i) {
      const Place p = place(i);
      new (out++) T(std::move(chunks_[p.chunk][p.offset]));
      // A chunk that lies wholly above `start` holds nothing of an outer container.
      if (p.offset == chunkSize(p.chunk) - 1 && chunkStart(p.chunk) >= start) {
        chunks_[p.chunk].reset();
        if (p.chunk >= kGrowing && (p.chunk - kGrowing) % kTrimEvery == kTrimEvery - 1) giveBack();
      }
    }
    size_ = start;
    chunks_.resize(start == 0 ? 0 : place(start - 1).chunk + 1);
  }

 private:
  static constexpr std::size_t kFirst = 64, kLast = 1 << 16, kGrowing = 11;  // 64 << 10 == kLast
  static constexpr std::size_t kRamp = 2 * kLast - kFirst;  // elements in the growing chunks
  static_assert((kFirst << (kGrowing - 1)) == kLast);
  static constexpr std::size_t kTrimEvery = 16;  // full chunks freed between two give-backs
  // The allocator may keep freed chunks among its own pages, where they would
  // stay resident beside the container they were moved into; hand them back.
  static void giveBack() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }
  struct Place {
    std::size_t chunk, offset;
  };
  static Place place(std::size_t i) {
    if (i < kRamp) {
      const std::size_t v = i + kFirst;
      const std::size_t high = static_cast<std::size_t>(std::bit_width(v)) - 1;
      return {high - static_cast<std::size_t>(std::countr_zero(kFirst)), v - (std::size_t{1} << high)};
    }
    const std::size_t j = i - kRamp;
    return {kGrowing + j / kLast, j % kLast};
  }
  static std::size_t chunkSize(std::size_t c) { return c < kGrowing ? kFirst << c : kLast; }
  static std::size_t chunkStart(std::size_t c) {
    return c < kGrowing ? (kFirst << c) - kFirst : kRamp + (c - kGrowing) * kLast;
  }
  T& at(std::size_t i) {
    const Place p = place(i);
    return chunks_[p.chunk][p.offset];
  }

  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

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
    utf8::replaceInvalid(string_);
    Value v{std::string_view(string_)};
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
    utf8::replaceInvalid(key_);
    // The member waits on the scratch stack for its value.
    members_.emplace_back(Key(std::string_view(key_)), Value());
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
  // arrays, members_ for objects) from `start` on, and move into a block of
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
      const std::size_t n = members_.size() - frame.start;
      Object o = Object::make(n, blockArena(n * sizeof(Member)),
                              [&](Member* out) { members_.moveOut(frame.start, out); });
      return add(Value(std::move(o)), span);
    }
    const std::size_t n = values_.size() - frame.start;
    Array a = Array::make(n, blockArena(n * sizeof(Value)), [&](Value* out) { values_.moveOut(frame.start, out); });
    return add(Value(std::move(a)), span);
  }

  // Where the elements of a closing container go: the heap while the
  // document's small containers are few, then the document's arena, where
  // each costs its elements and nothing more.
  detail::Arena* blockArena(std::size_t bytes) {
    if (bytes > detail::Arena::kLargest) return nullptr;
    if (smallBytes_ < kHeapFirst) {
      smallBytes_ += bytes;
      return nullptr;
    }
    return &arena_;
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
      // The member was made with a null value: its value is built in place.
      Value& slot = members_.back().value;
      slot.~Value();
      new (&slot) Value(std::move(v));
    } else {
      values_.push_back(std::move(v));
    }
    return true;
  }

  static constexpr std::size_t kHeapFirst = 64 << 10;  // bytes of small containers kept on the heap

  std::vector<Frame> stack_;
  detail::Arena arena_;
  std::size_t smallBytes_ = 0;
  ChunkStack<Value> values_;
  ChunkStack<Member> members_;
  std::string string_, key_, number_;
  bool parts_ = false;        // the string or key being read arrived in pieces
  bool numberParts_ = false;  // so did the number
  Last last_ = Last::Nothing;
};

}  // namespace kovira::json::detail
