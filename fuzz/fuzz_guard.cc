// Fuzzes the request guard with its cookie parsing: host, path and header
// fields come from the input, one per line ("Name: value" for headers). Any
// request is either admitted with nothing written or refused with 403 and one
// of the guard's sentences, and a request is only admitted when its host is
// the service's, its origin and fetch site do not contradict that, and, on
// the service's own routes, the launch token came in the header or a cookie.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "main/server.h"
#include "support/recording_writer.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kHost = "127.0.0.1:47653";
constexpr std::string_view kOrigin = "http://127.0.0.1:47653";

bool knownRefusal(const std::string& body) {
  for (const char* sentence : {"Invalid local host", "Cross-origin requests are not allowed",
                               "Cross-site requests are not allowed",
                               "Open Kovira from its launcher before using this service"}) {
    if (body == std::string(sentence) + "\n") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in] {
    const auto end = in.find('\n');
    const std::string_view out = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view{} : in.substr(end + 1);
    return std::string(out);
  };
  kovira::http::Request r;
  r.method = "GET";
  // A first byte 'h' asks for the service's own host, so that the later checks are reached.
  r.host = line();
  if (r.host == "h") r.host = kHost;
  r.path = line();
  r.target = r.path;
  while (!in.empty()) {
    const std::string field = line();
    const auto colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string value = field.substr(colon + 1);
    // "T" stands for the launch token, so that cookies holding it are found.
    for (auto at = value.find('T'); at != std::string::npos; at = value.find('T', at + kToken.size()))
      value.replace(at, 1, kToken);
    r.headers.add(field.substr(0, colon), value);
  }

  kovira::ServerSettings settings;
  settings.origin = kOrigin;
  settings.token = kToken;
  const kovira::Server server(std::move(settings));
  kovira::testing::RecordingWriter w;
  const bool admitted = server.auth(w, r);
  if (!admitted) {
    if (w.status() != 403 || !knownRefusal(w.body)) std::abort();
    return 0;
  }
  if (w.headerSent() || !w.body.empty()) std::abort();
  if (r.host != kHost) std::abort();
  const std::string_view origin = r.headers.get("Origin");
  if (!origin.empty() && origin != kOrigin) std::abort();
  if (r.headers.get("Sec-Fetch-Site") == "cross-site") std::abort();
  if (r.path.starts_with("/__") && r.path != "/__kovira/installed-app-ready" &&
      r.headers.get("X-Kovira-Token") != kToken) {
    // Admitted by cookie: some Cookie field names the session and holds the token.
    bool found = false;
    for (std::string_view cookie : r.headers.values("Cookie"))
      found = found || (cookie.find("kovira_session") != std::string_view::npos &&
                        cookie.find(kToken) != std::string_view::npos);
    if (!found) std::abort();
  }
  return 0;
}
