// File answers through a real server: types, ranges, preconditions, HEAD and
// the error answers for files that cannot be opened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "files/files.h"
#include "http/http.h"
#include "http/server.h"
#include "support/testing.h"

namespace kovira::http {
namespace {

using namespace std::chrono_literals;

// Each test talks over a real socket to an HttpServer that SetUp starts on a second thread, and
// compares the parsed reply with the expected status, header fields and bytes. SetUp first fills a
// temporary directory, so the requests find known contents, and put() gives its files the
// modification time kModified, against which the date cases are computed. The request goes out as
// raw text through exchange(), which returns an Answer. TearDown has to shut the server down
// before it collects the result of serve(), because serve() returns only once accepting has ended.
constexpr std::int64_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

struct Answer {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    // The leading line break ties the match to the start of a line: asking for "Type" does not
    // find "Content-Type".
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return "<none>";
    const std::size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// Sends one request with "Connection: close" and reads the answer to the end.
Answer exchange(std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& extraHeaders = "") {
  // The blank line that ends the header is added here, so extraHeaders must bring its own line
  // break after each field.
  const std::string raw = testing::rawExchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + extraHeaders + "\r\n", 5s);
  Answer a;
  const std::size_t end = raw.find("\r\n\r\n");
  // Twelve bytes are needed for the status: "HTTP/1.1 " takes nine and the code three, as in
  // "HTTP/1.1 200".
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  // Two bytes of the blank line stay in the head, so the last field also ends in a line break and
  // header() can cut its value there.
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.resize(3000000);
    // The repeating alphabet exposes a slice taken from the wrong offset, unless the error is a
    // multiple of 26.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    put("clip.mp4", content_);
    // The length is given explicitly because the literal contains zero bytes, at which a plain C
    // string would end.
    put("font.woff2", std::string("wOF2\0\1\0\0rest", 12));
    put("font.ttf", std::string("\0\1\0\0\0\x10rest", 10));
    put("font.woff", std::string("wOFFOTTOrest", 12));
    put("noext", "plain words\n");
    ::mkdir(dir_.file("folder.png").c_str(), 0700);
    // The port is read back from the listener after binding to 0, so no fixed number is needed.
    auto listener = Listener::bind(0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    server_ = std::make_unique<HttpServer>(std::move(*listener), [this](Request& r, ResponseWriter& w) {
      if (r.path == "/page") {
        w.header().set("Content-Type", "text/html; charset=utf-8");
        serveBytes(r, w, "Kovira.html", page_);
      } else {
        // The path starts with a slash, which is dropped to get a name relative to the directory.
        servePath(r, w, dir_.file(r.path.substr(1)));
      }
    });
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  void TearDown() override {
    server_->shutdown(1s);
    EXPECT_TRUE(serving_.get());
  }
  void put(const std::string& name, const std::string& bytes) {
    testing::writeFile(dir_.file(name), bytes);
    // Access and modification time are both set to a whole second, since HTTP dates carry no
    // fractions.
    timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ::utimensat(AT_FDCWD, dir_.file(name).c_str(), times, 0);
  }

  testing::TempDir dir_;
  std::string content_;
  std::string page_ = "<html><head></head>page</html>";
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::future<Result<void>> serving_;
};

TEST_F(FileAnswers, ServesTheWholeFileWithItsHeaders) {
  Answer a = exchange(port_, "GET", "/clip.mp4");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "video/mp4");
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(a.header("Content-Length"), "3000000");
  // Comparing inside EXPECT_TRUE keeps three megabytes out of the failure message.
  EXPECT_TRUE(a.body == content_);
}

TEST_F(FileAnswers, HonoursRanges) {
  struct Case {
    std::string range;
    int status;
    std::uint64_t start, length;  // of the body for 200/206
    std::string contentRange;
  };
  const std::string size = std::to_string(content_.size());
  const Case cases[] = {
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/" + size},
      {"bytes=2999990-", 206, 2999990, 10, "bytes 2999990-2999999/" + size},
      {"bytes=-10", 206, 2999990, 10, "bytes 2999990-2999999/" + size},
      {"bytes=1000000-1999999", 206, 1000000, 1000000, "bytes 1000000-1999999/" + size},
      {"bytes=5-4000000", 206, 5, 2999995, "bytes 5-2999999/" + size},
      {"bytes=0-1,5-6", 200, 0, 3000000, "<none>"},
      {"bytes=3000000-, 4-9", 206, 4, 6, "bytes 4-9/" + size},
      {"items=0-5", 416, 0, 0, "<none>"},
      {"bytes=3000000-", 416, 0, 0, "bytes */" + size},
      {"bytes=9-5", 416, 0, 0, "<none>"},
  };
  for (const auto& k : cases) {
    Answer a = exchange(port_, "GET", "/clip.mp4", "Range: " + k.range + "\r\n");
    EXPECT_EQ(a.status, k.status) << k.range;
    EXPECT_EQ(a.header("Content-Range"), k.contentRange) << k.range;
    if (k.status == 416) {
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.body.substr(0, 13), "invalid range");
      continue;
    }
    EXPECT_EQ(a.header("Content-Length"), std::to_string(k.length)) << k.range;
    EXPECT_TRUE(a.body == content_.substr(k.start, k.length)) << k.range;
  }
}

TEST_F(FileAnswers, HonoursPreconditionsOnTheModificationTime) {
  struct Case {
    std::string method, headers;
    int status;
  };
  // The dates sit on the boundary: If-Modified-Since equal to the file time gives 304, one second
  // earlier gives 200. The same instant is also tried in the two older date notations. If-Range
  // has to match exactly, so one second later already yields the full 200 answer. POST ignores
  // If-Modified-Since, and If-None-Match turns into 412 for it instead of 304.
  const Case cases[] = {
      {"GET", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 304},
      {"HEAD", "If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", 304},
      {"GET", "If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", 304},
      {"GET", "If-Modified-Since: Tue Nov 14 22:13:20 2023\r\n", 304},
      {"GET", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200},
      {"GET", "If-Modified-Since: not a date\r\n", 200},
      {"POST", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 200},
      {"GET", "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 412},
      {"GET", "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 200},
      {"GET", "If-None-Match: *\r\n", 304},
      {"POST", "If-None-Match: *\r\n", 412},
      {"GET", "If-Match: \"abc\"\r\n", 412},
      {"GET", "Range: bytes=0-9\r\nIf-Range: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 206},
      {"GET", "Range: bytes=0-9\r\nIf-Range: Tue, 14 Nov 2023 22:13:21 GMT\r\n", 200},
      {"GET", "Range: bytes=0-9\r\nIf-Range: \"some-tag\"\r\n", 200},
  };
  for (const auto& k : cases) {
    Answer a = exchange(port_, k.method, "/font.woff2", k.headers);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.headers;
    if (k.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.header("Content-Type"), "<none>");
      EXPECT_EQ(a.header("Content-Length"), "<none>");
      EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    }
  }
}

TEST_F(FileAnswers, HeadGetsTheHeadersOnly) {
  // The range still shapes the header: 206 and a length of 100 are announced although no body
  // follows.
  Answer a = exchange(port_, "HEAD", "/clip.mp4", "Range: bytes=0-99\r\n");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.header("Content-Length"), "100");
  EXPECT_EQ(a.body, "");
}

TEST_F(FileAnswers, SniffsFilesWhoseExtensionIsNotInTheTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"/font.woff2", "font/woff2"},
      {"/font.ttf", "font/ttf"},
      {"/font.woff", "font/woff"},
      {"/noext", "text/plain; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(exchange(port_, "GET", path).header("Content-Type"), type) << path;
}

TEST_F(FileAnswers, RefusesWhatCannotBeServed) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // A path that continues below a regular file and a directory with an image extension both count
  // as not found, not as server errors.
  std::vector<Case> cases = {
      {"/missing.mp4", 404, "404 page not found\n"},
      {"/clip.mp4/inside", 404, "404 page not found\n"},
      {"/folder.png", 404, "404 page not found\n"},
  };
  // Root can open files regardless of their mode bits, so the 403 case is added only for other
  // users.
  if (::geteuid() != 0) {
    // The file is written before its mode becomes 0, as it could not be opened for writing
    // afterwards.
    put("locked.mp4", "secret");
    ::chmod(dir_.file("locked.mp4").c_str(), 0);
    cases.push_back({"/locked.mp4", 403, "403 Forbidden\n"});
  }
  for (const auto& k : cases) {
    Answer a = exchange(port_, "GET", k.path);
    EXPECT_EQ(a.status, k.status) << k.path;
    EXPECT_EQ(a.body, k.body) << k.path;
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(FileAnswers, ServesBytesWithoutAModificationTime) {
  // These bytes have no modification time, so the condition has nothing to compare with and the
  // full page is sent.
  Answer whole = exchange(port_, "GET", "/page", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Last-Modified"), "<none>");
  EXPECT_EQ(whole.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(whole.body, page_);
  // "<html>" occupies bytes 0 to 5, so bytes 6 to 11 are exactly "<head>".
  Answer part = exchange(port_, "GET", "/page", "Range: bytes=6-11\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<head>");
}

}  // namespace
}  // namespace kovira::http
