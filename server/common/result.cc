/*
 * Builds failures from system error numbers: the platform's text gets a lower-case first letter
 * and goes after the caller's prefix.
 */
#include "common/result.h"

#include <cctype>
#include <cstring>
#include <type_traits>

namespace kovira {

std::string systemErrorText(int code) {
  char buffer[256];
#if defined(_WIN32)
  strerror_s(buffer, sizeof buffer, code);
  std::string text = buffer;
#else
  // GNU strerror_r may return a static string instead of filling the buffer.
  auto pick = [&](auto r) -> std::string {
    // The lambda is generic so that the untaken branch is discarded; an int result would not
    // convert to std::string.
    if constexpr (std::is_same_v<decltype(r), char*>) return r;
    else return buffer;
  };
  std::string text = pick(strerror_r(code, buffer, sizeof buffer));
#endif
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Unexpected systemFailure(int code, const std::string& prefix) {
  return failure(prefix + systemErrorText(code), code);
}

}  // namespace kovira
