// The request guard through the real executable: host (also from an
// absolute-form target), origin, fetch site and the launch token.
#include <gtest/gtest.h>

#include <string>

#include "support/testing.h"

namespace kovira::testing {
namespace {

// Runs one table of requests against a single service and compares each answer with the expected
// status and, for refusals, the exact text and headers. The service starts before the first test
// of the suite and is deleted after the last, so tests added here share its state. Host, token,
// port and origin are read from it when the test runs, and the rows are built from them.
class Guard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new Service; }
  static void TearDownTestSuite() { delete service; }
  static inline Service* service = nullptr;
};

TEST_F(Guard, Refusals) {
  const std::string host = service->host();
  const std::string token = service->token();
  const std::string port = std::to_string(service->port());
  // The four request fields are method, target, headers and body, in that order. A null `body`
  // means that only the status is checked.
  struct Case {
    const char* what;
    HttpRequest request;
    int status;
    const char* body;
  };
  // Several rows pin a choice that is easy to lose. "Cross-Site" passes where "cross-site" is
  // refused, so the value is compared with its case. A wrong token header does not spoil a right
  // cookie, but of two cookies with the same name the first one counts: "old" before the real
  // token gives 403.
  const Case cases[] = {
      {"page", {"GET", "/", {}, {}}, 200, nullptr},
      {"machine name", {"GET", "/", {{"Host", "localhost:" + port}}, {}}, 403, "Invalid local host\n"},
      {"address without port", {"GET", "/", {{"Host", "127.0.0.1"}}, {}}, 403, "Invalid local host\n"},
      {"leading zero", {"GET", "/", {{"Host", "127.0.0.1:0" + port}}, {}}, 403, "Invalid local host\n"},
      {"absolute-form target naming another host", {"GET", "http://evil.example/", {{"Host", host}}, {}}, 403,
       "Invalid local host\n"},
      {"absolute-form target naming this host", {"GET", "http://" + host + "/", {{"Host", "evil.example"}}, {}},
       200, nullptr},
      {"null origin", {"GET", "/", {{"Origin", "null"}}, {}}, 403, "Cross-origin requests are not allowed\n"},
      {"origin with a slash", {"GET", "/", {{"Origin", service->origin() + "/"}}, {}}, 403,
       "Cross-origin requests are not allowed\n"},
      {"origin of another port", {"GET", "/", {{"Origin", "http://127.0.0.1:1"}}, {}}, 403,
       "Cross-origin requests are not allowed\n"},
      {"own origin", {"GET", "/", {{"Origin", service->origin()}}, {}}, 200, nullptr},
      {"cross-site", {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, {}}, 403,
       "Cross-site requests are not allowed\n"},
      {"Cross-Site", {"GET", "/", {{"Sec-Fetch-Site", "Cross-Site"}}, {}}, 200, nullptr},
      {"no token", {"GET", "/__studio_engine_status", {}, {}}, 403,
       "Open Kovira from its launcher before using this service\n"},
      {"percent-encoded service path", {"GET", "/%5F%5Fstudio_engine_status", {}, {}}, 403,
       "Open Kovira from its launcher before using this service\n"},
      {"percent-encoded service path with token", {"GET", "/%5F%5Fstudio_engine_status", {{"X-Kovira-Token", token}}, {}},
       200, nullptr},
      {"header", {"GET", "/__studio_engine_status", {{"X-Kovira-Token", token}}, {}}, 200, nullptr},
      {"cookie", {"GET", "/__studio_engine_status", {{"Cookie", "kovira_session=" + token}}, {}}, 200, nullptr},
      {"wrong header, right cookie",
       {"GET", "/__studio_engine_status", {{"X-Kovira-Token", "x"}, {"Cookie", "a=b; kovira_session=" + token}}, {}},
       200, nullptr},
      {"earlier cookie of the name", 
       {"GET", "/__studio_engine_status", {{"Cookie", "kovira_session=old; kovira_session=" + token}}, {}}, 403,
       "Open Kovira from its launcher before using this service\n"},
      {"readiness with a slash", {"GET", "/__kovira/installed-app-ready/", {}, {}}, 403,
       "Open Kovira from its launcher before using this service\n"},
  };
  // The checks inside are EXPECTs, so one failing row does not hide the rows after it; `what`
  // names the row in the report.
  for (const auto& c : cases) {
    auto r = request(service->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Rows that expect 200 carry no text, which also skips the header checks, since those describe
    // refusals.
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.what;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.what;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.what;
      EXPECT_EQ(r.header("Referrer-Policy"), "same-origin") << c.what;
      EXPECT_FALSE(r.header("Cache-Control")) << c.what;  // refused before the service headers
    }
  }
}

}  // namespace
}  // namespace kovira::testing
