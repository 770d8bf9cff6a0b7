// Lexical path cleaning used by the path helpers of files.h.
#pragma once

#include <string>
#include <string_view>

namespace kovira::files {

// The shortest name equivalent to `path` by lexical processing alone: repeated
// separators collapse, "." elements go, ".." removes the element before it
// (never above the root); an empty result is ".".
std::string cleanPath(std::string_view path);

}  // namespace kovira::files
