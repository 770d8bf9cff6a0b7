#include "render/numbers.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kovira {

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

namespace {

// IEEE minimum and maximum as the reference runtime defines them: NaN wins,
// and of two zeros the minimum is -0 and the maximum +0.
double minimum(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

double maximum(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

}  // namespace

double clamp(double value, double low, double high) { return maximum(low, minimum(high, value)); }

double field(const json::Object& o, std::string_view key, double fallback) {
  if (o.find(key)) return number(o, key, fallback);
  std::string capitalised(key);
  if (!capitalised.empty() && capitalised[0] >= 'a' && capitalised[0] <= 'z') capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
  return number(o, capitalised, fallback);
}

std::string decimal4(double value) {
  // A large magnitude has up to 309 digits before the point.
  char buffer[320];
  const int n = std::snprintf(buffer, sizeof buffer, "%.4f", value);
  return std::string(buffer, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof buffer - 1) : 0);
}

}  // namespace kovira
