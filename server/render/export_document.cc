// The timeline document: its checks, the export's set-up and clean-up, the walk
// over tracks and clips, and how each clip's source is found.
#include <cmath>
#include <string>
#include <utility>

#include "common/names.h"
#include "files/files.h"
#include "render/export.h"
#include "render/numbers.h"
#include "tasks/tasks.h"

namespace kovira::render {
namespace {

// The clip that takes the count past this ends the export, so 300 are accepted and the 301st is
// refused. The refusal message spells the number out itself and has to change with it.
constexpr int kMaxClips = 300;

// A boolean member, or `fallback` for anything else.
bool flag(const json::Object& o, std::string_view key, bool fallback) {
  // Text is not converted: `"solo":"true"` leaves a track unsoloed, and `"visible":"no"` leaves it
  // shown.
  const json::Value* v = o.find(key);
  if (v && v->isBool()) return v->asBool();
  return fallback;
}

// A list member, or nullptr for anything else.
const json::Array* list(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v && v->isArray()) return &v->asArray();
  return nullptr;
}

// The match is exact, so a track with no type, or with "Audio", is treated as a picture track.
bool isAudioType(std::string_view type) { return type == "audio" || type == "narration" || type == "music"; }

// The walk calls this for audio tracks alone, so Main there means the type "audio".
Bus busOf(std::string_view type) {
  if (type == "music") return Bus::Music;
  if (type == "narration") return Bus::Narration;
  return Bus::Main;
}

// The first non-empty of two string members.
std::string_view eitherText(const json::Object& o, std::string_view first, std::string_view second) {
  // A first member that is empty or not text gives way to the second: `"mediaId":5` beside
  // `"MediaID":"a1"` yields a1.
  std::string_view v = text(o, first);
  return v.empty() ? text(o, second) : v;
}

// Removes a folder with its contents when the export leaves, however it leaves.
class FolderGuard {
 public:
  explicit FolderGuard(std::string path) : path_(std::move(path)) {}
  ~FolderGuard() { files::removeAll(path_); }
  // With a copy, the first guard to go would delete the folder while the other still stood for it.
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  std::string path_;
};

}  // namespace

Result<Settings> readSettings(const json::Object& doc) {
  Settings s;
  s.duration = number(doc, "duration", 0);
  // The negated comparison refuses NaN as well, which `s.duration <= 0` would let through.
  if (!(s.duration > 0) || s.duration > 7200) return failure("Video duration must be between 0 and 7200 seconds");
  // Fractions are cut before the parity test, so 1920.9 passes as 1920. The values stay double
  // until the range is checked, because casting something like -1e300 to int is undefined.
  double w = std::trunc(number(doc, "width", 1920));
  double h = std::trunc(number(doc, "height", 1080));
  if (w < 128 || h < 128 || w > 3840 || h > 2160 || std::fmod(w, 2) != 0 || std::fmod(h, 2) != 0)
    return failure("Choose an even output size between 128 and 3840\u00d72160");
  s.width = static_cast<int>(w);
  s.height = static_cast<int>(h);
  // Clamping comes before the cast, which keeps the cast in range: 10 becomes 15, 120 becomes 60
  // and 29.97 becomes 29.
  s.fps = static_cast<int>(std::trunc(clamp(number(doc, "fps", 30), 15, 60)));
  return s;
}

namespace {

std::string exportName(std::string_view name, std::string_view tag, std::string_view extension) {
  return safe(name) + "_" + std::string(tag) + std::string(extension);
}

}  // namespace

std::string outputName(const json::Object& doc, std::string_view tag) {
  return exportName(text(doc, "name"), tag, ".mp4");
}

// If the path cannot be made absolute it is returned as given, so callers get no error from here.
std::string absolute(const std::string& path) {
  if (files::isAbsolute(path)) return path;
  auto full = files::makeAbsolute(path);
  return full ? *full : path;
}

