// Test helpers: temporary folders, a blocking HTTP/1.1 client that closes
// after each exchange, and a running copy of the real executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovira::testing {

// A fresh folder below the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string sourceDir();      // the project's checkout
std::string executable();     // the built kovira
std::string sharedDir();      // the shared folder beside the checkout (may be absent)
bool haveProgram(const std::string& name);  // on PATH

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);
std::vector<std::string> listDir(const std::string& path);  // names, sorted

// Runs a program to its end; returns the exit status (-1 when it could not run).
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header (case-insensitive), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host is added unless given
  std::string body;
};

std::uint16_t freePort();
// One exchange on a new connection ("Connection: close"); status 0 when it failed.
HttpResponse request(std::uint16_t port, const HttpRequest& req,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120));
// Sends raw bytes and reads until the server closes or `timeout` passes.
std::string rawExchange(std::uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));
// The same, leaving as soon as `leave` says so (the client goes away).
std::string rawExchangeUntil(std::uint16_t port, const std::string& bytes, const std::function<bool()>& leave,
                             std::chrono::milliseconds timeout);

// A named pipe at `path`, through which a stand-in program tells the test it
// has reached a point (`echo $$ > path` waits for the test to listen).
void makeFifo(const std::string& path);
// Waits up to `timeout` for a writer of the named pipe at `path` and returns
// what it wrote until it closed; empty when none came.
std::string readFifo(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Waits up to `timeout` for the process to end (a zombie has ended), woken by
// its end rather than by looking again and again; whether it ended.
bool waitForEnd(int pid, std::chrono::milliseconds timeout);

// Connects and sends `bytes`, leaving the connection open: the caller reads
// or closes the descriptor. -1 when it cannot connect.
int sendAndKeepOpen(std::uint16_t port, const std::string& bytes);

// Standard padded Base64 of `bytes` (data URLs of rendered overlays).
std::string base64(std::string_view bytes);

// Copies the studio page and its assets into `root`.
void stageWorkspace(const std::string& root);

struct ServiceOptions {
  std::vector<std::string> extraArgs;  // after --root, --data, --port, --no-browser
  bool noBrowser = true;
  std::vector<std::string> env;        // extra "NAME=value" entries
  std::optional<std::string> root;     // default: a staged temporary install folder
  std::optional<std::string> data;     // default: a temporary data folder
  bool waitReady = true;
  std::optional<std::string> program;  // default: the built kovira
};

// A running kovira on a free port; quit and reaped on destruction.
class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;
  std::string host() const;
  const std::string& root() const { return root_; }
  const std::string& data() const { return data_; }
  // The launch token, read from the page's cookie on first use.
  const std::string& token();

  // A request carrying the host and the token header.
  HttpResponse call(HttpRequest req);
  HttpResponse get(const std::string& target);
  HttpResponse post(const std::string& target, const std::string& body,
                    const std::string& contentType = "application/json");

  bool running();
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string errorOutput() const;  // what it wrote to standard error
  int pid() const { return pid_; }

 private:
  TempDir temp_;
  std::string root_, data_, token_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
  std::optional<int> exit_;
};

// Runs kovira with `args` to its end; returns the exit status and its standard error.
std::pair<int, std::string> runKovira(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Makes a media fixture with ffmpeg's generators: `args` go between the fixed
// leading options and the output path.
void makeMedia(const std::string& output, const std::vector<std::string>& args);

// The text of a member of a compact JSON object: a string's contents, or a
// number's or literal's text; "<absent>" when there is no such member.
std::string member(const std::string& json, const std::string& key);

// Uploads `content` as the "file" part of an import; the route's answer.
HttpResponse importUpload(Service& s, const std::string& fileName, const std::string& content);

// A multipart/form-data body with one file part named `field`.
std::string multipartBody(const std::string& boundary, const std::string& field,
                          const std::string& fileName, const std::string& content);

}  // namespace kovira::testing
