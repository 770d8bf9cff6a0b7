// The service's one JSON mode ("classic"): strict reading into generic values
// (numbers as doubles, invalid UTF-8 as U+FFFD, the last of repeated keys
// counts), typed-record field readers (exact-then-case-insensitive keys,
// wrong kinds refused), and a compact writer (sorted generic keys, records in
// declared order, <, >, &, U+2028 and U+2029 escaped, shortest numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/reader.h"
#include "common/result.h"

namespace kovira::json {

class Value;
struct Member;

namespace detail {

// Element blocks of the small containers of one parsed document, carved one
// after another out of large aligned chunks: a block has no header of its
// own, and its chunk (found from the block's address) counts the blocks still
// alive in it and is freed with the last of them, whichever value owns it.
class Arena {
 public:
  static constexpr std::size_t kLargest = 1024;  // bytes of the largest block carved here
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();
  // `bytes` is a multiple of 16 of at most kLargest.
  void* allocate(std::size_t bytes);
  static void release(void* block);

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  char* chunk_ = nullptr;
  std::size_t used_ = 0;
};

// The elements of an array or an object in one word: empty; the address of
// its block with the element count in the top 16 bits (capacity implied: the
// count rounded up to a power of two, or the count itself for exact blocks);
// or, for long sequences and addresses beyond 48 bits, the address of a
// header that holds them.
template <class T>
class Seq {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<T*>;
  using const_reverse_iterator = std::reverse_iterator<const T*>;

  Seq() = default;
  Seq(std::initializer_list<T> items);
  Seq(const Seq& other);
  Seq(Seq&& other) noexcept : word_(other.word_) { other.word_ = 0; }
  Seq& operator=(const Seq& other);
  Seq& operator=(Seq&& other) noexcept;
  ~Seq() {
    if (word_) destroy();
  }

  std::size_t size() const;
  bool empty() const { return word_ == 0 || size() == 0; }
  T* data();
  const T* data() const;
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void push_back(T item);
  void reserve(std::size_t n);
  void clear();

  // A sequence of `n` elements that `fill(T* raw)` constructs in place, in a
  // block from `arena` when one is given and the block is small enough.
  template <class Fill>
  static Seq make(std::size_t n, Arena* arena, Fill&& fill) {
    Seq s;
    if (n > 0) fill(s.allocateExact(n, arena));
    return s;
  }

 private:
  friend class kovira::json::Value;
  struct Big {
    T* data;
    std::size_t size, capacity;
    std::uint64_t begin = 0, end = 0;  // the span of the value holding it, when too wide for the value
    bool arena = false;
  };
  static constexpr std::uint64_t kBig = 1, kExact = 2, kInArena = 4, kFlags = 15;
  static constexpr int kCountShift = 48;
  static constexpr std::uint64_t kAddress = (std::uint64_t{1} << kCountShift) - 1;
  static constexpr std::size_t kMaxPacked = 0xFFFF;

  bool isBig() const { return (word_ & kBig) != 0; }
  Big* big() const { return isBig() ? reinterpret_cast<Big*>(word_ & ~kBig) : nullptr; }
  std::size_t capacity() const;
  T* allocateExact(std::size_t n, Arena* arena);
  void grow(std::size_t atLeast);
  Big& makeBig();
  void destroy();

  std::uint64_t word_ = 0;
};

}  // namespace detail

class Array : public detail::Seq<Value> {
 public:
  using Seq::Seq;

  // Reader internals: an array of the elements that `fill` constructs in place.
  template <class Fill>
  static Array make(std::size_t n, detail::Arena* arena, Fill&& fill) {
    Array a;
    static_cast<Seq&>(a) = Seq::make(n, arena, std::forward<Fill>(fill));
    return a;
  }
};

// Object members in source order. Repeated keys are kept; look-ups return the last.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);

  // Generic look-up: the last member whose key equals `key` byte for byte, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Typed-record look-up: the last member whose key matches `key` ignoring letter case, or nullptr.
  const Value* findField(std::string_view key) const;

  // Replaces the last member named `key`, or appends it.
  void set(std::string_view key, Value value);
  void push_back(Member member);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::span<const Member> members() const;
  std::span<Member> members();
  const Member* begin() const;
  const Member* end() const;

  // Reader internals: an object of the members that `fill` constructs in place.
  template <class Fill>
  static Object make(std::size_t n, detail::Arena* arena, Fill&& fill) {
    Object o;
    o.members_ = detail::Seq<Member>::make(n, arena, std::forward<Fill>(fill));
    return o;
  }

