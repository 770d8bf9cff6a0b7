// /__studio_export (POST): renders a timeline document into the exports folder.
#include "main/request_body.h"
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

namespace {

constexpr std::uint64_t kExportBodyLimit = 250ull << 20;  // 250 MiB

}  // namespace

void routes::export_(Server& s, http::Request& r, http::ResponseWriter& w) {
  answerJsonRequest(
      r, w, kExportBodyLimit, [&](const json::Object& request) { return s.export_(*r.context, request); }, respondExport);
}

}  // namespace kovira
