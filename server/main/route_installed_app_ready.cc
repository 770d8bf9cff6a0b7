// GET /__kovira/installed-app-ready: the identity text by which a second start
// recognises a running copy; no token needed.
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

void routes::installedAppReady(Server&, http::Request&, http::ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write(kIdentity);
}

}  // namespace kovira
