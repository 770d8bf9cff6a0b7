// /__studio_tts: speaks the request's text and imports it as a media item.
#include "main/routes.h"
#include "main/server.h"
#include "main/task_scope.h"

namespace kovira {

namespace {

constexpr std::uint64_t kSpeechBodyLimit = 1 << 20;  // 1 MiB

}  // namespace

void routes::tts(Server& s, http::Request& r, http::ResponseWriter& w) {
  answerJsonTask(
      s, r, w, tasks::Kind::Speech, kSpeechBodyLimit,
      [&](const Context& ctx, const json::Object& request) { return s.tts(ctx, request); },
      [&](const Media& m) { dropImported(s, m.ID); }, [](const Media&) { return std::string(); },
      [](http::ResponseWriter& out, const Media& m) { respond(out, m); });
}

}  // namespace kovira
