// Start-up and stop through the real executable: option errors and help, the
// port test, the install and data folder checks, the hand-over to a running
// copy, the browser launch through a stand-in xdg-open, the quit route, and
// the did-not-finish path of a test build whose waiter never sees an answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

// Starts the real program with chosen options and environment, then judges it by its exit status,
// its standard error and what its port answers. Runs that should end by themselves go through
// runKovira; those that stay up are held by Child or Service, polled with eventually and mostly
// ended through the quit route. Desktop programs are replaced by scripts of StandIns, which leave
// their arguments in files for the test to read. Holder occupies a port, and Install supplies the
// folders for one run.
extern char** environ;

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared with the whole of standard error, so any extra output fails the test too.
const std::string kPortMessage =
    "Kovira could not find an available local port. Close older Kovira windows and try again.\n";
// Ends in a space because the system's reason follows on the same line; tests match it as a
// prefix.
const std::string kFolderMessage = "Could not open the Kovira installation folder. Run Setup to repair it. ";
const std::string kWorkspaceMessage =
    "The Kovira workspace is missing from the installation folder. Run Kovira Setup to repair it.\n";
// An entry with nothing after the '=' sets the variable to empty, which also overrides a value
// inherited from the machine running the tests.
const std::string kNoDisplay[] = {"DISPLAY=", "WAYLAND_DISPLAY="};

std::vector<std::string> quietEnv(std::vector<std::string> more = {}) {
  // The two display entries go last, so in Child, where a later entry replaces an earlier one of
  // the same name, they win over a display passed in `more`.
  more.insert(more.end(), std::begin(kNoDisplay), std::end(kNoDisplay));
  return more;
}

bool readyAt(std::uint16_t port) {
  // The whole body has to match, so another program that happens to answer on the port does not
  // count as ready.
  return request(port, {"GET", "/__kovira/installed-app-ready", {}, {}}, 2s).body == "kovira-desktop-4.1.7";
}

// A folder of stand-in desktop programs put first on the PATH.
class StandIns {
 public:
  // A script that appends its arguments, one a line, to <name>.args and exits with `status`.
  std::string program(const std::string& name, int status) {
    // Appending with >> makes a second call visible: its arguments follow those of the first, so a
    // test that compares the whole file also proves that the program ran once. The result is the
    // path of the arguments file, not of the script.
    return write(name, "printf '%s\\n' \"$@\" >> '" + dir_.file(name) + ".args'\nexit " + std::to_string(status));
  }
  // A dialog that records its arguments, then stays open until release() is called.
  std::string dialog(const std::string& name) {
    // The arguments are written to a .tmp file and then renamed, so called() cannot turn true
    // while the file is half written. The script then checks every 0.05 seconds for the release
    // file and ends only when it exists, so a test has to call release() to let the caller go on.
    return write(name, "printf '%s\\n' \"$@\" > '" + dir_.file(name) + ".tmp'\nmv '" + dir_.file(name) + ".tmp' '" +
                           dir_.file(name) + ".args'\nwhile [ ! -e '" + dir_.file("release") +
                           "' ]; do sleep 0.05; done");
  }
  void release() { writeFile(dir_.file("release"), ""); }
  std::string args(const std::string& name) const { return readFile(dir_.file(name) + ".args"); }
  bool called(const std::string& name) const { return pathExists(dir_.file(name) + ".args"); }
  std::string pathEntry() const {
    const char* path = std::getenv("PATH");
    return "PATH=" + dir_.path() + ":" + (path ? path : "/usr/bin:/bin");
  }

 private:
  std::string write(const std::string& name, const std::string& body) {
    const std::string file = dir_.file(name);
    // The body goes below a shell line and the file is made executable, as it is started like any
    // other program. File paths inside the bodies stand in single quotes, so the folder's own path
    // must not contain one.
    writeFile(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    return file + ".args";
  }
  TempDir dir_;
};

// Waits up to `timeout` for `done`; true when it came.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline. It also makes a timeout of zero useful: the loop is passed
  // over and the condition is still tested once, which Child::running() relies on.
  return done();
}

