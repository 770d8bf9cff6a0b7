// /__studio_export (POST): renders a timeline document into the exports folder.
#include "main/routes.h"
#include "main/server.h"
#include "main/task_scope.h"

namespace kovira {

namespace {

constexpr std::uint64_t kExportBodyLimit = 250ull << 20;  // 250 MiB

}  // namespace

void routes::export_(Server& s, http::Request& r, http::ResponseWriter& w) {
  answerJsonTask(
      s, r, w, tasks::Kind::Export, kExportBodyLimit,
      [&](const Context& ctx, const json::Object& request) { return s.export_(ctx, request); },
      [&](const std::string& name) { dropExported(s, name); }, exportAnswer, respondExport);
}

}  // namespace kovira
