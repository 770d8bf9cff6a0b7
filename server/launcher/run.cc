// Start-up in order: executable folder, options, port test, install folder,
// data folder, port binding or hand-over, the Server and its HTTP server, the
// shutdown hook, the browser waiter, serving, and the wait for the hook.
#include "launcher/run.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "files/files.h"
#include "http/server.h"
#include "launcher/bind.h"
#include "launcher/options.h"
#include "launcher/waiter.h"
#include "main/server.h"
#include "main/sweep.h"
#include "platform_windows/desktop.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;

// Shared by the shutdown hook and run: the hook may be called from the quit
// route's task or the waiter, more than once, and after run has returned.
struct ShutdownState {
  // Guards started, finished and server; released while the server shuts down.
  std::mutex mu;
  std::condition_variable changed;
  bool started = false;
  bool finished = false;
  http::HttpServer* server = nullptr;  // cleared when serving is over
};

std::function<void()> shutdownHook(const std::shared_ptr<ShutdownState>& state) {
  return [state] {
    const std::shared_ptr<ShutdownState> s = state;  // outlives the hook's owner
    std::unique_lock lock(s->mu);
    if (s->started) {
      s->changed.wait(lock, [&] { return s->finished; });
      return;
    }
    s->started = true;
    http::HttpServer* server = s->server;
    lock.unlock();
    if (server) server->shutdown(5000ms);
    lock.lock();
    s->finished = true;
    s->changed.notify_all();
  };
}

void writeError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Everything after the options: checks, data folder, port, serving and the stop.
// `startSeconds` is when the process started (leftovers older than it go).
Result<void> serve(const Options& options, const RunOptions& runOptions, std::int64_t startSeconds) {
  if (options.port < 1 || options.port > 65525) return failure("Invalid local port.");
  const int port = static_cast<int>(options.port);

  auto root = files::makeAbsolute(options.root);
  if (!root) return root.error();
  {
    auto folder = files::ConfinedRoot::open(*root);
    if (!folder) {
      return failure("Could not open the Kovira installation folder. Run Setup to repair it. " +
                         folder.error().message,
                     folder.error().code);
    }
    auto page = folder->stat("Kovira.html");
    folder->close();
    if (!page || !page->regular)
      return failure("The Kovira workspace is missing from the installation folder. Run Kovira Setup to repair it.");
  }

  std::string data = options.data;
  if (data.empty()) {
    auto config = files::userConfigDir();
    if (!config) return config.error();
    data = files::join(files::join(*config, "Kovira"), "4.1");
  }
  if (auto made = files::makeDirs(data, 0700); !made)
    return failure("Could not create the Kovira workspace data folder. " + made.error().message, made.error().code);

  auto bound = bindApp(port, options.port == kDefaultPort);
  if (!bound) return bound.error();
  const std::string origin = bound->origin;
  if (!bound->listener.valid()) {
    if (options.noBrowser) return failure("Kovira is already running on " + origin);
    return openBrowser(origin + "/");
  }

  // This run owns the data folder now: what an abrupt end of an earlier one left goes.
  sweepLeftovers(data, startSeconds, [](const std::string& path) { writeError("Removed leftover " + path + "\n"); });

  // The handler shares the Server: a request still running when the shutdown's
  // grace has passed keeps using it after run has returned, until the process ends.
  const std::shared_ptr<Server> app =
      runOptions.stallLimit.count() > 0 ? newServer(*root, data, origin, runOptions.stallLimit)
                                        : newServer(*root, data, origin);
  http::ServerOptions serverOptions;
  serverOptions.headerTimeout = 10s;
  serverOptions.maxHeaderBytes = 1 << 20;
  serverOptions.requestTimeout = runOptions.requestTimeout.count() > 0 ? runOptions.requestTimeout : 30min;
  http::HttpServer server(
      std::move(bound->listener), [app](http::Request& r, http::ResponseWriter& w) { app->ServeHTTP(r, w); },
      serverOptions);

  auto state = std::make_shared<ShutdownState>();
  state->server = &server;
  const std::function<void()> shutdown = shutdownHook(state);
  app->setShutdown(shutdown);

  if (!options.noBrowser) {
    WaiterActions actions = desktopWaiterActions(shutdown);
    if (runOptions.waiterProbe) actions.ready = runOptions.waiterProbe;
    // The waiter holds copies of everything it uses, so it may outlive run.
    std::thread([origin, actions = std::move(actions)] { browserWaiter(origin, actions); }).detach();
  }

  auto served = server.serve();
  std::unique_lock lock(state->mu);
  if (state->started) {
    state->changed.wait(lock, [&] { return state->finished; });
    state->server = nullptr;
    return {};
  }
  // Serving failed by itself; a later call of the hook finds nothing to stop.
  state->server = nullptr;
  if (!served) return served.error();
  return {};
}

}  // namespace

Result<int> run(const std::vector<std::string>& args) { return run(args, RunOptions{}); }

Result<int> run(const std::vector<std::string>& args, const RunOptions& runOptions) {
  // Before anything is written: what the service and its tools create is the owner's only.
  files::restrictNewFiles();
  const std::int64_t startSeconds = std::time(nullptr);
  auto executable = files::executablePath();
  if (!executable) return executable.error();
  const std::string defaultRoot = files::dirName(*executable);

  const ParsedOptions parsed = parseOptions(args, defaultRoot);
  if (parsed.outcome == ParsedOptions::Outcome::Help) {
    writeError(usageText(defaultRoot));
    return 0;
  }
  if (parsed.outcome == ParsedOptions::Outcome::Invalid) {
    writeError(parsed.message + "\n" + usageText(defaultRoot));
    return 2;
  }
  if (auto served = serve(parsed.options, runOptions, startSeconds); !served) return served.error();
  return 0;
}

}  // namespace kovira
