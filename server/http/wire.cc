// Request targets and header fields as they appear on the wire.
#include "http/wire.h"

#include "common/ascii.h"

namespace kovira::http {

namespace {

// Strips spaces and tabs only. The result points into the caller's text, and is empty when that is
// all blanks.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return nullptr;
  }
}

bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // The whole item must match: in "keep-alive, Upgrade" the token "upgrade" is found, but
    // "alive" is not. Without a comma, substr takes the rest of the list.
    if (ascii::equalFold(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool transferCodingSupported(const Headers& headers) {
  const std::vector<std::string_view> values = headers.values("Transfer-Encoding");
  if (values.empty()) return true;
  // Every coding of every field, in order: exactly one, and that one chunked.
  int codings = 0;
  bool chunked = false;
  for (std::string_view list : values) {
    for (;;) {
      const std::size_t comma = list.find(',');
      const std::string_view item = trimBlanks(list.substr(0, comma));
      // Empty items do not count, so ", chunked" still holds one coding.
      if (!item.empty()) {
        ++codings;
        chunked = ascii::equalFold(item, "chunked");
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // `chunked` describes the last coding seen, so it needs the count beside it: "gzip, chunked"
  // ends in chunked but has two codings and is refused. So is "chunked" given in two fields, or a
  // field that is present but empty, which counts 0.
  return codings == 1 && chunked;
}

// `absoluteHost` is written only for the absolute form, so a caller can tell the forms apart by
// presetting it. On false, `r` and the host may already be partly changed and must not be used.
bool parseTarget(std::string_view target, Request& r, std::string* absoluteHost) {
  if (target == "*") {
    r.path = "*";
    r.rawQuery.clear();
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    // Absolute form: scheme "://" authority path.
    std::size_t i = 0;
    while (i < rest.size() && rest[i] != ':') {
      const char c = rest[i];
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      // A scheme starts with a letter; digits, '+', '-' and '.' are accepted only after it.
      if (!letter && !(i > 0 && other)) return false;
      ++i;
    }
    if (i == 0 || i == rest.size()) return false;
    rest.remove_prefix(i + 1);
    // This also turns away a bare host and port: "localhost:443" passes as a scheme up to the
    // colon, but "44" is not "//".
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // Drops user information, so "user@host:8080" yields "host:8080"; the port stays.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    *absoluteHost = std::string(authority);
  }
  // Split before decoding, so that an encoded "%3F" in the path is not taken for the start of the
  // query. The query itself is stored undecoded.
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    r.rawQuery.clear();
  } else {
    r.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return percentDecode(rest, r.path, false);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty()) return;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters, blanks, separators and bytes from 0x7F up make a name invalid. The
    // return comes before the first append, so `out` stays as it was.
    if (u <= ' ' || u >= 0x7F || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' ||
        c == '>' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' || c == '/' || c == '=' ||
        c == '?' || c == '{' || c == '}')
      return;
  }
  out.append(name);
  out.append(": ");
  // The scan below starts here, so it alters only this value and not the line ends of fields
  // already in `out`. A value "a\r\nb" becomes "a", two blanks and "b", and cannot start a field
  // of its own.
  const std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out.append("\r\n");
}

}  // namespace kovira::http