 private:
  friend class Value;
  detail::Seq<Member> members_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

// A value costs 16 bytes: a tag byte (kind and flags) and 15 bytes of
// content: a number, a string of up to 14 bytes itself, or the size and
// address of a longer string; for an array or object its source span
// (begin and length, when they fit) and the one word of its elements.
class Value {
 public:
  Value() {}  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(double d);
  Value(int i);
  Value(std::int64_t i);
  Value(std::string_view s);
  Value(const std::string& s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // Frees nested containers with bounded recursion, so deep documents cannot exhaust the stack.
  ~Value();

  Kind kind() const { return static_cast<Kind>(tag() & kKindMask); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors of another kind give false, 0 or an empty stand-in (changes to a
  // stand-in are lost).
  bool asBool() const { return isBool() && flag(kTrue); }
  double asNumber() const {
    if (!isNumber()) return 0.0;
    if (!flag(kInteger)) return load<double>();
    return flag(kNegativeZero) ? -0.0 : static_cast<double>(load<std::int64_t>());
  }
  std::string_view asString() const;
  const Array& asArray() const { return isArray() ? array() : emptyArray(); }
  Array& asArray() { return isArray() ? array() : spareArray(); }
  const Object& asObject() const { return isObject() ? object() : emptyObject(); }
  Object& asObject() { return isObject() ? object() : spareObject(); }

  // For typed integer fields: true when the number was written with neither a
  // fraction nor an exponent and fits a signed 64-bit integer (then asInt64()).
  bool isInteger() const { return isNumber() && flag(kInteger); }
  std::int64_t asInt64() const { return isInteger() ? load<std::int64_t>() : 0; }
  // A number read from text rather than built in code.
  bool isParsedNumber() const { return isNumber() && flag(kParsed); }

  // Byte offsets of an array or object in the text it was parsed from
  // ([begin, end)); both 0 for other kinds and for values that were not parsed.
  std::size_t sourceBegin() const;
  std::size_t sourceEnd() const;

  // Parser internals.
  void setInteger(std::int64_t i);
  void setSource(std::size_t begin, std::size_t end);

 private:
  // Byte 0 is the tag; strings of up to 14 bytes lie in bytes 1 to 15; a long
  // string's size or a container's span in bytes 1 to 7, and in bytes 8 to 15
  // a number, a long string's address or the container's elements.
  static constexpr unsigned char kKindMask = 0x07;
  static constexpr unsigned char kTrue = 0x08;          // bool
  static constexpr unsigned char kInteger = 0x08;       // number
  static constexpr unsigned char kParsed = 0x10;        // number
  static constexpr unsigned char kNegativeZero = 0x20;  // integer number written as -0
  static constexpr unsigned char kWideSpan = 0x08;      // array, object: span kept with the elements
  static constexpr int kSizeShift = 3;                  // string: size in place, or kLong
  static constexpr unsigned char kLong = 0x0F;
  static constexpr std::size_t kSmall = 14;  // bytes of a string kept in the value itself
  static constexpr int kLengthShift = 40;    // a narrow span: begin below, length above

  explicit Value(Kind kind);
  unsigned char tag() const { return bytes_[0]; }
  bool flag(unsigned char f) const { return (tag() & f) != 0; }
  template <class T>
  T load() const {
    T v;
    std::memcpy(&v, bytes_ + 8, sizeof v);
    return v;
  }
  template <class T>
  void store(T v) {
    std::memcpy(bytes_ + 8, &v, sizeof v);
  }
  Array& array() { return *std::launder(reinterpret_cast<Array*>(bytes_ + 8)); }
  const Array& array() const { return *std::launder(reinterpret_cast<const Array*>(bytes_ + 8)); }
  Object& object() { return *std::launder(reinterpret_cast<Object*>(bytes_ + 8)); }
  const Object& object() const { return *std::launder(reinterpret_cast<const Object*>(bytes_ + 8)); }
  std::uint64_t mid() const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 1; --i) v = (v << 8) | bytes_[i];
    return v;
  }
  void setMid(std::uint64_t v) {
    for (int i = 1; i < 8; ++i, v >>= 8) bytes_[i] = static_cast<unsigned char>(v & 0xFF);
  }
  void setText(std::string_view s);
  template <class T>
  typename detail::Seq<T>::Big* wideSpan() const;
  // [begin, end) in the source text; both 0 where none was kept.
  std::pair<std::size_t, std::size_t> sourceSpan() const;
  static const Array& emptyArray();
  static const Object& emptyObject();
  static Array& spareArray();
  static Object& spareObject();
  // True when destroying the value must free something.
  bool owns() const {
    switch (kind()) {
      case Kind::String: return (tag() >> kSizeShift) == kLong;
      case Kind::Array:
      case Kind::Object: return load<std::uint64_t>() != 0;
      default: return false;
    }
  }
  void releaseChildren();
  void release();

  alignas(8) unsigned char bytes_[16] = {};
};

// A member key: up to 14 bytes in place, longer ones behind it.
class Key {
 public:
  Key() = default;
  Key(std::string_view s) : text_(s) {}
  Key(const std::string& s) : text_(std::string_view(s)) {}
  Key(const char* s) : text_(std::string_view(s)) {}
  std::string_view view() const { return text_.asString(); }
  operator std::string_view() const { return view(); }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }

