// The browser waiter: polls the freshly started service until it answers,
// then opens the browser on it once; when it never answers, says so and stops
// the service.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"

namespace kovira {

struct WaiterActions {
  std::function<bool(const std::string& origin)> ready;
  std::function<Result<void>(const std::string& address)> openBrowser;
  std::function<void(const Error& error)> showStartupError;
  std::function<void()> shutdown;
  std::chrono::milliseconds limit{4000};  // from the waiter's start to its last probe
  std::chrono::milliseconds pause{40};    // between probes
};

// The actions of the real desktop: `ready`, `openBrowser`, `showStartupError`,
// and the given shutdown hook.
WaiterActions desktopWaiterActions(std::function<void()> shutdown);

// Runs on its own thread; returns after opening the browser, after its box,
// or after the shutdown hook has returned.
void browserWaiter(const std::string& origin, const WaiterActions& actions);

}  // namespace kovira