ExportFile newExportFile(const std::string& dataFolder, std::string_view name, std::string_view extension) {
  const std::string exportsDir = files::join(absolute(dataFolder), "exports");
  (void)files::makeDirs(exportsDir, 0700);
  ExportFile out;
  // The first eight characters of the id serve as the tag, which tells exports of one document
  // name apart. The file itself is not created here.
  out.name = exportName(name, id().substr(0, 8), extension);
  out.path = files::join(exportsDir, out.name);
  return out;
}

// Walks the tracks into two lists, pictures and sounds, each clip with its ffmpeg input number,
// then feeds both into one graph and moves the result into the plan. Any clip's error ends the
// planning, while clips that are merely out of range or silent are skipped.
Result<Plan> planExport(const json::Object& doc, const Settings& settings, const Environment& env) {
  const double D = settings.duration;
  Graph g;
  beginVideo(g, settings);

  const json::Array* tracks = list(doc, "tracks");
  // Declared out here because `tracks` may point at it for the rest of the function.
  json::Array none;
  if (!tracks) tracks = &none;

  // Settled before the walk, since a solo on one track silences audio tracks anywhere in the list.
  // Picture tracks and muted tracks count as soloing too.
  bool soloed = false;
  for (const json::Value& t : *tracks)
    if (t.isObject() && flag(t.asObject(), "solo", false)) soloed = true;

  const bool fill = text(doc, "fitMode") == "fill";
  Walked walked;
  walked.duckMusic = flag(doc, "duckMusic", false);
  walked.normalizeAudio = flag(doc, "normalizeAudio", false);
  // Input 0 is the background, so clips start at 1.
  int nextInput = 1;
  int counted = 0;

  // Later pictures are laid over earlier ones, so walking backwards puts the first track on top.
  for (auto it = tracks->rbegin(); it != tracks->rend(); ++it) {
    if (!it->isObject()) continue;
    const json::Object& track = it->asObject();
    const std::string_view type = text(track, "type");
    const bool audio = isAudioType(type);
    if (audio) {
      // Muted wins over solo, as it is tested first.
      if (flag(track, "muted", false)) continue;
      if (soloed && !flag(track, "solo", false)) continue;
    } else if (!flag(track, "visible", true)) {
      continue;
    }
    const json::Array* clips = list(track, "clips");
    if (!clips) continue;

    for (const json::Value& c : *clips) {
      if (!c.isObject()) continue;
      const json::Object& o = c.asObject();
      // Counting comes before the timing and source checks, so dropped clips use up the limit too.
      // The count also names the overlay files.
      if (++counted > kMaxClips) return failure("Export is limited to 300 clips");

      Clip clip;
      // Borrowed from `doc`, which must stay unchanged while the clips are in use.
      clip.object = &o;
      // Numbers may also be spelled `Start`, but a lower-case member wins even when it is not a
      // number, unlike the text lookup of eitherText.
      clip.start = field(o, "start", 0);
      const double duration = field(o, "duration", 0);
      clip.trim = field(o, "trimStart", 0);
      clip.speed = clamp(field(o, "speed", 1), 0.25, 4);
      if (clip.start < 0 || clip.trim < 0 || duration <= 0 || clip.start >= D) continue;
      // A clip running past the end is cut: start 8 and duration 5 in a 10 second timeline leave
      // 2.
      clip.length = duration < D - clip.start ? duration : D - clip.start;

      bool sound = false;
      const std::string_view dataUrl = eitherText(o, "renderDataUrl", "RenderDataURL");
      if (!dataUrl.empty()) {
        clip.path = files::join(env.renderDir, "overlay-" + std::to_string(counted) + ".png");
        if (auto written = writeOverlay(dataUrl, clip.path); !written) return written.error();
        clip.still = true;
        clip.overlay = true;
      } else {
        // Looked up before the track kind or the clip's mute is considered, so an unknown id fails
        // the export even on a muted clip.
        auto found = env.media(std::string(eitherText(o, "mediaId", "MediaID")));
        if (!found) return found.error();
        clip.path = std::move(found->first);
        clip.still = found->second.Type == "image";
        sound = found->second.HasAudio;
      }

      if (audio) {
        // Leaving before `nextInput++` keeps the input numbers free of gaps.
        if (flag(o, "muted", false) || !sound) continue;
        clip.input = nextInput++;
        walked.sound.emplace_back(clip, busOf(type));
      } else {
        clip.input = nextInput++;
        walked.visual.emplace_back(clip, fill);
      }
    }
  }

  Plan plan;
  if (groupSounds(plan, walked, env.renderDir)) {
    // The groups take the sound clips' place, read after the pictures.
    nextInput = 1;
    // Pictures walked as 1 and 3 around a sound 2 become 1 and 2, and the sound side continues
    // from 3.
    for (auto& [clip, clipFill] : walked.visual) clip.input = nextInput++;
    for (auto& [clip, bus] : walked.sound) clip.input = nextInput++;
  }
  // Clips join the graph in the order of their inputs, pictures and sound
  // each in the order walked.
  for (std::size_t v = 0, a = 0; v < walked.visual.size() || a < walked.sound.size();) {
    // Merges two lists already sorted by input. ffmpeg numbers inputs by the order of their `-i`
    // options, so joining out of order would attach filters to the wrong file.
    if (a == walked.sound.size() ||
        (v < walked.visual.size() && walked.visual[v].first.input < walked.sound[a].first.input)) {
      addVisualClip(g, settings, walked.visual[v].first, walked.visual[v].second);
      ++v;
    } else {
      addAudioClip(g, walked.sound[a].first, walked.sound[a].second);
      ++a;
    }
  }
  closeVideo(g);
  const Loudness loudness = walked.normalizeAudio ? Loudness::Normalize : Loudness::Plain;
  const bool hasSound = closeAudio(g, settings, walked.duckMusic, loudness);
  const std::string partial = partialPath(env.outputPath);
  finishArguments(g, settings, hasSound, partial);

  if (hasSound && walked.normalizeAudio) {
    // The sound alone, for the loudness measure.
    Graph alone = soundAlone(walked, settings, Loudness::Measure);
    plan.measureArgs = std::move(alone.args);
    plan.measureArgs.insert(plan.measureArgs.end(), {"-filter_complex", graphText(alone.statements), "-map", "[outa]"});
    // Copied while `g` is still whole; its arguments and statements are moved out just below.
    plan.gainStatement = g.gainStatement;
  }
  plan.settings = settings;
  plan.args = std::move(g.args);
  plan.statements = std::move(g.statements);
  plan.hasSound = hasSound;
  plan.outputName = env.outputName;
  plan.outputPath = env.outputPath;
  plan.partialPath = partial;
  // Runs last because it is handed the plan with its arguments, statements and paths filled in.
  if (auto parts = planParts(plan, walked, env.renderDir); !parts) return parts.error();
  return plan;
}

