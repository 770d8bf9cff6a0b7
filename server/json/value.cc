// Generic JSON values: object look-ups, iterative destruction of deep
// documents, and the typed-record field readers.
#include <cmath>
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

Value::Value(std::int64_t i) : kind_(Kind::Number), integer_(true), num_{static_cast<double>(i), i} {}

Value::Value(const Value& other)
    : kind_(other.kind_), bool_(other.bool_), integer_(other.integer_), begin_(other.begin_), end_(other.end_) {
  switch (kind_) {
    case Kind::String: new (&string_) std::string(other.string_); break;
    case Kind::Array: new (&array_) Array(other.array_); break;
    case Kind::Object: new (&object_) Object(other.object_); break;
    default: num_ = other.num_;
  }
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_), bool_(other.bool_), integer_(other.integer_), begin_(other.begin_), end_(other.end_) {
  switch (kind_) {
    case Kind::String: new (&string_) std::string(std::move(other.string_)); break;
    case Kind::Array: new (&array_) Array(std::move(other.array_)); break;
    case Kind::Object: new (&object_) Object(std::move(other.object_)); break;
    default: num_ = other.num_;
  }
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Through a temporary, so that a value may take over one of its own children.
  Value taken(std::move(other));
  this->~Value();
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
  if (kind_ == Kind::Array ? array_.empty() : object_.empty()) return;
  if (tFreeDepth >= kFreeDepth) {
    // Too deep to recurse further: the outermost destructor frees these.
    if (kind_ == Kind::Array) {
      for (Value& child : array_) tFreeList->push_back(std::move(child));
      array_.clear();
    } else {
      for (Member& m : object_.members()) tFreeList->push_back(std::move(m.value));
      object_.members().clear();
    }
    return;
  }
  std::vector<Value> later;
  const bool outermost = tFreeDepth == 0;
  if (outermost) tFreeList = &later;
  ++tFreeDepth;
  if (kind_ == Kind::Array) {
    array_.clear();
  } else {
    object_.members().clear();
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

Value::~Value() {
  switch (kind_) {
    case Kind::String: string_.~basic_string(); break;
    case Kind::Array:
      releaseChildren();
      array_.~Array();
      break;
    case Kind::Object:
      releaseChildren();
      object_.~Object();
      break;
    default: break;
  }
}

const std::string& Value::emptyString() {
  static const std::string empty;
  return empty;
}
const Array& Value::emptyArray() {
  static const Array empty;
  return empty;
}
const Object& Value::emptyObject() {
  static const Object empty;
  return empty;
}
std::string& Value::spareString() {
  thread_local std::string spare;
  spare.clear();
  return spare;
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
