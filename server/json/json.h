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

class Value {
 public:
  Value() {}  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(double d);
  Value(int i);
  Value(std::int64_t i);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // Frees nested containers with bounded recursion, so deep documents cannot exhaust the stack.
  ~Value();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  // Accessors of another kind give false, 0 or an empty stand-in (changes to a
  // stand-in are lost).
  bool asBool() const { return bool_; }
  double asNumber() const { return kind_ == Kind::Number ? num_.number : 0.0; }
  const std::string& asString() const { return kind_ == Kind::String ? string_ : emptyString(); }
  std::string& asString() { return kind_ == Kind::String ? string_ : spareString(); }
  const Array& asArray() const { return kind_ == Kind::Array ? array_ : emptyArray(); }
  Array& asArray() { return kind_ == Kind::Array ? array_ : spareArray(); }
  const Object& asObject() const { return kind_ == Kind::Object ? object_ : emptyObject(); }
  Object& asObject() { return kind_ == Kind::Object ? object_ : spareObject(); }

  // For typed integer fields: true when the number was written with neither a
  // fraction nor an exponent and fits a signed 64-bit integer (then asInt64()).
  bool isInteger() const { return kind_ == Kind::Number && integer_; }
  std::int64_t asInt64() const { return isInteger() ? num_.integer : 0; }

  // Byte offsets of this value in the text it was parsed from ([begin, end));
  // both 0 for values that were not parsed.
  std::size_t sourceBegin() const { return begin_; }
  std::size_t sourceEnd() const { return end_; }

  // Parser internals.
  void setInteger(std::int64_t i) {
    if (kind_ != Kind::Number) return;
    integer_ = true;
    num_.integer = i;
  }
  void setSource(std::size_t begin, std::size_t end) { begin_ = begin; end_ = end; }

 private:
  struct Numeric {
    double number = 0;
    std::int64_t integer = 0;
  };
  static const std::string& emptyString();
  static const Array& emptyArray();
  static const Object& emptyObject();
  static std::string& spareString();
  static Array& spareArray();
  static Object& spareObject();
  void releaseChildren();

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool integer_ = false;
  std::size_t begin_ = 0, end_ = 0;
  union {  // the member that kind_ names is the live one (num_ for null and bool too)
    Numeric num_{};
    std::string string_;
    Array array_;
    Object object_;
  };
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
inline Value::Value(bool b) : kind_(Kind::Bool), bool_(b) {}
inline Value::Value(double d) : kind_(Kind::Number), num_{d, 0} {}
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
inline Value::Value(std::string_view s) : Value(std::string(s)) {}
inline Value::Value(const char* s) : Value(std::string(s)) {}
inline Value::Value(Array a) : kind_(Kind::Array), array_(std::move(a)) {}
inline Value::Value(Object o) : kind_(Kind::Object), object_(std::move(o)) {}

// Deepest nesting of arrays and objects that reading and writing accept.
inline constexpr std::size_t kMaxDepth = 10000;

// How a number beyond the range of a double reads. Generic decoding refuses
// it, since every number becomes a double. Text that is kept as it is (raw
// values) or read into records that may ignore the member keeps it: the value
// is then an infinity of its sign, which no number field accepts, and its span
// still holds the number as written.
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
