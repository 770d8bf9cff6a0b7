// Request targets and header fields as they appear on the wire: splitting a
// target, reason phrases, token lists, field serialisation and the transfer
// codings the server reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kovira::http {

// Room beyond the header limit for the request line and the parser's own
// look-ahead; also the most a chunk line or trailer may exceed the limit by.
constexpr std::size_t kHeaderSlack = 4096;

// Splits the request target into path (percent-decoded), query and, for an
// absolute-form target, the host; false for a target that is none of
// origin form, absolute form or "*".
bool parseTarget(std::string_view target, Request& r, std::string* absoluteHost);

// The reason phrase of a status, or null for one without a fixed phrase.
const char* reasonPhrase(int status);
// False for the statuses that never carry a body (1xx, 204, 304).
bool bodyAllowed(int status);
// True when the comma-separated list holds `token` (case-blind).
bool hasToken(std::string_view list, std::string_view token);
// Appends "name: value\r\n", leaving out invalid names and turning line
// breaks inside values into blanks.
void appendField(std::string& out, std::string_view name, std::string_view value);
// True when the request's transfer codings are none or exactly "chunked"
// once: the only framing this server decodes.
bool transferCodingSupported(const Headers& headers);

}  // namespace kovira::http