// Any program started with extra environment entries, its standard error in a file.
class Child {
 public:
  // Builds the child's environment from this process's own, with each entry of `env` replacing the
  // inherited one of the same name, and starts argv[0] as a path, without a search of the PATH. A
  // failed start leaves pid_ at -1.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    for (const auto& e : env) {
      // The name keeps its '=', so "PATH=" does not also remove a variable such as "PATHEXT=".
      // Each entry must therefore contain an '='; without one the name would be empty and match
      // every variable.
      const auto name = e.substr(0, e.find('=') + 1);
      std::erase_if(entries, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
      entries.push_back(e);
    }
    // These hold pointers into `argv` and `entries`, so both have to be complete before this point
    // and stay unchanged until the spawn has returned.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Close-on-exec keeps this descriptor itself out of the child; the copy that the spawn action
    // makes as descriptor 2 does not inherit the flag and stays open.
    const int err = ::open(temp_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(err);
  }
  ~Child() {
    // A process already waited for must not be signalled, since the system may have given its
    // number to another one. After the kill the wait collects it, so no zombie remains.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
  }
  // Gives the exit status, or 128 plus the signal number for a process ended by a signal: SIGKILL,
  // 9, becomes 137. Empty means that it had not ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    // The system hands out a status only once, so it is kept in status_ and later calls answer
    // from there.
    if (status_ || pid_ < 0) return status_;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    return status_;
  }
  // A wait of zero makes a single check. If the process has just ended, this call collects its
  // status for later waits.
  bool running() { return !wait(0ms).has_value(); }
  std::string errorOutput() const { return readFile(temp_.file("stderr")); }

 private:
  TempDir temp_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Listens on a port and never accepts: a program that holds it without answering.
class Holder {
 public:
  explicit Holder(std::uint16_t port) {
    // The system completes connections for a listening socket by itself, up to its queue length,
    // so a client gets through to this port but never receives a byte.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;  // closed connections of earlier runs do not count as a holder
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // False when another program has the port; a test has to look at bound() before it relies on
    // the port being taken.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Holder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A staged install folder and a data folder in a fresh temporary folder.
struct Install {
  // The members below are already set when this body runs. The data folder is only named here, not
  // created, so that tests can see whether the program makes it.
  Install() {
    fs::create_directories(root);
    stageWorkspace(root);
  }
  // Has to stay first: members are initialised in the order of their declaration, and the two
  // paths are made from it.
  TempDir temp;
  std::string root = temp.file("root");
  std::string data = temp.file("data");
};

// Reads the launch token from the cookie that the start page sets, or gives "" when there is none.
std::string tokenOf(std::uint16_t port) {
  auto cookie = request(port, {"GET", "/", {}, {}}).header("Set-Cookie").value_or("");
  auto eq = cookie.find('=');
  // For "kovira_session=abc; Path=/" the '=' is at 14 and the ';' at 18, so 18 - 14 - 1 = 3
  // characters are taken. Without a ';' the length becomes huge and substr stops at the end of the
  // text.
  return eq == std::string::npos ? "" : cookie.substr(eq + 1, cookie.find(';') - eq - 1);
}

// Makes two requests, the first for the token that the quit request then carries.
HttpResponse quit(std::uint16_t port) {
  return request(port, {"POST", "/__kovira/quit", {{"X-Kovira-Token", tokenOf(port)}}, {}});
}

TEST(Launcher, HelpShowsTheUsageAndEndsWithZero) {
  for (const char* help : {"-h", "--help"}) {
    auto [status, err] = runKovira({help}, quietEnv());
    EXPECT_EQ(status, 0) << help;
    EXPECT_EQ(err.rfind("Usage of kovira:\n", 0), 0u) << err;
    for (const char* option : {"-data string", "-no-browser", "-port int", "-root string", "(default 47653)"})
      EXPECT_NE(err.find(option), std::string::npos) << err;
  }
}

TEST(Launcher, OptionErrorsEndWithTwoBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  // The messages name an option with one dash even when it was given with two. The number that is
  // too large gets a text of its own, apart from one that cannot be read at all.
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"--port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range\n"},
      {{"--root"}, "flag needs an argument: -root\n"},
      {{"--no-browser=maybe"}, "invalid boolean value \"maybe\" for -no-browser: parse error\n"},
  };
  for (const Case& c : cases) {
    auto [status, err] = runKovira(c.args, quietEnv());
    EXPECT_EQ(status, 2) << c.first;
    // The usage must follow the error directly, with nothing printed before or between them.
    EXPECT_EQ(err.rfind(c.first + "Usage of kovira:\n", 0), 0u) << err;
  }
}

