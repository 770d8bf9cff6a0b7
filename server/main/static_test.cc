// Workspace files: rewriting, the allow-list, the confined root, the page's
// token hand-off and the content types.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "main/routes.h"
#include "main/server.h"
#include "support/recording_writer.h"
#include "support/testing.h"

namespace kovira {
namespace {

namespace fs = std::filesystem;
using testing::RecordingWriter;
using testing::writeFile;

// The same digits are written out in kMeta and kCookie, so the three constants must be changed
// together.
constexpr char kToken[] = "00112233445566778899aabbccddeeff";
constexpr char kMeta[] = "<meta name=\"kovira-launch-token\" content=\"00112233445566778899aabbccddeeff\">";
constexpr char kCookie[] = "kovira_session=00112233445566778899aabbccddeeff; Path=/; HttpOnly; SameSite=Strict";
constexpr char kSecret[] = "SECRET-OUTSIDE-THE-INSTALL-FOLDER";
// The marker "<head>" occupies bytes 21 to 26, so the meta element is inserted at offset 27; the
// range test below depends on this position.
const std::string kPage = "<!doctype html><html><head><title>K</title></head><body>studio</body></html>";
const std::string kWoff2 = std::string("wOF2") + std::string(60, '\x01');
// The explicit length 4 is needed because the first byte is NUL: without it the string would be
// built empty and the font would lose its leading bytes.
const std::string kTtf = std::string("\x00\x01\x00\x00", 4) + std::string(60, '\x02');

// Each test gets a new install folder inside a temporary folder, with the files that must not be
// served placed beside it.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.file("Kovira");
    fs::create_directories(root_ + "/Assets/sub/dir");
    // A folder with an allowed extension, to show that the name alone is not enough to be served.
    fs::create_directories(root_ + "/Assets/folder.png");
    // Its path begins with the text of the install folder's path, so a plain comparison of path
    // beginnings would take it for a folder inside the root.
    fs::create_directories(temp_.file("Kovira-sibling"));
    writeFile(root_ + "/Kovira.html", kPage);
    writeFile(root_ + "/Other.HTML", "<head><head>x");
    writeFile(root_ + "/caps.html", "<HEAD><title>t</title></HEAD>");
    writeFile(root_ + "/attrs.html", "<head lang=\"en\">x");
    writeFile(root_ + "/nohead.html", "<body>x</body>");
    writeFile(root_ + "/app.js", "top();");
    writeFile(root_ + "/FAVICON.ICO", "upper-case icon");
    writeFile(root_ + "/Assets/Kovira_Favicon_4_1_5.ico", "the icon");
    writeFile(root_ + "/Assets/app.JS", "assets();");
    writeFile(root_ + "/Assets/style.css", "a{}");
    writeFile(root_ + "/Assets/a.png", "\x89PNG\r\n\x1a\n");
    writeFile(root_ + "/Assets/page.htm", "<head>");
    writeFile(root_ + "/Assets/data.txt", "text");
    writeFile(root_ + "/Assets/README", "readme");
    writeFile(root_ + "/Assets/sub/dir/font.woff2", kWoff2);
    writeFile(root_ + "/Assets/font.ttf", kTtf);
    writeFile(root_ + "/Assets/clip.mp4", std::string(4096, 'v'));
    writeFile(temp_.file("secret.png"), kSecret);
    writeFile(temp_.file("secret.html"), std::string("<head>") + kSecret);
    writeFile(temp_.file("Kovira-sibling/x.png"), kSecret);
    // A relative link target is resolved from the folder that holds the link: this one stays in
    // Assets, while "../../secret.png" climbs from Assets past the install folder.
    fs::create_symlink("a.png", root_ + "/Assets/alias.png");
    fs::create_symlink("../../secret.png", root_ + "/Assets/leak.png");
    fs::create_symlink("../secret.html", root_ + "/leak.html");
    fs::create_symlink("../Kovira-sibling/x.png", root_ + "/Assets/sibling.png");
    fs::create_symlink(fs::absolute(temp_.file("secret.png")), root_ + "/Assets/absolute.png");
    fs::create_symlink("..", root_ + "/Assets/up");
    // Built directly rather than through newServer, so no data folder is created, no media tool is
    // looked up and no catalogue is loaded.
    server_ = std::make_unique<Server>(ServerSettings{.root = root_, .token = kToken});
  }

