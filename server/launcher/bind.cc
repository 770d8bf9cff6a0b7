// Port scan: hold the lowest port that binds, probe every taken one, and hand
// over to a running copy as soon as one answers.
#include "launcher/bind.h"

#include <utility>

namespace kovira {

std::string originOf(int port) { return "http://127.0.0.1:" + std::to_string(port); }

Result<Binding> bindApp(int port, bool scan) {
  const int last = scan ? port + 10 : port;
  Binding held;
  for (int p = port; p <= last; ++p) {
    const std::string origin = originOf(p);
    auto bound = p >= 1 && p <= 65535 ? http::Listener::bind(static_cast<std::uint16_t>(p))
                                      : Result<http::Listener>(failure("invalid port"));
    if (bound) {
      // Only the first free port is kept; the others are released at once.
      if (!held.listener.valid()) {
        held.listener = std::move(*bound);
        held.origin = origin;
      } else {
        bound->close();
      }
      continue;
    }
    if (ready(origin)) {
      held.listener.close();
      return Binding{http::Listener{}, origin};
    }
  }
  if (held.listener.valid()) return held;
  return failure("Kovira could not find an available local port. Close older Kovira windows and try again.");
}

}  // namespace kovira
