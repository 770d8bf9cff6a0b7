// Browser waiter: probe until the deadline, open the browser at most once.
#include "launcher/waiter.h"

#include <thread>

#include "launcher/bind.h"
#include "platform_windows/desktop.h"

namespace kovira {

WaiterActions desktopWaiterActions(std::function<void()> shutdown) {
  WaiterActions actions;
  actions.ready = [](const std::string& origin) { return ready(origin); };
  actions.openBrowser = [](const std::string& address) { return openBrowser(address); };
  actions.showStartupError = [](const Error& error) { showStartupError(error); };
  actions.shutdown = std::move(shutdown);
  return actions;
}

void browserWaiter(const std::string& origin, const WaiterActions& actions) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + actions.limit;
  // The deadline is tested before each probe, so the last one may end after it.
  while (Clock::now() < deadline) {
    if (actions.ready(origin)) {
      if (auto opened = actions.openBrowser(origin + "/"); !opened) {
        actions.showStartupError(
            Error{"Could not open the default browser. Open " + origin + " manually. " + opened.error().message,
                  opened.error().code});
      }
      return;
    }
    std::this_thread::sleep_for(actions.pause);
  }
  actions.showStartupError(Error{"Kovira did not finish starting. Close the app and run it again."});
  if (actions.shutdown) actions.shutdown();
}

}  // namespace kovira
