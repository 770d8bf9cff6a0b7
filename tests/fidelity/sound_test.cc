// The sound of real exports, measured on the MP4 file: levels against the
// clip volume, loudness and true peak after normalisation, ducking, fades,
// pitch at other speeds, and picture and sound staying together. The data
// folder's name holds a numbered-image pattern, which no path may trip over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/testing.h"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.141592653589793;
constexpr int kRate = 48000;


// The left channel of a file's sound, at 48 kHz.
std::vector<float> decodeSound(const std::string& file, const std::string& work) {
  const std::string raw = work + "/sound.f32";
  std::string out;
  EXPECT_EQ(runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", file, "-map", "0:a:0",
                        "-af", "pan=mono|c0=c0", "-ar", std::to_string(kRate), "-f", "f32le", raw},
                       &out),
            0)
      << out;
  const std::string bytes = readFile(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  fs::remove(raw);
  return samples;
}

// Mean luma (0-255) of every frame.
std::vector<double> frameLumas(const std::string& file, const std::string& work) {
  const std::string raw = work + "/frames.gray";
  std::string out;
  EXPECT_EQ(runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", file, "-vf",
                        "scale=8:8,format=gray", "-f", "rawvideo", raw},
                       &out),
            0)
      << out;
  const std::string bytes = readFile(raw);
  std::vector<double> lumas;
  for (std::size_t at = 0; at + 64 <= bytes.size(); at += 64) {
    double sum = 0;
    for (std::size_t i = 0; i < 64; ++i) sum += static_cast<unsigned char>(bytes[at + i]);
    lumas.push_back(sum / 64);
  }
  fs::remove(raw);
  return lumas;
}

std::size_t sampleAt(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kRate)); }

double db(double linear) { return 20 * std::log10(linear); }

// RMS level of [from, to) seconds, in dBFS.
double rmsDb(const std::vector<float>& s, double from, double to) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = sampleAt(from); i < sampleAt(to) && i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
  return n ? 10 * std::log10(sum / static_cast<double>(n)) : -200;
}

// Amplitude of one frequency in [from, to) seconds (Goertzel), in dB.
double toneDb(const std::vector<float>& s, double from, double to, double freq) {
  const double w = 2 * kPi * freq / kRate;
  double re = 0, im = 0;
  std::size_t n = 0;
  for (std::size_t i = sampleAt(from); i < sampleAt(to) && i < s.size(); ++i, ++n) {
    re += s[i] * std::cos(w * static_cast<double>(i));
    im += s[i] * std::sin(w * static_cast<double>(i));
  }
  return n ? db(2 * std::hypot(re, im) / static_cast<double>(n)) : -200;
}

// Frequency of a steady tone in [from, to) seconds, from its rising zero crossings.
double frequency(const std::vector<float>& s, double from, double to) {
  std::optional<double> first, last;
  int rises = 0;
  for (std::size_t i = sampleAt(from) + 1; i < sampleAt(to) && i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
      if (!first) first = at;
      last = at;
      ++rises;
    }
  }
  return rises > 1 ? (rises - 1) * double(kRate) / (*last - *first) : 0;
}

struct Loudness {
  double integrated = 0;  // LUFS
  double truePeak = 0;    // dBTP
};

Loudness measureLoudness(const std::string& file) {
  std::string out;
  EXPECT_EQ(runProgram({"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-i", file, "-map", "0:a:0", "-af",
                        "ebur128=peak=true:framelog=verbose", "-f", "null", "-"},
                       &out),
            0);
  Loudness l;
  std::smatch m;
  const std::string summary = out.substr(out.rfind("Summary:"));
  if (std::regex_search(summary, m, std::regex("I:\\s+(-?[0-9.]+) LUFS"))) l.integrated = std::stod(m[1]);
  if (std::regex_search(summary, m, std::regex("True peak:\\s+Peak:\\s+(-?[0-9.inf]+) dBFS"))) {
    l.truePeak = m[1] == "-inf" ? -200 : std::stod(m[1]);
  }
  return l;
}

