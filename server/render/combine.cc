// Narration combine: checks every clip before anything runs, then one FFmpeg
// run pads and joins them into a 48000 Hz stereo MP3 (LAME, 192 kbit/s), which
// is probed before its name is answered. A failed run or check leaves no file.
#include "render/combine.h"

#include <string>
#include <vector>

#include "files/files.h"
#include "json/json.h"
#include "common/names.h"
#include "render/export.h"
#include "render/host.h"
#include "render/numbers.h"
#include "tasks/tasks.h"

namespace kovira {

std::string narrationGraph(std::size_t clips, double gap) {
  std::string graph, labels;
  for (std::size_t i = 0; i < clips; ++i) {
    std::string n = std::to_string(i);
    std::string silence = decimal4(i + 1 < clips ? gap : 0.0);
    graph += "[" + n + ":a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=" + silence + "[a" + n + "];";
    labels += "[a" + n + "]";
  }
  return graph + labels + "concat=n=" + std::to_string(clips) + ":v=0:a=1[out]";
}

Result<std::string> render::combineNarration(Host& host, const Context& ctx, const json::Object& request) {
  const json::Value* clipsValue = request.find("clips");
  std::size_t count = clipsValue && clipsValue->isArray() ? clipsValue->asArray().size() : 0;
  if (count == 0 || count > 300) return failure("Choose between 1 and 300 narration clips");
  double gap = clamp(number(request, "gap", 0.15), 0, 10);

  std::vector<std::string> args;
  double length = gap * static_cast<double>(count - 1);  // the joined file's, for the progress figure
  for (const auto& clip : clipsValue->asArray()) {
    if (!clip.isObject()) return failure("Invalid audio clip");
    auto found = host.getMedia(std::string(json::text(clip.asObject(), "mediaId")));
    if (!found) return found.error();
    if (!found->second.HasAudio) return failure("Clip has no audio");
    length += found->second.Duration;
    args.push_back("-i");
    args.push_back(found->first);
  }

  const ExportFile file = newExportFile(host.dataFolder(), json::text(request, "name"), ".mp3");
  const std::string& output = file.path;

  args.insert(args.end(), {"-filter_complex", narrationGraph(count, gap), "-map", "[out]", "-c:a", "libmp3lame",
                           "-b:a", "192k", output});
  tasks::stage(ctx, "join", length);
  if (auto run = host.ff(ctx, args); !run) {
    files::removeAll(output);
    return run.error();
  }
  tasks::stage(ctx, "check");
  auto measured = host.probe(ctx, output);
  if (!measured || !measured->HasAudio || !(measured->Duration > 0)) {
    files::removeAll(output);
    return failure("Combined narration failed validation");
  }
  return file.name;
}

}  // namespace kovira
