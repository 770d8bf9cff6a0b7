// The start-up sequence: options, install-folder checks, data folder, port,
// the Server, the browser waiter, serving and the orderly stop.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace kovira {

// Performs start-up and serves until the shutdown hook has run. Option errors
// and the help option end the process here (status 2 and 0) without a box.
// `args` are the arguments after the executable's own name.
Result<void> run(const std::vector<std::string>& args);

}  // namespace kovira
