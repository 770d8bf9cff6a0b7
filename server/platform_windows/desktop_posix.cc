// The desktop shell on Linux and other POSIX desktops: the browser through
// xdg-open (open on macOS), the error box on standard error and, with a
// display, as a zenity or kdialog dialog (an osascript alert on macOS).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/version.h"
#include "platform_windows/desktop.h"
#include "process/process.h"

namespace kovira {
namespace {

#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

bool hasDisplay() {
#if defined(__APPLE__)
  return true;
#else
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
#endif
}

// Runs a desktop helper to its end with its output discarded.
process::Outcome runHelper(const std::string& program, std::vector<std::string> args) {
  Context context;
  process::LaunchOptions launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.capture = process::Capture::Discard;
  return process::run(context, launch);
}

// A modal dialog through the first dialog tool found; false when there is none.
bool showDialog(const std::string& text) {
#if defined(__APPLE__)
  const std::string osascript = process::findOnPath("osascript");
  if (osascript.empty()) return false;
  // The text goes in as an argument, never as part of the script.
  runHelper(osascript, {"-e", "on run argv", "-e",
                        "display alert \"Kovira\" message (item 1 of argv) as critical buttons {\"OK\"}", "-e",
                        "end run", text});
  return true;
#else
  if (const std::string zenity = process::findOnPath("zenity"); !zenity.empty()) {
    runHelper(zenity, {"--error", "--title=Kovira", "--no-markup", "--text=" + text});
    return true;
  }
  if (const std::string kdialog = process::findOnPath("kdialog"); !kdialog.empty()) {
    runHelper(kdialog, {"--title", "Kovira", "--error", text});
    return true;
  }
  return false;
#endif
}

}  // namespace

Result<void> openBrowser(const std::string& address) {
  const std::string opener = process::findOnPath(kOpener);
  if (opener.empty()) return failure(std::string(kOpener) + " failed: not found on the PATH");
  const process::Outcome outcome = runHelper(opener, {address});
  if (outcome.ok()) return {};
  return failure(std::string(kOpener) + " failed: " + outcome.describe(), outcome.code);
}

void showStartupError(const Error& error) {
  std::string text = error.message;
  if (text.find('\0') != std::string::npos) text = "Kovira could not start.";
  const std::string line = text + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stderr) > 0) std::fflush(stderr);
  if (hasDisplay()) showDialog(text);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

namespace {

int gTerminationPipe[2] = {-1, -1};

extern "C" void onTermination(int signal) {
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!::write(gTerminationPipe[1], &number, 1);
}

// Ended from outside (a signal from the session or a terminal), the service
// still takes its media children with it: they run in groups of their own,
// which the signal does not reach. A handler may do almost nothing, so a
// thread does the work and then ends the process by the same signal.
void killChildrenOnTermination() {
  if (::pipe2(gTerminationPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char number = 0;
    while (::read(gTerminationPipe[0], &number, 1) < 0 && errno == EINTR) {
    }
    process::killRunningChildren();
    ::signal(number, SIG_DFL);
    ::raise(number);
  }).detach();
  struct sigaction action {};
  action.sa_handler = onTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  killChildrenOnTermination();
}

std::string_view platformName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view buildText() {
#if defined(__APPLE__)
  return KOVIRA_VERSION "-darwin-qa";
#else
  return KOVIRA_VERSION "-linux-qa";
#endif
}

}  // namespace kovira
