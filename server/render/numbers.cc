#include "render/numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "main/server.h"

namespace kovira {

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
