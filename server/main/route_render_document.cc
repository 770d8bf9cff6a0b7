// /__studio_render_pdf and /__studio_render_html: documents render in the browser.
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

void routes::renderDocument(Server&, http::Request&, http::ResponseWriter& w) {
  http::plainError(w, 501, "Use the browser source renderer. Native document rendering is unavailable.");
}

}  // namespace kovira
