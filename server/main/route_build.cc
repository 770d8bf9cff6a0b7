// /__kovira_build: the build text of this platform.
#include "main/routes.h"
#include "main/server.h"
#include "platform_windows/desktop.h"

namespace kovira {

void routes::build(Server&, http::Request&, http::ResponseWriter& w) { w.write(buildText()); }

}  // namespace kovira
