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

static_assert(sizeof(Value) == 32, "a decoded value's size bounds the memory of every parsed document");

Value::Value(std::int64_t i) : Value(Kind::Number) {
  place_ |= kInteger;
  num_ = Numeric{static_cast<double>(i), i};
}

Value::Value(Array a) : Value(Kind::Array) { array_ = a.empty() ? nullptr : new Array(std::move(a)); }

Value::Value(Object o) : Value(Kind::Object) { object_ = o.empty() ? nullptr : new Object(std::move(o)); }

void Value::setText(std::string_view s) {
  if (s.size() <= kSmall) {
    std::memcpy(small_, s.data(), s.size());
    end_ = (end_ & kOffsetMask) | (static_cast<std::uint64_t>(s.size()) << kSmallShift);
    return;
  }
  char* data = new char[s.size()];
  std::memcpy(data, s.data(), s.size());
  long_ = LongText{data, s.size()};
  place_ |= kLong;
}

std::string_view Value::asString() const {
  if (!isString()) return {};
  if (flag(kLong)) return {long_.data, long_.size};
  return {small_, static_cast<std::size_t>(end_ >> kSmallShift)};
}

Array& Value::asArray() {
  if (!isArray()) return spareArray();
  if (!array_) array_ = new Array;
  return *array_;
}

Object& Value::asObject() {
  if (!isObject()) return spareObject();
  if (!object_) object_ = new Object;
  return *object_;
}

Value::Value(const Value& other) : place_(other.place_), end_(other.end_) {
  switch (other.kind()) {
    case Kind::String:
      if (flag(kLong)) {
        place_ &= ~kLong;
        setText(other.asString());
      } else {
        std::memcpy(small_, other.small_, kSmall);
      }
      break;
    case Kind::Array: array_ = other.array_ ? new Array(*other.array_) : nullptr; break;
    case Kind::Object: object_ = other.object_ ? new Object(*other.object_) : nullptr; break;
    default: num_ = other.num_;
  }
}

Value::Value(Value&& other) noexcept : place_(other.place_), end_(other.end_) {
  // Every kind's content is plain bytes; the other keeps none of what it owned.
  std::memcpy(static_cast<void*>(&num_), static_cast<const void*>(&other.num_), sizeof num_);
  switch (other.kind()) {
    case Kind::String:
      other.place_ &= ~kLong;
      other.end_ &= kOffsetMask;  // an empty string held in place
      break;
    case Kind::Array: other.array_ = nullptr; break;
    case Kind::Object: other.object_ = nullptr; break;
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
  if (isArray() ? array_->empty() : object_->empty()) return;
  if (tFreeDepth >= kFreeDepth) {
    // Too deep to recurse further: the outermost destructor frees these.
    if (isArray()) {
      for (Value& child : *array_) tFreeList->push_back(std::move(child));
      array_->clear();
    } else {
      for (Member& m : object_->members()) tFreeList->push_back(std::move(m.value));
      object_->members().clear();
    }
    return;
  }
  std::vector<Value> later;
  const bool outermost = tFreeDepth == 0;
  if (outermost) tFreeList = &later;
  ++tFreeDepth;
  if (isArray()) {
    array_->clear();
  } else {
    object_->members().clear();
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
      if (flag(kLong)) delete[] long_.data;
      break;
    case Kind::Array:
      if (!array_) break;
      releaseChildren();
      delete array_;
      break;
    case Kind::Object:
      if (!object_) break;
      releaseChildren();
      delete object_;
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
