// Small helpers every operation uses: identifiers, file-name stems, the two
// answer forms, number reading and the replacing write.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <clocale>

#include "common/random.h"
#include "common/utf8.h"
#include "files/files.h"
#include "main/server.h"

namespace kovira {

std::string id() {
  unsigned char bytes[16];
  secureRandom(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string safe(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  std::size_t width = 0;
  for (std::size_t i = 0; i < name.size(); i += width) {
    const char32_t c = utf8::decode(name, i, width);
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
    kept += allowed ? static_cast<char>(c) : '_';
  }
  const auto strip = [](char c) { return c == '.' || c == '_'; };
  std::size_t begin = 0, end = kept.size();
  while (begin < end && strip(kept[begin])) ++begin;
  while (end > begin && strip(kept[end - 1])) --end;
  std::string out = kept.substr(begin, end - begin);
  if (out.empty()) out = "Kovira";
  if (out.size() > 100) out.resize(100);
  return out;
}

void respondRaw(http::ResponseWriter& w, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body += '\n';
  w.write(body);
}

void respond(http::ResponseWriter& w, const json::Value& value) {
  auto text = json::write(value);
  if (!text) return;  // an unencodable value writes nothing
  respondRaw(w, *text);
}

void respond(http::ResponseWriter& w, const Media& m) { respondRaw(w, toJson(m)); }

void fail(http::ResponseWriter& w, const Error& e) { http::plainError(w, 400, e.message); }

namespace {

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Underscores may only separate digits, or the base prefix from a digit, and
// only in literals with a base prefix.
bool underscoresOk(std::string_view s, bool hex) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') continue;
    if (!hex || i == 0 || i + 1 >= s.size()) return false;
    const char before = s[i - 1], after = s[i + 1];
    if (!(isDigit(before, true) || before == 'x' || before == 'X') || !isDigit(after, true)) return false;
  }
  return true;
}

// Whether `s` is a floating-point literal in decimal form, or in hexadecimal
// form with a binary exponent. On success `clean` holds it without underscores.
bool floatLiteral(std::string_view s, std::string& clean) {
  std::size_t sign = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  const bool hex = s.size() > sign + 1 && s[sign] == '0' && (s[sign + 1] == 'x' || s[sign + 1] == 'X');
  if (!underscoresOk(s, hex)) return false;
  clean.clear();
  for (char c : s)
    if (c != '_') clean += c;
  std::size_t i = sign + (hex ? 2 : 0);
  bool digits = false, dot = false;
  for (; i < clean.size(); ++i) {
    if (isDigit(clean[i], hex)) digits = true;
    else if (clean[i] == '.' && !dot) dot = true;
    else break;
  }
  if (!digits) return false;
  const bool exponent = i < clean.size() && (hex ? (clean[i] == 'p' || clean[i] == 'P')
                                                 : (clean[i] == 'e' || clean[i] == 'E'));
  if (hex && !exponent) return false;  // a hexadecimal literal needs its binary exponent
  if (exponent) {
    ++i;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
    const std::size_t first = i;
    while (i < clean.size() && clean[i] >= '0' && clean[i] <= '9') ++i;
    if (i == first) return false;
  }
  return i == clean.size();
}

}  // namespace

double number(const json::Object& o, std::string_view key, double fallback) {
  const json::Value* v = o.find(key);
  if (!v) return fallback;
  if (v->isNumber()) return std::isfinite(v->asNumber()) ? v->asNumber() : fallback;
  if (!v->isString()) return fallback;
  std::string clean;
  if (!floatLiteral(v->asString(), clean)) return fallback;
  errno = 0;
  char* end = nullptr;
  // strtod reads the '.' of the "C" locale, which the service never changes.
  const double parsed = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size() || !std::isfinite(parsed)) return fallback;
  return parsed;
}

Result<void> atomic(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  auto file = files::File::create(temporary, 0600);
  if (!file) return file.error();
  if (auto w = file->writeAll(bytes); !w) return w.error();
  // Flushed before the rename and the folder after it: a power cut leaves
  // either the old file or the new one, never an empty one.
  if (auto s = file->sync(); !s) return s.error();
  file->close();
  if (auto r = files::rename(temporary, path); !r) return r.error();
  (void)files::syncDir(files::dirName(path));
  return {};
}

}  // namespace kovira
