// /__studio_export (POST): renders a timeline document into the exports folder.
#include "main/request_body.h"
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

namespace {

constexpr std::uint64_t kExportBodyLimit = 250ull << 20;  // 250 MiB

}  // namespace

void routes::export_(Server& s, http::Request& r, http::ResponseWriter& w) {
  auto doc = readJsonObject(r, kExportBodyLimit);
  if (!doc) return fail(w, doc.error());
  auto name = s.export_(*r.context, *doc);
  if (!name) return fail(w, name.error());
  respondExport(w, *name);
}

}  // namespace kovira
