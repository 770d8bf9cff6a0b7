// Every other path: a workspace file of the install folder. The allow-list, a
// confined root opened for each request, and the launch-token hand-off in
// every HTML page (an HttpOnly cookie and a meta element after the page's
// first "<head>").
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "files/files.h"
#include "main/allowed_asset.h"
#include "main/routes.h"
#include "main/server.h"

namespace kovira {
namespace {

constexpr std::string_view kDefaultPage = "Kovira.html";
constexpr std::string_view kFaviconRequest = "favicon.ico";
constexpr std::string_view kFaviconFile = "Assets/Kovira_Favicon_4_1_5.ico";
constexpr std::string_view kHeadMarker = "<head>";
constexpr std::string_view kPageUnreadable = "Could not load Kovira. Run Setup again to repair the installation.";
constexpr std::size_t kSniffLength = 512;

bool isHtmlExtension(std::string_view ext) { return ascii::equalFold(ext, ".html"); }

Result<std::string> readWhole(files::File& file, std::uint64_t sizeHint) {
  std::string content;
  content.reserve(static_cast<std::size_t>(sizeHint));
  char buffer[65536];
  for (;;) {
    auto n = file.read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return content;
    content.append(buffer, *n);
  }
}

// The page with the launch token: cookie, no caching, and the meta element
// right after the first "<head>" (a page without one is served unchanged).
void servePage(const Server& s, http::ResponseWriter& w, const http::Request& r, std::string_view name,
               files::File& file, std::uint64_t size) {
  auto page = readWhole(file, size);
  if (!page) return http::plainError(w, 500, kPageUnreadable);
  w.header().add("Set-Cookie", "kovira_session=" + s.settings().token + "; Path=/; HttpOnly; SameSite=Strict");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  if (const auto at = page->find(kHeadMarker); at != std::string::npos)
    page->insert(at + kHeadMarker.size(), "<meta name=\"kovira-launch-token\" content=\"" + s.settings().token + "\">");
  http::serveBytes(r, w, name, *page);
}

}  // namespace

void routes::workspaceFile(Server& s, http::Request& r, http::ResponseWriter& w) {
  std::string_view requested = r.path;
  if (!requested.empty() && requested.front() == '/') requested.remove_prefix(1);
  std::string_view name = requested;
  if (name.empty()) name = kDefaultPage;
  else if (name == kFaviconRequest) name = kFaviconFile;
  if (!allowedAsset(name)) return notFound(w);

  // Opened afresh for every request; the file is closed before the root.
  auto folder = files::ConfinedRoot::open(s.settings().root);
  if (!folder) return notFound(w);
  auto file = folder->openRead(name);
  if (!file) return notFound(w);
  auto info = file->info();
  if (!info || !info->regular) return notFound(w);

  const std::string_view ext = assetExtension(name);
  if (isHtmlExtension(ext)) return servePage(s, w, r, name, *file, info->size);

  const std::string_view type = assetContentType(lowerExtension(ext));
  if (!type.empty()) {
    w.header().set("Content-Type", std::string(type));
  } else {
    // Fonts are typed by their signature.
    std::string head(kSniffLength, '\0');
    auto n = file->readAt(head.data(), head.size(), 0);
    head.resize(n ? *n : 0);
    w.header().set("Content-Type", http::sniffContentType(head));
  }
  http::serveFile(r, w, name, *file, *info);
}

}  // namespace kovira