  // Calls the handler directly, without the dispatcher or its request guard, so the requests need
  // no token and the results are those of the handler alone.
  RecordingWriter get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                      const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    for (auto& [name, value] : headers) r.headers.add(name, value);
    RecordingWriter w;
    routes::workspaceFile(*server_, r, w);
    return w;
  }

  // Members are destroyed in reverse order, so the server goes before the temporary folder that
  // holds its root.
  testing::TempDir temp_;
  std::string root_;
  std::unique_ptr<Server> server_;
};

TEST_F(StaticTest, DefaultPageCarriesTheToken) {
  auto w = get("/");
  EXPECT_EQ(w.status(), 200);
  std::string expected = kPage;
  // 6 is the length of "<head>", which puts the meta element directly behind the marker.
  expected.insert(expected.find("<head>") + 6, kMeta);
  EXPECT_EQ(w.body, expected);
  // The whole list of values is compared, so a second Set-Cookie header would fail the test as
  // well.
  EXPECT_EQ(w.sentHeaders().values("Set-Cookie"), std::vector<std::string_view>{kCookie});
  EXPECT_EQ(w.headerValue("Cache-Control"), "no-store");
  EXPECT_EQ(w.headerValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(w.sentHeaders().has("Last-Modified"));
  // The length has to count the inserted meta element; the size of the file on disk would be too
  // small.
  EXPECT_EQ(w.headerValue("Content-Length"), std::to_string(expected.size()));
}

// Only the exact lower-case text "<head>" is a marker. A page without it is sent unchanged, but
// still gets the cookie and "no-store", so the hand-off does not depend on the marker.
TEST_F(StaticTest, HeadMarkerVariants) {
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/Other.HTML", std::string("<head>") + kMeta + "<head>x"},  // extension in capitals; first marker only
      {"/caps.html", "<HEAD><title>t</title></HEAD>"},             // capitals: no meta element
      {"/attrs.html", "<head lang=\"en\">x"},                      // attributes: no meta element
      {"/nohead.html", "<body>x</body>"},
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.headerValue("Set-Cookie"), kCookie) << c.path;
    EXPECT_EQ(w.headerValue("Cache-Control"), "no-store") << c.path;
  }
}

TEST_F(StaticTest, PageIgnoresModificationTimeButHonoursRanges) {
  // The date is later than the file's modification time, so an ordinary file could be answered
  // 304. The page must be sent in full all the same.
  auto notModified = get("/", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(notModified.status(), 200);
  auto range = get("/", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status(), 206);
  // Bytes 0 to 9 lie before the marker, so the original page can serve as the expected text here.
  EXPECT_EQ(range.body, kPage.substr(0, 10));
  std::string page = kPage;
  page.insert(page.find("<head>") + 6, kMeta);
  // The meta element starts at offset 27 and is 76 bytes long, so bytes 30 to 59 lie wholly inside
  // it and none of them exist in the file on disk.
  auto middle = get("/", {{"Range", "bytes=30-59"}});  // the range applies to the page with its meta element
  EXPECT_EQ(middle.status(), 206);
  EXPECT_EQ(middle.body, page.substr(30, 30));
  // Several ranges in one request are not answered as parts: the whole page comes back with 200.
  auto two = get("/", {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(two.status(), 200);
  EXPECT_EQ(two.body, page);
}

// Files that are not pages get the opposite headers: a modification time, but no cookie and no
// "no-store". The first row also shows the rewrite, since the install folder has no favicon.ico in
// lower case and the icon comes from Assets.
TEST_F(StaticTest, FilesServed) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/favicon.ico", "the icon", "image/vnd.microsoft.icon"},
      {"/FAVICON.ICO", "upper-case icon", "image/vnd.microsoft.icon"},  // not rewritten
      {"/Assets/Kovira_Favicon_4_1_5.ico", "the icon", "image/vnd.microsoft.icon"},
      {"/Assets/app.JS", "assets();", "text/javascript; charset=utf-8"},
      {"/app.js", "top();", "text/javascript; charset=utf-8"},
      {"/Assets/style.css", "a{}", "text/css; charset=utf-8"},
      {"/Assets/alias.png", "\x89PNG\r\n\x1a\n", "image/png"},  // a link that stays inside
      {"Assets/a.png", "\x89PNG\r\n\x1a\n", "image/png"},       // no leading slash
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.headerValue("Content-Type"), c.type) << c.path;
    EXPECT_TRUE(w.sentHeaders().has("Last-Modified")) << c.path;
    EXPECT_EQ(w.headerValue("Accept-Ranges"), "bytes") << c.path;
    EXPECT_FALSE(w.sentHeaders().has("Cache-Control")) << c.path;
    EXPECT_FALSE(w.sentHeaders().has("Set-Cookie")) << c.path;
  }
}

