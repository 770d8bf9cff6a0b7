// The start-up sequence: options, install-folder checks, data folder, port,
// the Server, the browser waiter, serving and the orderly stop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kovira {

// Performs start-up and serves until the shutdown hook has run; the status
// the process ends with. Option errors and the help option are answered on
// standard error without a box (status 2 and 0). `args` are the arguments
// after the executable's own name.
Result<int> run(const std::vector<std::string>& args);

struct RunOptions {
  // How the browser waiter asks whether the service answers; empty: `ready`.
  std::function<bool(const std::string& origin)> waiterProbe;
  // A shorter request deadline and render stall limit; zero keeps the usual ones.
  std::chrono::milliseconds requestTimeout{0};
  std::chrono::milliseconds stallLimit{0};
};

// The same with replaced parts, for test builds.
Result<int> run(const std::vector<std::string>& args, const RunOptions& options);

}  // namespace kovira
