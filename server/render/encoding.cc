// The end of an export: the finished FFmpeg argument list, the run, the check
// of the written file, and its removal when either fails.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "files/files.h"
#include "main/tools.h"
#include "render/export.h"
#include "render/numbers.h"

namespace kovira::render {

void finishArguments(Graph& g, const Settings& s, bool hasSound, const std::string& outputPath) {
  std::string graph;
  for (std::size_t i = 0; i < g.statements.size(); ++i) {
    if (i) graph += ';';
    graph += g.statements[i];
  }
  g.args.insert(g.args.end(), {"-filter_complex", std::move(graph), "-map", "[outv]"});
  if (hasSound) g.args.insert(g.args.end(), {"-map", "[outa]", "-c:a", "aac", "-b:a", "192k"});
  g.args.insert(g.args.end(), {"-t", decimal4(s.duration), "-r", std::to_string(s.fps), "-c:v", "libx264", "-preset",
                               "fast", "-crf", "20", "-pix_fmt", "yuv420p", "-movflags", "+faststart", outputPath});
}

bool outputPasses(const Result<Media>& probed, const Settings& s, bool hasSound) {
  if (!probed) return false;
  if (!(std::fabs(probed->Duration - s.duration) <= 0.3)) return false;
  if (probed->Width != s.width || probed->Height != s.height) return false;
  return !hasSound || probed->HasAudio;
}

std::string partialPath(const std::string& outputPath) {
  const std::string_view ext = ".mp4";
  std::string stem = outputPath;
  if (stem.size() >= ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0)
    stem.resize(stem.size() - ext.size());
  return stem + ".partial.mp4";
}

Result<double> integratedLoudness(std::string_view log) {
  const std::size_t summary = log.rfind("Summary:");
  if (summary == std::string_view::npos) return failure("Export could not measure its loudness");
  const std::size_t at = log.find("I:", summary);
  if (at == std::string_view::npos) return failure("Export could not measure its loudness");
  std::size_t from = at + 2;
  while (from < log.size() && log[from] == ' ') ++from;
  std::size_t to = from;
  while (to < log.size() && (log[to] == '-' || log[to] == '.' || (log[to] >= '0' && log[to] <= '9'))) ++to;
  const std::string value(log.substr(from, to - from));
  char* end = nullptr;
  const double lufs = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(lufs))
    return failure("Export could not measure its loudness");
  return lufs;
}

void setGain(Plan& plan, double gainDb) {
  if (plan.gainStatement < 0) return;
  std::string& st = plan.statements[static_cast<std::size_t>(plan.gainStatement)];
  st = st.substr(0, st.rfind(",volume=")) + normalizeTail(gainDb);
  std::string graph;
  for (std::size_t i = 0; i < plan.statements.size(); ++i) graph += (i ? ";" : "") + plan.statements[i];
  for (std::size_t i = 0; i + 1 < plan.args.size(); ++i)
    if (plan.args[i] == "-filter_complex") plan.args[i + 1] = graph;
}

Result<std::string> runPlan(const Context& ctx, const Server& server, Plan plan) {
  if (!plan.measureArgs.empty()) {
    if (server.ffmpeg.empty()) return server.ff(ctx, plan.measureArgs).error();
    auto log = server.tool(ctx, server.ffmpeg, ffArguments(plan.measureArgs));
    if (!log) return log.error();
    auto lufs = integratedLoudness(*log);
    if (!lufs) return lufs.error();
    // A silent mix (the meter's floor) is left as it is.
    setGain(plan, *lufs > -70 ? std::clamp(kTargetLoudness - *lufs, -60.0, 60.0) : 0);
  }
  if (auto ran = server.ff(ctx, plan.args); !ran) {
    files::removeAll(plan.partialPath);
    return ran.error();
  }
  if (!outputPasses(server.probe(ctx, plan.partialPath), plan.settings, plan.hasSound)) {
    files::removeAll(plan.partialPath);
    return failure("Export did not pass duration, resolution and audio validation");
  }
  if (auto moved = files::rename(plan.partialPath, plan.outputPath); !moved) {
    files::removeAll(plan.partialPath);
    return moved.error();
  }
  return plan.outputName;
}

}  // namespace kovira::render
