// /__studio_combine_audio: joins narration clips into one MP3 export.
#include "main/routes.h"
#include "main/server.h"
#include "main/task_scope.h"

namespace kovira {

namespace {

constexpr std::uint64_t kCombineBodyLimit = 1 << 20;  // 1 MiB

}  // namespace

void routes::combineAudio(Server& s, http::Request& r, http::ResponseWriter& w) {
  answerJsonTask(
      s, r, w, tasks::Kind::Combine, kCombineBodyLimit,
      [&](const Context& ctx, const json::Object& request) { return s.combine(ctx, request); },
      [&](const std::string& name) { dropExported(s, name); }, exportAnswer, respondExport);
}

}  // namespace kovira
