// Loopback port choice and detection of a copy of this build that already
// serves: bindApp tries the ports, ready asks an origin for the build identity.
#pragma once

#include <string>

#include "common/result.h"
#include "http/server.h"

namespace kovira {

struct Binding {
  // Valid when this process serves; not valid when a running copy was found.
  http::Listener listener;
  // "http://127.0.0.1:PORT" of the held listener or of the running copy.
  std::string origin;
};

// Tries the start port, and with `scan` the ten ports above it, in ascending
// order. The lowest bindable port is kept; a running copy anywhere in the range
// wins and no listener is left open. Fails with the port message when no port
// could be bound and none answered.
Result<Binding> bindApp(int port, bool scan);

// The origin of a port: "http://127.0.0.1:PORT".
std::string originOf(int port);

// True exactly when GET origin + "/__kovira/installed-app-ready" answers 200
// with the 20 identity bytes and nothing more, within 400 ms in total, on a
// fresh connection that is closed afterwards; redirects are not followed.
bool ready(const std::string& origin);

}  // namespace kovira
