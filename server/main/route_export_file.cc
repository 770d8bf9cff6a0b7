// /__studio_export_file?name=<file>: a finished export, as an attachment.
#include "files/files.h"
#include "main/routes.h"
#include "main/server.h"
#include <string_view>

namespace kovira {

namespace {

// A name that is its own last path element, with no drive or share prefix
// (nor a NUL, which no file name holds).
bool bareExportName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

}  // namespace

void routes::exportFile(Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::string name = http::queryValue(r.rawQuery, "name");
  if (!bareExportName(name)) return notFound(w);
  // An export still being written (or left by a crash) is never served.
  if (name.ends_with(".partial.mp4")) return notFound(w);
  w.header().set("Content-Disposition", "attachment; filename=\"" + safe(name) + "\"");
  http::servePath(r, w, files::join(files::join(s.settings().data, "exports"), name));
}

}  // namespace kovira
