// Port choice and the readiness probe against small fake listeners: silent
// holders, wrong identities, redirects, late and endless answers, and a copy
// that answers like this build.
#include "launcher/bind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kovira {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const std::string kAnswerHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n";
// Content-Length is taken from the body, so an answer carrying a wrong identity is still
// well-formed HTTP and is turned down for its bytes alone.
std::string answer200(const std::string& body) {
  return kAnswerHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kIdentityAnswer = answer200("kovira-desktop-4.1.7");

// A loopback listener on a fixed port. Silent: listens and never accepts.
// Answer: reads one request head and writes `answer` (after `delay`), then
// closes. Endless: writes a body that never ends.
class FakeServer {
 public:
  enum class Mode { Silent, Answer, Endless };

  // Each set-up step runs only if the one before it succeeded. On failure bound_ stays false and
  // no thread is started, so the caller has to check bound() before using the server.
  FakeServer(std::uint16_t port, Mode mode, std::string answer = {},
             std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : mode_(mode), answer_(std::move(answer)), delay_(delay) {
    error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    bound_ = !ec;
    if (!bound_) return;
    // Port 0 lets the system choose, so the real number has to be read back before origin() is of
    // use.
    port_ = acceptor_.local_endpoint().port();
    // A silent server still completes TCP connects through the listen backlog, so a prober gets
    // connected and then waits without receiving a byte.
    if (mode_ != Mode::Silent) accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread is joined before the members go away, because the handlers on it use this object.
  // After a failed bind there is no thread and the join is skipped.
  ~FakeServer() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  std::string lastRequest() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // State of one accepted connection. The pending handler holds the shared_ptr, so the socket
  // closes when the last handler is gone.
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    asio::streambuf in;
    std::string chunk;
  };

  // Takes one connection and then queues the next accept, so one server can serve several probes
  // in a row. An accept error ends the chain.
  void accept() {
    auto c = std::make_shared<Connection>(io_);
    acceptor_.async_accept(c->socket, [this, c](error_code ec) {
      if (ec) return;
      asio::async_read_until(c->socket, c->in, "\r\n\r\n", [this, c](error_code e, std::size_t n) {
        if (e) return;
        {
          std::lock_guard lock(mu_);
          // The buffer may hold bytes beyond the blank line; n counts up to and including it, so
          // just the head is copied.
          last_.assign(asio::buffers_begin(c->in.data()), asio::buffers_begin(c->in.data()) + static_cast<long>(n));
        }
        // Counted before the answer is sent, so a test that has seen the answer also sees the
        // count.
        ++requests_;
        c->timer.expires_after(delay_);
        c->timer.async_wait([this, c](error_code) { reply(c); });
      });
      accept();
    });
  }

  // Answer mode shuts down the sending side after the write. A client reading a body without a
  // length needs that end of stream to know the body is complete.
  void reply(const std::shared_ptr<Connection>& c) {
    if (mode_ == Mode::Answer) {
      asio::async_write(c->socket, asio::buffer(answer_), [c](error_code, std::size_t) {
        error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      });
      return;
    }
    // The write refers to this string without copying it, so the text lives in the connection and
    // is replaced only after the previous write has finished.
    c->chunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    endless(c);
  }

  void endless(const std::shared_ptr<Connection>& c) {
    asio::async_write(c->socket, asio::buffer(c->chunk), [this, c](error_code ec, std::size_t) {
      if (ec) return;
      // The chunk size is hexadecimal: 14 means 20, the length of the identity text.
      c->chunk = "14\r\nkovira-desktop-4.1.7\r\n";
      endless(c);
    });
  }

  Mode mode_;
  std::string answer_;
  std::chrono::milliseconds delay_;
  asio::io_context io_;
  // Keeps io_.run() from returning while a silent server has no pending operation. It is built
  // from io_, which therefore has to be declared above it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  tcp::acceptor acceptor_{io_};
  bool bound_ = false;
  std::uint16_t port_ = 0;
  // Atomic because the test thread reads it while the server thread counts.
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;  // guards last_, only while it is copied or replaced
  std::string last_;
  std::thread thread_;
};

// Whether a port can be bound right now (and releases it again).
bool portFree(int port) {
  asio::io_context io;
  tcp::acceptor a(io);
  error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  // The acceptor closes on return, so the check itself leaves the port free.
  return !ec;
}

// A base port whose eleven ports from it are free, below the ephemeral range
// so that outgoing probe connections do not land on them.
int freeRange() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = pick(random);
    bool free = true;
    // Both ends are included, giving the same eleven ports that bindApp scans; the loop stops at
    // the first taken one.
    for (int p = base; p <= base + 10 && free; ++p) free = portFree(p);
    if (free) return base;
  }
  ADD_FAILURE() << "no eleven free consecutive ports";
  return 0;
}

