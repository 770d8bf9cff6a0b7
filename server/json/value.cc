// Generic JSON values: object look-ups, iterative destruction of deep
// documents, and the typed-record field readers.
#include <cmath>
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

Value::Value(std::int64_t i)
    : kind_(Kind::Number), integer_(true), number_(static_cast<double>(i)), int_(i) {}

namespace {

bool hasChildren(const Value& v) {
  return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

// True when some child of `v` holds children itself: destroying `v` the plain
// way would then recurse more than one level.
bool hasGrandchildren(Value& v) {
  if (v.isArray()) {
    for (const Value& child : v.asArray()) {
      if (hasChildren(child)) return true;
    }
  } else if (v.isObject()) {
    for (const Member& m : v.asObject()) {
      if (hasChildren(m.value)) return true;
    }
  }
  return false;
}

void moveChildren(Value& v, std::vector<Value>& pending) {
  if (v.isArray()) {
    for (Value& child : v.asArray()) pending.push_back(std::move(child));
    v.asArray().clear();
  } else if (v.isObject()) {
    for (Member& m : v.asObject().members()) pending.push_back(std::move(m.value));
    v.asObject().members().clear();
  }
}

}  // namespace

Value::~Value() {
  if (array_.empty() && object_.empty()) return;
  if (!hasGrandchildren(*this)) return;
  // Flatten the tree into a work list; every value destroyed below holds at
  // most leaves, so the destructor never nests more than two levels.
  std::vector<Value> pending;
  moveChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    if (hasGrandchildren(v)) moveChildren(v, pending);
  }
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
  if (v.isNumber()) what += " " + formatNumber(v.asNumber());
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
