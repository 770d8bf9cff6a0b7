// /__studio_combine_audio: joins narration clips into one MP3 export.
#include "main/request_body.h"
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

namespace {

constexpr std::uint64_t kCombineBodyLimit = 1 << 20;  // 1 MiB

}  // namespace

void routes::combineAudio(Server& s, http::Request& r, http::ResponseWriter& w) {
  answerJsonRequest(
      r, w, kCombineBodyLimit, [&](const json::Object& request) { return s.combine(*r.context, request); }, respondExport);
}

}  // namespace kovira