Result<std::string> exportDocument(Host& host, const Context& ctx, const json::Object& doc) {
  auto settings = readSettings(doc);
  // Refused settings return before any folder is made.
  if (!settings) return settings.error();

  auto renderDir = files::makeTempDir(absolute(host.dataFolder()), "render-");
  if (!renderDir) return renderDir.error();
  // Stands from here on, so a failed plan also removes the overlays already written. On success
  // the folder lasts until runPlan has returned.
  FolderGuard removeRender(*renderDir);

  const ExportFile output = newExportFile(host.dataFolder(), text(doc, "name"), ".mp4");
  Environment env;
  env.renderDir = *renderDir;
  env.outputName = output.name;
  env.outputPath = output.path;
  // Holds `host` by reference, which is sound because `env` ends with this call.
  env.media = [&host](const std::string& mediaId) -> Result<std::pair<std::string, Media>> {
    auto found = host.getMedia(mediaId);
    if (!found) return found.error();
    // A proxy gone from disk is as missing as an unknown id.
    auto info = files::stat(found->first);
    if (!info || !info->regular) return failure("Media is missing; reopen its portable project or import it again");
    found->first = absolute(found->first);
    return found;
  };

  auto plan = planExport(doc, *settings, env);
  if (!plan) return plan.error();
  return runPlan(ctx, host, std::move(*plan));
}

}  // namespace kovira::render
