// The end of an export: the finished FFmpeg argument list, the run, the check
// of the written file, and its removal when either fails.
#include <cmath>
#include <iterator>
#include <string>

#include "files/files.h"
#include "render/export.h"
#include "render/numbers.h"

namespace kovira::render {

namespace {

// The file states how its colours are meant: BT.709 primaries, transfer and
// matrix in limited range, as the graph converted them.
const char* const kColourTags[] = {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                   "-color_range", "tv"};

}  // namespace

void finishArguments(Graph& g, const Settings& s, bool hasSound, const std::string& outputPath) {
  std::string graph;
  for (std::size_t i = 0; i < g.statements.size(); ++i) {
    if (i) graph += ';';
    graph += g.statements[i];
  }
  g.args.insert(g.args.end(), {"-filter_complex", std::move(graph), "-map", "[outv]"});
  if (hasSound) g.args.insert(g.args.end(), {"-map", "[outa]", "-c:a", "aac", "-b:a", "192k"});
  g.args.insert(g.args.end(), {"-t", decimal4(s.duration), "-r", std::to_string(s.fps), "-c:v", "libx264", "-preset",
                               "fast", "-crf", "20", "-pix_fmt", "yuv420p"});
  g.args.insert(g.args.end(), std::begin(kColourTags), std::end(kColourTags));
  g.args.insert(g.args.end(), {"-threads", "16", "-movflags", "+faststart", outputPath});
}

bool outputPasses(const Result<Media>& probed, const Settings& s, bool hasSound) {
  if (!probed) return false;
  if (!(std::fabs(probed->Duration - s.duration) <= 0.3)) return false;
  if (probed->Width != s.width || probed->Height != s.height) return false;
  return !hasSound || probed->HasAudio;
}

Result<std::string> runPlan(const Context& ctx, const Server& server, const Plan& plan) {
  if (auto ran = plan.parts.empty() ? server.ff(ctx, plan.args) : runParts(ctx, server, plan); !ran) {
    files::removeAll(plan.outputPath);
    return ran.error();
  }
  if (!outputPasses(server.probe(ctx, plan.outputPath), plan.settings, plan.hasSound)) {
    files::removeAll(plan.outputPath);
    return failure("Export did not pass duration, resolution and audio validation");
  }
  return plan.outputName;
}

}  // namespace kovira::render