class SoundFidelity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) return;
    temp = new TempDir;
    const std::string data = temp->file("data%03d");
    fs::create_directories(data);
    fs::create_directories(temp->file("work"));
    ServiceOptions options;
    options.data = data;
    service = new Service(options);
    const auto tone = [](double amplitude, double freq, double seconds) -> std::vector<std::string> {
      const std::string wave = std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(freq) + "*t)";
      return {"-f", "lavfi", "-i", "aevalsrc=" + wave + "|" + wave + ":s=48000:d=" + std::to_string(seconds)};
    };
    tone1k = import("tone.wav", tone(0.25, 1000, 4));
    music = import("music.wav", tone(0.25, 220, 8));
    voice = import("voice.wav", tone(0.25, 880, 2));
    hot = import("hot.wav", tone(0.9, 500, 4));
    // A quiet hum with loud short beeps: a high crest factor.
    const std::string beep = "0.02*sin(2*PI*440*t)+0.9*sin(2*PI*1000*t)*lt(mod(t\\,1)\\,0.1)";
    beeps = import("beeps.wav", {"-f", "lavfi", "-i", "aevalsrc=" + beep + "|" + beep + ":s=48000:d=4"});
    const std::string burst = "0.02*sin(2*PI*150*t)+0.9*sin(2*PI*6000*t)*lt(mod(t\\,0.25)\\,0.02)";
    bursts = import("bursts.wav", {"-f", "lavfi", "-i", "aevalsrc=" + burst + "|" + burst + ":s=48000:d=4"});
    noise = import("noise.wav", {"-f", "lavfi", "-i", "anoisesrc=d=4:c=pink:a=0.9:r=48000", "-ac", "2"});
    // A white flash and a 1 kHz beep together at 2.0 s, both 0.2 s long.
    flash = import("flash.mp4", {"-f", "lavfi", "-i",
                                 "color=c=black:s=64x64:r=25:d=6,drawbox=c=white:t=fill:enable='between(t,2,2.19)'",
                                 "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t)*between(t\\,2\\,2.2):s=48000:d=6",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                 "-b:a", "192k", "-shortest"});
  }
  static std::string import(const std::string& name, const std::vector<std::string>& args) {
    makeMedia(temp->file("work/" + name), args);
    auto r = importUpload(*service, name, readFile(temp->file("work/" + name)));
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    fs::remove(temp->file("work/" + name));
    return member(r.body, "id");
  }
  static void TearDownTestSuite() {
    delete service;
    delete temp;
    service = nullptr;
  }
  void SetUp() override {
    if (!service) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }

  // Exports a document; the file's path, or empty text when the export failed.
  static std::string render(const std::string& doc) {
    auto r = service->post("/__studio_export", doc);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return service->data() + "/exports/" + member(r.body, "name");
  }
  static std::string work() { return temp->file("work"); }
  static std::string clip(const std::string& id, const std::string& rest) {
    return R"({"mediaId":")" + id + R"(",)" + rest + "}";
  }

  static inline TempDir* temp = nullptr;
  static inline Service* service = nullptr;
  static inline std::string tone1k, music, voice, hot, beeps, bursts, noise, flash;
};

// A clip at volume v is heard at v times its level; the limiter adds nothing.
TEST_F(SoundFidelity, ClipLevelFollowsItsVolume) {
  const double volumes[] = {0.25, 0.5, 1, 1.5, 2};
  std::string clips;
  for (std::size_t k = 0; k < std::size(volumes); ++k)
    clips += (k ? "," : "") + clip(tone1k, "\"start\":" + std::to_string(k) + ",\"duration\":0.9,\"volume\":" +
                                               std::to_string(volumes[k]));
  const std::string file = render(R"({"duration":5,"width":128,"height":128,"fps":15,"tracks":[
      {"type":"audio","clips":[)" + clips + "]}]}");
  ASSERT_FALSE(file.empty());
  const auto sound = decodeSound(file, work());
  const double source = db(0.25 / std::sqrt(2.0));  // RMS of the 0.25 sine
  for (std::size_t k = 0; k < std::size(volumes); ++k) {
    const double at = static_cast<double>(k);
    EXPECT_NEAR(rmsDb(sound, at + 0.2, at + 0.7), source + db(volumes[k]), 0.1) << "volume " << volumes[k];
  }
  fs::remove(file);
}