std::unique_ptr<FakeServer> fake(int port, FakeServer::Mode mode, std::string answer = {},
                                 std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  auto f = std::make_unique<FakeServer>(static_cast<std::uint16_t>(port), mode, std::move(answer), delay);
  // Another process may take the port after it was found free, so a failed bind is reported with
  // its number.
  EXPECT_TRUE(f->bound()) << "port " << port;
  return f;
}

TEST(Ready, AnswersTrueOnlyForTheExactIdentity) {
  using Mode = FakeServer::Mode;
  // Answers with the right identity, so a probe that followed the redirect would return true and
  // also show up in the request count.
  FakeServer target(0, Mode::Answer, kIdentityAnswer);
  struct Case {
    const char* what;
    Mode mode;
    std::string answer;
    std::chrono::milliseconds delay{0};
    bool expected;
  };
  // The chunked case splits the identity into 6 and 14 bytes (hex e), so it matches only once the
  // 20 bytes are joined. The case with a missing body promises 20 bytes and sends 6. The late
  // answer comes after 500 ms, beyond the 400 ms the probe allows.
  const Case cases[] = {
      {"identity", Mode::Answer, kIdentityAnswer, {}, true},
      {"identity, chunked", Mode::Answer,
       kAnswerHead + "Transfer-Encoding: chunked\r\n\r\n6\r\nkovira\r\ne\r\n-desktop-4.1.7\r\n0\r\n\r\n", {}, true},
      {"identity until close", Mode::Answer, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nkovira-desktop-4.1.7", {},
       true},
      {"other build", Mode::Answer, answer200("kovira-desktop-4.1.6"), {}, false},
      {"identity and a line feed", Mode::Answer, answer200("kovira-desktop-4.1.7\n"), {}, false},
      {"identity cut short", Mode::Answer, answer200("kovira-desktop-4.1."), {}, false},
      {"long body starting with the identity", Mode::Answer, answer200("kovira-desktop-4.1.7" + std::string(500, 'x')),
       {}, false},
      {"identity with another status", Mode::Answer,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 20\r\n\r\nkovira-desktop-4.1.7", {}, false},
      {"redirect to a copy", Mode::Answer,
       "HTTP/1.1 302 Found\r\nLocation: " + target.origin() + "/__kovira/installed-app-ready\r\nContent-Length: 0\r\n\r\n",
       {}, false},
      {"length promised, body missing", Mode::Answer, kAnswerHead + "Content-Length: 20\r\n\r\nkovira", {}, false},
      {"not HTTP", Mode::Answer, "kovira-desktop-4.1.7", {}, false},
      {"identity after 500 ms", Mode::Answer, kIdentityAnswer, std::chrono::milliseconds(500), false},
      {"endless body", Mode::Endless, {}, {}, false},
      {"silent", Mode::Silent, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(0, c.mode, c.answer, c.delay);
    ASSERT_TRUE(server.bound());
    // The silent server sends nothing, so there the call returns only through the probe's own time
    // limit.
    EXPECT_EQ(ready(server.origin()), c.expected);
  }
  EXPECT_EQ(target.requests(), 0) << "the redirect was followed";
}

TEST(Ready, SendsAPlainClosingGetWithoutCredentials) {
  FakeServer server(0, FakeServer::Mode::Answer, kIdentityAnswer);
  ASSERT_TRUE(ready(server.origin()));
  ASSERT_TRUE(ready(server.origin()));
  EXPECT_EQ(server.requests(), 2);  // a fresh connection each time
  const std::string head = server.lastRequest();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(head.rfind("GET /__kovira/installed-app-ready HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  // The search is case-sensitive and covers the whole head, request line included.
  for (const char* absent : {"Cookie", "Origin", "X-Kovira-Token", "Authorization"})
    EXPECT_EQ(head.find(absent), std::string::npos) << head;
}

TEST(Ready, NoServiceOrNoUsableOriginIsFalse) {
  const int port = freeRange();
  EXPECT_FALSE(ready("http://127.0.0.1:" + std::to_string(port)));
  // These cover an empty text, a missing or different scheme, no host, a port that is not a number
  // or is above 65535, an unclosed bracket, and a name under the reserved .invalid domain.
  for (const char* origin : {"", "127.0.0.1:1", "https://127.0.0.1:1", "http://", "http://127.0.0.1:x",
                             "http://127.0.0.1:99999", "http://[::1", "http://no-such-host.invalid:80"})
    EXPECT_FALSE(ready(origin)) << origin;
}

TEST(BindApp, TakesTheLowestFreePortAndReleasesTheOthers) {
  const int base = freeRange();
  // The taken port never answers, so the scan has to give up on it and move to base + 1.
  auto holder = fake(base, FakeServer::Mode::Silent);
  auto bound = bindApp(base, true);
  ASSERT_TRUE(bound) << bound.error().message;
  ASSERT_TRUE(bound->listener.valid());
  EXPECT_EQ(bound->listener.port(), base + 1);
  EXPECT_EQ(bound->origin, "http://127.0.0.1:" + std::to_string(base + 1));
  // The returned listener is still open here, so its port must count as taken.
  EXPECT_FALSE(portFree(base + 1));
  for (int p = base + 2; p <= base + 10; ++p) EXPECT_TRUE(portFree(p)) << p;
}

TEST(BindApp, WithoutScanTriesOnlyTheStartPort) {
  const int base = freeRange();
  {
    // The port must be released at the end of this block, since the fake server below binds the
    // same one.
    auto bound = bindApp(base, false);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->listener.port(), base);
    EXPECT_EQ(bound->origin, "http://127.0.0.1:" + std::to_string(base));
  }
  auto holder = fake(base, FakeServer::Mode::Silent);
  // With scanning on, this copy would win; zero requests at the end prove that the port above was
  // not probed.
  auto copyAbove = fake(base + 1, FakeServer::Mode::Answer, kIdentityAnswer);
  auto bound = bindApp(base, false);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message,
            "Kovira could not find an available local port. Close older Kovira windows and try again.");
  EXPECT_EQ(copyAbove->requests(), 0);
}

TEST(BindApp, ARunningCopyAnywhereInTheRangeWins) {
  const int base = freeRange();
  // The scan first holds base, then gets a wrong identity at base + 1 and the right one at base +
  // 2, where it ends. Each of the two servers is therefore asked once.
  auto other = fake(base + 1, FakeServer::Mode::Answer, answer200("kovira-desktop-4.1.6"));
  auto copy = fake(base + 2, FakeServer::Mode::Answer, kIdentityAnswer);
  auto bound = bindApp(base, true);
  ASSERT_TRUE(bound) << bound.error().message;
  // An invalid listener together with an origin is how the caller learns that another process
  // already serves.
  EXPECT_FALSE(bound->listener.valid());
  EXPECT_EQ(bound->origin, "http://127.0.0.1:" + std::to_string(base + 2));
  EXPECT_EQ(other->requests(), 1);
  EXPECT_EQ(copy->requests(), 1);
  // Nothing stays open: the lower free port that was held is released again.
  EXPECT_TRUE(portFree(base));
  for (int p = base + 3; p <= base + 10; ++p) EXPECT_TRUE(portFree(p)) << p;
}

TEST(BindApp, ElevenTakenPortsThatDoNotAnswerGiveThePortError) {
  const int base = freeRange();
  std::vector<std::unique_ptr<FakeServer>> holders;
  for (int p = base; p <= base + 10; ++p)
    holders.push_back(fake(p, p % 2 ? FakeServer::Mode::Silent : FakeServer::Mode::Answer, answer200("busy")));
  auto bound = bindApp(base, true);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message,
            "Kovira could not find an available local port. Close older Kovira windows and try again.");
  for (const auto& h : holders)
    if (h->port() % 2 == 0) {
      // Only the even ports are checked, because silent servers never accept and so never count a
      // request.
      EXPECT_EQ(h->requests(), 1) << h->port();
    }
}

}  // namespace
}  // namespace kovira
