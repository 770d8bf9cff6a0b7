// The render unit: exports of a timeline document, narration combine, voice
// listing and speech. Its operations reach the service only through Host,
// so the unit builds and tests without the routes that call it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/reader.h"
#include "common/result.h"
#include "json/json.h"
#include "media/media.h"

namespace kovira::render {

// What the render and speech operations need from the service.
class Host {
 public:
  virtual ~Host() = default;
  // The data folder as given (may be relative); exports and work folders go under it.
  virtual const std::string& dataFolder() const = 0;
  // The proxy path and a copy of the record, or the missing-media error.
  virtual Result<std::pair<std::string, Media>> getMedia(const std::string& id) const = 0;
  // Runs FFmpeg with `args`; its error text on failure. With a task attached,
  // the seconds FFmpeg reports written go to `wrote` when given (one run of
  // several), or else to the task's current stage.
  virtual Result<void> ff(const Context& ctx, const std::vector<std::string>& args,
                          const std::function<void(double)>& wrote = {}) const = 0;
  // Runs FFmpeg with `args` and gives back everything it wrote (a meter's log).
  virtual Result<std::string> ffOutput(const Context& ctx, const std::vector<std::string>& args) const = 0;
  // FFprobe's reading of a media file.
  virtual Result<Media> probe(const Context& ctx, const std::string& path) const = 0;
  // Imports a file's bytes as a new media item.
  virtual Result<Media> importFile(const Context& ctx, Reader& source, const std::string& fileName) = 0;
};

// Renders a timeline document into the exports folder; the output file's name.
Result<std::string> exportDocument(Host& host, const Context& ctx, const json::Object& doc);
// Joins narration clips into one MP3 file in the exports folder; its name.
Result<std::string> combineNarration(Host& host, const Context& ctx, const json::Object& request);
// The system's voices (none when its listing holds no list).
Result<std::optional<json::Array>> systemVoices(const Context& ctx);
// Speaks a request's text with the system's engine and imports it as a media item.
Result<Media> speakWithSystemVoice(Host& host, const Context& ctx, const json::Object& request);

}  // namespace kovira::render
