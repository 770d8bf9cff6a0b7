// /__studio_remove (POST): imported media stay where saved projects can still find them.
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

void routes::remove(Server&, http::Request&, http::ResponseWriter& w) {
  respondRaw(w, "{\"ok\":true,\"retainedForSavedProjects\":true}");
}

}  // namespace kovira
