// Child process runner: output capture, outcomes, start failures, the kill of
// the whole group when the context ends, descriptor hygiene and environment.
#include "process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "support/testing.h"

namespace kovira::process {
namespace {

using Status = Outcome::Status;
using namespace std::chrono_literals;

// The context made here is never cancelled and has no deadline, so the outcome depends on the
// script alone.
Outcome sh(const std::string& script, Capture capture = Capture::Combined,
           std::vector<std::string> extraEnv = {}) {
  Context ctx;
  return run(ctx, {"/bin/sh", {"-c", script}, std::move(extraEnv), capture});
}

TEST(ProcessRun, CapturesOutputInWriteOrder) {
  struct Case {
    Capture capture;
    std::string expected;
  } cases[] = {
      {Capture::Combined, "one\ntwo\nthree\n"},
      {Capture::StdoutOnly, "one\nthree\n"},
      {Capture::Discard, ""},
  };
  for (const auto& c : cases) {
    // "two" goes to stderr between two stdout lines. Combined can keep that order only when both
    // streams write into the same pipe, as separate pipes would lose which came first.
    Outcome o = sh("echo one; echo two >&2; echo three", c.capture);
    EXPECT_TRUE(o.ok()) << o.describe();
    EXPECT_EQ(o.output, c.expected) << static_cast<int>(c.capture);
  }
}

TEST(ProcessRun, OutputWatcherMayTakeLinesOutOfWhatIsKept) {
  // The lines come a moment apart, so that the watcher mostly sees them while
  // the child still runs; "drop" lines are taken out of the kept output.
  Context ctx;
  LaunchOptions options{"/bin/sh", {"-c", "for w in a drop b drop c; do echo $w; sleep 0.05; done"}, {}, Capture::Combined};
  options.onOutput = [](std::string& output) {
    // Several lines may have come since the last call, so the search starts over after each erase
    // until none is left. The 5 is the length of "drop" with its newline.
    for (std::size_t at; (at = output.find("drop\n")) != std::string::npos;) output.erase(at, 5);
  };
  Outcome o = run(ctx, options);
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.output, "a\nb\nc\n");
}

TEST(ProcessRun, OutputLargerThanThePipeBuffer) {
  // A child that fills the pipe blocks in write until someone reads, so a runner that waited for
  // the exit before reading would hang here.
  Outcome o = sh("head -c 3000000 /dev/zero; echo end >&2");
  ASSERT_TRUE(o.ok()) << o.describe();
  // 3000000 zero bytes plus the four of "end" and its newline. The zeros also show that the output
  // is not treated as a C string.
  ASSERT_EQ(o.output.size(), 3000004u);
  EXPECT_EQ(o.output.substr(3000000), "end\n");
}

TEST(ProcessRun, ExitStatusAndSignals) {
  Outcome exited = sh("echo failing; exit 3");
  EXPECT_EQ(exited.status, Status::Exited);
  EXPECT_EQ(exited.code, 3);
  EXPECT_FALSE(exited.ok());
  EXPECT_EQ(exited.describe(), "exit status 3");
  EXPECT_EQ(exited.output, "failing\n");

  // $$ is the shell's own pid, so it signals itself while the context is still live. That gives
  // Signalled; Killed is kept for a run that its context ended.
  Outcome term = sh("kill -TERM $$");
  EXPECT_EQ(term.status, Status::Signalled);
  EXPECT_EQ(term.describe(), "signal: terminated");

  Outcome killed = sh("kill -KILL $$");
  EXPECT_EQ(killed.describe(), "signal: killed");
}

TEST(ProcessRun, StartFailure) {
  Context ctx;
  testing::TempDir dir;
  testing::writeFile(dir.file("not-executable"), "#!/bin/sh\necho hi\n");
  struct Case {
    std::string program;
    int code;
    std::string text;
  } cases[] = {
      {dir.file("missing"), ENOENT, "no such file or directory"},
      {dir.file("not-executable"), EACCES, "permission denied"},
  };
  for (const auto& c : cases) {
    Outcome o = run(ctx, {c.program, {}, {}, Capture::Combined});
    EXPECT_EQ(o.status, Status::StartFailed);
    // For a failed start the code holds the errno value, not an exit status.
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.describe(), "cannot start " + c.program + ": " + c.text);
    EXPECT_FALSE(o.ok());
  }
}

