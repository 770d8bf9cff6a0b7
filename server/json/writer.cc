// Compact JSON writer: string escapes (HTML-safe, U+2028/U+2029, U+FFFD for
// invalid UTF-8), shortest round-trip numbers in ECMAScript notation, generic
// values with sorted keys, and compaction of already valid JSON text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"
#include "common/utf8.h"

namespace kovira::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a string literal carries through unchanged.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

// True when one of the eight bytes of `w` is not plain (a control byte, '"',
// '\\', '<', '>', '&' or 0x80 and above).
inline bool wordNeedsCare(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto hasZero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t control = (w - ones * 0x20) & ~w & highs;  // bytes below 0x20
  return ((w & highs) | control | hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\')) |
          hasZero(w ^ (ones * '<')) | hasZero(w ^ (ones * '>')) | hasZero(w ^ (ones * '&'))) != 0;
}

// Appends the escaped body of a string literal (without quotes).
void appendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0, i = 0;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!wordNeedsCare(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(text.data() + start, i - start);
      appendControl(out, c);
      start = ++i;
      continue;
    }
    const std::size_t len = utf8::sequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(text.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(text.data() + start, i - start);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += len;
  }
  out.append(text.data() + start, n - start);
}

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // Shortest digits from the scientific form, then laid out as ECMAScript does.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  std::size_t nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, nd);
    } else if (static_cast<std::size_t>(point) >= nd) {
      out.append(digits, nd);
      out.append(static_cast<std::size_t>(point) - nd, '0');
    } else {
      out.append(digits, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits + point, nd - static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, nd - 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  char eb[8];
  const auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, er.ptr);
}

void appendInteger(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

std::string unsupported(double value) {
  if (std::isnan(value)) return "json: unsupported value: NaN";
  return value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string formatNumber(double value) {
  std::string out;
  appendNumber(out, value);
  return out;
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back()) {
      first_.back() = false;
    } else {
      out_ += ',';
    }
  }
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  appendQuoted(out_, text);
  return *this;
}

// A non-finite number has no JSON form; it is written as null.
Writer& Writer::number(double value) {
  separate();
  appendNumber(out_, value);
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  separate();
  appendInteger(out_, value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

namespace {

// A member in the sort: the first eight key bytes as a number settle most comparisons.
struct Sorted {
  std::uint64_t prefix;
  const Member* member;
};

std::uint64_t keyPrefix(std::string_view key) {
  unsigned char b[8] = {};
  std::memcpy(b, key.data(), key.size() < 8 ? key.size() : 8);
  std::uint64_t w = 0;
  for (unsigned char c : b) w = (w << 8) | c;
  return w;
}

// One open container while writing a generic value: its members in output order.
struct Open {
  const Value* value;
  std::size_t next = 0;
  std::vector<Sorted> order;  // objects only: sorted by key bytes, repeated keys dropped
};

void sortMembers(const Object& object, std::vector<Sorted>& order) {
  auto less = [](const Sorted& a, const Sorted& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.member->key.view() < b.member->key.view();
  };
  order.clear();
  order.reserve(object.size());
  bool sorted = true;
  for (const Member& m : object) {
    const Sorted entry{keyPrefix(m.key), &m};
    if (!order.empty() && !less(order.back(), entry)) sorted = false;
    order.push_back(entry);
  }
  if (sorted) return;
  if (order.size() <= 32) {
    // Insertion sort: stable, and no temporary buffer for the usual small records.
    for (std::size_t i = 1; i < order.size(); ++i) {
      const Sorted m = order[i];
      std::size_t j = i;
      for (; j > 0 && less(m, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = m;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  // Of equal keys keep the last one in source order (the last of each run).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1].prefix == order[i].prefix &&
        order[i + 1].member->key.view() == order[i].member->key.view())
      continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
}

}  // namespace

Result<void> Writer::value(const Value& root) {
  std::vector<Open> open;
  std::size_t depth = 0;  // entries of `open` in use; deeper ones keep their buffers
  const Value* next = &root;
  const Key* nextKey = nullptr;
  while (true) {
    if (next) {
      const Value& v = *next;
      if (nextKey) key(nextKey->view());
      next = nullptr;
      nextKey = nullptr;
      switch (v.kind()) {
        case Kind::Null: null(); break;
        case Kind::Bool: boolean(v.asBool()); break;
        case Kind::Number:
          // Values built in code keep their exact integers; parsed numbers are doubles.
          if (v.isInteger() && !v.isParsedNumber()) {
            integer(v.asInt64());
          } else if (!std::isfinite(v.asNumber())) {
            return failure(unsupported(v.asNumber()));
          } else {
            number(v.asNumber());
          }
          break;
        case Kind::String: string(v.asString()); break;
        case Kind::Array:
        case Kind::Object:
          if (depth >= kMaxDepth) return failure("json: exceeded max depth");
          if (depth == open.size()) open.emplace_back();
          open[depth].value = &v;
          open[depth].next = 0;
          if (v.isArray()) {
            beginArray();
          } else {
            beginObject();
            sortMembers(v.asObject(), open[depth].order);
          }
          ++depth;
          break;
      }
    }
    if (depth == 0) return {};
    Open& top = open[depth - 1];
    if (top.value->isArray()) {
      const Array& a = top.value->asArray();
      if (top.next < a.size()) {
        next = &a[top.next++];
      } else {
        endArray();
        --depth;
      }
    } else {
      if (top.next < top.order.size()) {
        const Member* m = top.order[top.next++].member;
        nextKey = &m->key;
        next = &m->value;
      } else {
        endObject();
        --depth;
      }
    }
  }
}

Result<void> Writer::raw(std::string_view json) {
  // Refuses what is not exactly one JSON value, with the reader's error text;
  // numbers are not read, so any that JSON allows pass unchanged.
  auto checked = parse(json, Range::Keep);
  if (!checked) return checked.error();
  separate();
  out_.reserve(out_.size() + json.size());
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const std::size_t n = json.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      std::size_t run = i + 1;
      while (run < n && p[run] != '"' && p[run] != ' ' && p[run] != '\t' && p[run] != '\n' &&
             p[run] != '\r')
        ++run;
      out_.append(json.data() + i, run - i);
      i = run;
      continue;
    }
    // A string literal: escapes are kept as written, the rest is escaped as
    // the writer escapes text.
    out_ += '"';
    ++i;
    std::size_t start = i;
    while (i < n) {
      const unsigned char s = p[i];
      if (s == '"') break;
      if (s == '\\') {
        out_.append(json.data() + start, i - start);
        out_.append(json.data() + i, 2);
        i += 2;
        start = i;
        continue;
      }
      if (kPlain[s]) {
        ++i;
        continue;
      }
      // '<', '>', '&' or a byte of 0x80 and above (control bytes cannot occur in valid text).
      std::size_t len = 1;
      if (s >= 0x80) {
        len = utf8::sequenceLength(p + i, n - i);
        if (len != 0 && !(len == 3 && s == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8)) {
          i += len;
          continue;
        }
      }
      out_.append(json.data() + start, i - start);
      appendEscaped(out_, std::string_view(json.data() + i, len == 0 ? 1 : len));
      i += len == 0 ? 1 : len;
      start = i;
    }
    out_.append(json.data() + start, i - start);
    out_ += '"';
    ++i;
  }
  return {};
}

Result<std::string> write(const Value& value) {
  std::string out;
  Writer w(out);
  auto r = w.value(value);
  if (!r) return r.error();
  return out;
}

}  // namespace kovira::json
