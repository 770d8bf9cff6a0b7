// HTTP/1.1 server: idle connections held at little cost, a bounded number of
// threads that serve requests, a 10-second limit for each request header,
// graceful shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "http/http.h"

namespace kovira::http {

// A bound TCP listener on a loopback address (close-on-exec), owned by value.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;

  // Binds and listens on "127.0.0.1:port"; the error is the platform's text.
  static Result<Listener> bind(std::uint16_t port);

  bool valid() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::intptr_t release();
  std::intptr_t native() const { return fd_; }
  void close();

 private:
  std::intptr_t fd_ = -1;
  std::uint16_t port_ = 0;
};

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{10'000};
  std::size_t maxHeaderBytes = 1 << 20;
  // Deadline of each request's context, counted from its header's arrival; 0 for none.
  std::chrono::milliseconds requestTimeout{0};
};

class HttpServer {
 public:
  HttpServer(Listener listener, Handler handler, ServerOptions options = {});
  ~HttpServer();

  // Accepts and serves connections until shutdown() is called; then returns
  // nothing, or the error that ended serving.
  Result<void> serve();
  // Stops accepting, closes idle connections, waits up to `grace` for requests
  // in progress, then returns. Safe from any thread, including a handler's.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovira::http
