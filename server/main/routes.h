// The route table: one ordered list of path, match, method and handler that
// the dispatcher walks. Each handler lives in the file named after its route,
// route_<name>.cc; the table itself is in routes.cc.
#pragma once

#include <span>
#include <string_view>

#include "http/http.h"

namespace kovira {

class Server;

// How a row's path is compared with the request path.
enum class Match {
  Exact,   // the whole path
  Prefix,  // the path begins with it
};

// Which methods a row takes.
enum class Method {
  Any,   // every method; the handler answers the others itself
  Get,   // GET only; other methods pass on to the next rows
  Post,  // POST only; other methods are answered 405 "POST required"
};

using Handler = void (*)(Server& s, http::Request& r, http::ResponseWriter& w);

struct Route {
  std::string_view path;
  Match match;
  Method method;
  Handler handler;
};

// The rows in the order they are tried; the first row that takes the request answers it.
std::span<const Route> routeTable();
// The row that answers `method` on `path`, or null when none does.
const Route* findRoute(std::string_view path, std::string_view method);

// The handlers, one file each (route_<name>.cc).
namespace routes {
void installedAppReady(Server& s, http::Request& r, http::ResponseWriter& w);  // route_installed_app_ready.cc
void quit(Server& s, http::Request& r, http::ResponseWriter& w);               // route_quit.cc
void build(Server& s, http::Request& r, http::ResponseWriter& w);              // route_build.cc
void engineStatus(Server& s, http::Request& r, http::ResponseWriter& w);       // route_engine_status.cc
void teamDirectory(Server& s, http::Request& r, http::ResponseWriter& w);      // route_team_directory.cc
void import(Server& s, http::Request& r, http::ResponseWriter& w);             // route_import.cc
void mediaList(Server& s, http::Request& r, http::ResponseWriter& w);          // route_media_list.cc
void mediaFile(Server& s, http::Request& r, http::ResponseWriter& w);          // route_media_file.cc
void remove(Server& s, http::Request& r, http::ResponseWriter& w);             // route_remove.cc
void voices(Server& s, http::Request& r, http::ResponseWriter& w);             // route_voices.cc
void tts(Server& s, http::Request& r, http::ResponseWriter& w);                // route_tts.cc
void export_(Server& s, http::Request& r, http::ResponseWriter& w);            // route_export.cc
void exportFile(Server& s, http::Request& r, http::ResponseWriter& w);         // route_export_file.cc
void combineAudio(Server& s, http::Request& r, http::ResponseWriter& w);       // route_combine_audio.cc
void task(Server& s, http::Request& r, http::ResponseWriter& w);               // route_task.cc
void taskCancel(Server& s, http::Request& r, http::ResponseWriter& w);         // route_task_cancel.cc
void clone(Server& s, http::Request& r, http::ResponseWriter& w);              // route_clone.cc
void renderDocument(Server& s, http::Request& r, http::ResponseWriter& w);     // route_render_document.cc
void serviceNotFound(Server& s, http::Request& r, http::ResponseWriter& w);    // route_service_not_found.cc
void workspaceFile(Server& s, http::Request& r, http::ResponseWriter& w);      // route_workspace_file.cc
}  // namespace routes

}  // namespace kovira
