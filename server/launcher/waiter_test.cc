// The browser waiter with stand-in probes, browser and box: one launch on the
// origin and "/", the two messages, the shutdown only after the box.
#include "launcher/waiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kovira {
namespace {

using namespace std::chrono_literals;

// Records every action in order; `readyFrom` is the probe (1-based) that first answers.
struct Recorder {
  // Zero, the default, stands for a service that never answers.
  int readyFrom = 0;
  // What the browser action returns; left alone it is a success, so no box follows.
  Result<void> opened;
  std::chrono::milliseconds probeTime{0};
  int probes = 0;
  std::vector<std::string> log;

  // The actions point back to this recorder, so it has to outlive them. browserWaiter calls them
  // on the test's own thread, which is why the log needs no lock.
  WaiterActions actions(std::chrono::milliseconds limit) {
    WaiterActions a;
    a.limit = limit;
    a.pause = 5ms;
    a.ready = [this](const std::string& origin) {
      log.push_back("probe " + origin);
      std::this_thread::sleep_for(probeTime);
      // The count goes up first, so it stays right even when readyFrom is 0.
      return ++probes >= readyFrom && readyFrom > 0;
    };
    a.openBrowser = [this](const std::string& address) {
      log.push_back("open " + address);
      return opened;
    };
    a.showStartupError = [this](const Error& e) { log.push_back("box " + e.message); };
    a.shutdown = [this] { log.push_back("shutdown"); };
    return a;
  }
};

TEST(BrowserWaiter, OpensTheBrowserOnceWhenTheServiceAnswers) {
  Recorder r;
  r.readyFrom = 3;
  browserWaiter("http://127.0.0.1:47653", r.actions(4000ms));
  const std::vector<std::string> expected{"probe http://127.0.0.1:47653", "probe http://127.0.0.1:47653",
                                          "probe http://127.0.0.1:47653", "open http://127.0.0.1:47653/"};
  // Comparing the whole log also rules out a second launch, a box or a shutdown.
  EXPECT_EQ(r.log, expected);
}

TEST(BrowserWaiter, ABrowserFailureIsShownAndTheServiceKeepsRunning) {
  Recorder r;
  r.readyFrom = 1;
  r.opened = failure("Windows ShellExecute returned 31", 31);
  browserWaiter("http://127.0.0.1:47654", r.actions(4000ms));
  const std::vector<std::string> expected{
      "probe http://127.0.0.1:47654", "open http://127.0.0.1:47654/",
      "box Could not open the default browser. Open http://127.0.0.1:47654 manually. Windows ShellExecute returned 31"};
  // No "shutdown" entry follows the box: the service stays up so that the address can still be
  // opened by hand.
  EXPECT_EQ(r.log, expected);
}

TEST(BrowserWaiter, NoAnswerBeforeTheDeadlineShowsTheBoxThenShutsDown) {
  Recorder r;
  browserWaiter("http://127.0.0.1:1", r.actions(100ms));
  // How many probes fit into 100 ms depends on the machine, so the log is checked from its end;
  // this minimum keeps size() - 2 from wrapping below zero.
  ASSERT_GE(r.log.size(), 3u);
  EXPECT_GT(r.probes, 1);
  EXPECT_EQ(r.log[r.log.size() - 2], "box Kovira did not finish starting. Close the app and run it again.");
  EXPECT_EQ(r.log.back(), "shutdown");
  for (std::size_t i = 0; i + 2 < r.log.size(); ++i) EXPECT_EQ(r.log[i], "probe http://127.0.0.1:1");
}

TEST(BrowserWaiter, NoProbeStartsAfterTheDeadline) {
  // The first probe ends after the deadline and would answer the second time.
  Recorder r;
  r.readyFrom = 2;
  // After 150 ms of probing and the 5 ms pause the clock is past the 100 ms limit, so the waiter's
  // loop ends with probes still at 1.
  r.probeTime = 150ms;
  browserWaiter("http://127.0.0.1:1", r.actions(100ms));
  const std::vector<std::string> expected{"probe http://127.0.0.1:1",
                                          "box Kovira did not finish starting. Close the app and run it again.",
                                          "shutdown"};
  EXPECT_EQ(r.log, expected);
}

}  // namespace
}  // namespace kovira
