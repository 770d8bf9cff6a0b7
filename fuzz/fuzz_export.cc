// Any timeline document gives either an error message or a plan whose graph
// is wired correctly: every label read was made once before and is read once,
// every input stream names an input, [outv] exists, [outa] exists exactly
// when the sound arguments are there, and the list ends in the output path.
//
// Input that reads as a JSON object is the document itself. Anything else is
// turned into a document eight bytes per clip, so that even short runs from
// an empty corpus reach every part of the walk.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "files/files.h"
#include "json/json.h"
#include "render/export.h"

namespace {

using namespace kovira;

// A 1x1 PNG, and (in the other key form) one cut after its signature.
constexpr const char* kWholePng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// A catalogue that knows every id: four named kinds, the rest told by a hash;
// ids that begin with 'x' are missing.
Result<std::pair<std::string, Media>> fakeMedia(const std::string& mediaId) {
  if (!mediaId.empty() && mediaId[0] == 'x')
    return failure("Media is missing; reopen its portable project or import it again");
  static const char* const kinds[] = {"image", "audio", "video", "silent"};
  std::size_t kind = std::hash<std::string>{}(mediaId) % 4;
  for (std::size_t k = 0; k < 4; ++k)
    if (mediaId == kinds[k]) kind = k;
  Media m;
  m.ID = mediaId;
  m.Type = kind == 3 ? "video" : kinds[kind];
  m.HasAudio = kind == 1 || kind == 2;
  return std::pair{"/media/" + mediaId + "/proxy", m};
}

// Eight bytes per clip: track (0-7: two of each kind) and source, track flags
// (solo, muted, hidden), duration, start, trim, speed, rotation, transition.
json::Object byteDocument(const std::uint8_t* data, std::size_t size) {
  static const char* const types[] = {"", "audio", "music", "narration"};
  static const char* const sources[] = {"image", "audio", "video", "silent", "", "", "xmissing", ""};
  static const char* const transitions[] = {"", "cut", "cross", "white", "black", "dissolve"};
  json::Array clips[8];
  json::Object tracks[8];
  for (int t = 0; t < 8; ++t) tracks[t].set("type", types[t % 4]);
  const std::uint8_t head = size ? data[0] : 0;
  for (std::size_t at = 1; at + 8 <= size; at += 8) {
    const std::uint8_t* b = data + at;
    const int t = b[0] % 8;
    const int source = (b[0] >> 3) % 8;
    json::Object clip;
    if (source == 4) clip.set("renderDataUrl", kWholePng);
    else if (source == 5) clip.set("RenderDataURL", "data:image/png;base64,iVBORw0KGgo");
    else if (source == 7) clip.set("MediaID", "video");
    else clip.set("mediaId", sources[source]);
    if (b[1] & 1) tracks[t].set("solo", true);
    if (b[1] & 2) tracks[t].set("muted", true);
    if (b[1] & 4) tracks[t].set("visible", false);
    if (b[1] & 8) clip.set("muted", true);
    clip.set("duration", (b[2] - 8) / 16.0);
    clip.set(b[1] & 16 ? "Start" : "start", (b[3] - 8) / 16.0);
    clip.set("trimStart", (b[4] - 8) / 32.0);
    clip.set("speed", b[5] / 32.0);
    clip.set("rotation", (b[6] - 128) * 3.0);
    clip.set("transition", transitions[b[7] % 6]);
    clip.set("transitionDuration", (b[7] / 6) / 8.0);
    clip.set("volume", b[6] / 64.0);
    clip.set("fadeIn", (b[2] % 16) / 4.0);
    clip.set("fadeOut", (b[3] % 16) / 4.0);
    clip.set("w", b[4] * 4.0);
    clip.set("h", b[5] * 3.0);
    clip.set("x", b[6] - 100.0);
    clip.set("opacity", b[7] / 200.0);
    clips[t].push_back(std::move(clip));
  }
  json::Array trackList;
  for (int t = 0; t < 8; ++t) {
    tracks[t].set("clips", std::move(clips[t]));
    trackList.push_back(std::move(tracks[t]));
  }
  json::Object doc;
  doc.set("duration", 1 + (head & 15));
  doc.set("width", 320);
  doc.set("height", 240);
  if (head & 16) doc.set("fitMode", "fill");
  if (head & 32) doc.set("duckMusic", true);
  if (head & 64) doc.set("normalizeAudio", true);
  doc.set("tracks", std::move(trackList));
  return doc;
}

// A render folder for one run, removed with the overlays written into it.
class RenderDir {
 public:
  RenderDir() {
    auto made = files::makeTempDir("/tmp", "fuzz-export-");
    if (!made) std::abort();
    path_ = *made;
  }
  ~RenderDir() { files::removeAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int count(const std::vector<std::string>& args, std::string_view what) {
  int n = 0;
  for (const auto& a : args) n += a == what;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  const json::Object doc = value && value->isObject() ? std::move(value->asObject()) : byteDocument(data, size);

  auto settings = render::readSettings(doc);
  if (!settings) {
    if (settings.error().message.empty()) __builtin_trap();
    return 0;
  }
  RenderDir dir;
  render::Environment env;
  env.renderDir = dir.path();
  env.outputName = render::outputName(doc, "00000000");
  env.outputPath = "/exports/" + env.outputName;
  env.media = fakeMedia;

  auto plan = render::planExport(doc, *settings, env);
  if (!plan) {
    if (plan.error().message.empty()) __builtin_trap();
    return 0;
  }
  if (!render::checkLabels(plan->statements, count(plan->args, "-i"))) __builtin_trap();

  std::string graph;
  bool outa = false;
  for (const auto& s : plan->statements) {
    graph += (graph.empty() ? "" : ";") + s;
    if (s.size() >= 6 && s.compare(s.size() - 6, 6, "[outa]") == 0) outa = true;
  }
  if (outa != plan->hasSound || count(plan->args, "[outa]") != (plan->hasSound ? 1 : 0)) __builtin_trap();
  if (count(plan->args, graph) != 1 || count(plan->args, "[outv]") != 1) __builtin_trap();
  if (plan->args.back() != render::partialPath(env.outputPath)) __builtin_trap();
  return 0;
}
