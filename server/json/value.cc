// Generic JSON values: object look-ups, iterative destruction of deep
// documents, and the typed-record field readers.
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "json/json.h"

namespace kovira::json {

Object::Object(std::initializer_list<Member> members) : members_(members) {}

const Value* Object::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string_view text(const Object& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v && v->isString()) return v->asString();
  return {};
}

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Value* Object::findField(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (equalFoldAscii(it->key, key)) return &it->value;
  }
  return nullptr;
}

void Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
}

void Object::push_back(Member member) { members_.push_back(std::move(member)); }

static_assert(sizeof(Value) == 16, "a decoded value's size bounds the memory of every parsed document");

std::uint64_t Value::mid() const {
  std::uint64_t v = 0;
  for (int i = 6; i >= 0; --i) v = (v << 8) | s_.wide.mid[i];
  return v;
}

void Value::setMid(std::uint64_t v) {
  for (int i = 0; i < 7; ++i, v >>= 8) s_.wide.mid[i] = static_cast<unsigned char>(v & 0xFF);
}

Value::Value(std::int64_t i) : Value(Kind::Number) {
  s_.wide.tag |= kInteger;
  s_.wide.body.integer = i;
}

Value::Value(Array a) : Value(Kind::Array) {
  if (a.empty()) return;
  s_.wide.body.array = new Box<Array>{std::move(a), 0};
  s_.wide.tag |= kBoxed;
}

Value::Value(Object o) : Value(Kind::Object) {
  if (o.empty()) return;
  s_.wide.body.object = new Box<Object>{std::move(o), 0};
  s_.wide.tag |= kBoxed;
}

void Value::setInteger(std::int64_t i) {
  if (!isNumber()) return;
  if (i == 0 && std::signbit(s_.wide.body.number)) s_.wide.tag |= kNegativeZero;
  s_.wide.tag |= kInteger;
  s_.wide.body.integer = i;
}

void Value::setSource(std::size_t begin, std::size_t end) {
  if (isNumber()) {
    s_.wide.tag |= kParsed;
    return;
  }
  if (!isArray() && !isObject()) return;
  setMid(begin);
  if (flag(kBoxed)) {
    boxEnd() = end;
  } else {
    s_.wide.body.end = end;
  }
}

std::uint64_t& Value::boxEnd() const {
  return isArray() ? s_.wide.body.array->end : s_.wide.body.object->end;
}

std::size_t Value::sourceBegin() const {
  if (!isArray() && !isObject()) return 0;
  return static_cast<std::size_t>(mid());
}

std::size_t Value::sourceEnd() const {
  if (!isArray() && !isObject()) return 0;
  return static_cast<std::size_t>(flag(kBoxed) ? boxEnd() : s_.wide.body.end);
}

void Value::setText(std::string_view s) {
  const unsigned char kind = s_.wide.tag;
  if (s.size() <= kSmall) {
    s_.small.tag = static_cast<unsigned char>(kind | (s.size() << kSizeShift));
    std::memcpy(s_.small.text, s.data(), s.size());
    return;
  }
  char* data = new char[s.size()];
  std::memcpy(data, s.data(), s.size());
  s_.wide.tag = static_cast<unsigned char>(kind | (kLong << kSizeShift));
  setMid(s.size());
  s_.wide.body.text = data;
}

std::string_view Value::asString() const {
  if (!isString()) return {};
  const std::size_t size = tag() >> kSizeShift;
  if (size == kLong) return {s_.wide.body.text, static_cast<std::size_t>(mid())};
  return {s_.small.text, size};
}

const Array& Value::asArray() const { return isArray() && flag(kBoxed) ? s_.wide.body.array->items : emptyArray(); }

const Object& Value::asObject() const {
  return isObject() && flag(kBoxed) ? s_.wide.body.object->items : emptyObject();
}

Array& Value::asArray() {
  if (!isArray()) return spareArray();
  if (!flag(kBoxed)) {
    const std::uint64_t end = s_.wide.body.end;
    s_.wide.body.array = new Box<Array>{Array(), end};
    s_.wide.tag |= kBoxed;
  }
  return s_.wide.body.array->items;
}

Object& Value::asObject() {
  if (!isObject()) return spareObject();
  if (!flag(kBoxed)) {
    const std::uint64_t end = s_.wide.body.end;
    s_.wide.body.object = new Box<Object>{Object(), end};
    s_.wide.tag |= kBoxed;
  }
  return s_.wide.body.object->items;
}

Value::Value(const Value& other) : s_(other.s_) {
  switch (other.kind()) {
    case Kind::String:
      if ((tag() >> kSizeShift) == kLong) {
        s_.wide.tag = static_cast<unsigned char>(Kind::String);
        setText(other.asString());
      }
      break;
    case Kind::Array:
      if (flag(kBoxed)) s_.wide.body.array = new Box<Array>(*other.s_.wide.body.array);
      break;
    case Kind::Object:
      if (flag(kBoxed)) s_.wide.body.object = new Box<Object>(*other.s_.wide.body.object);
      break;
    default: break;
  }
}

