// /__studio_media/<id>/<kind>: a media item's original, proxy or (for images) thumbnail.
#include "files/files.h"
#include "main/routes.h"
#include "main/server.h"
#include <string_view>

namespace kovira {

namespace {

// A stored file name that names a file inside its media folder.
bool bareName(std::string_view name) {
  // "." and ".." hold no separator, yet they name the folder itself and its parent, so they are
  // refused by name.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

}  // namespace

void routes::mediaFile(Server& s, http::Request& r, http::ResponseWriter& w) {
  // The route table matches this prefix first; a shorter path would make substr throw.
  const std::string_view rest = std::string_view(r.path).substr(std::string_view("/__studio_media/").size());
  const auto slash = rest.find('/');
  // Exactly one slash may follow the prefix: "a1/proxy" splits into "a1" and "proxy", while "a1"
  // and "a1/b/c" are not found.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return notFound(w);
  const std::string mediaId(rest.substr(0, slash));
  const std::string_view kind = rest.substr(slash + 1);
  auto found = s.getMedia(mediaId);
  if (!found) return notFound(w);
  const auto& [proxyPath, record] = *found;
  if (kind == "original") {
    if (!bareName(record.Original)) return notFound(w);
    return http::servePath(r, w, files::join(files::join(s.settings().data, record.ID), record.Original));
  }
  // An image's thumbnail is its proxy file. For other types "thumb" falls through to not found.
  if (kind == "proxy" || (kind == "thumb" && record.Type == "image")) {
    if (!bareName(record.Proxy)) return notFound(w);
    return http::servePath(r, w, proxyPath);
  }
  notFound(w);
}

}  // namespace kovira
