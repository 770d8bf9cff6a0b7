// /__studio_import (POST): the multipart form's "file" part becomes a media item.
#include <charconv>
#include <string_view>

#include "files/files.h"
#include "http/multipart.h"
#include "main/request_body.h"
#include "main/routes.h"
#include "main/server.h"
#include "main/task_scope.h"

namespace kovira {
namespace {

constexpr std::uint64_t kImportBodyLimit = 534773760;  // the file limit (500 MiB) and 10 MiB for the form around it
constexpr std::uint64_t kFormMemory = 8 << 20;

// The body length the client declared; 0 when it sent none (a chunked upload).
std::uint64_t declaredLength(const http::Request& r) {
  const std::string_view text = r.headers.get("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

}  // namespace

void routes::import(Server& s, http::Request& r, http::ResponseWriter& w) {
  TaskScope task(s, r, tasks::Kind::Import);
  if (!task.open(w)) return;
  MaxBytesReader limited(r, kImportBodyLimit);
  tasks::CountingReader body(limited, task.context(), declaredLength(r));
  auto boundary = http::multipartBoundary(r.headers.get("Content-Type"));
  if (!boundary) return task.fail(w, boundary.error());
  http::MultipartReader parts(body, *boundary);
  // The form, and with it every temporary file, lives until the answer is written.
  auto form = http::readForm(parts, kFormMemory, s.settings().data);
  if (!form) return task.fail(w, form.error());
  const http::FormFileHeader* file = form->file("file");
  if (!file) return task.fail(w, Error{"http: no such file"});
  auto upload = form->open(*file);
  if (!upload) return task.fail(w, upload.error());
  auto imported = s.importUpload(task.context(), **upload, files::baseName(file->fileName));
  if (!imported) return task.fail(w, imported.error());
  if (!task.complete(w, [&] { dropImported(s, imported->ID); })) return;
  respond(w, *imported);
}

}  // namespace kovira
