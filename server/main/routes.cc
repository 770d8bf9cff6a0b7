// The dispatcher and the route table of the whole HTTP interface: headers
// common to every answer, the request guard, then the first row that takes
// the request. Service routes begin with "/__"; every other path names a
// workspace file.
#include "main/routes.h"

#include <array>

#include "main/server.h"

namespace kovira {
namespace {

constexpr std::array kRoutes{
    Route{"/__kovira/installed-app-ready", Match::Exact, Method::Get, routes::installedAppReady},
    Route{"/__kovira/quit", Match::Exact, Method::Any, routes::quit},
    Route{"/__kovira_build", Match::Exact, Method::Any, routes::build},
    Route{"/__studio_engine_status", Match::Exact, Method::Any, routes::engineStatus},
    Route{"/__kovira/success-team-directory", Match::Exact, Method::Any, routes::teamDirectory},
    Route{"/__studio_import", Match::Exact, Method::Post, routes::import},
    Route{"/__studio_media_list", Match::Exact, Method::Any, routes::mediaList},
    Route{"/__studio_media/", Match::Prefix, Method::Any, routes::mediaFile},
    Route{"/__studio_remove", Match::Exact, Method::Post, routes::remove},
    Route{"/__studio_voices", Match::Exact, Method::Any, routes::voices},
    Route{"/__studio_tts", Match::Exact, Method::Any, routes::tts},
    Route{"/__studio_export", Match::Exact, Method::Post, routes::export_},
    Route{"/__studio_export_file", Match::Exact, Method::Any, routes::exportFile},
    Route{"/__studio_combine_audio", Match::Exact, Method::Any, routes::combineAudio},
    Route{"/__studio_task", Match::Exact, Method::Any, routes::task},
    Route{"/__studio_task_cancel", Match::Exact, Method::Post, routes::taskCancel},
    Route{"/__studio_clone", Match::Prefix, Method::Any, routes::clone},
    Route{"/__studio_render_pdf", Match::Exact, Method::Any, routes::renderDocument},
    Route{"/__studio_render_html", Match::Exact, Method::Any, routes::renderDocument},
    Route{"/__", Match::Prefix, Method::Any, routes::serviceNotFound},
    Route{"", Match::Prefix, Method::Any, routes::workspaceFile},  // every other path names a workspace file
};

bool takes(const Route& route, std::string_view path, std::string_view method) {
  const bool pathMatches = route.match == Match::Exact ? path == route.path : path.starts_with(route.path);
  return pathMatches && (route.method != Method::Get || method == "GET");
}

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

const Route* findRoute(std::string_view path, std::string_view method) {
  for (const Route& route : kRoutes)
    if (takes(route, path, method)) return &route;
  return nullptr;
}

void Server::ServeHTTP(http::Request& r, http::ResponseWriter& w) {
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Referrer-Policy", "same-origin");
  if (!auth(w, r)) return;
  // The request's context carries the 30-minute deadline and ends when the
  // client goes away or this dispatcher returns.
  if (r.path.size() >= 3 && std::string_view(r.path).starts_with("/__")) w.header().set("Cache-Control", "no-store");
  const Route* route = findRoute(r.path, r.method);
  if (!route) return notFound(w);
  if (route->method == Method::Post && r.method != "POST") return http::plainError(w, 405, "POST required");
  route->handler(*this, r, w);
}

}  // namespace kovira
