// /__studio_task?id=<task> (GET): how far a named task is.
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

void routes::task(Server& s, http::Request& r, http::ResponseWriter& w) {
  if (r.method != "GET") return http::plainError(w, 405, "GET required");
  auto task = s.tasks().find(http::queryValue(r.rawQuery, "id"));
  if (!task) return http::plainError(w, 404, tasks::kNoSuchTaskText);
  respondRaw(w, tasks::toJson(task->snapshot()));
}

}  // namespace kovira