// Normalised exports reach the target loudness with true peaks below the
// ceiling, measured on the encoded file, whatever the material's shape.
TEST_F(SoundFidelity, NormalisedLoudnessAndTruePeakOfTheFile) {
  // Ten overlays in turn: a picture rendered in parts, whose sound is mixed
  // in a run of its own and joined to it.
  makeMedia(work() + "/dot.png", {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1"});
  const std::string dot = "data:image/png;base64," + base64(readFile(work() + "/dot.png"));
  std::string overlays;
  for (int i = 0; i < 10; ++i)
    overlays += R"(,{"renderDataUrl":")" + dot + R"(","start":)" + std::to_string(0.4 * i) + R"(,"duration":0.4})";
  const std::string inParts = R"({"clips":[)" + overlays.substr(1) + "]},";
  // The same material as twenty short pieces: more than one run opens, so
  // mixed in groups first.
  std::string pieces;
  for (int i = 0; i < 20; ++i)
    pieces += (i ? "," : "") + clip(beeps, "\"start\":" + std::to_string(0.2 * i) + ",\"duration\":0.2,\"trimStart\":" +
                                               std::to_string(0.2 * i));
  struct Case {
    const char* what;
    std::string clip;
    std::string pictures;
  } cases[] = {
      {"quiet hum with loud beeps in twenty pieces", pieces, ""},
      {"quiet hum with loud beeps", clip(beeps, R"("duration":4)"), ""},
      {"pink noise near full scale", clip(noise, R"("duration":4)"), ""},
      {"a tone driven past full scale", clip(hot, R"("duration":4,"volume":2)"), ""},
      {"short bright bursts that the limiter must hold", clip(bursts, R"("duration":4)"), ""},
      {"short bright bursts under a picture in parts", clip(bursts, R"("duration":4)"), inParts},
  };
  for (const auto& c : cases) {
    const std::string file = render(R"({"duration":4,"width":128,"height":128,"fps":15,"normalizeAudio":true,
        "tracks":[)" + c.pictures + R"({"type":"music","clips":[)" + c.clip + "]}]}");
    ASSERT_FALSE(file.empty()) << c.what;
    const Loudness l = measureLoudness(file);
    EXPECT_NEAR(l.integrated, -16, 1) << c.what;
    EXPECT_LE(l.truePeak, -1.5) << c.what;
    fs::remove(file);
  }
}

// Forty short clips on two tracks, more than one run opens: each tone is
// heard from its clip's start (within a frame) at the level its volume asks.
TEST_F(SoundFidelity, ManyShortClipsKeepTheirPlacesAndLevels) {
  const int count = 40, fps = 25;
  const double volumes[] = {0.5, 1, 1.5};
  auto startOf = [](int k) { return 0.4 * k + 0.05; };
  std::string voices, tones;
  for (int k = 0; k < count; ++k) {
    const std::string rest = "\"start\":" + std::to_string(startOf(k)) + ",\"duration\":0.25,\"volume\":" +
                             std::to_string(volumes[k % 3]) + ",\"trimStart\":" + std::to_string(0.5 * (k % 4));
    std::string& list = k % 2 ? voices : tones;
    list += (list.empty() ? "" : ",") + clip(k % 2 ? voice : tone1k, rest);
  }
  const std::string file = render(R"({"duration":16.5,"width":128,"height":128,"fps":25,"tracks":[
      {"type":"narration","clips":[)" + voices + R"(]},{"type":"audio","clips":[)" + tones + "]}]}");
  ASSERT_FALSE(file.empty());
  const auto sound = decodeSound(file, work());
  for (int k = 0; k < count; ++k) {
    const double start = startOf(k);
    std::optional<double> heard;
    for (std::size_t i = sampleAt(std::max(0.0, start - 0.14)); i < sampleAt(start + 0.14) && i < sound.size() && !heard; ++i)
      if (std::fabs(sound[i]) > 0.02) heard = static_cast<double>(i) / kRate;
    ASSERT_TRUE(heard) << "clip " << k;
    EXPECT_NEAR(*heard, start, 1.0 / fps) << "clip " << k;
    EXPECT_NEAR(toneDb(sound, start + 0.05, start + 0.2, k % 2 ? 880 : 1000), db(0.25 * volumes[k % 3]), 0.5)
        << "clip " << k;
  }
  fs::remove(file);
}

