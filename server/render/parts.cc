// A timeline with many layers rendered in parts: stretches of output frames
// with a few layers each, so that only the sources on screen are open and
// buffered, encoded alike and joined without encoding again; the sound is
// mixed once over the whole length in a run of its own.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "files/files.h"
#include "render/export.h"
#include "render/numbers.h"
#include "tasks/tasks.h"

namespace kovira::render {
namespace {

// Layers one part composites at most (a single clip longer than a part's
// stretch counts in every part it reaches).
constexpr std::size_t kLayersPerPart = 8;

std::string str(long v) { return std::to_string(v); }

// The output frames [first, end) a clip covers: S0 <= n/F < S0 + L.
std::pair<long, long> frames(const Clip& c, int fps) {
  return {static_cast<long>(std::ceil(c.start * fps - 1e-6)), static_cast<long>(std::ceil((c.start + c.length) * fps - 1e-6))};
}

// Single quotes inside a path of the join list are written as the list's syntax asks.
std::string quoted(const std::string& path) {
  std::string out = "'";
  for (char ch : path) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

}  // namespace

PartsShare::PartsShare(tasks::Task* task, const Plan& plan) : task_(task) {
  for (double secs : plan.partSeconds) runs_.push_back({secs, 1, 0});
  runs_.push_back({plan.sound.empty() ? 0 : plan.settings.duration, kSoundWeight, 0});
  // Without parts, the single run that encodes the whole stands in the join's place.
  runs_.push_back({plan.settings.duration, plan.parts.empty() ? 1 : kJoinWeight, 0});
  for (double secs : plan.premixSeconds) runs_.push_back({secs, kSoundWeight, 0});
  for (const Run& r : runs_) total_ += r.length * r.weight;
}

void PartsShare::wrote(std::size_t run, double secs) {
  if (!task_ || !(total_ > 0) || !std::isfinite(secs) || run >= runs_.size()) return;
  double done = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Run& r = runs_[run];
    r.written = std::max(r.written, std::min(secs, r.length));
    for (const Run& each : runs_) done += each.written * each.weight;
  }
  task_->advance(done / total_);
}

void PartsShare::finished(std::size_t run) {
  if (run < runs_.size()) wrote(run, runs_[run].length);
}

Result<void> planParts(Plan& plan, const Walked& walked, const std::string& renderDir) {
  const Settings& s = plan.settings;
  const long total = static_cast<long>(std::ceil(s.duration * s.fps - 1e-6));
  if (walked.visual.size() <= kLayersPerPart || total <= 1) return {};

  // Every clip edge is a place where the set of layers changes.
  std::vector<std::pair<long, long>> spans;
  std::set<long> cuts = {0, total};
  for (const auto& [clip, fill] : walked.visual) {
    const auto [first, end] = frames(clip, s.fps);
    spans.emplace_back(first, end);
    if (first > 0 && first < total) cuts.insert(first);
    if (end > 0 && end < total) cuts.insert(end);
  }

  // Parts grow over the stretches between cuts while they hold few layers.
  std::vector<std::pair<long, long>> parts;
  const std::vector<long> at(cuts.begin(), cuts.end());
  std::size_t i = 0;
  while (i + 1 < at.size()) {
    const long a = at[i];
    std::size_t j = i + 1;
    auto layersIn = [&](long from, long to) {
      std::size_t n = 0;
      for (const auto& [first, end] : spans)
        if (first < to && end > from) ++n;
      return n;
    };
    while (j + 1 < at.size() && layersIn(a, at[j + 1]) <= kLayersPerPart) ++j;
    parts.emplace_back(a, at[j]);
    i = j;
  }
  if (parts.size() <= 1) return {};

  std::string list;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const auto [a, b] = parts[p];
    const double zero = static_cast<double>(a) / s.fps;
    Settings part = s;
    part.duration = static_cast<double>(b - a) / s.fps;
    Graph g;
    beginVideo(g, part);
    int input = 1;
    for (std::size_t k = 0; k < walked.visual.size(); ++k) {
      if (!(spans[k].first < b && spans[k].second > a)) continue;
      Clip clip = walked.visual[k].first;
      clip.input = input++;
      clip.start -= zero;  // negative when the clip began in an earlier part
      addVisualClip(g, part, clip, walked.visual[k].second);
    }
    closeVideo(g);
    const std::string out = files::join(renderDir, "part-" + str(static_cast<long>(p)) + ".mp4");
    // Encoded as a single run encodes, frame for frame, so that the parts join
    // into one stream.
    g.args.insert(g.args.end(), {"-filter_complex", graphText(g.statements), "-map", "[outv]", "-frames:v", str(b - a), "-r",
                                 str(s.fps), "-c:v", "libx264", "-preset", "fast", "-crf", "20", "-pix_fmt", "yuv420p",
                                 "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                 "-color_range", "tv", "-threads", "4", out});
    plan.parts.push_back(std::move(g.args));
    plan.partSeconds.push_back(part.duration);
    list += "file " + quoted(out) + "\n";
  }
  const std::string listPath = files::join(renderDir, "parts.txt");
  if (auto written = files::writeAll(listPath, list); !written) return written.error();

  // The sound: the same chains and mix over the whole length, alone.
  const std::string soundPath = files::join(renderDir, "sound.m4a");
  if (plan.hasSound) {
    Graph g = soundAlone(walked, s, walked.normalizeAudio ? Loudness::Normalize : Loudness::Plain);
    g.args.insert(g.args.end(), {"-filter_complex", graphText(g.statements), "-map", "[outa]", "-c:a", "aac", "-b:a", "192k", "-t",
                                 decimal4(s.duration), soundPath});
    plan.sound = std::move(g.args);
    plan.soundStatements = std::move(g.statements);
    // The measured gain and the limit go into the sound run's mix.
    plan.gainStatement = g.gainStatement;
  }

  // The list is named by a URL, so that it keeps these narrower whitelists
  // (the join list's own format and the parts' format) instead of the runner's.
  plan.join = {"-protocol_whitelist", "file", "-format_whitelist", "concat,mov,mp4", "-f", "concat", "-safe", "0",
               "-i", "file:" + listPath};
  if (plan.hasSound) plan.join.insert(plan.join.end(), {"-i", soundPath, "-map", "0:v", "-map", "1:a"});
  plan.join.insert(plan.join.end(),
                   {"-c", "copy", "-t", decimal4(s.duration), "-movflags", "+faststart", plan.partialPath});
  return {};
}

Result<void> runParts(const Context& ctx, const Host& host, const Plan& plan, PartsShare& share) {
  // Several parts at once where the machine has cores to spare: each run
  // holds a few decoders and an encoder of four threads. A cancel ends the
  // context all of them run in, and with it every running part.
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t workers = std::min<std::size_t>({plan.parts.size(), 2, std::max(1u, cores / 4)});
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<Error> failed;  // guarded by mu
  auto work = [&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (failed || ctx.done()) return;
      }
      const std::size_t p = next++;
      if (p >= plan.parts.size()) return;
      const std::function<void(double)> wrote = [&share, p](double secs) { share.wrote(p, secs); };
      if (auto ran = host.ff(ctx, plan.parts[p], wrote); !ran) {
        std::lock_guard<std::mutex> lock(mu);
        if (!failed) failed = ran.error();
        return;
      }
      share.finished(p);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failed) return *failed;

  const std::size_t soundRun = PartsShare::soundRun(plan), joinRun = PartsShare::joinRun(plan);
  if (!plan.sound.empty()) {
    const std::function<void(double)> wrote = [&share, soundRun](double secs) { share.wrote(soundRun, secs); };
    if (auto ran = host.ff(ctx, plan.sound, wrote); !ran) return ran.error();
    share.finished(soundRun);
  }
  const std::function<void(double)> wrote = [&share, joinRun](double secs) { share.wrote(joinRun, secs); };
  return host.ff(ctx, plan.join, wrote);
}

Result<void> rerunSound(const Context& ctx, const Host& host, const Plan& plan) {
  if (!plan.sound.empty())
    if (auto ran = host.ff(ctx, plan.sound); !ran) return ran.error();
  return host.ff(ctx, plan.join);
}

}  // namespace kovira::render
