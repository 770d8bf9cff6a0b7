// The server and its connections over time: hang-ups, deadlines, shutdown, inheritance.
#include "http/server.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/server_testing.h"

namespace kovira::http {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The handler reports whether its wait was cut short. The client hangs up while that wait runs, so
// a true result means the closed connection reached the request's context.
TEST(HttpServer, AClientHangUpEndsTheContext) {
  std::promise<bool> ended;
  Running s([&](Request& r, ResponseWriter& w) {
    // A long operation that watches its context.
    bool done = false;
    // Up to 100 waits of 50 ms make about 5 s, longer than the 3 s the test allows, so a hang-up
    // that goes unnoticed fails the wait below.
    for (int i = 0; i < 100 && !done; ++i) done = r.context->waitFor(50ms);
    ended.set_value(done);
    w.write("late");
  });
  Client c(s.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Gives the request time to reach the handler, so that the close falls in the middle of its
  // wait.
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
  // The deadline should end the wait after about 200 ms. A wait that ran its full 2 s would break
  // this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_NE(seen, nullptr);
}

// Twelve held threads make the watcher's target 3 + 12 = 15; it adds one thread per look while
// there are fewer.
TEST(HttpServer, HandlersThatBlockDoNotHoldUpOtherRequests) {
  // More blocked handlers than the server keeps threads for at rest: each
  // one held must be replaced, or later requests wait for them.
  constexpr int kBlocked = 12;
  std::mutex mu;
  std::condition_variable changed;
  int inside = 0;
  bool released = false;
  Running s([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      std::unique_lock lock(mu);
      ++inside;
      changed.notify_all();
      // Waiting gives up `mu`, so the other handlers can get in and be counted while this one
      // keeps its thread.
      changed.wait(lock, [&] { return released; });
    }
    w.write("done " + r.path);
  });
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(blocked.back()->send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  {
    std::unique_lock lock(mu);
    // An expectation, not an assertion: on failure the test goes on to the release below instead
    // of returning with handlers still blocked.
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return inside == kBlocked; })) << inside << " handlers started";
  }
  Client quick(s.port());
  ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Asked and answered before `released` is set, so the answer must come from a thread that no
  // blocked handler holds.
  EXPECT_EQ(bodyOf(quick.readAnswers(1, 10s)), "done /quick");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  for (auto& c : blocked) EXPECT_EQ(bodyOf(c->readAnswers(1)), "done /block");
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
  // Once answered, this connection stays open with nothing to do, which makes it the idle one at
  // shutdown.
  EXPECT_EQ(bodyOf(idle.readAnswers(1)), "done /idle");
  Client busy(s->port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Shutdown must find this request inside its handler; otherwise the connection could be closed
  // as one still waiting.
  entered.get_future().wait();

  const auto start = std::chrono::steady_clock::now();
  s->server().shutdown(5s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(finished.load());
  // The slow handler needs about 400 ms, so shutdown returns when the last connection is gone, not
  // when the 5 s grace runs out.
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
  // The handler is still held, so the whole 200 ms grace must pass; the bound leaves some slack.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1500ms);
  // Running out of grace does not cut a busy connection off: its thread shares ownership of the
  // server's state and still delivers the answer.
  release.set_value();
  std::string answer;
  EXPECT_TRUE(busy.readToClose(answer, 2s));
  EXPECT_EQ(bodyOf(answer), "x");
}

// `shutdown` knows its caller by a thread-local mark and then accepts one remaining connection,
// the caller's own.
TEST(HttpServer, ShutdownFromAHandlerDoesNotWaitForItself) {
  HttpServer* server = nullptr;
  std::chrono::steady_clock::duration took{};
  Running s([&](Request&, ResponseWriter& w) {
    const auto start = std::chrono::steady_clock::now();
    server->shutdown(3s);
    took = std::chrono::steady_clock::now() - start;
    w.write("bye");
  });
  // Must be set before the request is sent, since the handler calls through this pointer.
  server = &s.server();
  Client c(s.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(c.readToClose(answer, 5s));
  EXPECT_EQ(bodyOf(answer), "bye");
  // Waiting for its own connection would have used up the full 3 s grace.
  EXPECT_LT(took, 1s);
}

TEST(HttpServer, ListenerIsNotInherited) {
  // Port 0 lets the system pick a free one, so the test cannot collide with a port in use.
  auto listener = Listener::bind(0);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(::fcntl(static_cast<int>(listener->native()), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace kovira::http
