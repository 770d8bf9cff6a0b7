// Child processes on POSIX systems: started (fork and exec on Linux, so that
// the child dies with the service even when the service is killed outright;
// posix_spawn elsewhere) into a process group of its own, standard input from
// /dev/null, no inherited descriptor beyond the standard three, output
// gathered through one pipe, and the wait done on the child's exit, its output
// and the request's context together. Children still running when the service
// process ends are killed with it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "files/files.h"
#include "process/process.h"

extern char** environ;

namespace kovira::process {
namespace {

// How often the context is looked at while nothing else happens.
constexpr int kPollMillis = 20;
// How long output is still collected after the child exited while something it
// started keeps the pipe open.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);

using Fd = files::Handle;

// Keeps a descriptor clear of 0, 1 and 2, so that the child's redirections never overwrite it.
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The inherited environment with `extra` entries replacing those of the same name.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra)
      if (nameOf(x) == nameOf(entry)) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& x : extra) {
    // A later extra entry of the same name wins over an earlier one.
    std::erase_if(env, [&](const std::string& have) { return nameOf(have) == nameOf(x); });
    env.push_back(x);
  }
  return env;
}

int openPidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

void readAvailable(int fd, std::string& out, bool& eof) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buffer) return;
      continue;
    }
    if (n == 0) {
      eof = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) eof = true;
    return;
  }
}

void recordStatus(int status, Outcome& outcome) {
  if (WIFEXITED(status)) {
    outcome.status = Outcome::Status::Exited;
    outcome.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.status = Outcome::Status::Signalled;
    outcome.code = WTERMSIG(status);
  } else {
    outcome.status = Outcome::Status::Exited;
    outcome.code = -1;
  }
}


// The children that run now. When the service process ends, their groups are
// killed with it (as the job object does on Windows), so that no media run
// outlives the service; once it is ending, nothing new is started.
struct LiveChildren {
  // Guards pids and ending: held across one spawn and its listing, one reap
  // and its unlisting, and the exit handler's kills.
  std::mutex mutex;
  std::vector<pid_t> pids;
  bool ending = false;
};

void killLiveChildren();

LiveChildren& liveChildren() {
  // Never destroyed: the exit handler may run while other threads still use it.
  static LiveChildren* const live = [] {
    auto* made = new LiveChildren;
    std::atexit(killLiveChildren);
    return made;
  }();
  return *live;
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case the child left its group
}

void killLiveChildren() {
  LiveChildren& live = liveChildren();
  std::lock_guard lock(live.mutex);
  live.ending = true;
  for (pid_t pid : live.pids) killGroup(pid);
}

// A started child, listed among the live children until it is reaped. A run
// that leaves without reaping it (a fault on the way) kills and reaps it.
class Child {
 public:
  // Listed by the caller, which holds the list's lock around the start.
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    killGroup(pid_);
    int status = 0;
    reap(true, status);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // Reaps the child if it has ended (with `block`, once it ends). Returns
  // waitpid's answer: the pid with `status` set, 0 while it runs, or -1 when
  // it is no longer ours to wait for. The id leaves the list in the same step,
  // so the exit handler never signals an id that may have been reused.
  pid_t reap(bool block, int& status) {
    if (block) {
      // Wait for the end without reaping; the reaping itself is then immediate.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    LiveChildren& live = liveChildren();
    std::lock_guard lock(live.mutex);
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) {
      reaped_ = true;
      std::erase(live.pids, pid_);
    }
    return r;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace

std::string executableFileName(const std::string& name) { return name; }

namespace {

// The standard three of the child: input from /dev/null, output by `capture`.
struct Redirections {
  Capture capture = Capture::Discard;
  int writeEnd = -1;  // the pipe's write end when output is captured
};

#if defined(__linux__)
// In the child between fork and exec: only async-signal-safe calls. Writes
// errno to `report` and ends when any step fails.
[[noreturn]] void childFailed(int report) {
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

[[noreturn]] void becomeChild(pid_t parent, const Redirections& io, const char* program, char* const* argv,
                              char* const* envp, int report) {
  auto failed = [report] { childFailed(report); };
  // Killed when the service thread that started it ends, the service's own
  // end by SIGKILL included; a parent gone before this line leaves at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed();
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) failed();  // a group of its own, led by the child
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // ignored signals (SIGPIPE) are not passed on
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0) failed();
  switch (io.capture) {
    case Capture::Combined:
      if (::dup2(io.writeEnd, 1) < 0 || ::dup2(io.writeEnd, 2) < 0) failed();
      break;
    case Capture::StdoutOnly: {
      const int err = ::open("/dev/null", O_WRONLY);
      if (::dup2(io.writeEnd, 1) < 0 || err < 0 || ::dup2(err, 2) < 0) failed();
      break;
    }
    case Capture::Discard: {
      const int out = ::open("/dev/null", O_WRONLY);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(1, 2) < 0) failed();
      break;
    }
  }
  // Every descriptor above the standard three but the report pipe is closed,
  // whatever its close-on-exec flag: a listening socket or another request's
  // pipe made by a thread in the meantime never reaches the child.
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  ::execve(program, argv, envp);
  childFailed(report);
}

// fork and exec; 0 with `pid` set, or the error that kept the program from starting.
int startChild(pid_t& pid, const Redirections& io, const char* program, char* const* argv, char* const* envp) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  Fd readReport(aboveStandard(report[0])), writeReport(aboveStandard(report[1]));
  if (!readReport.valid() || !writeReport.valid()) return errno ? errno : EMFILE;
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) becomeChild(parent, io, program, argv, envp, writeReport.get());
  writeReport.reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(readReport.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;  // closed by the exec: the program runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return code ? code : ECHILD;
}
#else
// Spawn attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int startChild(pid_t& pid, const Redirections& io, const char* program, char* const* argv, char* const* envp) {
  SpawnSetup setup;
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // where the system offers it: nothing but the redirected three
#endif
  posix_spawnattr_setflags(&setup.attr, flags);
  posix_spawnattr_setpgroup(&setup.attr, 0);  // a group of its own, led by the child
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);  // ignored signals (SIGPIPE) are not passed on

  auto* fa = &setup.actions;
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  switch (io.capture) {
    case Capture::Combined:
      posix_spawn_file_actions_adddup2(fa, io.writeEnd, 1);
      posix_spawn_file_actions_adddup2(fa, io.writeEnd, 2);
      break;
    case Capture::StdoutOnly:
      posix_spawn_file_actions_adddup2(fa, io.writeEnd, 1);
      posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Capture::Discard:
      posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(fa, 1, 2);
      break;
  }
  return ::posix_spawn(&pid, program, fa, &setup.attr, argv, envp);
}
#endif

