// The route table walked row by row: every row is reached by a request for
// its own path (no earlier row hides it), the method rules hold, and the
// dispatcher answers a POST-only row's other methods with 405.
#include "main/routes.h"

#include <gtest/gtest.h>

#include <string>

#include "main/server.h"
#include "support/recording_writer.h"
#include "support/testing.h"

namespace kovira {
namespace {

// A request path that this row's match takes.
std::string samplePath(const Route& route) {
  return route.match == Match::Exact ? std::string(route.path) : std::string(route.path) + "x";
}

TEST(RouteTable, EveryRowAnswersItsOwnPath) {
  for (const Route& route : routeTable()) {
    const std::string path = samplePath(route);
    for (const char* method : {"GET", "POST", "PUT"}) {
      if (route.method == Method::Get && std::string(method) != "GET") continue;
      EXPECT_EQ(findRoute(path, method), &route) << method << " " << path;
    }
  }
}

TEST(RouteTable, GetRowsPassOtherMethodsOnAndTheLastRowTakesEveryPath) {
  for (const Route& route : routeTable()) {
    if (route.method != Method::Get) continue;
    const Route* other = findRoute(samplePath(route), "POST");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, &route) << route.path;
  }
  ASSERT_FALSE(routeTable().empty());
  const Route& last = routeTable().back();
  for (const char* path : {"/", "/Kovira.html", "/Assets/a.png", "x"}) EXPECT_EQ(findRoute(path, "DELETE"), &last);
}

TEST(RouteTable, PostRowsAnswerOtherMethods405ThroughTheDispatcher) {
  testing::TempDir root, data;
  auto server = newServer(root.path(), data.path(), "http://127.0.0.1:47653");
  Context ctx;
  int postRows = 0;
  for (const Route& route : routeTable()) {
    if (route.method != Method::Post) continue;
    ++postRows;
    http::Request r;
    r.method = "GET";
    r.target = r.path = samplePath(route);
    r.host = "127.0.0.1:47653";
    r.headers.add("X-Kovira-Token", server->settings().token);
    r.context = &ctx;
    testing::RecordingWriter w;
    server->ServeHTTP(r, w);
    EXPECT_EQ(w.status(), 405) << route.path;
    EXPECT_EQ(w.body, "POST required\n") << route.path;
    EXPECT_EQ(w.header().get("Cache-Control"), "no-store") << route.path;
  }
  EXPECT_GT(postRows, 0);
}

}  // namespace
}  // namespace kovira
