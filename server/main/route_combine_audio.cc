// /__studio_combine_audio: joins narration clips into one MP3 export.
#include "main/request_body.h"
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

namespace {

constexpr std::uint64_t kCombineBodyLimit = 1 << 20;  // 1 MiB

}  // namespace

void routes::combineAudio(Server& s, http::Request& r, http::ResponseWriter& w) {
  auto request = readJsonObject(r, kCombineBodyLimit);
  if (!request) return fail(w, request.error());
  auto name = s.combine(*r.context, *request);
  if (!name) return fail(w, name.error());
  respondExport(w, *name);
}

}  // namespace kovira
