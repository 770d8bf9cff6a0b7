// The request guard: host, origin, fetch site and launch token, in that order.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "main/server.h"
#include "support/recording_writer.h"

namespace kovira {
namespace {

// Runs Server::auth alone, without the dispatcher, over tables of requests. Each row gives a host,
// a path, some headers and the refusal expected, and check() builds the request, calls the guard
// and compares the outcome. The tables follow the guard's own order of host, origin, fetch site
// and token, and rows that break two rules at once pin down which one is reported. One server, set
// up with just a token and an origin, serves all the rows of a test.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr char kHost[] = "127.0.0.1:47653";
constexpr char kOrigin[] = "http://127.0.0.1:47653";

// These repeat the guard's texts word for word, so a changed wording there fails here.
constexpr char kHostMessage[] = "Invalid local host";
constexpr char kOriginMessage[] = "Cross-origin requests are not allowed";
constexpr char kSiteMessage[] = "Cross-site requests are not allowed";
constexpr char kTokenMessage[] = "Open Kovira from its launcher before using this service";

struct Case {
  // Printed with each failed check, because the line number in check() is the same for every row.
  const char* what;
  std::string host;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* refusal;  // nullptr: admitted
};

class GuardTest : public ::testing::Test {
 protected:

  // A refusal must be a complete plain-text 403, with the message and one newline as its body. An
  // admitted request must leave the writer untouched, since the route that follows still has to
  // write its own status and headers.
  void check(const Case& c) {
    http::Request r;
    r.method = "GET";
    r.host = c.host;
    r.path = c.path;
    r.target = c.path;
    // Headers are added one by one, so a row may repeat a name; the rows about the first header
    // and about a later Cookie header depend on that.
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    testing::RecordingWriter w;
    const bool admitted = server.auth(w, r);
    if (!c.refusal) {
      EXPECT_TRUE(admitted) << c.what << ": " << w.body;
      EXPECT_FALSE(w.headerSent()) << c.what;
      EXPECT_TRUE(w.body.empty()) << c.what;
      return;
    }
    EXPECT_FALSE(admitted) << c.what;
    EXPECT_EQ(w.status(), 403) << c.what;
    EXPECT_EQ(w.body, std::string(c.refusal) + "\n") << c.what;
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8") << c.what;
  }

