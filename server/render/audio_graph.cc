// The sound half of an export's filter graph: one chain per sound clip, the
// music, narration and main buses, ducking, and the final mix.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "render/export.h"
#include "render/numbers.h"

namespace kovira::render {
namespace {

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) out += l;
  return out;
}

// Half the tempo filter's window at 48 kHz: 1024 samples.
constexpr double kTempoHalfWindow = 1024.0 / 48000;
// Seconds of a source read past the end of what a clip plays of it.
constexpr double kReadMargin = 0.5;

}  // namespace

std::string normalizeTail(double gainDb, double limit) {
  return ",volume=" + decimal4(gainDb) + "dB,aresample=192000,alimiter=limit=" + decimal4(limit) +
         ":level=0:latency=1,aresample=48000,apad[outa]";
}

void addAudioClip(Graph& g, const Clip& clip, Bus bus) {
  const json::Object& o = *clip.object;
  const double L = clip.length;
  const double gain = clamp(field(o, "volume", 1), 0, 2);
  const double fadeIn = clamp(field(o, "fadeIn", 0), 0, L);
  const double fadeOut = clamp(field(o, "fadeOut", 0), 0, L);

  const std::string label = "a" + std::to_string(clip.input);
  // The tempo filter, when it slows a clip down, plays what it reads about half
  // its window early (scaled by 1 - speed); the clip is read that much earlier
  // (what lies before the source's start as silence) so that its sound stays
  // with its picture, and cut to L again afterwards.
  const double speed = clip.speed;
  const double lead = speed < 1 ? kTempoHalfWindow * (1 - speed) : 0;
  const double early = std::min(clip.trim, lead);
  const auto silence = static_cast<std::int64_t>(std::llround((lead - early) * 48000));
  // A clip that starts inside its source is read from there (the seek is
  // exact for sound), and only a little past what it plays, instead of
  // decoding the source from its beginning.
  const double from = clip.trim - early, read = L * speed + early;
  if (from > 0) g.args.insert(g.args.end(), {"-ss", decimal4(from), "-t", decimal4(read + kReadMargin)});
  g.args.insert(g.args.end(), {"-i", clip.path});
  std::string st = "[" + std::to_string(clip.input) + ":a]atrim=duration=" + decimal4(read) +
                   ",asetpts=PTS-STARTPTS";
  if (speed != 1) {
    // Each tempo step stays within 0.5..2; their product is the speed. The
    // window, and with it the lead, is fixed at 48 kHz.
    st += ",aresample=48000";
    if (silence > 0) st += ",adelay=" + std::to_string(silence) + "S:all=1";
    double r = speed;
    while (r > 2) {
      st += ",atempo=2";
      r /= 2;
    }
    while (r < 0.5) {
      st += ",atempo=0.5";
      r *= 2;
    }
    st += ",atempo=" + decimal4(r);
    if (lead > 0) st += ",atrim=duration=" + decimal4(L);
  }
  st += ",volume=" + decimal4(gain);
  if (fadeIn > 0) st += ",afade=t=in:st=0:d=" + decimal4(fadeIn);
  if (fadeOut > 0) st += ",afade=t=out:st=" + decimal4(L - fadeOut) + ":d=" + decimal4(fadeOut);
  const auto delayMs = static_cast<std::int64_t>(1000 * clip.start);
  st += ",adelay=" + std::to_string(delayMs) + ":all=1[" + label + "]";
  g.statements.push_back(std::move(st));

  auto& list = bus == Bus::Music ? g.musicBus : bus == Bus::Narration ? g.narrationBus : g.mainBus;
  list.push_back("[" + label + "]");
}

Graph soundAlone(const Walked& walked, const Settings& s, Loudness loudness) {
  Graph g;
  int input = 0;
  for (const auto& [clip, bus] : walked.sound) {
    Clip c = clip;
    c.input = input++;
    addAudioClip(g, c, bus);
  }
  closeAudio(g, s, walked.duckMusic, loudness);
  return g;
}

bool closeAudio(Graph& g, const Settings& s, bool duckMusic, Loudness loudness) {
  if (duckMusic && !g.musicBus.empty() && !g.narrationBus.empty()) {
    g.statements.push_back(joined(g.musicBus) + "amix=inputs=" + std::to_string(g.musicBus.size()) +
                           ":duration=longest:normalize=0,apad[musicMix]");
    g.statements.push_back(joined(g.narrationBus) + "amix=inputs=" + std::to_string(g.narrationBus.size()) +
                           ":duration=longest:normalize=0,apad,asplit=2[narrationMix][voiceSide]");
    g.statements.push_back(
        "[musicMix][voiceSide]sidechaincompress=threshold=0.025:ratio=6:attack=20:release=350[duckedMusic]");
    g.mainBus.push_back("[narrationMix]");
    g.mainBus.push_back("[duckedMusic]");
  } else {
    g.mainBus.insert(g.mainBus.end(), g.musicBus.begin(), g.musicBus.end());
    g.mainBus.insert(g.mainBus.end(), g.narrationBus.begin(), g.narrationBus.end());
  }
  if (g.mainBus.empty()) return false;

  std::string st = joined(g.mainBus) + "amix=inputs=" + std::to_string(g.mainBus.size()) +
                   ":duration=longest:normalize=0,atrim=duration=" + decimal4(s.duration);
  // The limiter only limits: its automatic output gain stays off, and its
  // look-ahead delay is taken back so that the sound keeps its timing.
  switch (loudness) {
    case Loudness::Plain:
      st += ",alimiter=limit=0.95:level=0:latency=1,apad[outa]";
      break;
    case Loudness::Measure:
      st += ",ebur128=framelog=verbose[outa]";
      break;
    case Loudness::Normalize:
      // A measured gain, then true peaks held by limiting four times oversampled,
      // with room below the target for what the AAC encoder adds.
      g.gainStatement = static_cast<int>(g.statements.size());
      st += normalizeTail(0, kTruePeakLimit);
      break;
  }
  g.statements.push_back(std::move(st));
  return true;
}

}  // namespace kovira::render