 private:
  Value text_;  // a string, or null for the empty key
};

struct Member {
  Key key;
  Value value;
};

// Defined here, where Value and Member are complete.
template <class T>
std::size_t detail::Seq<T>::size() const {
  if (word_ == 0) return 0;
  if (isBig()) return big()->size;
  return static_cast<std::size_t>(word_ >> kCountShift);
}
template <class T>
T* detail::Seq<T>::data() {
  if (isBig()) return big()->data;
  return reinterpret_cast<T*>(word_ & kAddress & ~kFlags);
}
template <class T>
const T* detail::Seq<T>::data() const {
  if (isBig()) return big()->data;
  return reinterpret_cast<const T*>(word_ & kAddress & ~kFlags);
}

inline std::span<const Member> Object::members() const { return {members_.data(), members_.size()}; }
inline std::span<Member> Object::members() { return {members_.data(), members_.size()}; }
inline const Member* Object::begin() const { return members_.begin(); }
inline const Member* Object::end() const { return members_.end(); }

inline Value::Value(Kind kind) {
  bytes_[0] = static_cast<unsigned char>(kind);
  if (kind == Kind::Array) new (bytes_ + 8) Array();
  if (kind == Kind::Object) new (bytes_ + 8) Object();
}
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : Value(Kind::Bool) {
  if (b) bytes_[0] |= kTrue;
}
inline Value::Value(double d) : Value(Kind::Number) { store(d); }
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(std::string_view s) : Value(Kind::String) { setText(s); }
inline Value::Value(const std::string& s) : Value(std::string_view(s)) {}
inline Value::Value(const char* s) : Value(std::string_view(s)) {}

inline Value::Value(Value&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, 8);
  switch (kind()) {
    case Kind::Array: new (bytes_ + 8) Array(std::move(other.array())); break;
    case Kind::Object: new (bytes_ + 8) Object(std::move(other.object())); break;
    case Kind::String:
      std::memcpy(bytes_ + 8, other.bytes_ + 8, 8);
      other.bytes_[0] = static_cast<unsigned char>(Kind::String);  // empty, in place
      return;
    default: std::memcpy(bytes_ + 8, other.bytes_ + 8, 8); return;
  }
  if (flag(kWideSpan)) {
    // The span went with the elements' header; what is left has none.
    other.bytes_[0] &= static_cast<unsigned char>(~kWideSpan);
    other.setMid(0);
  }
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Through a temporary, so that a value may take over one of its own children.
  Value taken(std::move(other));
  this->~Value();
  new (this) Value(std::move(taken));
  return *this;
}

inline Value::~Value() {
  if (owns()) release();
}

inline std::string_view Value::asString() const {
  if (!isString()) return {};
  const std::size_t size = tag() >> kSizeShift;
  if (size == kLong) return {load<char*>(), static_cast<std::size_t>(mid())};
  return {reinterpret_cast<const char*>(bytes_ + 1), size};
}

// Deepest nesting of arrays and objects that reading and writing accept.
inline constexpr std::size_t kMaxDepth = 10000;

// How a number beyond the range of a double reads. Generic decoding refuses
// it, since every number becomes a double. Text that is kept as it is (raw
// values) or read into records that may ignore the member keeps it: the value
// is then an infinity of its sign, which no number field accepts, and the span
// of the array or object around it still holds the number as written.
enum class Range { Refuse, Keep };

// Reads exactly one JSON value; only white space may follow it.
Result<Value> parse(std::string_view text, Range range = Range::Refuse);
// Reads the first JSON value of `text` and ignores whatever follows it.
Result<Value> parseFirst(std::string_view text, Range range = Range::Refuse);
// Reads the first JSON value from a stream, pulling only as much as it needs
// (in chunks); whatever follows the value is ignored.
Result<Value> parseFirst(Reader& in, Range range = Range::Refuse);

// The member `key` (exact look-up) when it is a string, or empty text for
// anything else, absent included.
std::string_view text(const Object& object, std::string_view key);

// Typed-record field readers, for one member looked up with Object::findField.
// An absent member or null leaves `out` unchanged; a value of another kind (or
// a fraction, an exponent or an out-of-range number for an integer) is an error
// naming `key`.
Result<void> readField(const Object& object, std::string_view key, std::string& out);
Result<void> readField(const Object& object, std::string_view key, std::int64_t& out);
Result<void> readField(const Object& object, std::string_view key, double& out);
Result<void> readField(const Object& object, std::string_view key, bool& out);

// Compact writer. Commas and colons are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& number(double value);  // shortest round-trip text, ECMAScript notation
  Writer& integer(std::int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // A generic value: object keys sorted by bytes, the last of repeated keys kept.
  // Fails (and leaves the output unspecified) past kMaxDepth or for a non-finite number.
  Result<void> value(const Value& value);
  // Compacts an already valid JSON text into the output (key order and number
  // text kept, numbers beyond a double's range too; the five escapes and U+FFFD
  // applied to strings).
  Result<void> raw(std::string_view json);

 private:
  void separate();
  std::string& out_;
  std::vector<bool> first_;  // one entry per open container: no member written yet
  bool afterKey_ = false;
};

// A generic value as compact text.
Result<std::string> write(const Value& value);
// The text of a JSON string literal for `text` (with quotes and the classic escapes).
std::string quote(std::string_view text);
// Shortest round-trip text of a finite double in ECMAScript notation (1e+21, 1e-7, 0.000001).
std::string formatNumber(double value);

}  // namespace kovira::json
