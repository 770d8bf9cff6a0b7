// The one service object: the settings it is built from, the catalogue, the
// locks, and the operations the routes call (the routes themselves are in
// routes.h and route_<name>.cc). It is the render unit's Host. Operations
// return a result or an Error whose text is shown to the user as it stands.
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
#include "common/names.h"
#include "common/reader.h"
#include "common/result.h"
#include "common/version.h"
#include "http/http.h"
#include "json/json.h"
#include "media/media.h"
#include "render/host.h"
#include "tasks/tasks.h"

namespace kovira {
namespace http {
class FormFile;
}

// What one Server is built from; fixed once it is built.
struct ServerSettings {
  std::string root = {};     // install folder, absolute
  std::string data = {};     // data folder as given (may be relative)
  std::string token = {};    // launch token, 32 lowercase hexadecimal digits
  std::string origin = {};   // "http://127.0.0.1:PORT"
  std::string ffmpeg = {};   // full path, empty when not found
  std::string ffprobe = {};  // full path, empty when not found
  // A render that reports no progress for this long is ended.
  std::chrono::milliseconds stallLimit = tasks::kStallLimit;
};

class Server : public render::Host {
 public:
  Server() = default;
  explicit Server(ServerSettings settings) : settings_(std::move(settings)) {}
  const ServerSettings& settings() const { return settings_; }

  // The hook the quit route starts on a thread of its own; set once before serving.
  void setShutdown(std::function<void()> hook) { shutdown_ = std::move(hook); }
  void requestShutdown() const;

  // The tasks clients named; the registry has its own lock.
  tasks::Registry& tasks() { return tasks_; }

  // The lock of the team directory file (see directoryMu_).
  std::mutex& directoryLock() { return directoryMu_; }

  // Dispatcher: the HTTP handler for every request, through the route table (main/routes.h).
  void ServeHTTP(http::Request& r, http::ResponseWriter& w);
  // Request guard; false means it has already answered 403.
  bool auth(http::ResponseWriter& w, const http::Request& r) const;

  // Catalogue.
  void loadCatalogue();
  // A copy of every record, in no particular order.
  std::vector<Media> mediaList() const;
  // Adds or replaces the record under its id.
  void addMedia(const Media& m);
  // Takes the record of that id out, if there is one.
  void removeMedia(const std::string& id);
  // The proxy path and a copy of the record, or the missing-media error.
  Result<std::pair<std::string, Media>> getMedia(const std::string& id) const override;
  const std::string& dataFolder() const override { return settings_.data; }

  // Media tools.
  Result<std::string> tool(const Context& ctx, const std::string& exe,
                           const std::vector<std::string>& args) const;
  Result<void> ff(const Context& ctx, const std::vector<std::string>& args,
                  const std::function<void(double)>& wrote = {}) const override;
  Result<std::string> ffOutput(const Context& ctx, const std::vector<std::string>& args) const override;
  Result<Media> probe(const Context& ctx, const std::string& path) const override;
  Result<Media> importFile(const Context& ctx, Reader& source, const std::string& fileName) override;
  // The same for an uploaded form file: a spilled upload that nobody has read
  // yet is moved into place instead of being copied.
  Result<Media> importUpload(const Context& ctx, http::FormFile& upload, const std::string& fileName);

  // The render unit's operations (render/host.h) on this service.
  Result<std::string> export_(const Context& ctx, const json::Object& doc);
  Result<std::optional<json::Array>> voices(const Context& ctx) const;
  Result<Media> tts(const Context& ctx, const json::Object& request);
  Result<std::string> combine(const Context& ctx, const json::Object& request);

 private:
  // An import whose content is `source`, or, when `whole` names a file of
  // `size` bytes holding all of it, that file.
  Result<Media> importFrom(const Context& ctx, Reader& source, const std::string& whole, std::uint64_t size,
                           const std::string& fileName);

  ServerSettings settings_;
  // Guards media_: held only while a record is looked up, copied or added,
  // never across a tool run, a body read or an answer.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Media> media_;
  // Guards the team directory file: held from its read (GET) or replacement
  // (POST, once the body has been read) until the answer is written.
  std::mutex directoryMu_;
  std::function<void()> shutdown_;
  tasks::Registry tasks_;
};

// Full path of a media tool: <root>/Engine/<name>, <root>/Engine/bin/<name> (a file,
// not a folder), then the PATH; empty text when none is found.
std::string findTool(const std::string& root, const std::string& name);

// Builds the Server for an install folder, a data folder and an origin; a
// render without progress for `stallLimit` is ended.
std::unique_ptr<Server> newServer(const std::string& root, const std::string& data, const std::string& origin,
                                  std::chrono::milliseconds stallLimit = tasks::kStallLimit);

// JSON answer: "Content-Type: application/json", the value and one line feed.
void respond(http::ResponseWriter& w, const json::Value& value);
void respond(http::ResponseWriter& w, const Media& m);
// Writes already encoded JSON text as the JSON answer.
void respondRaw(http::ResponseWriter& w, std::string_view json);
// Failure answer: 400 plain-text error with the error's text.
void fail(http::ResponseWriter& w, const Error& e);
// The plain 404 answer "404 page not found".
void notFound(http::ResponseWriter& w);
// Replacing write through "<path>.tmp" and a rename, flushed to disk.
Result<void> atomic(const std::string& path, std::string_view bytes);

// Fixed texts of this build.
inline constexpr std::string_view kIdentity = "kovira-desktop-" KOVIRA_VERSION;

}  // namespace kovira
