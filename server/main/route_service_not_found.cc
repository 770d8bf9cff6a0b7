// Any other /__ path: no such service route.
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

void routes::serviceNotFound(Server&, http::Request&, http::ResponseWriter& w) { notFound(w); }

}  // namespace kovira