TEST(Launcher, PortOutsideTheRangeFailsBeforeTheInstallFolderIsLookedAt) {
  TempDir temp;
  const std::string missing = temp.file("no-such-root");
  // "0x10000" is 65536: it ends with status 1 and the range message, not with 2 as a parse error
  // would, so hexadecimal is read as a number.
  for (const char* port : {"0", "-1", "65526", "0x10000"}) {
    auto [status, err] = runKovira({"--root", missing, "--data", temp.file("data"), "--port", port}, quietEnv());
    EXPECT_EQ(status, 1) << port;
    // The install folder is missing in these runs as well, so a check in the other order would
    // give the folder message here.
    EXPECT_EQ(err, "Invalid local port.\n") << port;
  }
  EXPECT_FALSE(pathExists(temp.file("data")));
  // 65525 passes the port test and reaches the install folder.
  auto [status, err] = runKovira({"--root", missing, "--data", temp.file("data"), "--port", "65525"}, quietEnv());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.rfind(kFolderMessage, 0), 0u) << err;
}

TEST(Launcher, InstallFolderAndWorkspaceChecks) {
  TempDir temp;
  const std::string data = temp.file("data");
  {
    // The system's reason follows the folder message.
    auto [status, err] = runKovira({"--root", temp.file("missing"), "--data", data, "--port", "1"}, quietEnv());
    EXPECT_EQ(status, 1);
    ASSERT_EQ(err.rfind(kFolderMessage, 0), 0u) << err;
    // The message and its line feed alone are size() + 1 characters; anything longer means that a
    // reason was given.
    EXPECT_GT(err.size(), kFolderMessage.size() + 1) << err;
  }
  // Three roots that exist but hold no usable page: one is empty, one has a folder by the page's
  // name, and one has a link to a real page outside the root. All three get the same message.
  fs::create_directories(temp.file("empty"));
  fs::create_directories(temp.file("folder/Kovira.html"));
  fs::create_directories(temp.file("outside"));
  writeFile(temp.file("secret.html"), "<head></head>");
  fs::create_symlink(temp.file("secret.html"), temp.file("outside/Kovira.html"));
  for (const char* root : {"empty", "folder", "outside"}) {
    auto [status, err] = runKovira({"--root", temp.file(root), "--data", data, "--port", "1"}, quietEnv());
    EXPECT_EQ(status, 1) << root;
    EXPECT_EQ(err, kWorkspaceMessage) << root;
  }
  // The data folder is made only after these checks, so a start that fails here leaves nothing
  // behind.
  EXPECT_FALSE(pathExists(data));
}

