/*
 * Runs the service as a child process and talks to it over loopback TCP. Service takes a free
 * port, starts the program through spawn and repeats request until the ready route answers;
 * request writes the bytes, reads until the connection closes and hands the whole text to
 * parseResponse. Exit statuses come from waitPid, which reaps the process, so Service keeps the
 * result in exit_ and does not ask again. Exchanges and program runs report failure by value (-1,
 * status 0, an empty string), while fixtures and a service that cannot be set up throw.
 */
#include "support/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace kovira::testing {
namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, so a plain char of 0x80 or above has to pass through
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int connectTo(std::uint16_t port) {
  // Close-on-exec keeps the socket out of programs started meanwhile; a copy held there would keep
  // the connection open after the test closes its own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  // send may take only part of the bytes, so each pass goes on from what was accepted.
  while (sent < bytes.size()) {
    // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that would
    // end the test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the server closes, `timeout` passes or `leave` says so (asked every 10 ms).
std::string readUntilClose(int fd, std::chrono::milliseconds timeout, const std::function<bool()>& leave = {}) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // The time left is worked out anew on each pass, so `timeout` bounds the whole read and not
    // each wait for data.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (leave && leave())) break;
    pollfd p{fd, POLLIN, 0};
    // With 250 ms left, a caller that gave `leave` waits 10 ms before it is asked again; without
    // one, a single poll waits the full 250 ms.
    const int wait = leave ? std::min<int>(10, static_cast<int>(left.count())) : static_cast<int>(left.count());
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0) break;
    // No data within a short slice only means it is time to ask `leave` again; without `leave` the
    // whole time has passed. Whatever arrived before is still returned.
    if (ready == 0) {
      if (leave) continue;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Expects the complete text of one answer. Without the blank line that ends the headers, or with
// too short a status line, the result keeps status 0.
HttpResponse parseResponse(const std::string& raw, bool head) {
  HttpResponse r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // "HTTP/1.1 200" is 12 characters long and its code starts at index 9.
  if (line.size() < 12) return r;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    // getline splits at the line feed alone, so the carriage return is still at the end of each
    // line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  std::string body = raw.substr(end + 4);
  // The answer to a HEAD may announce a length but carries no body, so the body stays empty and is
  // not decoded.
  if (head) return r;
  if (auto te = r.header("Transfer-Encoding"); te && lower(*te) == "chunked") {
    std::string decoded;
    std::size_t pos = 0;
    // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and the
    // next size line at 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop.
    while (pos < body.size()) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      decoded += body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    body = decoded;
  } else if (auto cl = r.header("Content-Length")) {
    // Taking the smaller size drops bytes past the announced length, yet leaves a body that was
    // cut short as it came instead of padding it with zeros.
    body.resize(std::min<std::size_t>(body.size(), std::stoull(*cl)));
  }
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kovira-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so tmpl holds the real path only after this call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw for a file system error, which would end the
  // program from a destructor.
  std::error_code ec;
  // Owner-only folders made by the service are still removable by their owner.
  fs::remove_all(path_, ec);
}

std::string sourceDir() { return KOVIRA_SOURCE_PATH; }
std::string executable() { return KOVIRA_EXE_PATH; }
std::string sharedDir() { return (fs::path(sourceDir()).parent_path() / "shared").string(); }

bool haveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing or unreadable file gives an empty string. Reading to the end instead of asking for the
// size also suits files in /proc, which report a size of 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened yields the end iterator, hence an empty list and no exception.
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
// Starts a program with this process's environment plus `env`. A negative descriptor leaves that
// stream shared with the test. The caller has to reap the returned pid through waitPid; -1 means
// nothing was started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : env) {
    // The name keeps its '=', so "PATH=/x" replaces the inherited "PATH=" entry but not one such
    // as "PATH_INFO=".
    auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(envStore, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    envStore.push_back(e);
  }
  // Pointers are taken only once envStore is final, since adding or erasing entries moves the
  // strings.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is empty, so a child that reads it sees the end at once and cannot wait on the
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 stay open across exec even when the original descriptor is
  // close-on-exec.
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  pid_t pid = -1;
  // The p variant searches PATH for a name without a slash, such as "ffmpeg".
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Gives the exit code, 128 plus the signal number for a killed process (SIGKILL gives 137), -1
// when waitpid fails, or nullopt while it still runs. The state is looked at before the deadline,
// so a timeout of 0 checks exactly once.
std::optional<int> waitPid(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* output) {
  // Output goes to a file and not a pipe, so a talkative program cannot block on a full pipe while
  // nobody reads. The name is unlinked at once and the file lives on through its descriptor.
  char name[] = "/tmp/kovira-out-XXXXXX";
  int fd = ::mkstemp(name);
  ::unlink(name);
  // Both streams share one descriptor and so one file offset, which keeps their output in the
  // order it was written.
  pid_t pid = spawn(argv, {}, fd, fd);
  if (pid < 0) {
    ::close(fd);
    return -1;
  }
  auto status = waitPid(pid, std::chrono::minutes(10)).value_or(-1);
  // The child moved the shared offset to the end of its output, so reading has to start by going
  // back to 0.
  if (output) {
    ::lseek(fd, 0, SEEK_SET);
    output->clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) output->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return status;
}

std::uint16_t freePort() {
  // Bind port 0 and release it; collisions with other tests are unlikely in the ephemeral range.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

HttpResponse request(std::uint16_t port, const HttpRequest& req, std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
  bool hasHost = false, hasLength = false;
  for (const auto& [k, v] : req.headers) {
    hasHost |= lower(k) == "host";
    // A length or transfer encoding given by the test is sent untouched, and no second length is
    // added beside it.
    hasLength |= lower(k) == "content-length" || lower(k) == "transfer-encoding";
    head += k + ": " + v + "\r\n";
  }
  if (!hasHost) head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An empty POST still announces a length of 0, while a GET without a body announces none.
  if (!hasLength && (!req.body.empty() || req.method == "POST"))
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  // Asking the server to close is what ends readUntilClose; on a connection kept open it would
  // wait for the full timeout.
  head += "Connection: close\r\n\r\n";
  HttpResponse r;
  if (sendAll(fd, head) && sendAll(fd, req.body)) r = parseResponse(readUntilClose(fd, timeout), req.method == "HEAD");
  ::close(fd);
  return r;
}

std::string rawExchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  return rawExchangeUntil(port, bytes, {}, timeout);
}

std::string rawExchangeUntil(std::uint16_t port, const std::string& bytes, const std::function<bool()>& leave,
                             std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  // The read goes ahead even if sending failed, since a server may answer and close before it has
  // taken all the bytes.
  sendAll(fd, bytes);
  std::string out = readUntilClose(fd, timeout, leave);
  ::close(fd);
  return out;
}

void makeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
}

std::string readFifo(const std::string& path, std::chrono::milliseconds timeout) {
  // Opened without waiting for a writer; poll then wakes when one writes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[256];
    // Poll does not wake for a pipe that no writer has opened yet, so a read of 0 means that a
    // writer came and left.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;  // the writer has closed it
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  ::close(fd);
  return out;
}

bool waitForEnd(int pid, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when the process ends but does not reap it, so Service::wait can
  // still collect the status. It also works for processes that are not children of the test.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // already reaped
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready > 0;
}

int sendAndKeepOpen(std::uint16_t port, const std::string& bytes) {
  int fd = connectTo(port);
  // The descriptor is returned, and belongs to the caller, even when sending fails.
  if (fd >= 0) sendAll(fd, bytes);
  return fd;
}

std::string base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four groups of 6. "Ma" gives 0x4D6100, hence indexes 19,
    // 22 and 4, and "TWE=" with the missing third byte as padding. The unsigned casts keep bytes
    // of 0x80 and above from spreading their sign into the higher bits.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += i + 1 < bytes.size() ? abc[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? abc[v & 63] : '=';
  }
  return out;
}

