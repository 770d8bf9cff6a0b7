#include "render/numbers.h"

#include <cmath>
#include <cstdio>

#include "main/server.h"

namespace kovira {

double clamp(double value, double low, double high) {
  if (std::isnan(value) || std::isnan(low) || std::isnan(high)) return std::nan("");
  double upper = value < high ? value : high;
  return low > upper ? low : upper;
}

double field(const json::Object& o, std::string_view key, double fallback) {
  if (o.find(key)) return number(o, key, fallback);
  std::string capitalised(key);
  if (!capitalised.empty() && capitalised[0] >= 'a' && capitalised[0] <= 'z') capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
  return number(o, capitalised, fallback);
}

std::string decimal4(double value) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%.4f", value);
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

}  // namespace kovira
