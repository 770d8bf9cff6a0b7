// The allow-list of workspace files: which request paths name a file of the
// install folder that may be served, and the content type each one carries.
#pragma once

#include <string>
#include <string_view>

namespace kovira {

// True when `path` (a request path without its leading slash) names a
// workspace file that may be served: a valid relative '/'-separated path in
// UTF-8, no '\' or ':', below "Assets/" when it has a folder part, and one of
// the allowed extensions in any letter case. No file access.
bool allowedAsset(std::string_view path);

// The extension of a path: from the last '.' after the last '/' or '\' to the
// end, the dot included; empty when the last element has no '.'.
std::string_view assetExtension(std::string_view path);

// The extension lower-cased the way the allow-list compares it (non-ASCII
// letters whose lower case is ASCII, such as U+212A KELVIN SIGN, included).
std::string lowerExtension(std::string_view extension);

// The content type answered for an allowed lower-case extension; empty for the
// fonts, whose type comes from their first bytes, and for unknown extensions.
std::string_view assetContentType(std::string_view lowerExtension);

}  // namespace kovira