TEST(ProcessRun, ContextEndKillsTheWholeGroupPromptly) {
  testing::TempDir dir;
  std::string pidFifo = dir.file("grandchild");
  testing::makeFifo(pidFifo);
  // The grandchild closes the pipe, so only the group kill can reach it.
  std::string script = "echo started; sleep 60 >/dev/null 2>&1 & echo $! > " + pidFifo + "; wait";
  Context ctx;
  std::string grandchildPid;
  // Reading the fifo blocks until the script writes the grandchild's pid, so the cancel cannot
  // come before the grandchild exists. "started" was echoed earlier still, which is why the output
  // can be compared exactly.
  std::thread canceller([&] {
    grandchildPid = testing::readFifo(pidFifo);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome o = run(ctx, {"/bin/sh", {"-c", script}, {}, Capture::Combined});
  // The canceller writes grandchildPid, so it may be read only after this join.
  canceller.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, Status::Killed);
  EXPECT_EQ(o.describe(), "signal: killed");
  EXPECT_EQ(o.output, "started\n");
  EXPECT_LT(took, 10s);

  ASSERT_FALSE(grandchildPid.empty());
  pid_t grandchild = std::stoi(grandchildPid);
  const bool gone = testing::waitForEnd(grandchild, 1000ms);
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
  // Keeps a failed test from leaving the sleep running for the rest of its minute.
  if (!gone) ::kill(grandchild, SIGKILL);
}

// The bounds below only tell a kill from the child's own end a minute later,
// with room for a loaded machine.
TEST(ProcessRun, KillFollowsCancel) {
  testing::TempDir dir;
  const std::string started = dir.file("started");
  testing::makeFifo(started);
  Context ctx;
  std::chrono::steady_clock::time_point cancelledAt;
  // The fifo is written only after the trap command. Ignored signals stay ignored across exec, so
  // the sleep ignores TERM and INT as well and the run can end early only through SIGKILL.
  std::thread canceller([&] {
    testing::readFifo(started);  // the child runs with its traps set
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  Outcome o = run(ctx, {"/bin/sh", {"-c", "trap '' TERM INT; echo > " + started + "; sleep 60"}, {}, Capture::Combined});
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(o.status, Status::Killed);
  EXPECT_LT(ended - cancelledAt, 10s);
}

TEST(ProcessRun, DeadlineEndsTheRun) {
  Context ctx(300ms);
  auto start = std::chrono::steady_clock::now();
  Outcome o = run(ctx, {"/bin/sh", {"-c", "sleep 60"}, {}, Capture::Combined});
  EXPECT_EQ(o.status, Status::Killed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A context that has already ended starts nothing.
  testing::TempDir dir;
  // The same context is used again, its 300 ms long past. The missing file tells a run that never
  // started from one that was killed quickly.
  Outcome late = run(ctx, {"/bin/sh", {"-c", "touch " + dir.file("ran")}, {}, Capture::Combined});
  EXPECT_EQ(late.status, Status::Killed);
  EXPECT_FALSE(testing::pathExists(dir.file("ran")));
}

TEST(ProcessRun, ChildLeadsItsOwnProcessGroup) {
  // The sed drops everything up to the closing parenthesis of the command name, which may itself
  // contain spaces. What remains starts with state, parent pid and process group, so $3 is the
  // group.
  Outcome o = sh("set -- $(cat /proc/$$/stat | sed 's/.*) //'); echo $$ $3");
  ASSERT_TRUE(o.ok()) << o.output;
  std::istringstream in(o.output);
  long pid = 0, group = 0;
  in >> pid >> group;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, group);
  // If the child shared this group, killing its group would also kill the test process.
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

TEST(ProcessRun, InheritsNoDescriptorButTheStandardThree) {
  testing::TempDir dir;
  testing::writeFile(dir.file("open-file"), "x");
  int file = ::open(dir.file("open-file").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  // Like the file, the socket has no close-on-exec flag, so it would reach the child unless the
  // runner prevents that.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_GE(file, 0);

  Context ctx;
  // ls runs without a shell in between, so /proc/self is the process that run started.
  Outcome o = run(ctx, {"/bin/ls", {"-l", "/proc/self/fd"}, {}, Capture::Combined});
  ::close(file);
  ::close(listener);
  ASSERT_TRUE(o.ok()) << o.output;

  std::istringstream lines(o.output);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    // The descriptor number stands between the last space before the arrow and the arrow itself:
    // "... 12:00 3 -> /path" gives "3".
    std::string number = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    ++seen;
    if (number == "0") {
      EXPECT_EQ(target, "/dev/null");
    } else if (number == "1" || number == "2") {
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << line;
    } else {
      // Only the folder that ls itself opened to list the descriptors.
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << "inherited: " << line;
    }
  }
  // Without this, a listing with no arrows would pass with nothing checked.
  EXPECT_GE(seen, 3) << o.output;
}

TEST(ProcessRun, EnvironmentIsInheritedWithOverrides) {
  ::setenv("KOVIRA_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("KOVIRA_PROCESS_TEST_SWAP", "old", 1);
  // SWAP exists in the parent and is also overridden. The grep counts its entries in the child's
  // environment: 1 means the old entry was replaced, 2 that both were passed on.
  Outcome o = sh("echo $KOVIRA_PROCESS_TEST_KEEP $KOVIRA_PROCESS_TEST_SWAP $KOVIRA_PROCESS_TEST_NEW; "
                 "env | grep -c '^KOVIRA_PROCESS_TEST_SWAP='",
                 Capture::Combined, {"KOVIRA_PROCESS_TEST_SWAP=new value", "KOVIRA_PROCESS_TEST_NEW=1"});
  ::unsetenv("KOVIRA_PROCESS_TEST_KEEP");
  ::unsetenv("KOVIRA_PROCESS_TEST_SWAP");
  // A failed ASSERT leaves the test at once, so the variables are unset before it.
  ASSERT_TRUE(o.ok()) << o.output;
  EXPECT_EQ(o.output, "kept new value 1\n1\n");
}

}  // namespace
}  // namespace kovira::process
