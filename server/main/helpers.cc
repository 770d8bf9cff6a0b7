// Small helpers every route uses: the two answer forms and the replacing write.
#include "files/files.h"
#include "main/server.h"

namespace kovira {

void respondRaw(http::ResponseWriter& w, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body += '\n';
  w.write(body);
}

void respond(http::ResponseWriter& w, const json::Value& value) {
  auto text = json::write(value);
  if (!text) return;  // an unencodable value writes nothing
  respondRaw(w, *text);
}

void respond(http::ResponseWriter& w, const Media& m) { respondRaw(w, toJson(m)); }

void fail(http::ResponseWriter& w, const Error& e) { http::plainError(w, 400, e.message); }

void notFound(http::ResponseWriter& w) { http::plainError(w, 404, "404 page not found"); }

Result<void> atomic(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  auto file = files::File::create(temporary, 0600);
  if (!file) return file.error();
  if (auto w = file->writeAll(bytes); !w) return w.error();
  // Flushed before the rename and the folder after it: a power cut leaves
  // either the old file or the new one, never an empty one.
  if (auto s = file->sync(); !s) return s.error();
  file->close();
  if (auto r = files::rename(temporary, path); !r) return r.error();
  (void)files::syncDir(files::dirName(path));
  return {};
}

}  // namespace kovira
