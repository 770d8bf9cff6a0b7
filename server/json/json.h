// The service's one JSON mode ("classic"): strict reading into generic values
// (numbers as doubles, invalid UTF-8 as U+FFFD, the last of repeated keys
// counts), typed-record field readers (exact-then-case-insensitive keys,
// wrong kinds refused), and a compact writer (sorted generic keys, records in
// declared order, <, >, &, U+2028 and U+2029 escaped, shortest numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/reader.h"
#include "common/result.h"

namespace kovira::json {

class Value;
struct Member;
using Array = std::vector<Value>;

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
  void set(std::string key, Value value);
  void push_back(Member member);

  std::size_t size() const;
  bool empty() const;
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;

 private:
  std::vector<Member> members_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

// A value costs 16 bytes: a tag byte (kind and flags) and 15 bytes of
// content: a number, a string of up to 14 bytes itself, or the size and
// address of a longer string; for an array or object its source span's begin
// and either its end (while empty) or the address of its elements.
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
    if (!flag(kInteger)) return s_.wide.body.number;
    return flag(kNegativeZero) ? -0.0 : static_cast<double>(s_.wide.body.integer);
  }
  std::string_view asString() const;
  const Array& asArray() const;
  Array& asArray();
  const Object& asObject() const;
  Object& asObject();

  // For typed integer fields: true when the number was written with neither a
  // fraction nor an exponent and fits a signed 64-bit integer (then asInt64()).
  bool isInteger() const { return isNumber() && flag(kInteger); }
  std::int64_t asInt64() const { return isInteger() ? s_.wide.body.integer : 0; }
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
  // A non-empty array or object with its span's end.
  template <class T>
  struct Box {
    T items;
    std::uint64_t end = 0;
  };
  union Body {
    double number;
    std::int64_t integer;
    char* text;          // a long string
    Box<Array>* array;   // a non-empty array
    Box<Object>* object;  // a non-empty object
    std::uint64_t end;   // an empty array's or object's span end
  };
  // The tag is the first byte of either form; strings of up to 14 bytes lie
  // in `small`, everything else in `wide`.
  union Storage {
    struct {
      unsigned char tag;
      char text[15];
    } small;
    struct {
      unsigned char tag;
      unsigned char mid[7];  // a long string's size, a container's span begin
      Body body;
    } wide;
  };
  static constexpr unsigned char kKindMask = 0x07;
  static constexpr unsigned char kTrue = 0x08;          // bool
  static constexpr unsigned char kInteger = 0x08;       // number
  static constexpr unsigned char kParsed = 0x10;        // number
  static constexpr unsigned char kNegativeZero = 0x20;  // integer number written as -0
  static constexpr unsigned char kBoxed = 0x08;         // array, object: elements behind body.box
  static constexpr int kSizeShift = 3;                  // string: size in place, or kLong
  static constexpr unsigned char kLong = 0x0F;
  static constexpr std::size_t kSmall = 14;  // bytes of a string kept in the value itself

  explicit Value(Kind kind) { s_.wide.tag = static_cast<unsigned char>(kind); }
  unsigned char tag() const { return s_.small.tag; }
  bool flag(unsigned char f) const { return (tag() & f) != 0; }
  std::uint64_t mid() const;
  void setMid(std::uint64_t v);
  void setText(std::string_view s);
  static const Array& emptyArray();
  static const Object& emptyObject();
  static Array& spareArray();
  static Object& spareObject();
  std::uint64_t& boxEnd() const;
  void releaseChildren();
  void release();

  Storage s_{};
};

struct Member {
  std::string key;
  Value value;
};

// Defined here, where Member is complete (the standard containers are
// constexpr and get instantiated where they are first used).
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : Value(Kind::Bool) {
  if (b) s_.wide.tag |= kTrue;
}
inline Value::Value(double d) : Value(Kind::Number) { s_.wide.body.number = d; }
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(std::string_view s) : Value(Kind::String) { setText(s); }
inline Value::Value(const std::string& s) : Value(std::string_view(s)) {}
inline Value::Value(const char* s) : Value(std::string_view(s)) {}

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
