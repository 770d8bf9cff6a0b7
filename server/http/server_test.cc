// The HTTP server through real sockets: framing, bodies, limits, targets.
#include "http/server.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/server_testing.h"

namespace kovira::http {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Port 0 lets the system pick a free port. The first listener has to stay open through the second
// bind, which fails only because that port is still held.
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
  // The path arrives percent-decoded (%20 is a space) while the query stays raw. This echoed line
  // is 20 characters long, the length checked below.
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
    // The pause steps through 0, 250, 500 and so on up to 3750 microseconds and starts over after
    // 16 rounds, so 120 rounds use each length at least seven times.
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 16)));
    ASSERT_TRUE(c.send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(bodyOf(c.readAnswers(1)), "GET /" + std::to_string(i) + " ? @h []") << i;
  }
}

TEST(HttpServer, HeadKeepsTheLengthAndDropsTheBody) {
  Running s([](Request&, ResponseWriter& w) { w.write("kovira-desktop-4.1.7"); });
  Client c(s.port());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // readAnswers cannot frame a HEAD answer: its head says Content-Length 20 though no body
  // follows, so the first 20 bytes of the GET answer would count as its body. The loop therefore
  // just collects text, in up to 50 rounds of at most 100 ms.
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
  // The PNG case passes its length of 10 because its bytes end in two NULs, where a plain C string
  // would stop. An empty body has nothing to sniff, so no Content-Type is expected.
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
    // Set before the first write, so that the three writes of 100000 bytes go out under the full
    // length of 300000.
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
  // Chunks of 3 and 2 bytes join to abcde, and the ;ext=1 extension must not reach the body. The
  // GET behind it is understood only if the decoder consumed exactly the chunked body.
  ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"
                     "GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string both = c.readAnswers(2);
  EXPECT_NE(both.find("POST /c ? @h [abcde]"), std::string::npos) << both;
  EXPECT_NE(both.find("GET /after ? @h []"), std::string::npos) << both;
}

TEST(HttpServer, RefusesTransferCodingsOtherThanChunked) {
  // Atomic because the handler runs on the server's threads; declared first so that it outlives
  // the server.
  std::atomic<int> calls{0};
  Running s([&](Request& r, ResponseWriter& w) {
    ++calls;
    echo(r, w);
  });
  struct Case {
    std::string fields;
    bool served;
  };
  // Only a single chunked coding is served, whatever its letter case or trailing space. Longer
  // lists are refused in either order, also when split over two header lines.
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
    // A refused coding leaves the end of the body unknown, so the connection has to close: the
    // bytes sent along must not be taken for a next request.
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
      // An error means a broken body, unlike 0, which is its regular end. The message comes back
      // with a newline added, hence the one in the expected texts.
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
  // The first case fails on zz, which is no hexadecimal size. The other two send 1572864 filler
  // bytes with no line end, so waiting for that end would never finish.
  const Case cases[] = {
      {"3\r\nabc\r\nzz\r\n", "http: malformed chunked encoding\n"},
      // A chunk line or a trailer that never ends is not held in memory without bound.
      {"1;" + std::string(1536 * 1024, 'e'), "http: chunk line or trailer too long\n"},
      {"0\r\nX-Trailer: " + std::string(1536 * 1024, 't'), "http: chunk line or trailer too long\n"},
  };
  for (const auto& k : cases) {
    Client c(s.port());
    // A second thread sends, so the answer is read while the body is still going out; a blocking
    // send here could wait on a server that has stopped reading. The result is ignored because the
    // server may close early.
    std::thread sender([&] { c.send(head + k.body); });
    std::string answer;
    // EXPECT, not ASSERT: an early return would destroy the sender thread while still joinable,
    // which terminates the whole program.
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
  // Only the head has been sent so far. The interim answer comes from echo's first read of the
  // body, and completeAnswers counts a 100 as complete without one.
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
  // The body is never sent. The server cannot know whether those 5 bytes will still come, so it
  // closes instead of looking for a next request.
  ASSERT_TRUE(c.readToClose(answer));
  EXPECT_EQ(answer.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  EXPECT_EQ(headerOf(answer, "Connection"), "close");
  EXPECT_EQ(bodyOf(answer), "Invalid shutdown request\n");
}

TEST(HttpServer, RefusesMalformedRequestsAndCloses) {
  // Besides the marked cases there are bad and cut-off percent escapes, a target without a leading
  // slash, an unsupported version and two differing lengths. None may reach the handler.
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
  // The value alone is 1058576 bytes, 10000 above 1 << 20. The send's result is ignored since the
  // server may close before taking it all.
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) + 10000, 'a') + "\r\n\r\n";
  c.send(request);
  std::string answer;
  ASSERT_TRUE(c.readToClose(answer));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431");
  // Just below the limit is fine.
  Client d(s.port());
  // With its other lines the head comes to 1048476 + 36 = 1048512 bytes, 64 short of 1 << 20.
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
    // This clock starts after the connect and the send, but the server's limit began with the
    // connection. The measured time can fall a little short of 1 s, hence the 950 ms below.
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
    // Two pauses of 600 ms make 1200 ms, beyond the 1 s limit. Counted from the first byte, only
    // 600 ms would have passed and the request would be served.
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
    // 1500 ms is longer than the limit, so the connection survives only if idle time is left out;
    // the 150 ms inside the second header stays well within it.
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
  // An absolute target overrides the Host header. Only the path is decoded: %2F becomes a plain
  // slash, + stays, and neither double slashes nor .. are resolved. HTTP/1.0 may omit Host, which
  // leaves the host empty.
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
    // 4000000 bytes may block until the server reads or closes, so they are sent beside the read
    // of the answer; the sends may fail once it closes.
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
    // At most 16 of the 100 bytes have been read. So small a rest would otherwise be discarded and
    // the connection kept, as with the 10000 bytes in the test above, so the close comes from this
    // flag.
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

}  // namespace
}  // namespace kovira::http
