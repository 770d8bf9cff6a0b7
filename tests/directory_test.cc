// The team directory through the real executable: answers and the file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/testing.h"

namespace kovira::testing {
namespace {

constexpr char kPath[] = "/__kovira/success-team-directory";

// The steps run in order on one service, and each relies on the file the step before it left.
TEST(Directory, GetPostAndOtherMethods) {
  Service service;
  const std::string file = service.data() + "/success-team-directory.json";

  auto empty = service.get(kPath);
  EXPECT_EQ(empty.status, 200);
  // Answers end in a line feed, while the stored file has none.
  EXPECT_EQ(empty.body, "{\"contacts\":[],\"initialized\":false}\n");
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  EXPECT_EQ(empty.header("Cache-Control"), "no-store");
  // Reading an empty directory must not create its file.
  EXPECT_FALSE(pathExists(file));

  auto stored = service.post(kPath, R"({"contacts":[ {"n":"A"}, {"role":"CSM"}, {"n":"<C>"} ], "x":1} junk)");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "{\"contacts\":[{\"n\":\"A\"},{\"n\":\"\\u003cC\\u003e\"}]}\n");
  EXPECT_EQ(readFile(file), "{\"contacts\":[{\"n\":\"A\"},{\"n\":\"\\u003cC\\u003e\"}]}");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(file + ".tmp"));

  auto read = service.get(kPath);
  EXPECT_EQ(read.body, stored.body);

  // A hand-edited file loses its legacy contacts on the next read.
  writeFile(file, "{\"contacts\":[{\"role\":\"ase\",\"directorySchema\":3},{\"role\":\"ase\",\"directorySchema\":2}]}");
  // The entry with schema 3 goes and the one with schema 2 stays; the read also writes the
  // shortened list back to the file.
  auto cleaned = service.get(kPath);
  EXPECT_EQ(cleaned.body, "{\"contacts\":[{\"role\":\"ase\",\"directorySchema\":2}]}\n");
  EXPECT_EQ(readFile(file), "{\"contacts\":[{\"role\":\"ase\",\"directorySchema\":2}]}");

  auto bad = service.post(kPath, "[1,2]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
  // A refused body leaves the stored contacts as they were.
  EXPECT_EQ(readFile(file), "{\"contacts\":[{\"role\":\"ase\",\"directorySchema\":2}]}");

  for (const char* method : {"PUT", "DELETE", "HEAD"}) {
    auto r = service.call({method, kPath, {}, {}});
    EXPECT_EQ(r.status, 405) << method;
    // An answer to HEAD has no body, so the text is compared for the other methods only.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "Method not allowed\n") << method;
    }
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << method;
  }
  // request() adds no token by itself, unlike the calls made through the service object.
  EXPECT_EQ(request(service.port(), {"GET", kPath, {}, {}}).status, 403);  // the token is required
}

TEST(Directory, BodyLongerThanTheLimitIsRefused) {
  Service service;
  // The string alone is 22,020,096 bytes. The JSON around it is well formed, so broken syntax
  // cannot be the reason for the 400.
  const std::string body = R"({"contacts":[")" + std::string(21 * 1024 * 1024, 'x') + R"("]})";
  auto r = service.post(kPath, body);
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(pathExists(service.data() + "/success-team-directory.json"));
}

// A directory upload that stalls half-way holds up neither the media list nor
// other requests; once its body is complete it is stored and answered as usual.
TEST(Directory, AStalledPostBlocksNoOtherRoute) {
  Service service;
  const std::string body = R"({"contacts":[{"n":"A"}]})";
  // The length announces all 24 bytes, though only part of them is sent at first. "Connection:
  // close" lets the last loop read until the end of the stream.
  const std::string head = "POST " + std::string(kPath) + " HTTP/1.1\r\nHost: " + service.host() +
                           "\r\nX-Kovira-Token: " + service.token() + "\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(body.size()) +
                           "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  const int stalled = sendAndKeepOpen(service.port(), head);
  ASSERT_GE(stalled, 0);
  // The interim answer comes once the route reads the body: from here on the
  // POST is in its handler, where a lock held over the body would block the rest.
  std::string interim;
  // Reading byte by byte stops exactly at the blank line and takes nothing from the final answer.
  // A timeout or a closed connection also ends the loop, and the comparison below then fails.
  char byte;
  for (pollfd p{stalled, POLLIN, 0}; !interim.ends_with("\r\n\r\n") && ::poll(&p, 1, 20000) > 0 &&
                                     ::recv(stalled, &byte, 1, 0) == 1;)
    interim += byte;
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // Five of the 24 bytes leave the handler waiting for the other 19.
  ASSERT_EQ(::send(stalled, body.data(), 5, MSG_NOSIGNAL), 5);

  const auto list = request(service.port(), {"GET", "/__studio_media_list", {{"X-Kovira-Token", service.token()}}, {}},
                            std::chrono::seconds(20));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"files\":[],\"media\":[]}\n");
  // This is the same route as the stalled POST; it still reports an uninitialized directory, since
  // nothing of the partial body has been stored.
  const auto directory = service.get(kPath);
  EXPECT_EQ(directory.status, 200);
  EXPECT_EQ(directory.body, "{\"contacts\":[],\"initialized\":false}\n");

  ASSERT_EQ(::send(stalled, body.data() + 5, body.size() - 5, MSG_NOSIGNAL), static_cast<ssize_t>(body.size() - 5));
  std::string answer;
  char buffer[4096];
  // recv returns 0 once the service closes the connection, so the whole answer is gathered however
  // it was split.
  for (ssize_t n; (n = ::recv(stalled, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(stalled);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // Including the blank line before the JSON shows that the body is exactly this text.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"contacts\":[{\"n\":\"A\"}]}\n")) << answer;
  EXPECT_EQ(readFile(service.data() + "/success-team-directory.json"), "{\"contacts\":[{\"n\":\"A\"}]}");
}

}  // namespace
}  // namespace kovira::testing