// `root` must already exist; files of the same name in it are overwritten.
void stageWorkspace(const std::string& root) {
  fs::path src = fs::path(sourceDir()) / "workspace";
  fs::copy_file(src / "Kovira.html", fs::path(root) / "Kovira.html", fs::copy_options::overwrite_existing);
  fs::copy(src / "Assets", fs::path(root) / "Assets",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

Service::Service(ServiceOptions options) {
  // A root given by the test is used as it stands; only the default one is created and staged.
  if (options.root) {
    root_ = *options.root;
  } else {
    root_ = temp_.file("root");
    fs::create_directories(root_);
    stageWorkspace(root_);
  }
  data_ = options.data ? *options.data : temp_.file("data");
  port_ = freePort();
  std::vector<std::string> argv{options.program ? *options.program : executable(), "--root", root_, "--data", data_, "--port", std::to_string(port_)};
  if (options.noBrowser) argv.push_back("--no-browser");
  for (const auto& a : options.extraArgs) argv.push_back(a);
  // The log lives in temp_, which is removed only after the destructor's body has dealt with the
  // process.
  int errFd = ::open(temp_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(argv, options.env, -1, errFd);
  ::close(errFd);
  if (pid_ < 0) throw std::runtime_error("cannot start kovira");
  // Without the wait the process may not be listening yet, or may already have ended.
  if (!options.waitReady) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // Until the port is open the connection is refused and the status is 0, which just leads to
    // another try.
    auto r = request(port_, {"GET", "/__kovira/installed-app-ready", {}, {}}, std::chrono::seconds(2));
    if (r.status == 200) return;
    // A process that has ended will not become ready, so the error is raised now and not after 20
    // seconds.
    if (!running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("kovira did not become ready: " + errorOutput());
}

Service::~Service() {
  if (exit_ || pid_ < 0) return;
  // Reads token_ directly, as calling token() could send a further request just to shut down. If
  // no token was ever fetched, no quit is sent and a process still running is killed at once;
  // otherwise it has 8 seconds to end by itself.
  HttpRequest quit{"POST", "/__kovira/quit", {{"X-Kovira-Token", token_.empty() ? "none" : token_}}, {}};
  if (!token_.empty()) request(port_, quit, std::chrono::seconds(5));
  if (!wait(std::chrono::seconds(token_.empty() ? 0 : 8))) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed process so that it does not stay behind as a zombie.
    wait(std::chrono::seconds(5));
  }
}

std::string Service::origin() const { return "http://" + host(); }
std::string Service::host() const { return "127.0.0.1:" + std::to_string(port_); }

const std::string& Service::token() {
  if (token_.empty()) {
    auto r = request(port_, {"GET", "/", {}, {}});
    auto cookie = r.header("Set-Cookie").value_or("");
    auto eq = cookie.find('=');
    auto semi = cookie.find(';');
    // From "name=abc; Path=/" the positions 4 and 8 give 3 characters, "abc". Without a ';' the
    // length is huge and substr takes the rest. If no cookie came, token_ stays empty and the next
    // call asks again.
    if (eq != std::string::npos) token_ = cookie.substr(eq + 1, semi - eq - 1);
  }
  return token_;
}

HttpResponse Service::call(HttpRequest req) {
  // The first call fetches the page for its token before the request itself; tests that time or
  // overlap requests call token() beforehand.
  req.headers.emplace_back("X-Kovira-Token", token());
  return request(port_, req);
}

HttpResponse Service::get(const std::string& target) { return call({"GET", target, {}, {}}); }

HttpResponse Service::post(const std::string& target, const std::string& body, const std::string& contentType) {
  return call({"POST", target, {{"Content-Type", contentType}}, body});
}

bool Service::running() {
  if (exit_) return false;
  // Looking may reap the process, in which case wait has stored its status in exit_ for later
  // callers.
  return !wait(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> Service::wait(std::chrono::milliseconds timeout) {
  // Once reaped, the pid may be given to another process, so the stored status is returned without
  // asking the system. A timeout stores nothing, and a later call waits afresh.
  if (exit_) return exit_;
  exit_ = waitPid(pid_, timeout);
  return exit_;
}

std::string Service::errorOutput() const { return readFile(temp_.file("stderr.txt")); }

// Passes only `args`, with no root, data folder or port added. The status is -1 when the program
// could not start and -2 when it was killed at the timeout, with what it had written to standard
// error by then.
std::pair<int, std::string> runKovira(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                      std::chrono::milliseconds timeout) {
  TempDir temp;
  std::vector<std::string> argv{executable()};
  argv.insert(argv.end(), args.begin(), args.end());
  int errFd = ::open(temp.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn(argv, env, -1, errFd);
  ::close(errFd);
  if (pid < 0) return {-1, {}};
  auto status = waitPid(pid, timeout);
  if (!status) {
    ::kill(pid, SIGKILL);
    waitPid(pid, std::chrono::seconds(5));
    return {-2, readFile(temp.file("stderr.txt"))};
  }
  return {*status, readFile(temp.file("stderr.txt"))};
}

void makeMedia(const std::string& output, const std::vector<std::string>& args) {
  // Overwriting is agreed to beforehand and standard input is unused, so ffmpeg never stops to ask
  // a question.
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(output);
  std::string out;
  if (runProgram(argv, &out) != 0) throw std::runtime_error("ffmpeg fixture failed: " + out);
}

// Searches the text instead of parsing it, so the first match wins at whatever depth. In
// {"state":"done","progress":1} it gives done and 1. It relies on there being no space after the
// colon and no escaped quotes in the string.
std::string member(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  auto at = json.find(needle);
  if (at == std::string::npos) return "<absent>";
  at += needle.size();
  if (json[at] == '"') {
    auto end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  // A number or literal runs to the next comma or closing brace, so this does not suit members
  // that are objects or arrays.
  auto end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

HttpResponse importUpload(Service& s, const std::string& fileName, const std::string& content) {
  const std::string boundary = "----KoviraTestBoundary7MA4YWxkTrZu0gW";
  return s.post("/__studio_import", multipartBody(boundary, "file", fileName, content),
                "multipart/form-data; boundary=" + boundary);
}

std::string multipartBody(const std::string& boundary, const std::string& field, const std::string& fileName,
                          const std::string& content) {
  // The line break before the closing boundary belongs to the delimiter and not to the content.
  // `content` must not contain the boundary, which would end the part early.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

}  // namespace kovira::testing
