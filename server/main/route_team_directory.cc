// /__kovira/success-team-directory: GET answers the stored team directory,
// POST replaces it; legacy contacts are dropped on every read and write.
#include <cerrno>
#include <mutex>

#include "files/files.h"
#include "main/directory.h"
#include "main/request_body.h"
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

namespace {

// GET: the stored directory after the clean-up, rewritten only when it dropped something.
void getDirectory(Server& s, http::ResponseWriter& w, const std::string& path) {
  std::lock_guard lock(s.directoryLock());
  auto content = files::readAll(path);
  if (!content) {
    if (content.error().code == ENOENT) return respondRaw(w, "{\"contacts\":[],\"initialized\":false}");
    return fail(w, content.error());
  }
  auto document = readDirectory(*content);
  if (!document) return fail(w, document.error());
  const bool changed = document->removeLegacyContacts();
  auto encoded = encodeDirectory(*document);
  if (!encoded) return fail(w, encoded.error());
  if (changed) {
    if (auto written = atomic(path, *encoded); !written) return fail(w, written.error());
  }
  respondRaw(w, *encoded);
}

// POST: the body's document replaces the stored one, always rewritten. The
// body is read before the directory lock is taken: a stalled upload holds
// nobody up.
void postDirectory(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& path) {
  auto document = readDirectory(*r.body, kDirectoryBodyLimit);
  std::lock_guard lock(s.directoryLock());
  if (!document) return fail(w, document.error());
  document->removeLegacyContacts();
  auto encoded = encodeDirectory(*document);
  if (!encoded) return fail(w, encoded.error());
  if (auto written = atomic(path, *encoded); !written) return fail(w, written.error());
  respondRaw(w, *encoded);
}

}  // namespace

void routes::teamDirectory(Server& s, http::Request& r, http::ResponseWriter& w) {
  const std::string path = files::join(s.settings().data, kDirectoryFile);
  // The directory lock is held until the answer is written: a reader never
  // sees a write half-way.
  if (r.method == "GET") return getDirectory(s, w, path);
  if (r.method == "POST") return postDirectory(s, w, r, path);
  http::plainError(w, 405, "Method not allowed");
}

}  // namespace kovira
