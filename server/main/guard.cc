// The request guard: only requests addressed to this copy's own host, not
// sent from another origin or site, and, on the service's own routes,
// carrying the launch token (header first, then the session cookie).
#include <string_view>

#include "common/ascii.h"
#include "main/server.h"

namespace kovira {
namespace {

constexpr std::string_view kSessionCookie = "kovira_session";
constexpr std::string_view kReadinessPath = "/__kovira/installed-app-ready";

bool validCookieValueByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A cookie value with its optional double quotes removed; false when it holds
// a byte that no cookie value may hold.
bool cookieValue(std::string_view raw, std::string_view& out) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw)
    if (!validCookieValueByte(c)) return false;
  out = raw;
  return true;
}

// The value of the first well-formed cookie named `name` over every Cookie
// header, parts separated by ';' and trimmed; false when there is none.
bool firstCookie(const http::Headers& headers, std::string_view name, std::string_view& value) {
  for (std::string_view line : headers.values("Cookie")) {
    line = ascii::trim(line);
    while (!line.empty()) {
      const auto semi = line.find(';');
      std::string_view part = ascii::trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      const auto eq = part.find('=');
      const std::string_view key = ascii::trim(part.substr(0, eq));
      if (key != name) continue;
      const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (cookieValue(raw, value)) return true;
    }
  }
  return false;
}

// Service paths need the token, except the readiness probe of a second copy.
bool tokenBearing(std::string_view path) {
  return path.size() >= 3 && path.substr(0, 3) == "/__" && path != kReadinessPath;
}

}  // namespace

bool Server::auth(http::ResponseWriter& w, const http::Request& r) const {
  std::string_view expectedHost = settings_.origin;
  if (expectedHost.substr(0, 7) == "http://") expectedHost.remove_prefix(7);
  if (r.host != expectedHost) {
    http::plainError(w, 403, "Invalid local host");
    return false;
  }
  const std::string_view requestOrigin = r.headers.get("Origin");
  if (!requestOrigin.empty() && requestOrigin != settings_.origin) {
    http::plainError(w, 403, "Cross-origin requests are not allowed");
    return false;
  }
  if (r.headers.get("Sec-Fetch-Site") == "cross-site") {
    http::plainError(w, 403, "Cross-site requests are not allowed");
    return false;
  }
  if (tokenBearing(r.path)) {
    const std::string_view header = r.headers.get("X-Kovira-Token");
    bool admitted = !header.empty() && header == settings_.token;
    if (!admitted) {
      std::string_view cookie;
      admitted = firstCookie(r.headers, kSessionCookie, cookie) && !cookie.empty() && cookie == settings_.token;
    }
    if (!admitted) {
      http::plainError(w, 403, "Open Kovira from its launcher before using this service");
      return false;
    }
  }
  return true;
}

}  // namespace kovira