// Starts the program, listed among the live children in the same step so that
// the exit handler misses no child. 0, or the error that kept it from starting.
int spawn(const LaunchOptions& options, Fd& readEnd, std::optional<Child>& child) {
  Fd writeEnd;
  if (options.capture != Capture::Discard) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    readEnd.reset(aboveStandard(fds[0]));
    writeEnd.reset(aboveStandard(fds[1]));
    if (!readEnd.valid() || !writeEnd.valid()) return errno ? errno : EMFILE;
  }

  std::vector<std::string> env = buildEnvironment(options.extraEnv);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore;
  argStore.reserve(options.args.size() + 1);
  argStore.push_back(options.program);
  for (const auto& a : options.args) argStore.push_back(a);
  std::vector<char*> argv;
  argv.reserve(argStore.size() + 1);
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  LiveChildren& live = liveChildren();
  std::lock_guard lock(live.mutex);
  if (live.ending) return ECANCELED;
  live.pids.reserve(live.pids.size() + 1);
  pid_t pid = -1;
  const int rc = startChild(pid, {options.capture, static_cast<int>(writeEnd.get())}, options.program.c_str(), argv.data(), envp.data());
  if (rc != 0) return rc;
  live.pids.push_back(pid);
  child.emplace(pid);
  return 0;
}

// Collects the child's output until it has ended and its pipe is drained, or
// kills its group when the context ends first. The options' onOutput sees the
// output each time more has come.
void wait(const Context& context, const LaunchOptions& options, Child& child, Fd& readEnd, Outcome& outcome) {
  const pid_t pid = child.pid();
  if (readEnd.valid()) ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  Fd pidfd(openPidfd(pid));

  bool eof = !readEnd.valid();
  std::chrono::steady_clock::time_point exitedAt{};
  auto reap = [&](bool block) {
    int status = 0;
    const pid_t r = child.reap(block, status);
    if (r == pid) {
      recordStatus(status, outcome);
      exitedAt = std::chrono::steady_clock::now();
    } else if (r < 0) {
      // The child is no longer ours to wait for (a foreign reaper); count it as ended.
      outcome.status = Outcome::Status::Exited;
      outcome.code = -1;
      exitedAt = std::chrono::steady_clock::now();
    }
  };

  while (!child.reaped() || !eof) {
    if (context.done()) {
      if (!child.reaped()) {
        killGroup(pid);
        reap(true);
        outcome.status = Outcome::Status::Killed;
        outcome.code = SIGKILL;
      }
      if (!eof) readAvailable(readEnd.get(), outcome.output, eof);
      if (options.onOutput) options.onOutput(outcome.output);
      break;
    }
    if (child.reaped() && std::chrono::steady_clock::now() - exitedAt > kDrainAfterExit) break;

    pollfd fds[3];
    nfds_t count = 0;
    int pipeAt = -1, pidAt = -1;
    if (!eof) {
      pipeAt = static_cast<int>(count);
      fds[count++] = {static_cast<int>(readEnd.get()), POLLIN, 0};
    }
    if (!child.reaped() && pidfd.valid()) {
      pidAt = static_cast<int>(count);
      fds[count++] = {static_cast<int>(pidfd.get()), POLLIN, 0};
    }
    // The client hanging up wakes the wait at once.
    if (context.peer() >= 0) fds[count++] = {static_cast<int>(context.peer()), POLLRDHUP, 0};
    int timeout = (!child.reaped() && !pidfd.valid()) ? 5 : kPollMillis;
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      // Should not happen; fall back to sleeping between checks.
      ::usleep(kPollMillis * 1000);
    }
    if (pipeAt >= 0 && (fds[pipeAt].revents & (POLLIN | POLLHUP | POLLERR))) {
      const std::size_t had = outcome.output.size();
      readAvailable(readEnd.get(), outcome.output, eof);
      if (options.onOutput && outcome.output.size() != had) options.onOutput(outcome.output);
    }
    if (!child.reaped()) {
      if (pidAt >= 0) {
        if (fds[pidAt].revents) reap(false);
      } else {
        reap(false);
      }
    }
  }
  if (!child.reaped()) reap(true);
}

}  // namespace

Outcome run(const Context& context, const LaunchOptions& options) {
  if (context.done()) return Outcome::killedBeforeStart();
  Fd readEnd;
  std::optional<Child> child;
  if (const int code = spawn(options, readEnd, child); code != 0)
    return Outcome::notStarted(options.program, code, systemErrorText(code));
  Outcome outcome;
  wait(context, options, *child, readEnd, outcome);
  return outcome;
}

void killRunningChildren() { killLiveChildren(); }

}  // namespace kovira::process
