// /__studio_task_cancel?id=<task> (POST): ends the work of a named task.
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

void routes::taskCancel(Server& s, http::Request& r, http::ResponseWriter& w) {
  auto task = s.tasks().find(http::queryValue(r.rawQuery, "id"));
  if (!task) return http::plainError(w, 404, tasks::kNoSuchTaskText);
  respondRaw(w, task->cancel() ? "{\"cancelled\":true}" : "{\"cancelled\":false}");
}

}  // namespace kovira
