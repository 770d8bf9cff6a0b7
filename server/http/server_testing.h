// Test fixtures of the HTTP server: a raw client connection, a server on an
// ephemeral port, and an echoing handler.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <gtest/gtest.h>

#include "http/server.h"

namespace kovira::http::testing {

using namespace std::chrono_literals;

// A raw client connection.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(); }
  bool connected() const { return connected_; }
  // One blocking call, true only when the system took the whole string. MSG_NOSIGNAL turns a write
  // to a closed connection into a plain failure; otherwise SIGPIPE would end the test program.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` answers are complete (by Content-Length), the peer closes or the time passes.
  std::string readAnswers(int count, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (completeAnswers(buffer_) < count) {
      if (readSome(until) != Got::data) break;
    }
    // Hands over all that was buffered, including an unfinished answer or bytes past the counted
    // ones, so a later call starts empty.
    std::string out;
    out.swap(buffer_);
    return out;
  }
  // Reads until the server closes the connection; false on time-out.
  bool readToClose(std::string& out, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    Got got;
    while ((got = readSome(until)) == Got::data) {
    }
    // On a time-out the bytes stay in buffer_ for a later call and `out` is untouched.
    if (got == Got::timedOut) return false;
    out += buffer_;
    buffer_.clear();
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Without this, the destructor would close the number again after an explicit close, when it
    // may already belong to another socket.
    fd_ = -1;
  }

  // Walks from the front: find the blank line, skip its four bytes plus Content-Length, repeat.
  // With a length of 3 the next answer starts at headEnd + 7. A head without that field counts as
  // having no body; an answer whose body is still arriving is not counted.
  static int completeAnswers(const std::string& data) {
    int count = 0;
    std::size_t at = 0;
    for (;;) {
      const std::size_t headEnd = data.find("\r\n\r\n", at);
      if (headEnd == std::string::npos) return count;
      const std::string head = data.substr(at, headEnd - at);
      std::size_t length = 0;
      const std::size_t cl = head.find("Content-Length: ");
      if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      const bool noBody = head.find(" 304 ") != std::string::npos || head.find(" 100 ") != std::string::npos;
      if (head.rfind("HEAD-ANSWER", 0) == 0 || noBody) length = 0;
      if (data.size() < headEnd + 4 + length) return count;
      at = headEnd + 4 + length;
      ++count;
    }
  }

 private:
  enum class Got { data, closed, timedOut };
  // Adds what arrives before `until` to the buffer; `closed` at the end of the stream or a failure.
  Got readSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Got::timedOut;
    pollfd p{fd_, POLLIN, 0};
    // A failing poll is reported as a time-out too.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Got::timedOut;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return Got::closed;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return Got::data;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A server on an ephemeral port running `handler`, shut down at the end.
class Running {
 public:
  explicit Running(Handler handler, ServerOptions options = {}) {
    auto listener = Listener::bind(0);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message);
    // Read here because the next line moves the listener into the server.
    port_ = listener->port();
    server_ = std::make_unique<HttpServer>(std::move(*listener), std::move(handler), options);
    // serve() blocks until accepting ends, so it gets its own thread. The lambda holds `this`, so
    // stop() must finish before the members go.
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  ~Running() { stop(1s); }
  void stop(std::chrono::milliseconds grace) {
    // The destructor calls this again after an early stop, but the future's result can be taken
    // only once.
    if (stopped_) return;
    stopped_ = true;
    // Shutdown comes first: serve() would otherwise keep running and get() would wait for it.
    server_->shutdown(grace);
    auto result = serving_.get();
    EXPECT_TRUE(result);
  }
  std::uint16_t port() const { return port_; }
  HttpServer& server() { return *server_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::future<Result<void>> serving_;
  bool stopped_ = false;
};

inline std::string headerOf(const std::string& answer, const std::string& name) {
  // The leading line break ties the name to the start of a line. Letter case matters, and the
  // first match wins.
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return "<none>";
  const std::size_t from = at + key.size();
  return answer.substr(from, answer.find("\r\n", from) - from);
}

// Takes everything after the first blank line without looking at Content-Length, so answers read
// together have to be split first.
inline std::string bodyOf(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Echoes the method, the decoded path, the query and the host.
inline void echo(Request& r, ResponseWriter& w) {
  std::string body;
  char chunk[4096];
  for (;;) {
    auto n = r.body->read(chunk, sizeof chunk);
    // An error ends the loop just as the end of the body does, so a broken body is echoed as far
    // as it came.
    if (!n || *n == 0) break;
    body.append(chunk, *n);
  }
  w.header().set("Content-Type", "text/plain");
  // The ?, @ and brackets appear even when their parts are empty: GET /one with host h gives "GET
  // /one ? @h []".
  w.write(r.method + " " + r.path + " ?" + r.rawQuery + " @" + r.host + " [" + body + "]");
}

}  // namespace kovira::http::testing