TEST_F(StaticTest, FontsAreTypedByContent) {
  // This font lies two folders below Assets, so the row also covers nested paths.
  auto woff2 = get("/Assets/sub/dir/font.woff2");
  EXPECT_EQ(woff2.status(), 200);
  EXPECT_EQ(woff2.body, kWoff2);
  EXPECT_EQ(woff2.headerValue("Content-Type"), "font/woff2");
  auto ttf = get("/Assets/font.ttf");
  EXPECT_EQ(ttf.status(), 200);
  EXPECT_EQ(ttf.headerValue("Content-Type"), "font/ttf");
}

TEST_F(StaticTest, NotFound) {
  // The elements are std::string so that the last path keeps its NUL: 12 characters of
  // "/Kovira.html", the NUL and ".png" make 17. Cut at the NUL, it would name the page that
  // carries the token.
  const std::string cases[] = {
      "/assets/app.js",       // prefix case
      "//app.js",             // invalid elements
      "/Assets//a.png",
      "/Assets/./a.png",
      "/Assets/../Kovira.html",
      "/Assets/a.png/",
      "/Assets/a:b.png",
      "/Assets\\a.png",
      "/Assets/page.htm",     // extension not allowed or absent
      "/Assets/data.txt",
      "/Assets/README",
      "/Assets/folder.png",   // not a regular file
      "/Assets/missing.png",
      "/kovira.html",         // names are looked up as they stand
      "/Assets/leak.png",     // links leading outside
      "/leak.html",
      "/Assets/sibling.png",
      "/Assets/absolute.png",
      "/Assets/up/secret.png",
      std::string("/Kovira.html\0.png", 17),  // never cut short at a NUL
  };
  // Every reason for refusal gives the same status, body and type, and no refusal hands out the
  // cookie.
  for (const auto& path : cases) {
    auto w = get(path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_FALSE(w.sentHeaders().has("Set-Cookie")) << path;
  }
}

TEST_F(StaticTest, NothingOutsideTheRootIsEverServed) {
  const std::string attempts[] = {
      "/../secret.png",      "/Assets/../../secret.png", "/Assets/leak.png",   "/leak.html",
      "/Assets/sibling.png", "/Assets/absolute.png",     "/Assets/up/secret.png", "/Assets/up/secret.html",
      "/../Kovira-sibling/x.png", "/Assets/up/Kovira-sibling/x.png",
  };
  for (const auto& path : attempts) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      auto w = get(path, {}, method);
      // The text is searched for instead of compared, so it is also found behind the "<head>" of
      // secret.html. The status is checked as well because an answer to HEAD may have no body to
      // search.
      EXPECT_EQ(w.body.find(kSecret), std::string::npos) << method << " " << path;
      EXPECT_NE(w.status(), 200) << method << " " << path;
    }
  }
}

TEST_F(StaticTest, MissingInstallFolder) {
  // Replaces the server made by SetUp with one whose root was never created; the request must end
  // in the plain 404 and not in another error.
  server_ = std::make_unique<Server>(ServerSettings{.root = temp_.file("nowhere"), .token = kToken});
  auto w = get("/");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
}  // namespace kovira
