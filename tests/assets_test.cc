// Workspace files through the real executable: the page with its token
// hand-off, the favicon, content types, ranges and conditional requests, and
// the confined install folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testing.h"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;

// Tests search answers for this text, so it must not occur in the page or in any file that may be
// served.
constexpr char kSecret[] = "SECRET-BESIDE-THE-INSTALL-FOLDER";
const std::string kPage = "<!doctype html>\n<html><head><title>Studio</title></head><body>x</body></html>\n";

// One folder and one service are shared by all the tests here, so a test must leave the files as
// it found them. Requests go out without the launch token, which shows that these routes answer
// without one.
class Assets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp = new TempDir;
    const std::string root = temp->file("Kovira");
    fs::create_directories(root + "/Assets/media");
    writeFile(root + "/Kovira.html", kPage);
    writeFile(root + "/Assets/Kovira_Favicon_4_1_5.ico", "icon bytes");
    writeFile(root + "/Assets/app.js", "console.log(1);");
    writeFile(temp->file("secret.png"), kSecret);
    fs::create_symlink("../../secret.png", root + "/Assets/media/leak.png");
    mp4 = root + "/Assets/media/clip.mp4";
    // Ten frames of 64x36 make a real clip that is small, yet longer than the 200 bytes the range
    // test asks for.
    makeMedia(mp4, {"-f", "lavfi", "-i", "testsrc=size=64x36:rate=10:duration=1", "-pix_fmt", "yuv420p"});
    ServiceOptions options;
    options.root = root;
    service = new Service(options);
  }
  static void TearDownTestSuite() {
    // The service goes first because its root lies inside the temporary folder.
    delete service;
    delete temp;
  }
  static HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request(service->port(), {"GET", target, std::move(headers), {}});
  }
  static inline TempDir* temp = nullptr;
  static inline Service* service = nullptr;
  static inline std::string mp4;
};

TEST_F(Assets, PageHandsOverTheToken) {
  auto r = get("/");
  ASSERT_EQ(r.status, 200);
  const std::string token = service->token();
  // Checked before the token is built into the expected cookie and page, so an empty token cannot
  // match by accident.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(r.header("Set-Cookie"), "kovira_session=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  std::string expected = kPage;
  // "<head>" is 6 characters long, so the tag lands straight after it and before the title; the
  // rest of the page must be unchanged.
  expected.insert(expected.find("<head>") + 6, "<meta name=\"kovira-launch-token\" content=\"" + token + "\">");
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
  EXPECT_FALSE(r.header("Last-Modified"));
  // The page never answers 304.
  auto again = get("/Kovira.html", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  // A date in 2100 is later than the file's own, so a route that honoured the condition would
  // answer 304 here.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, expected);
}

TEST_F(Assets, FaviconIsRewritten) {
  auto r = get("/favicon.ico");
  EXPECT_EQ(r.status, 200);
  // The bytes are those of the versioned icon under Assets, although the request names another
  // path.
  EXPECT_EQ(r.body, "icon bytes");
  EXPECT_EQ(r.header("Content-Type"), "image/vnd.microsoft.icon");
  EXPECT_FALSE(r.header("Cache-Control"));
  EXPECT_FALSE(r.header("Set-Cookie"));
  // The rewrite matches the exact case only.
  EXPECT_EQ(get("/FAVICON.ICO").status, 404);
}

TEST_F(Assets, OneRangeGivesPartialContentAndTwoTheWholeFile) {
  const std::string bytes = readFile(mp4);
  // With more than 200 bytes, the ranges below lie inside the file and a 100-byte part differs
  // from the whole.
  ASSERT_GT(bytes.size(), 200u);
  // Both ends of a range are inclusive, so 0-99 is 100 bytes.
  auto one = get("/Assets/media/clip.mp4", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, bytes.substr(0, 100));
  EXPECT_EQ(one.header("Content-Range"), "bytes 0-99/" + std::to_string(bytes.size()));
  EXPECT_EQ(one.header("Content-Type"), "video/mp4");
  auto two = get("/Assets/media/clip.mp4", {{"Range", "bytes=0-9,50-59"}});
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.body, bytes);
  EXPECT_EQ(two.header("Accept-Ranges"), "bytes");
  // The start lies far past the end of the small clip, so nothing can be served.
  auto beyond = get("/Assets/media/clip.mp4", {{"Range", "bytes=99999999-"}});
  EXPECT_EQ(beyond.status, 416);
}

TEST_F(Assets, ModificationTimeGivesNotModified) {
  auto first = get("/Assets/app.js");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/javascript; charset=utf-8");
  // The server's own value is sent back unchanged, so the test depends on no clock or date format.
  const auto modified = first.header("Last-Modified");
  ASSERT_TRUE(modified);
  auto cached = get("/Assets/app.js", {{"If-Modified-Since", *modified}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
}

TEST_F(Assets, RefusedPaths) {
  // These cover wrong case, empty and dot segments, a trailing slash, a colon, a folder, and the
  // percent-encoded forms of a backslash, dots and a zero byte.
  const char* targets[] = {
      "/assets/app.js", "//app.js", "/Assets//app.js", "/Assets/./app.js", "/Assets/../Kovira.html",
      "/Assets/app.js/", "/Assets%5Capp.js", "/Assets/a:b.js", "/Assets/media", "/Assets/media/leak.png",
      "/Assets/%2E%2E/Kovira.html", "/Kovira.html%00.png", "/../secret.png", "/%2E%2E/secret.png",
  };
  for (const char* target : targets) {
    auto r = get(target);
    // Either refusal will do, but only the 404 has a fixed text, compared below.
    EXPECT_TRUE(r.status == 404 || r.status == 400) << target << " " << r.status;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << target;
    // The cookie carries the launch token, so a refusal must not set it.
    EXPECT_FALSE(r.header("Set-Cookie")) << target;
    if (r.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << target;
    }
  }
}

TEST_F(Assets, HeadGetsHeadersOnly) {
  auto r = request(service->port(), {"HEAD", "/", {}, {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  // HEAD hands over the session cookie just as GET does.
  EXPECT_TRUE(r.header("Set-Cookie"));
}

}  // namespace
}  // namespace kovira::testing
