// The export route through the dispatcher: its method, the document read
// through the 250 MiB limit where reading stops, and the answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "main/server.h"
#include "support/recording_writer.h"
#include "support/testing.h"

namespace kovira {
namespace {

// "{" followed by endless blanks: a document that never ends, counting what is read.
class EndlessDocument : public Reader {
 public:
  Result<std::size_t> read(char* out, std::size_t size) override {
    // An empty read must leave the buffer alone, since the opening brace below is written to
    // out[0].
    if (size == 0) return std::size_t{0};
    std::memset(out, ' ', size);
    // Only the first read that delivers bytes starts with the brace; blanks follow for ever, so
    // only the limit can end the document.
    if (read_ == 0) out[0] = '{';
    read_ += size;
    return size;
  }
  std::uint64_t read_ = 0;
};

class ExportRoute : public ::testing::Test {
 protected:
  void SetUp() override { server = newServer(root.path(), data.path(), "http://127.0.0.1:47653"); }

  testing::RecordingWriter call(const std::string& method, Reader& body) {
    http::Request r;
    r.method = method;
    r.target = r.path = "/__studio_export";
    r.host = "127.0.0.1:47653";
    // The host has to match the origin given to newServer and the token has to be the server's
    // own, or the guard answers 403 before the route is reached.
    r.headers.add("X-Kovira-Token", server->settings().token);
    r.body = &body;
    // The dispatcher dereferences the context of every admitted request, so it must be set.
    r.context = &ctx;
    testing::RecordingWriter w;
    server->ServeHTTP(r, w);
    return w;
  }

  // Declared before the server, so both folders outlive it.
  testing::TempDir root, data;
  std::unique_ptr<Server> server;
  Context ctx;
};

TEST_F(ExportRoute, ReadingStopsAtTheLimit) {
  EndlessDocument body;
  auto w = call("POST", body);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "unexpected EOF\n");
  // Exactly 250 times 1,048,576: not one byte is asked for beyond the limit.
  EXPECT_EQ(body.read_, 262144000u);
}

// The method is tested before the body, and its case matters. "null" is accepted as a document and
// fails only at the duration, while a height of 99 is both odd and below 128.
TEST_F(ExportRoute, MethodAndDocumentShape) {
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"GET", "{}", 405, "POST required\n"},
      {"post", "{}", 405, "POST required\n"},
      {"POST", "", 400, "unexpected EOF\n"},
      {"POST", "null", 400, "Video duration must be between 0 and 7200 seconds\n"},
      {"POST", R"({"duration":1,"height":99} trailing text is ignored)", 400,
       "Choose an even output size between 128 and 3840\u00d72160\n"},
  };
  for (const auto& c : cases) {
    testing::StringReader body(c.body);
    auto w = call(c.method, body);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.body;
    EXPECT_EQ(w.body, c.answer) << c.method << " " << c.body;
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
  }
  testing::StringReader list("[1]");
  auto w = call("POST", list);
  EXPECT_EQ(w.status(), 400);
  // The wording for an array is left open; there only has to be some message before the newline.
  EXPECT_NE(w.body, "\n");
  // Nothing was created for any of them.
  EXPECT_TRUE(testing::listDir(data.path()).empty());
}

}  // namespace
}  // namespace kovira