TEST(Launcher, DataFolderErrors) {
  Install install;
  {
    // No per-user configuration folder known: the platform's own text.
    auto [status, err] = runKovira({"--root", install.root, "--port", "1"}, quietEnv({"XDG_CONFIG_HOME=", "HOME="}));
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find("Kovira"), std::string::npos) << err;
  }
  // A regular file stands where the parent folder should be, so creation fails whatever rights the
  // user running the tests has.
  writeFile(install.temp.file("file"), "");
  auto [status, err] =
      runKovira({"--root", install.root, "--data", install.temp.file("file/data"), "--port", "1"}, quietEnv());
  EXPECT_EQ(status, 1);
  const std::string prefix = "Could not create the Kovira workspace data folder. ";
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_GT(err.size(), prefix.size() + 1);
}

TEST(Launcher, DefaultDataFolderIsCreatedOwnerOnlyBelowTheConfigurationFolder) {
  Install install;
  const std::uint16_t port = freePort();
  Child kovira({executable(), "--root", install.root, "--port", std::to_string(port), "--no-browser"},
               quietEnv({"XDG_CONFIG_HOME=" + install.temp.file("config")}));
  // Waiting for the answer first matters: by then the start-up has passed the creation of the data
  // folder, and the checks below do not race with it.
  ASSERT_TRUE(eventually([&] { return readyAt(port); })) << kovira.errorOutput();
  struct stat st {};
  ASSERT_EQ(::stat(install.temp.file("config/Kovira/4.1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions, which must give group and others
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(quit(port).status, 200);
  EXPECT_EQ(kovira.wait(10s), 0);
}

TEST(Launcher, QuitAnswersThenEndsWithZero) {
  Service service;
  const HttpResponse answer = service.post("/__kovira/quit", "");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"closed\":true}\n");
  EXPECT_EQ(service.wait(10s), 0);
  EXPECT_EQ(service.errorOutput(), "");
  // Status 0 stands for no answer at all: once the process has ended, nothing may be left serving
  // on the port.
  EXPECT_EQ(request(service.port(), {"GET", "/__kovira/installed-app-ready", {}, {}}, 1s).status, 0);
}

TEST(Launcher, AStartPortOtherThanTheDefaultIsTheOnlyOneTried) {
  Install install;
  const std::uint16_t port = freePort();
  // Held for the whole run. Unlike the default port, this one must lead to the error at once and
  // not to a try of the next.
  Holder holder(port);
  ASSERT_TRUE(holder.bound());
  auto [status, err] = runKovira(
      {"--root", install.root, "--data", install.data, "--port", std::to_string(port), "--no-browser"}, quietEnv());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, kPortMessage);
}

TEST(Launcher, TheDefaultPortGivenOnTheCommandLineScans) {
  Install install;
  bool nextFree;
  {
    // Only a probe: the block closes it again, so that 47654 is free for the program to move to.
    Holder next(47654);
    nextFree = next.bound();
  }
  Holder first(47653);  // taken by a program that does not answer
  if (!first.bound() || !nextFree) GTEST_SKIP() << "47653 or 47654 is in use on this machine";
  Child kovira({executable(), "--root", install.root, "--data", install.data, "--port", "47653", "--no-browser"},
               quietEnv());
  // Also stops when the program ends, so a failed start is reported at once rather than after the
  // full timeout. The next line then tells the two outcomes apart.
  ASSERT_TRUE(eventually([&] { return readyAt(47654) || !kovira.running(); })) << kovira.errorOutput();
  ASSERT_TRUE(readyAt(47654)) << kovira.errorOutput();
  EXPECT_EQ(quit(47654).status, 200);
  EXPECT_EQ(kovira.wait(10s), 0);
}

TEST(Launcher, ASecondStartHandsOverToTheRunningCopy) {
  Service running;
  TempDir temp;
  // The same port as the running copy, but a data folder of its own.
  const std::vector<std::string> args{"--root", running.root(), "--data", temp.file("data"), "--port",
                                      std::to_string(running.port())};
  {
    // With the browser switched off there is nothing to hand over to, so the second start reports
    // the address and ends with 1.
    auto withSwitch = args;
    withSwitch.push_back("--no-browser");
    auto [status, err] = runKovira(withSwitch, quietEnv());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Kovira is already running on " + running.origin() + "\n");
  }
  {
    StandIns standIns;
    standIns.program("xdg-open", 0);
    auto [status, err] = runKovira(args, quietEnv({standIns.pathEntry()}));
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(standIns.args("xdg-open"), running.origin() + "/\n");
  }
  {
    StandIns standIns;
    standIns.program("xdg-open", 4);
    auto [status, err] = runKovira(args, quietEnv({standIns.pathEntry()}));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "xdg-open failed: exit status 4\n");
    EXPECT_EQ(standIns.args("xdg-open"), running.origin() + "/\n");
  }
  // None of the three second starts may have disturbed the first copy.
  EXPECT_TRUE(running.running());
  EXPECT_TRUE(readyAt(running.port()));
}

