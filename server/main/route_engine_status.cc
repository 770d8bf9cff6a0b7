// /__studio_engine_status: whether FFmpeg and FFprobe were found at start.
#include "main/routes.h"
#include "main/server.h"
#include "platform_windows/desktop.h"

namespace kovira {

void routes::engineStatus(Server& s, http::Request&, http::ResponseWriter& w) {
  // An empty path stands for a program that was not found. One missing program is enough: with
  // only ffmpeg set, ready is false and the message asks for setup.
  const bool ready = !s.settings().ffmpeg.empty() && !s.settings().ffprobe.empty();
  std::string out;
  // The writer appends to `out`, so the text is complete only after endObject().
  json::Writer j(out);
  j.beginObject();
  j.key("canInstall").boolean(false);
  j.key("cloudCloning").boolean(false);
  j.key("message").string(ready ? "Local FFmpeg and FFprobe are ready"
                                : "Setup required: install approved FFmpeg and FFprobe in Engine or on PATH, "
                                  "then restart Kovira. No automatic download is performed.");
  j.key("platform").string(platformName());
  j.key("ready").boolean(ready);
  j.key("voiceAvailable").boolean(true);
  j.endObject();
  respondRaw(w, out);
}

}  // namespace kovira