Value::Value(Value&& other) noexcept : s_(other.s_) {
  // Every kind's content is plain bytes; the other keeps none of what it owned.
  switch (other.kind()) {
    case Kind::String: other.s_.wide.tag = static_cast<unsigned char>(Kind::String); break;  // empty, in place
    case Kind::Array:
    case Kind::Object:
      if (other.flag(kBoxed)) {
        other.s_.wide.tag &= static_cast<unsigned char>(~kBoxed);
        other.s_.wide.body.end = boxEnd();
      }
      break;
    default: break;
  }
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Through a temporary, so that a value may take over one of its own children.
  Value taken(std::move(other));
  release();
  new (this) Value(std::move(taken));
  return *this;
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  Value copy(other);
  return *this = std::move(copy);
}

namespace {

// Nesting levels that destructors may recurse through before handing children
// to the outermost destructor's work list.
constexpr std::size_t kFreeDepth = 128;
thread_local std::size_t tFreeDepth = 0;
thread_local std::vector<Value>* tFreeList = nullptr;

}  // namespace

void Value::releaseChildren() {
  Array* array = isArray() ? &s_.wide.body.array->items : nullptr;
  std::vector<Member>* members = array ? nullptr : &s_.wide.body.object->items.members();
  if (array ? array->empty() : members->empty()) return;
  if (tFreeDepth >= kFreeDepth) {
    // Too deep to recurse further: the outermost destructor frees these.
    if (array) {
      for (Value& child : *array) tFreeList->push_back(std::move(child));
      array->clear();
    } else {
      for (Member& m : *members) tFreeList->push_back(std::move(m.value));
      members->clear();
    }
    return;
  }
  std::vector<Value> later;
  const bool outermost = tFreeDepth == 0;
  if (outermost) tFreeList = &later;
  ++tFreeDepth;
  if (array) {
    array->clear();
  } else {
    members->clear();
  }
  if (outermost) {
    while (!later.empty()) {
      Value v = std::move(later.back());
      later.pop_back();
    }
    tFreeList = nullptr;
  }
  --tFreeDepth;
}

void Value::release() {
  switch (kind()) {
    case Kind::String:
      if ((tag() >> kSizeShift) == kLong) delete[] s_.wide.body.text;
      break;
    case Kind::Array:
    case Kind::Object:
      if (!flag(kBoxed)) break;
      releaseChildren();
      if (isArray()) {
        delete s_.wide.body.array;
      } else {
        delete s_.wide.body.object;
      }
      break;
    default: break;
  }
}

Value::~Value() { release(); }

const Array& Value::emptyArray() {
  static const Array empty;
  return empty;
}
const Object& Value::emptyObject() {
  static const Object empty;
  return empty;
}
Array& Value::spareArray() {
  thread_local Array spare;
  spare.clear();
  return spare;
}
Object& Value::spareObject() {
  thread_local Object spare;
  spare.members().clear();
  return spare;
}

// Typed-record field readers.
namespace {

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Unexpected mismatch(const Value& v, std::string_view key, const char* type) {
  std::string what = kindName(v);
  if (v.isNumber()) what += std::isfinite(v.asNumber()) ? " " + formatNumber(v.asNumber()) : " beyond the range of float64";
  return failure("json: cannot unmarshal " + what + " into field " + std::string(key) + " of type " + type);
}

}  // namespace

Result<void> readField(const Object& object, std::string_view key, std::string& out) {
  const Value* v = object.findField(key);
  if (!v || v->isNull()) return {};
  if (!v->isString()) return mismatch(*v, key, "string");
  out = v->asString();
  return {};
}

Result<void> readField(const Object& object, std::string_view key, std::int64_t& out) {
  const Value* v = object.findField(key);
  if (!v || v->isNull()) return {};
  if (!v->isInteger()) return mismatch(*v, key, "int64");
  out = v->asInt64();
  return {};
}

Result<void> readField(const Object& object, std::string_view key, double& out) {
  const Value* v = object.findField(key);
  if (!v || v->isNull()) return {};
  if (!v->isNumber() || !std::isfinite(v->asNumber())) return mismatch(*v, key, "float64");
  out = v->asNumber();
  return {};
}

Result<void> readField(const Object& object, std::string_view key, bool& out) {
  const Value* v = object.findField(key);
  if (!v || v->isNull()) return {};
  if (!v->isBool()) return mismatch(*v, key, "bool");
  out = v->asBool();
  return {};
}

}  // namespace kovira::json