// Music drops under narration only when ducking is asked for, and comes back after it.
TEST_F(SoundFidelity, MusicIsDuckedUnderNarration) {
  struct Case {
    bool duck;
    double minDrop, maxDrop;  // dB of the music under the narration against before it
  } cases[] = {{true, 6, 40}, {false, -0.2, 0.2}};
  for (const auto& c : cases) {
    const std::string file = render(std::string(R"({"duration":6,"width":128,"height":128,"fps":15,"duckMusic":)") +
                                    (c.duck ? "true" : "false") + R"(,"tracks":[
        {"type":"narration","clips":[)" + clip(voice, R"("start":2,"duration":2)") + R"(]},
        {"type":"music","clips":[)" + clip(music, R"("duration":6)") + "]}]}");
    ASSERT_FALSE(file.empty());
    const auto sound = decodeSound(file, work());
    const double before = toneDb(sound, 0.5, 1.5, 220);
    const double under = toneDb(sound, 2.6, 3.6, 220);
    const double after = toneDb(sound, 5.0, 5.8, 220);
    EXPECT_NEAR(before, db(0.25), 0.1) << "duck " << c.duck;
    EXPECT_GE(before - under, c.minDrop) << "duck " << c.duck;
    EXPECT_LE(before - under, c.maxDrop) << "duck " << c.duck;
    EXPECT_NEAR(after, before, 0.5) << "duck " << c.duck;
    // The narration itself keeps its level.
    EXPECT_NEAR(toneDb(sound, 2.6, 3.6, 880), db(0.25), 0.2) << "duck " << c.duck;
    fs::remove(file);
  }
}

// Fades are straight ramps over their lengths from the clip's own start and end.
TEST_F(SoundFidelity, FadesRampInAndOut) {
  const std::string file = render(R"({"duration":5,"width":128,"height":128,"fps":15,"tracks":[
      {"type":"audio","clips":[)" + clip(tone1k, R"("start":0.5,"duration":4,"fadeIn":1,"fadeOut":1)") + "]}]}");
  ASSERT_FALSE(file.empty());
  const auto sound = decodeSound(file, work());
  const double full = db(0.25 / std::sqrt(2.0));
  const struct {
    double at, gain;
  } points[] = {{0.75, 0.25}, {1.0, 0.5}, {1.25, 0.75}, {2.5, 1}, {3.75, 0.75}, {4.0, 0.5}, {4.25, 0.25}};
  for (const auto& p : points)
    EXPECT_NEAR(rmsDb(sound, p.at - 0.02, p.at + 0.02), full + db(p.gain), 0.5) << "at " << p.at;
  EXPECT_LT(rmsDb(sound, 0.1, 0.45), -80);  // silence before the clip
  EXPECT_LT(rmsDb(sound, 4.55, 4.9), -60);  // and after it
  fs::remove(file);
}

