// The one service object: its fields, its construction, and every operation
// that the route table calls. Operations return a result or an Error whose
// text is shown to the user as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/reader.h"
#include "common/result.h"
#include "http/http.h"
#include "json/json.h"
#include "tasks/tasks.h"

namespace kovira {

// Catalogue record of one imported item; fields in the order of its JSON form.
struct Media {
  std::string ID;
  std::string Name;
  std::string Type;  // "image", "video" or "audio"
  std::int64_t Size = 0;
  double Duration = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool HasAudio = false;
  bool Normalized = false;
  std::string Proxy;
  std::string Original;
  std::string VideoCodec;
  std::string AudioCodec;
  std::string CreatedAt;

  bool operator==(const Media&) const = default;
};

// Writes the record's fourteen members in declared order.
void writeJson(json::Writer& w, const Media& m);
std::string toJson(const Media& m);
// Reads a record leniently (keys in any letter case, unknown keys ignored, null
// leaves a field empty); a value of the wrong kind is an error.
Result<Media> mediaFromJson(const json::Value& v);

class Server {
 public:
  std::string root;    // install folder, absolute
  std::string data;    // data folder as given (may be relative)
  std::string token;   // launch token, 32 lowercase hexadecimal digits
  std::string origin;  // "http://127.0.0.1:PORT"
  std::string ffmpeg;  // full path, empty when not found
  std::string ffprobe; // full path, empty when not found
  mutable std::mutex mu;                          // the service's only lock
  std::unordered_map<std::string, Media> media;   // catalogue, under mu
  std::function<void()> shutdown;                 // set once before serving
  tasks::Registry tasks;                          // the tasks clients named, with their own lock
  std::chrono::milliseconds stallLimit = tasks::kStallLimit;  // a render without progress this long ends

  // Dispatcher: the HTTP handler for every request.
  void ServeHTTP(http::Request& r, http::ResponseWriter& w);
  // Request guard; false means it has already answered 403.
  bool auth(http::ResponseWriter& w, const http::Request& r) const;
  // Workspace files of the install folder, with the launch-token hand-off.
  void static_(http::ResponseWriter& w, const http::Request& r) const;
  // Team directory route (GET and POST).
  void directory(http::ResponseWriter& w, http::Request& r);
  // Import route: POST of a multipart form whose "file" part becomes a media item.
  void importRoute(http::ResponseWriter& w, http::Request& r);
  // Task routes: a task's state (GET) and its cancel (POST).
  void taskRoute(http::ResponseWriter& w, const http::Request& r);
  void taskCancelRoute(http::ResponseWriter& w, const http::Request& r);

  // Catalogue.
  void loadCatalogue();
  // The proxy path and a copy of the record, or the missing-media error.
  Result<std::pair<std::string, Media>> getMedia(const std::string& id) const;

  // Media tools.
  Result<std::string> tool(const Context& ctx, const std::string& exe,
                           const std::vector<std::string>& args) const;
  // With a task attached, the seconds FFmpeg reports written go to `wrote`
  // when given (one run of several), or else to the task's current stage.
  Result<void> ff(const Context& ctx, const std::vector<std::string>& args,
                  const std::function<void(double)>& wrote = {}) const;
  Result<Media> probe(const Context& ctx, const std::string& path) const;
  Result<Media> importFile(const Context& ctx, Reader& source, const std::string& fileName);

  // Render operations (exports folder, speech).
  Result<std::string> export_(const Context& ctx, const json::Object& doc);
  Result<std::optional<json::Array>> voices(const Context& ctx) const;
  Result<Media> tts(const Context& ctx, const json::Object& request);
  Result<std::string> combine(const Context& ctx, const json::Object& request);
};

// Full path of a media tool: <root>/Engine/<name>, <root>/Engine/bin/<name> (a file,
// not a folder), then the PATH; empty text when none is found.
std::string findTool(const std::string& root, const std::string& name);

// Builds the Server for an install folder, a data folder and an origin.
std::unique_ptr<Server> newServer(const std::string& root, const std::string& data,
                                  const std::string& origin);

// 32 lowercase hexadecimal digits from 16 secure random bytes.
std::string id();
// A user-given name as a stem safe for file names and headers.
std::string safe(std::string_view name);
// JSON answer: "Content-Type: application/json", the value and one line feed.
void respond(http::ResponseWriter& w, const json::Value& value);
void respond(http::ResponseWriter& w, const Media& m);
// Writes already encoded JSON text as the JSON answer.
void respondRaw(http::ResponseWriter& w, std::string_view json);
// Failure answer: 400 plain-text error with the error's text.
void fail(http::ResponseWriter& w, const Error& e);
// Number of a decoded JSON object: a finite number, or a text holding one, else `fallback`.
double number(const json::Object& o, std::string_view key, double fallback);
// Replacing write through "<path>.tmp" and a rename, flushed to disk.
Result<void> atomic(const std::string& path, std::string_view bytes);

// Fixed texts of this build.
inline constexpr std::string_view kIdentity = "kovira-desktop-4.1.7";

}  // namespace kovira