  // A new server for each test, since the fixture is constructed anew every time.
  Server server{{.token = kToken, .origin = kOrigin}};
};

TEST_F(GuardTest, Host) {
  const Case cases[] = {
      {"own host", kHost, "/", {}, nullptr},
      {"name with the right port", "localhost:47653", "/", {}, kHostMessage},
      {"machine name on a service path", "studio-pc:47653", "/__studio_media_list", {{"X-Kovira-Token", kToken}},
       kHostMessage},
      {"address without the port", "127.0.0.1", "/", {}, kHostMessage},
      {"port with a leading zero", "127.0.0.1:047653", "/", {}, kHostMessage},
      {"other port", "127.0.0.1:47654", "/", {}, kHostMessage},
      {"trailing dot", "127.0.0.1:47653.", "/", {}, kHostMessage},
      {"no host at all", "", "/", {}, kHostMessage},
      // The host test comes first: a bad host with a bad origin reports the host.
      {"host before origin", "evil.example", "/", {{"Origin", "http://evil.example"}}, kHostMessage},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(GuardTest, OriginAndFetchSite) {
  // An empty Origin counts as none, while the word "null" is an origin like any other and does not
  // match. The origin must agree to the last character, so a closing slash or a capital scheme is
  // refused.
  const Case cases[] = {
      {"own origin", kHost, "/", {{"Origin", kOrigin}}, nullptr},
      {"empty origin passes", kHost, "/", {{"Origin", ""}}, nullptr},
      {"null origin", kHost, "/", {{"Origin", "null"}}, kOriginMessage},
      {"trailing slash", kHost, "/", {{"Origin", std::string(kOrigin) + "/"}}, kOriginMessage},
      {"other port", kHost, "/", {{"Origin", "http://127.0.0.1:47654"}}, kOriginMessage},
      {"other case", kHost, "/", {{"Origin", "HTTP://127.0.0.1:47653"}}, kOriginMessage},
      {"only the first origin counts", kHost, "/", {{"Origin", "http://evil.example"}, {"Origin", kOrigin}},
       kOriginMessage},
      {"header name in any case", kHost, "/", {{"oRiGiN", "http://evil.example"}}, kOriginMessage},
      {"same-origin", kHost, "/", {{"Sec-Fetch-Site", "same-origin"}}, nullptr},
      {"same-site", kHost, "/", {{"Sec-Fetch-Site", "same-site"}}, nullptr},
      {"none", kHost, "/", {{"Sec-Fetch-Site", "none"}}, nullptr},
      {"Cross-Site in capitals passes", kHost, "/", {{"Sec-Fetch-Site", "Cross-Site"}}, nullptr},
      {"cross-site", kHost, "/", {{"Sec-Fetch-Site", "cross-site"}}, kSiteMessage},
      {"cross-site even with the token", kHost, "/__studio_media_list",
       {{"Sec-Fetch-Site", "cross-site"}, {"X-Kovira-Token", kToken}}, kSiteMessage},
      {"origin before fetch site", kHost, "/", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
       kOriginMessage},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(GuardTest, LaunchToken) {
  // The form in which a browser sends the session cookie: its name, an equals sign and the token,
  // without quotes.
  const std::string cookie = std::string("kovira_session=") + kToken;
  // The token is needed from "/__" onwards, with the exact readiness path as the one exception. A
  // header that does not match is no refusal in itself, because the cookie is tried next. Among
  // cookies of the right name the first well-formed one decides: "old" ends the search and is
  // refused, but "a\b" holds a backslash, which no cookie value may, so the search goes on to the
  // right one. Blanks around a cookie are trimmed, whereas one inside the header's value makes it
  // differ.
  const Case cases[] = {
      {"workspace file without token", kHost, "/", {}, nullptr},
      {"asset without token", kHost, "/Assets/app.js", {}, nullptr},
      {"single underscore is a workspace path", kHost, "/_x", {}, nullptr},
      {"readiness without token", kHost, "/__kovira/installed-app-ready", {}, nullptr},
      {"readiness with a trailing slash needs it", kHost, "/__kovira/installed-app-ready/", {}, kTokenMessage},
      {"/__ itself needs it", kHost, "/__", {}, kTokenMessage},
      {"service path without token", kHost, "/__studio_media_list", {}, kTokenMessage},
      {"header", kHost, "/__studio_media_list", {{"X-Kovira-Token", kToken}}, nullptr},
      {"header name in any case", kHost, "/__studio_media_list", {{"x-kovira-token", kToken}}, nullptr},
      {"cookie", kHost, "/__studio_media_list", {{"Cookie", cookie}}, nullptr},
      {"wrong header, right cookie", kHost, "/__studio_media_list", {{"X-Kovira-Token", "nope"}, {"Cookie", cookie}},
       nullptr},
      {"empty header, right cookie", kHost, "/__studio_media_list", {{"X-Kovira-Token", ""}, {"Cookie", cookie}},
       nullptr},
      {"wrong header only", kHost, "/__studio_media_list", {{"X-Kovira-Token", "nope"}}, kTokenMessage},
      {"only the first header counts", kHost, "/__studio_media_list",
       {{"X-Kovira-Token", "nope"}, {"X-Kovira-Token", kToken}}, kTokenMessage},
      {"token in upper case", kHost, "/__studio_media_list", {{"X-Kovira-Token", "0123456789ABCDEF0123456789ABCDEF"}},
       kTokenMessage},
      {"header value with a blank", kHost, "/__studio_media_list", {{"X-Kovira-Token", std::string(kToken) + " "}},
       kTokenMessage},
      {"cookie among others", kHost, "/__studio_media_list", {{"Cookie", "theme=dark;  " + cookie + " ; x=1"}},
       nullptr},
      {"cookie in a later Cookie header", kHost, "/__studio_media_list", {{"Cookie", "a=b"}, {"Cookie", cookie}},
       nullptr},
      {"quoted cookie value", kHost, "/__studio_media_list",
       {{"Cookie", std::string("kovira_session=\"") + kToken + "\""}}, nullptr},
      {"first cookie of the name counts", kHost, "/__studio_media_list",
       {{"Cookie", "kovira_session=old; " + cookie}}, kTokenMessage},
      {"first cookie without a value counts", kHost, "/__studio_media_list",
       {{"Cookie", "kovira_session; " + cookie}}, kTokenMessage},
      {"malformed first cookie is skipped", kHost, "/__studio_media_list",
       {{"Cookie", "kovira_session=a\\b; " + cookie}}, nullptr},
      {"cookie name is exact", kHost, "/__studio_media_list",
       {{"Cookie", std::string("Kovira_Session=") + kToken}}, kTokenMessage},
      {"other cookie name", kHost, "/__studio_media_list", {{"Cookie", std::string("session=") + kToken}},
       kTokenMessage},
      {"token in the wrong header", kHost, "/__studio_media_list", {{"Authorization", kToken}}, kTokenMessage},
  };
  for (const auto& c : cases) check(c);
}

// The common headers are the dispatcher's business and are set before it calls the guard, so here
// the header list must still be empty after a request is admitted.
TEST_F(GuardTest, AddsNoHeaderOfItsOwn) {
  http::Request r;
  r.host = kHost;
  r.path = "/__studio_media_list";
  // The path is a service path, so the request passes through all four tests, the token's
  // included, before the headers are looked at.
  r.headers.add("X-Kovira-Token", kToken);
  testing::RecordingWriter w;
  ASSERT_TRUE(server.auth(w, r));
  EXPECT_TRUE(w.header().fields().empty());
}

}  // namespace
}  // namespace kovira
