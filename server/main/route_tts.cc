// /__studio_tts: speaks the request's text and imports it as a media item.
#include "main/request_body.h"
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

namespace {

constexpr std::uint64_t kSpeechBodyLimit = 1 << 20;  // 1 MiB

}  // namespace

void routes::tts(Server& s, http::Request& r, http::ResponseWriter& w) {
  answerJsonRequest(
      r, w, kSpeechBodyLimit, [&](const json::Object& request) { return s.tts(*r.context, request); }, [](http::ResponseWriter& out, const Media& m) { respond(out, m); });
}

}  // namespace kovira
