// /__kovira/quit: a POST bearing the launch token ends the service after its answer.
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

void routes::quit(Server& s, http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST" || r.headers.get("X-Kovira-Token") != s.settings().token)
    return http::plainError(w, 403, "Invalid shutdown request");
  respondRaw(w, "{\"closed\":true}");
  s.requestShutdown();
}

}  // namespace kovira
