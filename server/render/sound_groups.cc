// Many sound clips mixed in groups first: each group run opens a few clips and
// writes their sum over their own stretch of the timeline into a lossless
// file, so that no run holds a decoder for every clip of the timeline.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "files/files.h"
#include "render/export.h"
#include "render/numbers.h"

namespace kovira::render {
namespace {

// Sound inputs a run beside the picture opens at most, and clips a group run
// mixes at most: each input holds a reading thread and a decoder.
constexpr std::size_t kSoundInputs = 8, kGroupInputs = 20;

}  // namespace

bool groupSounds(Plan& plan, Walked& walked, const std::string& renderDir) {
  if (walked.sound.size() <= kSoundInputs) return false;
  // A group is read back as a plain clip: no volume, fades or speed of its own.
  static const json::Object plain;
  while (walked.sound.size() > kSoundInputs) {
    std::vector<std::pair<Clip, Bus>> next;
    for (const Bus bus : {Bus::Main, Bus::Music, Bus::Narration}) {
      std::vector<Clip> clips;
      for (const auto& [clip, b] : walked.sound)
        if (b == bus) clips.push_back(clip);
      // Neighbours on the timeline go together, so that each group file is short.
      std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.start < b.start; });
      for (std::size_t at = 0; at < clips.size(); at += kGroupInputs) {
        const std::size_t end = std::min(clips.size(), at + kGroupInputs);
        if (end - at == 1) {
          next.emplace_back(clips[at], bus);
          continue;
        }
        // The group starts on a whole millisecond, the unit its delay is given in.
        double first = clips[at].start, last = 0;
        for (std::size_t k = at; k < end; ++k) last = std::max(last, clips[k].start + clips[k].length);
        const double zero = std::floor(first * 1000 + 1e-6) / 1000;
        const double length = std::ceil((last - zero) * 10000 - 1e-6) / 10000;
        Graph g;
        int input = 0;
        for (std::size_t k = at; k < end; ++k) {
          Clip c = clips[k];
          c.input = input++;
          c.start -= zero;
          addAudioClip(g, c, Bus::Main);
        }
        std::string mix;
        for (const auto& label : g.mainBus) mix += label;
        // A plain sum: the limit and the loudness belong to the final mix.
        g.statements.push_back(mix + "amix=inputs=" + std::to_string(g.mainBus.size()) +
                               ":duration=longest:normalize=0,atrim=duration=" + decimal4(length) + "[outa]");
        const std::string path =
            files::join(renderDir, "sound-" + std::to_string(plan.premixes.size()) + ".wav");
        g.args.insert(g.args.end(), {"-filter_complex", graphText(g.statements), "-map", "[outa]", "-c:a", "pcm_f32le",
                                     "-t", decimal4(length), path});
        plan.premixes.push_back(std::move(g.args));
        plan.premixSeconds.push_back(length);

        Clip group;
        group.object = &plain;
        // Just past the millisecond, so that the delay rounds down onto it.
        group.start = zero + 1e-7;
        group.length = length;
        group.path = path;
        next.emplace_back(std::move(group), bus);
      }
    }
    walked.sound = std::move(next);
  }
  return true;
}

Result<void> runPremixes(const Context& ctx, const Host& host, const Plan& plan, PartsShare& share) {
  for (std::size_t k = 0; k < plan.premixes.size(); ++k) {
    const std::size_t run = PartsShare::premixRun(plan, k);
    const std::function<void(double)> wrote = [&share, run](double secs) { share.wrote(run, secs); };
    if (auto ran = host.ff(ctx, plan.premixes[k], wrote); !ran) return ran.error();
    share.finished(run);
  }
  return {};
}

}  // namespace kovira::render
