// File-name stems from any bytes: never empty, at most 100 characters, only
// ASCII letters, digits, '-', '_' and '.', never starting with '.' or '_', and
// stable when applied again unless the cut left a trailing '.' or '_'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string stem = kovira::safe(input);
  if (stem.empty() || stem.size() > 100) std::abort();
  for (char c : stem) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) std::abort();
  }
  if (stem.front() == '.' || stem.front() == '_') std::abort();
  const bool cutEnd = stem.back() == '.' || stem.back() == '_';
  if (cutEnd && stem.size() != 100) std::abort();
  if (!cutEnd && kovira::safe(stem) != stem) std::abort();
  return 0;
}
