// HTTP date reading: the three forms that clients send.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kovira::http {

// Seconds since the epoch of an HTTP date in the preferred form
// ("Mon, 02 Jan 2006 15:04:05 GMT"), the obsolete RFC 850 form
// ("Monday, 02-Jan-06 15:04:05 GMT") or the C asctime form
// ("Mon Jan  2 15:04:05 2006"); nothing when it is none of them.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace kovira::http