TEST(Launcher, AFreshStartOpensTheBrowserOnceOnItsOwnOrigin) {
  StandIns standIns;
  standIns.program("xdg-open", 0);
  ServiceOptions options;
  options.noBrowser = false;
  options.env = quietEnv({standIns.pathEntry()});
  Service service(options);
  ASSERT_TRUE(eventually([&] { return standIns.called("xdg-open"); }, 6s));
  // Leaves time for a wrong second launch, which would add another line to the arguments file and
  // fail the comparison.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(standIns.args("xdg-open"), service.origin() + "/\n");
  EXPECT_EQ(service.errorOutput(), "");
}

TEST(Launcher, ABrowserFailureIsShownWhileTheServiceKeepsServing) {
  StandIns standIns;
  standIns.program("xdg-open", 3);
  ServiceOptions options;
  options.noBrowser = false;
  options.env = quietEnv({standIns.pathEntry()});
  Service service(options);
  const std::string expected =
      "Could not open the default browser. Open " + service.origin() + " manually. xdg-open failed: exit status 3\n";
  // Waits for the complete text rather than for some output, as the message can still be
  // incomplete when it is first read.
  ASSERT_TRUE(eventually([&] { return service.errorOutput() == expected; }, 6s)) << service.errorOutput();
  EXPECT_TRUE(service.running());
  EXPECT_TRUE(readyAt(service.port()));
  EXPECT_EQ(standIns.args("xdg-open"), service.origin() + "/\n");
}

TEST(Launcher, WithoutAnAnswerTheBoxIsShownAndTheServiceStopsAfterIt) {
  Install install;
  StandIns standIns;
  standIns.program("xdg-open", 0);
  standIns.dialog("zenity");
  const std::uint16_t port = freePort();
  // The separate test build is expected in the same folder as the normal executable.
  const std::string unready = fs::path(executable()).parent_path() / "kovira_unready";
  Child kovira({unready, "--root", install.root, "--data", install.data, "--port", std::to_string(port)},
               {standIns.pathEntry(), "DISPLAY=:99", "WAYLAND_DISPLAY="});
  const std::string message = "Kovira did not finish starting. Close the app and run it again.";
  ASSERT_TRUE(eventually([&] { return standIns.called("zenity"); }, 10s)) << kovira.errorOutput();
  // One argument per line, so this fixes their order as well as the text, which is passed as a
  // single argument.
  EXPECT_EQ(standIns.args("zenity"), "--error\n--title=Kovira\n--no-markup\n--text=" + message + "\n");
  EXPECT_EQ(kovira.errorOutput(), message + "\n");
  // While the box is up the service goes on serving.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(kovira.running());
  EXPECT_TRUE(readyAt(port));
  standIns.release();
  EXPECT_EQ(kovira.wait(10s), 0);
  // Checked after the process has ended, when no late launch can follow.
  EXPECT_FALSE(standIns.called("xdg-open"));
  EXPECT_EQ(request(port, {"GET", "/__kovira/installed-app-ready", {}, {}}, 1s).status, 0);
}

}  // namespace
}  // namespace kovira::testing
