// Fuzzes the allow-list of workspace files: it never crashes, and a path it
// accepts can never climb out of the install folder or name another drive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/allowed_asset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!kovira::allowedAsset(path)) return 0;
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find(':') != std::string_view::npos)
    std::abort();
  // No element may be empty, "." or "..".
  std::string_view rest = path;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (path.find('/') != std::string_view::npos && path.substr(0, 7) != "Assets/") std::abort();
  return 0;
}
