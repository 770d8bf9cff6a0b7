// The dispatcher: headers common to every answer, the request guard, and the
// route table of the whole HTTP interface. Service routes begin with "/__";
// every other path names a workspace file.
#include <string_view>
#include <thread>

#include "files/files.h"
#include "main/request_body.h"
#include "main/server.h"
#include "main/task_scope.h"
#include "platform_windows/desktop.h"

namespace kovira {
namespace {

// Answers every HTTP request of the server. ServeHTTP sets the common headers, lets auth() refuse
// the request, and then compares the path with one route after another; the first match answers
// and returns. Small answers are built by the helpers here from the server's settings and its
// media table, which is copied under the server's mutex. Speech, export and combining each run
// inside a TaskScope: open it, read a bounded JSON body, do the work, complete the task, answer.
// Unknown service paths end in a 404 before the workspace files get their turn.
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::uint64_t kSpeechBodyLimit = 1 << 20;      // 1 MiB
// 250 times 1,048,576 is 262,144,000 bytes.
constexpr std::uint64_t kExportBodyLimit = 250ull << 20;  // 250 MiB
constexpr std::uint64_t kCombineBodyLimit = 1 << 20;     // 1 MiB

// substr() stops at the end of a short string, so "/_" is compared whole with "/__" and fails
// without an out-of-range error.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void notFound(http::ResponseWriter& w) { http::plainError(w, 404, kNotFound); }

void engineStatus(const Server& s, http::ResponseWriter& w) {
  // An empty path means that the tool is not available; one missing tool is enough for "not
  // ready".
  const bool ready = !s.ffmpeg.empty() && !s.ffprobe.empty();
  std::string out;
  json::Writer j(out);
  j.beginObject();
  j.key("canInstall").boolean(false);
  j.key("cloudCloning").boolean(false);
  j.key("message").string(ready ? "Local FFmpeg and FFprobe are ready"
                                : "Setup required: install approved FFmpeg and FFprobe in Engine or on PATH, "
                                  "then restart Kovira. No automatic download is performed.");
  j.key("platform").string(platformName());
  j.key("ready").boolean(ready);
  j.key("voiceAvailable").boolean(true);
  j.endObject();
  respondRaw(w, out);
}

void mediaList(const Server& s, http::ResponseWriter& w) {
  std::vector<Media> records;
  {
    // Only the copying happens under the lock. Encoding and sending come after it, so a slow
    // client does not hold up other users of the media table.
    std::lock_guard lock(s.mu);
    records.reserve(s.media.size());
    for (const auto& [key, record] : s.media) records.push_back(record);
  }
  // The same list stands under both keys: encode it once.
  std::string list;
  // 360 bytes a record is only an estimate that saves reallocations; longer records still fit,
  // because the string grows. The 2 is for the brackets.
  list.reserve(records.size() * 360 + 2);
  json::Writer j(list);
  j.beginArray();
  for (const auto& m : records) writeJson(j, m);
  j.endArray();
  std::string out;
  // The fixed text around the two lists takes 19 bytes, so 24 leaves room.
  out.reserve(2 * list.size() + 24);
  out.append("{\"files\":").append(list).append(",\"media\":").append(list).append("}");
  respondRaw(w, out);
}

// A stored file name that names a file inside its media folder.
bool bareName(std::string_view name) {
  // Both kinds of slash are refused, because Windows accepts either as a separator. Without this
  // test a stored name could lead out of the folder it is joined to.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

void mediaFile(const Server& s, const http::Request& r, http::ResponseWriter& w) {
  const std::string_view rest = std::string_view(r.path).substr(std::string_view("/__studio_media/").size());
  const auto slash = rest.find('/');
  // Exactly one slash is allowed: "m1/proxy" splits into the id "m1" and the kind "proxy", while
  // "m1" and "m1/proxy/x" are not found.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return notFound(w);
  const std::string mediaId(rest.substr(0, slash));
  const std::string_view kind = rest.substr(slash + 1);
  auto found = s.getMedia(mediaId);
  if (!found) return notFound(w);
  const auto& [proxyPath, record] = *found;
  if (kind == "original") {
    if (!bareName(record.Original)) return notFound(w);
    // The path is built from the stored record, not from the text of the request.
    return http::servePath(r, w, files::join(files::join(s.data, record.ID), record.Original));
  }
  // An image's proxy also serves as its thumbnail; for other types "thumb" falls through to the
  // 404.
  if (kind == "proxy" || (kind == "thumb" && record.Type == "image")) {
    if (!bareName(record.Proxy)) return notFound(w);
    return http::servePath(r, w, proxyPath);
  }
  notFound(w);
}

// A name that is its own last path element, with no drive or share prefix
// (nor a NUL, which no file name holds).
bool bareExportName(std::string_view name) {
  // Two dots are refused anywhere, so even "a..b.mp4" is not found.
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // "C:clip.mp4" has no slash but still names a drive. The length is tested first because name[1]
  // is read.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

void exportedFile(const Server& s, const http::Request& r, http::ResponseWriter& w) {
  const std::string name = http::queryValue(r.rawQuery, "name");
  if (!bareExportName(name)) return notFound(w);
  // An export still being written (or left by a crash) is never served.
  constexpr std::string_view partial = ".partial.mp4";
  // The length test keeps the subtraction from wrapping round when the name is shorter than the
  // 12-byte suffix.
  if (name.size() >= partial.size() && name.compare(name.size() - partial.size(), partial.size(), partial) == 0)
    return notFound(w);
  w.header().set("Content-Disposition", "attachment; filename=\"" + safe(name) + "\"");
  http::servePath(r, w, files::join(files::join(s.data, "exports"), name));
}

}  // namespace

void Server::ServeHTTP(http::Request& r, http::ResponseWriter& w) {
  // Set before the guard runs, so that refusals carry these headers too.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Referrer-Policy", "same-origin");
  // auth() has already written the refusal, so nothing more may be sent.
  if (!auth(w, r)) return;
  // The request's context carries the 30-minute deadline and ends when the
  // client goes away or this dispatcher returns.
  const Context& ctx = *r.context;
  const std::string_view path = r.path;
  if (path.size() >= 3 && startsWith(path, "/__")) w.header().set("Cache-Control", "no-store");

  // Any other method on this path matches no later route and ends in the 404 for service paths.
  if (path == "/__kovira/installed-app-ready" && r.method == "GET") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write(kIdentity);
    return;
  }
  if (path == "/__kovira/quit") {
    // Stricter than the guard: the token must be in the header, and the session cookie alone is
    // not enough.
    if (r.method != "POST" || r.headers.get("X-Kovira-Token") != token)
      return http::plainError(w, 403, "Invalid shutdown request");
    respondRaw(w, "{\"closed\":true}");
    // The answer is written first, and shutdown then runs on a thread of its own, so this handler
    // can return without waiting for it.
    if (shutdown) std::thread(shutdown).detach();
    return;
  }
  if (path == "/__kovira_build") {
    w.write(buildText());
    return;
  }
  if (path == "/__studio_engine_status") return engineStatus(*this, w);
  if (path == "/__kovira/success-team-directory") return directory(w, r);
  if (path == "/__studio_import") return importRoute(w, r);
  if (path == "/__studio_media_list") return mediaList(*this, w);
  // The closing slash in the prefix keeps "/__studio_media_list" out of this route.
  if (startsWith(path, "/__studio_media/")) return mediaFile(*this, r, w);
  if (path == "/__studio_remove") {
    if (r.method != "POST") return http::plainError(w, 405, "POST required");
    // Imported media stay where saved projects can still find them.
    respondRaw(w, "{\"ok\":true,\"retainedForSavedProjects\":true}");
    return;
  }
  if (path == "/__studio_voices") {
    auto list = voices(ctx);
    if (!list) return fail(w, list.error());
    json::Object answer;
    // A successful result may still hold no list, and a default JSON value then stands in its
    // place.
    answer.set("voices", *list ? json::Value(std::move(**list)) : json::Value());
    return respond(w, json::Value(std::move(answer)));
  }
  if (path == "/__studio_tts") {
    TaskScope task(*this, r, tasks::Kind::Speech);
    if (!task.open(w)) return;
    auto request = readJsonObject(r, kSpeechBodyLimit);
    if (!request) return task.fail(w, request.error());
    // The work gets the task's context, not the request's.
    auto made = tts(task.context(), *request);
    if (!made) return task.fail(w, made.error());
    // The callback can drop the new clip again. When complete() returns false, the route adds no
    // answer of its own.
    if (!task.complete(w, [&] { dropImported(*this, made->ID); })) return;
    return respond(w, *made);
  }
  if (path == "/__studio_export") {
    // Tested before the TaskScope exists, so a wrong method opens no task.
    if (r.method != "POST") return http::plainError(w, 405, "POST required");
    TaskScope task(*this, r, tasks::Kind::Export);
    if (!task.open(w)) return;
    auto doc = readJsonObject(r, kExportBodyLimit);
    if (!doc) return task.fail(w, doc.error());
    auto name = export_(task.context(), *doc);
    if (!name) return task.fail(w, name.error());
    if (!task.complete(w, [&] { dropExported(*this, *name); }, exportAnswer(*name))) return;
    return respondExport(w, *name);
  }
  if (path == "/__studio_export_file") return exportedFile(*this, r, w);
  if (path == "/__studio_combine_audio") {
    TaskScope task(*this, r, tasks::Kind::Combine);
    if (!task.open(w)) return;
    auto request = readJsonObject(r, kCombineBodyLimit);
    if (!request) return task.fail(w, request.error());
    auto name = combine(task.context(), *request);
    if (!name) return task.fail(w, name.error());
    // A combined file is dropped and answered in the same way as an export.
    if (!task.complete(w, [&] { dropExported(*this, *name); }, exportAnswer(*name))) return;
    return respondExport(w, *name);
  }
  if (path == "/__studio_task") return taskRoute(w, r);
  if (path == "/__studio_task_cancel") return taskCancelRoute(w, r);
  if (startsWith(path, "/__studio_clone"))
    return http::plainError(w, 501,
                            "Cloud voice cloning is not connected in this candidate. Use an installed local voice or "
                            "recorded voiceover. Existing provider controls are retained for a separately verified "
                            "provider adapter.");
  if (path == "/__studio_render_pdf" || path == "/__studio_render_html")
    return http::plainError(w, 501, "Use the browser source renderer. Native document rendering is unavailable.");
  // Has to stay behind every service route and before static_, or a mistyped service path would be
  // looked up as a workspace file.
  if (startsWith(path, "/__")) return notFound(w);
  static_(w, r);  // every other path names a workspace file
}

}  // namespace kovira
