// The end of an export: the finished FFmpeg argument list, the run, the check
// of the written file, and its removal when either fails.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "files/files.h"
#include "render/export.h"
#include "render/host.h"
#include "render/numbers.h"
#include "tasks/tasks.h"

namespace kovira::render {

namespace {

// The file states how its colours are meant: BT.709 primaries, transfer and
// matrix in limited range, as the graph converted them.
const char* const kColourTags[] = {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                   "-color_range", "tv"};

}  // namespace

std::string graphText(const std::vector<std::string>& statements) {
  std::string graph;
  for (const auto& st : statements) {
    if (!graph.empty()) graph += ';';
    graph += st;
  }
  return graph;
}

void finishArguments(Graph& g, const Settings& s, bool hasSound, const std::string& outputPath) {
  g.args.insert(g.args.end(), {"-filter_complex", graphText(g.statements), "-map", "[outv]"});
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

std::string partialPath(const std::string& outputPath) {
  const std::string_view ext = ".mp4";
  std::string stem = outputPath;
  if (stem.size() >= ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0)
    stem.resize(stem.size() - ext.size());
  return stem + ".partial.mp4";
}

namespace {

// The number after `label` in the summary of the meter's log.
Result<double> summaryValue(std::string_view log, std::string_view section, std::string_view label) {
  const auto missing = [] { return failure("Export could not measure its loudness"); };
  std::size_t at = log.rfind("Summary:");
  if (at == std::string_view::npos) return missing();
  if (!section.empty() && (at = log.find(section, at)) == std::string_view::npos) return missing();
  if ((at = log.find(label, at)) == std::string_view::npos) return missing();
  std::size_t from = at + label.size();
  while (from < log.size() && log[from] == ' ') ++from;
  std::size_t to = from;
  while (to < log.size() && log[to] != ' ' && log[to] != '\n' && log[to] != '\r') ++to;
  const std::string value(log.substr(from, to - from));
  if (value == "-inf") return -std::numeric_limits<double>::infinity();
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(v)) return missing();
  return v;
}

// The meter's summary of a run; its log is kept at the information level.
Result<std::string> meter(const Context& ctx, const Host& host, std::vector<std::string> args) {
  args.insert(args.end(), {"-loglevel", "info", "-nostats", "-f", "null", "-"});
  return host.ffOutput(ctx, args);
}

}  // namespace

Result<double> integratedLoudness(std::string_view log) { return summaryValue(log, "", "I:"); }

Result<double> truePeak(std::string_view log) { return summaryValue(log, "True peak:", "Peak:"); }

void setGain(Plan& plan, double gainDb, double limit) {
  if (plan.gainStatement < 0) return;
  // In parts, the sound run holds the mix; otherwise the single run does.
  const bool parts = !plan.parts.empty();
  std::vector<std::string>& statements = parts ? plan.soundStatements : plan.statements;
  std::vector<std::string>& args = parts ? plan.sound : plan.args;
  std::string& st = statements[static_cast<std::size_t>(plan.gainStatement)];
  st = st.substr(0, st.rfind(",volume=")) + normalizeTail(gainDb, limit);
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-filter_complex") args[i + 1] = graphText(statements);
}

Result<std::string> runPlan(const Context& ctx, const Host& host, Plan plan) {
  const auto failed = [&](Error e) -> Result<std::string> {
    files::removeAll(plan.partialPath);
    return e;
  };
  // Runs in parts, or after sound groups, report their shares of the whole
  // themselves; a single run alone reports its written time against D.
  const bool parts = !plan.parts.empty();
  std::optional<PartsShare> share;
  if (parts || !plan.premixes.empty()) {
    tasks::stage(ctx, "render", 0);
    share.emplace(ctx.task(), plan);
    if (auto mixed = runPremixes(ctx, host, plan, *share); !mixed) return failed(mixed.error());
  }
  double gain = 0;
  if (!plan.measureArgs.empty()) {
    auto log = meter(ctx, host, plan.measureArgs);
    if (!log) return log.error();
    auto lufs = integratedLoudness(*log);
    if (!lufs) return lufs.error();
    // A silent mix (the meter's floor) is left as it is.
    gain = *lufs > -70 ? std::clamp(kTargetLoudness - *lufs, -60.0, 60.0) : 0;
    setGain(plan, gain);
  }
  if (!share) tasks::stage(ctx, "render", plan.settings.duration);
  // With normalisation the encoded file's true peak is measured; should the
  // encoder have pushed it over the ceiling, the sound is limited lower by the
  // overshoot and rendered again (in parts: the sound run and the join only).
  double limit = kTruePeakLimit;
  for (int attempt = 0;; ++attempt) {
    const std::size_t single = PartsShare::joinRun(plan);
    const std::function<void(double)> wrote = [&share, single](double secs) {
      if (share) share->wrote(single, secs);
    };
    auto ran = !parts ? host.ff(ctx, plan.args, attempt == 0 && share ? wrote : std::function<void(double)>{})
               : attempt == 0 ? runParts(ctx, host, plan, *share)
                              : rerunSound(ctx, host, plan);
    if (!ran) return failed(ran.error());
    tasks::stage(ctx, "check");
    if (plan.gainStatement < 0 || attempt == 2) break;
    auto log = meter(ctx, host, {"-i", plan.partialPath, "-map", "0:a:0", "-af", "ebur128=peak=true:framelog=verbose"});
    if (!log) return failed(log.error());
    auto peak = truePeak(*log);
    if (!peak) return failed(peak.error());
    if (*peak <= kTruePeakCeiling) break;
    limit = std::max(0.0625, limit * std::pow(10.0, (kTruePeakCeiling - *peak - 0.3) / 20));  // the limiter's floor
    setGain(plan, gain, limit);
  }
  if (!outputPasses(host.probe(ctx, plan.partialPath), plan.settings, plan.hasSound))
    return failed(Error{"Export did not pass duration, resolution and audio validation", 0});
  if (auto moved = files::rename(plan.partialPath, plan.outputPath); !moved) return failed(moved.error());
  return plan.outputName;
}

}  // namespace kovira::render