// The same source on a picture track and a sound track, trimmed and retimed
// alike: the beep comes out within one frame of where the timeline puts it,
// the flash on the first frame of the grid at or after that, the two within a
// frame of each other, and the beep keeps its pitch.
TEST_F(SoundFidelity, PictureAndSoundStayTogetherAtEverySpeed) {
  const struct {
    double speed, trim;
  } cases[] = {{0.5, 1.53}, {1, 1.2}, {1.37, 0.91}, {1.5, 1.0}, {2, 0.5}};
  const int fps = 25;
  std::string visual, audio;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const std::string rest = "\"start\":" + std::to_string(2 * k) + ",\"duration\":1.8,\"trimStart\":" +
                             std::to_string(cases[k].trim) + ",\"speed\":" + std::to_string(cases[k].speed);
    visual += (k ? "," : "") + clip(flash, rest);
    audio += (k ? "," : "") + clip(flash, rest);
  }
  const std::string file = render(R"({"duration":10,"width":128,"height":128,"fps":25,"tracks":[
      {"clips":[)" + visual + R"(]},{"type":"audio","clips":[)" + audio + "]}]}");
  ASSERT_FALSE(file.empty());
  const auto sound = decodeSound(file, work());
  const auto lumas = frameLumas(file, work());
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const double start = 2.0 * static_cast<double>(k);
    const double expected = start + (2.0 - cases[k].trim) / cases[k].speed;
    std::optional<double> beep, lit;
    for (std::size_t i = sampleAt(start); i < sampleAt(start + 1.8) && i < sound.size() && !beep; ++i)
      if (std::fabs(sound[i]) > 0.1) beep = static_cast<double>(i) / kRate;
    for (std::size_t n = static_cast<std::size_t>(start * fps); n < lumas.size() && n < (start + 1.8) * fps && !lit; ++n)
      if (lumas[n] > 128) lit = static_cast<double>(n) / fps;
    ASSERT_TRUE(beep && lit) << "speed " << cases[k].speed;
    EXPECT_NEAR(*beep, expected, 1.0 / fps) << "speed " << cases[k].speed;
    // The picture shows the flash from the first output frame at or after its
    // time, so the flash happened during the frame before `lit`; the beep is
    // heard within one frame of that frame.
    EXPECT_NEAR(*lit, std::ceil(expected * fps - 1e-6) / fps, 1e-3) << "speed " << cases[k].speed;
    EXPECT_GE(*beep, *lit - 2.0 / fps) << "speed " << cases[k].speed;
    EXPECT_LE(*beep, *lit + 1.0 / fps) << "speed " << cases[k].speed;
    const double length = 0.2 / cases[k].speed;
    EXPECT_NEAR(frequency(sound, *beep + 0.2 * length, *beep + 0.8 * length), 1000, 10) << "speed " << cases[k].speed;
  }
  fs::remove(file);
}

// An overlay written inside a data folder whose name reads as a numbered-image
// pattern is read as exactly that file and shows.
TEST_F(SoundFidelity, OverlaysShowInAFolderNamedLikeAPattern) {
  makeMedia(work() + "/red.png", {"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1"});
  const std::string url = "data:image/png;base64," + base64(readFile(work() + "/red.png"));
  const std::string file = render(R"({"duration":1,"width":128,"height":128,"fps":15,"tracks":[{"clips":[
      {"renderDataUrl":")" + url + R"(","duration":1,"x":32,"y":32,"w":64,"h":64}]}]})");
  ASSERT_FALSE(file.empty());
  std::string out;
  ASSERT_EQ(runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", file, "-vf",
                        "crop=16:16:56:56,scale=1:1,format=rgb24", "-frames:v", "1", "-f", "rawvideo", work() + "/px"},
                       &out),
            0)
      << out;
  const std::string px = readFile(work() + "/px");
  ASSERT_EQ(px.size(), 3u);
  EXPECT_GT(static_cast<unsigned char>(px[0]), 200);
  EXPECT_LT(static_cast<unsigned char>(px[1]), 60);
  EXPECT_LT(static_cast<unsigned char>(px[2]), 60);
  fs::remove(file);
}

}  // namespace
}  // namespace kovira::testing
