// Names the service gives: random identifiers, and stems of user-given names
// safe for file names and headers.
#pragma once

#include <string>
#include <string_view>

namespace kovira {

// 32 lowercase hexadecimal digits from 16 secure random bytes.
std::string id();
// A user-given name as a stem safe for file names and headers.
std::string safe(std::string_view name);

}  // namespace kovira
