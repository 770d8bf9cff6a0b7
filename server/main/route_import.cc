// /__studio_import (POST): the multipart form's "file" part becomes a media item.
#include "files/files.h"
#include "http/multipart.h"
#include "main/request_body.h"
#include "main/routes.h"
#include "main/server.h"

namespace kovira {
namespace {

constexpr std::uint64_t kImportBodyLimit = 534773760;  // the file limit (500 MiB) and 10 MiB for the form around it
constexpr std::uint64_t kFormMemory = 8 << 20;

}  // namespace

void routes::import(Server& s, http::Request& r, http::ResponseWriter& w) {
  MaxBytesReader body(r, kImportBodyLimit);
  auto boundary = http::multipartBoundary(r.headers.get("Content-Type"));
  if (!boundary) return fail(w, boundary.error());
  http::MultipartReader parts(body, *boundary);
  // The form, and with it every temporary file, lives until the answer is written.
  auto form = http::readForm(parts, kFormMemory, s.settings().data);
  if (!form) return fail(w, form.error());
  const http::FormFileHeader* file = form->file("file");
  if (!file) return fail(w, Error{"http: no such file"});
  auto upload = form->open(*file);
  if (!upload) return fail(w, upload.error());
  auto imported = s.importUpload(*r.context, **upload, files::baseName(file->fileName));
  if (!imported) return fail(w, imported.error());
  respond(w, *imported);
}

}  // namespace kovira
