// /__studio_clone...: cloud voice cloning, not connected in this build.
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

void routes::clone(Server&, http::Request&, http::ResponseWriter& w) {
  http::plainError(w, 501,
                   "Cloud voice cloning is not connected in this candidate. Use an installed local voice or "
                   "recorded voiceover. Existing provider controls are retained for a separately verified "
                   "provider adapter.");
}

}  // namespace kovira
