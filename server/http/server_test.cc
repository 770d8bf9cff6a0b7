// The HTTP server driven through raw sockets: keep-alive, pipelining, HEAD,
// request bodies, header limits, shutdown and hang-up detection.
#include "http/server.h"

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

namespace kovira::http {
namespace {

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
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` answers are complete (by Content-Length), the peer closes or the time passes.
  std::string readAnswers(int count, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (completeAnswers(buffer_) < count) {
      if (!readSome(until)) break;
    }
    std::string out;
    out.swap(buffer_);
    return out;
  }
  // Reads until the server closes the connection; false on time-out.
  bool readToClose(std::string& out, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        out += buffer_;
        buffer_.clear();
        return true;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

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
  bool readSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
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
    port_ = listener->port();
    server_ = std::make_unique<HttpServer>(std::move(*listener), std::move(handler), options);
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  ~Running() { stop(1s); }
  void stop(std::chrono::milliseconds grace) {
    if (stopped_) return;
    stopped_ = true;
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

std::string headerOf(const std::string& answer, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return "<none>";
  const std::size_t from = at + key.size();
  return answer.substr(from, answer.find("\r\n", from) - from);
}

std::string bodyOf(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Echoes the method, the decoded path, the query and the host.
void echo(Request& r, ResponseWriter& w) {
  std::string body;
  char chunk[4096];
  for (;;) {
    auto n = r.body->read(chunk, sizeof chunk);
    if (!n || *n == 0) break;
    body.append(chunk, *n);
  }
  w.header().set("Content-Type", "text/plain");
  w.write(r.method + " " + r.path + " ?" + r.rawQuery + " @" + r.host + " [" + body + "]");
}

TEST(HttpServer, BindsAnEphemeralPort) {
  auto listener = Listener::bind(0);
  ASSERT_TRUE(listener);
  EXPECT_NE(listener->port(), 0);
  auto second = Listener::bind(listener->port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("address already in use"), std::string::npos) << second.error().message;
}

TEST(HttpServer, KeepAliveAndPipelining) {
  Running s(echo);
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h1\r\n\r\n"));
  std::string first = c.readAnswers(1);
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(first), "GET /a b ?x=1 @h1 []");
  EXPECT_NE(headerOf(first, "Date"), "<none>");
  EXPECT_EQ(headerOf(first, "Content-Length"), "20");
  // Two requests in one write on the same connection.
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nPOST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
  std::string both = c.readAnswers(2);
  EXPECT_EQ(Client::completeAnswers(both), 2);
  EXPECT_NE(both.find("GET /one ? @h []"), std::string::npos) << both;
  EXPECT_NE(both.find("POST /two ? @h [abc]"), std::string::npos) << both;
}


TEST(HttpServer, AnswersEachRequestOfALongKeptAliveRun) {
  // The client's pause between an answer and its next request varies around
  // the moment the server stops waiting for it and parks the connection.
  Running s(echo);
  Client c(s.port());
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 16)));
    ASSERT_TRUE(c.send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(bodyOf(c.readAnswers(1)), "GET /" + std::to_string(i) + " ? @h []") << i;
  }
}

TEST(HttpServer, HeadKeepsTheLengthAndDropsTheBody) {
  Running s([](Request&, ResponseWriter& w) { w.write("kovira-desktop-4.1.7"); });
  Client c(s.port());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string both;
  // The HEAD answer has no body, so the second answer follows its blank line at once.
  for (int i = 0; i < 50 && both.find("kovira-desktop-4.1.7") == std::string::npos; ++i) both += c.readAnswers(1, 100ms);
  const std::size_t second = both.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << both;
  const std::string head = both.substr(0, second);
  EXPECT_EQ(headerOf(head, "Content-Length"), "20");
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(bodyOf(both.substr(second)), "kovira-desktop-4.1.7");
}

TEST(HttpServer, SniffsTheTypeOfAnUntypedBody) {
  struct Case {
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"4.1.7-linux-qa", "text/plain; charset=utf-8"},
      {"<html><body>x</body></html>", "text/html; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"", "<none>"},
  };
  for (const auto& k : cases) {
    Running s([&](Request&, ResponseWriter& w) { w.write(k.body); });
    Client c(s.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string answer = c.readAnswers(1);
    EXPECT_EQ(headerOf(answer, "Content-Type"), k.type) << k.body;
    EXPECT_EQ(headerOf(answer, "Content-Length"), std::to_string(k.body.size()));
    EXPECT_EQ(bodyOf(answer), k.body);
  }
}

TEST(HttpServer, StreamsABodyWithADeclaredLength) {
  const std::string big(300000, 'x');
  Running s([&](Request&, ResponseWriter& w) {
    w.header().set("Content-Length", std::to_string(big.size()));
    w.header().set("Content-Type", "application/octet-stream");
    for (std::size_t at = 0; at < big.size(); at += 100000) EXPECT_TRUE(w.write(std::string_view(big).substr(at, 100000)));
  });
  Client c(s.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string answer = c.readAnswers(1);
  EXPECT_EQ(headerOf(answer, "Content-Length"), "300000");
  EXPECT_EQ(bodyOf(answer), big);
}

TEST(HttpServer, DecodesChunkedBodies) {
  Running s(echo);
  Client c(s.port());
  ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"
                     "GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string both = c.readAnswers(2);
  EXPECT_NE(both.find("POST /c ? @h [abcde]"), std::string::npos) << both;
  EXPECT_NE(both.find("GET /after ? @h []"), std::string::npos) << both;
}

TEST(HttpServer, RefusesTransferCodingsOtherThanChunked) {
  std::atomic<int> calls{0};
  Running s([&](Request& r, ResponseWriter& w) {
    ++calls;
    echo(r, w);
  });
  struct Case {
    std::string fields;
    bool served;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: Chunked \r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: chunked, gzip\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
      {"Transfer-Encoding: chunked, chunked\r\n", false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
  };
  for (const auto& k : cases) {
    const int before = calls.load();
    Client c(s.port());
    ASSERT_TRUE(c.send("POST /t HTTP/1.1\r\nHost: h\r\n" + k.fields + "\r\n5\r\nhello\r\n0\r\n\r\n"));
    if (k.served) {
      EXPECT_EQ(bodyOf(c.readAnswers(1)), "POST /t ? @h [hello]") << k.fields;
      EXPECT_EQ(calls.load(), before + 1) << k.fields;
      continue;
    }
    std::string answer;
    ASSERT_TRUE(c.readToClose(answer)) << k.fields;
    EXPECT_EQ(answer.substr(0, 28), "HTTP/1.1 501 Not Implemented") << k.fields << answer;
    EXPECT_EQ(headerOf(answer, "Connection"), "close") << k.fields;
    EXPECT_EQ(calls.load(), before) << k.fields;
  }
}

TEST(HttpServer, ABrokenChunkedBodyIsAnsweredThenClosed) {
  // The handler answers with what reading the body gave.
  Running s([](Request& r, ResponseWriter& w) {
    char chunk[4096];
    for (;;) {
      auto n = r.body->read(chunk, sizeof chunk);
      if (!n) return plainError(w, 400, n.error().message);
      if (*n == 0) break;
    }
    w.write("read to the end");
  });
  const std::string head = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"3\r\nabc\r\nzz\r\n", "http: malformed chunked encoding\n"},
      // A chunk line or a trailer that never ends is not held in memory without bound.
      {"1;" + std::string(1536 * 1024, 'e'), "http: chunk line or trailer too long\n"},
      {"0\r\nX-Trailer: " + std::string(1536 * 1024, 't'), "http: chunk line or trailer too long\n"},
  };
  for (const auto& k : cases) {
    Client c(s.port());
    std::thread sender([&] { c.send(head + k.body); });
    std::string answer;
    EXPECT_TRUE(c.readToClose(answer)) << k.answer;
    sender.join();
    EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 400 Bad Request") << k.answer;
    EXPECT_EQ(headerOf(answer, "Connection"), "close") << k.answer;
    EXPECT_EQ(bodyOf(answer), k.answer);
  }
}

TEST(HttpServer, SendsContinueWhenTheBodyIsFirstRead) {
  Running s(echo);
  Client c(s.port());
  ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  const std::string interim = c.readAnswers(1);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("hello"));
  EXPECT_EQ(bodyOf(c.readAnswers(1)), "POST /e ? @h [hello]");
}

TEST(HttpServer, AnswersWithoutContinueWhenTheBodyIsNotRead) {
  Running s([](Request&, ResponseWriter& w) { plainError(w, 403, "Invalid shutdown request"); });
  Client c(s.port());
  ASSERT_TRUE(c.send("POST /q HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::string answer;
  ASSERT_TRUE(c.readToClose(answer));
  EXPECT_EQ(answer.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  EXPECT_EQ(headerOf(answer, "Connection"), "close");
  EXPECT_EQ(bodyOf(answer), "Invalid shutdown request\n");
}

TEST(HttpServer, RefusesMalformedRequestsAndCloses) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",                    // no Host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
      "GET relative HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/2.5\r\nHost: h\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
  };
  std::atomic<int> calls{0};
  Running s([&](Request&, ResponseWriter& w) {
    ++calls;
    w.write("ok");
  });
  for (const auto& request : cases) {
    Client c(s.port());
    ASSERT_TRUE(c.send(request));
    std::string answer;
    ASSERT_TRUE(c.readToClose(answer)) << request;
    EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 400 Bad Request") << request;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, RefusesAHeaderBeyondTheLimit) {
  Running s([](Request&, ResponseWriter& w) { w.write("ok"); });
  Client c(s.port());
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) + 10000, 'a') + "\r\n\r\n";
  c.send(request);
  std::string answer;
  ASSERT_TRUE(c.readToClose(answer));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431");
  // Just below the limit is fine.
  Client d(s.port());
  ASSERT_TRUE(d.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) - 100, 'a') + "\r\n\r\n"));
  EXPECT_EQ(bodyOf(d.readAnswers(1)), "ok");
}

TEST(HttpServer, LimitsTheTimeForEachHeaderButNotTheIdleTime) {
  ServerOptions options;
  options.headerTimeout = 1s;  // long beside the pauses below, so load cannot stretch them past it
  Running s(echo, options);
  {
    // A header that never ends is cut off after the limit.
    Client c(s.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n"));
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    ASSERT_TRUE(c.readToClose(answer, 10s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, "");
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 8s);
  }
  {
    // The first request's limit runs from the connection's start.
    Client c(s.port());
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(600ms);
    c.send("Host: h\r\n\r\n");
    std::string answer;
    ASSERT_TRUE(c.readToClose(answer, 10s));
    EXPECT_EQ(answer, "");
  }
  {
    // Idle time between requests does not count; a later request's limit starts at its first byte.
    Client c(s.port());
    ASSERT_TRUE(c.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(bodyOf(c.readAnswers(1)), "GET /1 ? @h []");
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(c.send("GET /2 HTTP/1.1\r\n"));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(c.send("Host: h\r\n\r\n"));
    EXPECT_EQ(bodyOf(c.readAnswers(1)), "GET /2 ? @h []");
  }
}

TEST(HttpServer, TakesTheHostAndPathFromTheTarget) {
  struct Case {
    std::string request;
    std::string echoed;
  };
  const Case cases[] = {
      {"GET http://127.0.0.1:47653/p/q?x=%20 HTTP/1.1\r\nHost: other\r\n\r\n", "GET /p/q ?x=%20 @127.0.0.1:47653 []"},
      {"GET /a%2Fb%41%c3%a9 HTTP/1.1\r\nHost: h\r\n\r\n", "GET /a/bA\xc3\xa9 ? @h []"},
      {"GET /a+b?c+d HTTP/1.1\r\nHost: h\r\n\r\n", "GET /a+b ?c+d @h []"},
      {"GET //x/../y HTTP/1.1\r\nHost: h\r\n\r\n", "GET //x/../y ? @h []"},
      {"GET / HTTP/1.0\r\n\r\n", "GET / ? @ []"},
  };
  Running s(echo);
  for (const auto& k : cases) {
    Client c(s.port());
    ASSERT_TRUE(c.send(k.request));
    EXPECT_EQ(bodyOf(c.readAnswers(1)), k.echoed) << k.request;
  }
}

TEST(HttpServer, DiscardsASmallUnreadBodyAndClosesOnALargeOne) {
  Running s([](Request& r, ResponseWriter& w) { w.write(r.path); });
  {
    Client c(s.port());
    ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b') +
                       "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string both = c.readAnswers(2);
    EXPECT_NE(both.find("/small"), std::string::npos);
    EXPECT_NE(both.find("/next"), std::string::npos) << both;
    EXPECT_EQ(headerOf(both, "Connection"), "<none>");
  }
  {
    Client c(s.port());
    std::thread sender([&] {
      c.send("POST /large HTTP/1.1\r\nHost: h\r\nContent-Length: 4000000\r\n\r\n");
      c.send(std::string(4000000, 'b'));
    });
    std::string answer;
    EXPECT_TRUE(c.readToClose(answer));
    sender.join();
    EXPECT_EQ(bodyOf(answer), "/large");
    EXPECT_EQ(headerOf(answer, "Connection"), "close");
  }
}

TEST(HttpServer, ClosesAfterTheAnswerWhenTheRouteAsks) {
  Running s([](Request& r, ResponseWriter& w) {
    char chunk[16];
    (void)r.body->read(chunk, sizeof chunk);
    r.closeAfter = true;
    plainError(w, 400, "http: request body too large");
  });
  Client c(s.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')));
  std::string answer;
  ASSERT_TRUE(c.readToClose(answer));
  EXPECT_EQ(headerOf(answer, "Connection"), "close");
  EXPECT_EQ(bodyOf(answer), "http: request body too large\n");
}

TEST(HttpServer, AClientHangUpEndsTheContext) {
  std::promise<bool> ended;
  Running s([&](Request& r, ResponseWriter& w) {
    // A long operation that watches its context.
    bool done = false;
    for (int i = 0; i < 100 && !done; ++i) done = r.context->waitFor(50ms);
    ended.set_value(done);
    w.write("late");
  });
  Client c(s.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  c.close();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(HttpServer, ContextHasTheRequestDeadlineAndEndsWithTheHandler) {
  ServerOptions options;
  options.requestTimeout = 200ms;
  Context* seen = nullptr;
  std::promise<bool> expired;
  Running s(
      [&](Request& r, ResponseWriter& w) {
        seen = r.context;
        EXPECT_FALSE(r.context->done());
        expired.set_value(r.context->waitFor(2s));
        // Children must not inherit the connection.
        EXPECT_TRUE(::fcntl(static_cast<int>(r.context->peer()), F_GETFD) & FD_CLOEXEC);
        w.write("x");
      },
      options);
  Client c(s.port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.readAnswers(1)), "x");
  EXPECT_TRUE(expired.get_future().get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_NE(seen, nullptr);
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndWaitsForBusyOnes) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::unique_ptr<Running> s;
  s = std::make_unique<Running>([&](Request& r, ResponseWriter& w) {
    if (r.path == "/slow") {
      entered.set_value();
      std::this_thread::sleep_for(400ms);
      finished = true;
    }
    w.write("done " + r.path);
  });
  Client idle(s->port());
  ASSERT_TRUE(idle.send("GET /idle HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(bodyOf(idle.readAnswers(1)), "done /idle");
  Client busy(s->port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();

  const auto start = std::chrono::steady_clock::now();
  s->server().shutdown(5s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(finished.load());
  EXPECT_LT(took, 3s);
  std::string idleRest;
  EXPECT_TRUE(idle.readToClose(idleRest, 1s));
  EXPECT_EQ(idleRest, "");
  std::string answer;
  EXPECT_TRUE(busy.readToClose(answer, 1s));
  EXPECT_EQ(bodyOf(answer), "done /slow");
  EXPECT_EQ(headerOf(answer, "Connection"), "close");
  // No new connections are taken.
  Client late(s->port());
  EXPECT_FALSE(late.connected());
  s->stop(0ms);
}

TEST(HttpServer, ShutdownWaitsNoLongerThanTheGrace) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Running s([&](Request&, ResponseWriter& w) {
    entered.set_value();
    released.wait();
    w.write("x");
  });
  Client busy(s.port());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  s.stop(200ms);  // serve() has returned as well
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1500ms);
  release.set_value();
  std::string answer;
  EXPECT_TRUE(busy.readToClose(answer, 2s));
  EXPECT_EQ(bodyOf(answer), "x");
}

TEST(HttpServer, ShutdownFromAHandlerDoesNotWaitForItself) {
  HttpServer* server = nullptr;
  std::chrono::steady_clock::duration took{};
  Running s([&](Request&, ResponseWriter& w) {
    const auto start = std::chrono::steady_clock::now();
    server->shutdown(3s);
    took = std::chrono::steady_clock::now() - start;
    w.write("bye");
  });
  server = &s.server();
  Client c(s.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(c.readToClose(answer, 5s));
  EXPECT_EQ(bodyOf(answer), "bye");
  EXPECT_LT(took, 1s);
}

TEST(HttpServer, ListenerIsNotInherited) {
  auto listener = Listener::bind(0);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(::fcntl(static_cast<int>(listener->native()), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace kovira::http
