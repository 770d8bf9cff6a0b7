// Process entry: run the service; a start-up failure is shown in the error box
// and ends the process with status 1.
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "launcher/run.h"
#include "platform_windows/desktop.h"

int main(int argc, char** argv) {
  kovira::prepareProcess();
  const std::vector<std::string> args = kovira::commandLineArguments(argc, argv);
  kovira::RunOptions options;
#if defined(KOVIRA_UNREACHABLE_READINESS)
  // Test build: the browser waiter never reaches the readiness route.
  options.waiterProbe = [](const std::string&) { return false; };
#endif
#if defined(KOVIRA_SHORT_LIMITS)
  // Test build: the request deadline and the render stall limit from the environment, in milliseconds.
  for (auto [name, limit] : {std::pair{"KOVIRA_REQUEST_TIMEOUT_MS", &options.requestTimeout},
                             std::pair{"KOVIRA_STALL_LIMIT_MS", &options.stallLimit}})
    if (const char* value = std::getenv(name)) *limit = std::chrono::milliseconds(std::atoll(value));
#endif
  auto status = kovira::run(args, options);
  if (!status) {
    kovira::showStartupError(status.error());
    return 1;
  }
  return *status;
}
