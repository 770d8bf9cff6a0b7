// What an export's picture shows, measured on the decoded file: which source
// frame every output frame shows at each speed and start, where boxes land,
// how dips and cross fades ramp, and whether colours come back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "fidelity/render.h"

namespace kovira::testing {
namespace {

class Picture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (haveProgram("ffmpeg") && haveProgram("ffprobe")) studio = new Studio;
  }
  static void TearDownTestSuite() {
    delete studio;
    studio = nullptr;
  }
  void SetUp() override {
    if (!studio) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  // Renders and decodes; the file is removed afterwards.
  Frames renderFrames(const std::string& doc) {
    std::string error;
    const std::string file = studio->render(doc, &error);
    EXPECT_FALSE(file.empty()) << error << "\n" << doc;
    if (file.empty()) return {};
    Frames f = decode(file, studio->fixtures().file("frames.rgb"));
    std::remove(file.c_str());
    return f;
  }
  static std::string still(const std::string& name, const std::string& colour, int w, int h) {
    return studio->media(name, {"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + std::to_string(w) + "x" +
                                                         std::to_string(h), "-frames:v", "1"});
  }
  static inline Studio* studio = nullptr;
};

std::string num(double v) {
  std::ostringstream o;
  o.precision(10);
  o << v;
  return o.str();
}

// One clip of a timing case. Track 0 is the top layer; within a track a later
// clip lies over an earlier one.
struct Shot {
  int track;
  char source;  // 'g': coded source with a green marker, 'b': blue marker
  double start, length, trim, speed;
};

// The frames a clip covers on a grid of `fps`: S0 <= n / F < S0 + L.
bool covers(const Shot& s, int n, int fps) {
  const double t = static_cast<double>(n) / fps;
  return t >= s.start - 1e-9 && t < s.start + s.length - 1e-9;
}

// 24 clips of alternating sources and speeds, some off the grid, some with
// gaps between them, over one clip of the whole length: enough layers that
// the timeline is rendered in parts and joined.
std::vector<Shot> manyClips(const Shot& under) {
  std::vector<Shot> out;
  double t = 0.05;
  for (int i = 0; i < 24; ++i) {
    const double length = 0.07 + 0.013 * (i % 5);
    out.push_back({0, i % 2 ? 'b' : 'g', t, length, 0.1 * i, i % 3 == 0 ? 0.5 : i % 3 == 1 ? 1.37 : 1});
    t += length + (i % 4 == 0 ? 0.021 : 0);
  }
  out.push_back(under);
  return out;
}

TEST_F(Picture, EveryOutputFrameShowsTheSourceFrameOfItsTime) {
  const std::string green = studio->media("green.mp4", codedSource("0:255:0", 10));
  const std::string blue = studio->media("blue.mp4", codedSource("0:0:255", 10));
  ASSERT_FALSE(green.empty());
  ASSERT_FALSE(blue.empty());
  const std::string tone =
      studio->media("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2"});
  ASSERT_FALSE(tone.empty());
  constexpr int F = 30;
  constexpr double D = 3;
  const Shot under{1, 'b', 0, D, 0, 1};
  struct Case {
    const char* name;
    std::vector<Shot> shots;
  } cases[] = {
      {"speed 1", {{0, 'g', 0.5, 1, 0, 1}, under}},
      {"speed 0.5", {{0, 'g', 0.5, 1.2, 0.3, 0.5}, under}},
      {"speed 0.25", {{0, 'g', 0.2, 1.5, 1.0, 0.25}, under}},
      {"speed 1.37, off the grid", {{0, 'g', 0.515, 1.1, 0.4, 1.37}, under}},
      {"speed 2", {{0, 'g', 1.0, 1.2, 2.0, 2}, under}},
      {"off the grid at both ends", {{0, 'g', 0.7345, 1.0123, 0.52, 1}, under}},
      {"slow clips back to back, nothing beneath", {{0, 'g', 0, 1.1, 0, 0.5}, {0, 'b', 1.1, 1.0, 0.2, 0.25}}},
      {"fast clips back to back, nothing beneath", {{0, 'g', 0, 0.9, 0, 2}, {0, 'b', 0.9, 1.3, 1, 1.37}}},
      {"many short clips over a long one, with sound", manyClips(under)},
  };
  for (const auto& c : cases) {
    std::string tracks[2];
    for (const Shot& s : c.shots) {
      std::string& t = tracks[s.track];
      if (!t.empty()) t += ",";
      t += R"({"mediaId":")" + (s.source == 'g' ? green : blue) + R"(","start":)" + num(s.start) +
           R"(,"duration":)" + num(s.length) + R"(,"trimStart":)" + num(s.trim) + R"(,"speed":)" + num(s.speed) + "}";
    }
    const bool sound = c.shots.size() > 8;
    const std::string doc = R"({"duration":)" + num(D) + R"(,"width":320,"height":180,"fps":30,"tracks":[{"clips":[)" +
                            tracks[0] + R"(]},{"clips":[)" + tracks[1] + "]}" +
                            (sound ? R"(,{"type":"music","clips":[{"mediaId":")" + tone + R"(","duration":3}]})" : "") +
                            "]}";
    if (sound) {
      // The joined file keeps its sound for the whole length.
      std::string error;
      const std::string file = studio->render(doc, &error);
      ASSERT_FALSE(file.empty()) << error;
      std::string out;
      ASSERT_EQ(runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration", "-of",
                            "csv=p=0", file},
                           &out),
                0);
      EXPECT_NEAR(std::stod(out), D, 0.1) << c.name;
      std::remove(file.c_str());
    }
    const Frames f = renderFrames(doc);
    ASSERT_EQ(f.size(), static_cast<std::size_t>(D * F)) << c.name;
    int wrong = 0;
    for (int n = 0; n < static_cast<int>(f.size()); ++n) {
      // The top clip covering this frame, if any.
      const Shot* shown = nullptr;
      for (int track = 0; track < 2 && !shown; ++track)
        for (const Shot& s : c.shots)
          if (s.track == track && covers(s, n, F)) shown = &s;
      const Code got = readCode(f, static_cast<std::size_t>(n));
      char marker = 'k';
      int lo = 0, hi = 0;
      if (shown) {
        marker = shown->source;
        const double x = (shown->trim + (static_cast<double>(n) / F - shown->start) * shown->speed) * kCodeRate;
        lo = static_cast<int>(std::floor(x - 0.05));
        hi = static_cast<int>(std::floor(x + 0.05));
      }
      if (got.marker != marker || got.number < lo || got.number > hi) {
        if (++wrong <= 5)
          ADD_FAILURE() << c.name << ": frame " << n << " shows " << got.marker << got.number << ", wanted " << marker
                        << lo << (hi != lo ? "/" + std::to_string(hi) : "");
      }
    }
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

// A rendered overlay starting off the frame grid covers every frame of its span, its last one included.
TEST_F(Picture, AnOverlayOffTheGridCoversItsWholeSpan) {
  const std::string blue = studio->media("blue.mp4", codedSource("0:0:255", 10));
  ASSERT_FALSE(blue.empty());
  makeMedia(studio->fixtures().file("red.png"), {"-f", "lavfi", "-i", "color=c=red:s=320x180", "-frames:v", "1"});
  const std::string url = "data:image/png;base64," + base64(readFile(studio->fixtures().file("red.png")));
  struct Case {
    double start, length;
  } cases[] = {{0.51, 1.0}, {0.49, 0.52}, {1.2345, 0.0345}};
  for (const auto& c : cases) {
    const std::string doc = R"({"duration":2,"width":320,"height":180,"fps":30,"tracks":[{"clips":[{"renderDataUrl":")" +
                            url + R"(","start":)" + num(c.start) + R"(,"duration":)" + num(c.length) +
                            R"(}]},{"clips":[{"mediaId":")" + blue + R"(","duration":2}]}]})";
    const Frames f = renderFrames(doc);
    ASSERT_EQ(f.size(), 60u);
    for (int n = 0; n < 60; ++n) {
      const bool inside = c.start <= n / 30.0 && n / 30.0 < c.start + c.length;
      EXPECT_EQ(readCode(f, static_cast<std::size_t>(n)).marker, inside ? 'r' : 'b')
          << "overlay at " << c.start << " for " << c.length << ", frame " << n;
    }
  }
}

TEST_F(Picture, BoxesLandOnTheirPixels) {
  const std::string wide = still("wide.png", "white", 160, 90);
  const std::string small = still("small.png", "white", 41, 27);
  const std::string bar = still("bar.png", "white", 120, 40);
  ASSERT_FALSE(wide.empty() || small.empty() || bar.empty());
  struct Case {
    const char* name;
    std::string media;
    const char* fitMode;
    int x, y, w, h;
    double rotation;
    Frames::Box want;
    int tolerance;
  } cases[] = {
      {"contain", wide, "contain", 51, 33, 100, 100, 0, {51, 55, 151, 111}, 0},
      {"fill", wide, "fill", 51, 33, 100, 100, 0, {51, 33, 151, 133}, 0},
      {"odd x and y", small, "contain", 77, 43, 41, 27, 0, {77, 43, 118, 70}, 0},
      {"odd x, even y", small, "contain", 3, 10, 41, 27, 0, {3, 10, 44, 37}, 0},
      {"even x, odd y", small, "contain", 200, 121, 41, 27, 0, {200, 121, 241, 148}, 0},
      {"turned by 90 degrees", bar, "contain", 100, 70, 120, 40, 90, {140, 30, 180, 150}, 1},
      {"turned by 180 degrees", small, "contain", 77, 43, 41, 27, 180, {77, 43, 118, 70}, 1},
  };
  for (const auto& c : cases) {
    const std::string doc = std::string(R"({"duration":1,"width":320,"height":180,"fps":30,"fitMode":")") + c.fitMode +
                            R"(","tracks":[{"clips":[{"mediaId":")" + c.media + R"(","duration":1,"x":)" +
                            std::to_string(c.x) + R"(,"y":)" + std::to_string(c.y) + R"(,"w":)" + std::to_string(c.w) +
                            R"(,"h":)" + std::to_string(c.h) + R"(,"rotation":)" + num(c.rotation) + "}]}]}";
    const Frames f = renderFrames(doc);
    ASSERT_GE(f.size(), 30u) << c.name;
    const Frames::Box b = f.bright(15);
    EXPECT_NEAR(b.x0, c.want.x0, c.tolerance) << c.name;
    EXPECT_NEAR(b.y0, c.want.y0, c.tolerance) << c.name;
    EXPECT_NEAR(b.x1, c.want.x1, c.tolerance) << c.name;
    EXPECT_NEAR(b.y1, c.want.y1, c.tolerance) << c.name;
  }
}

// A clip of 2 s from 0.5 s with 0.6 s transitions on a 30 fps grid: its
// first frame is 15, its in-ramp ends at 33, its out-ramp starts at 57 and its
// last frame is 74. Each ramp is linear in the clip's own time.
TEST_F(Picture, DipsAndCrossFadesRampLinearly) {
  const std::string green = still("green.png", "0x00FF00", 64, 36);
  const std::string red = still("red.png", "0xFF0000", 64, 36);
  ASSERT_FALSE(green.empty() || red.empty());
  const Rgb kGreen{0, 255, 0}, kRed{255, 0, 0}, kBlack{0, 0, 0}, kWhite{255, 255, 255};
  struct Case {
    const char* transition;
    bool overRed;
    Rgb towards;  // what the clip blends with at the ends of its ramps
  } cases[] = {
      {"black", true, kBlack},
      {"black", false, kBlack},
      {"white", true, kWhite},
      {"cross", true, kRed},
      {"cross", false, kBlack},
  };
  for (const auto& c : cases) {
    std::string doc = R"({"duration":3,"width":320,"height":180,"fps":30,"tracks":[{"clips":[{"mediaId":")" + green +
                      R"(","start":0.5,"duration":2,"transition":")" + c.transition + R"(","transitionDuration":0.6}]})";
    if (c.overRed) doc += R"(,{"clips":[{"mediaId":")" + red + R"(","duration":3}]})";
    doc += "]}";
    const Frames f = renderFrames(doc);
    ASSERT_EQ(f.size(), 90u) << c.transition;
    for (int n : {15, 24, 33, 45, 57, 66, 74}) {
      const double tau = n / 30.0 - 0.5;
      double k = 1;  // weight of the clip's own picture
      if (tau < 0.6) k = tau / 0.6;
      if (tau > 1.4) k = (2 - tau) / 0.6;
      const Rgb want{k * kGreen.r + (1 - k) * c.towards.r, k * kGreen.g + (1 - k) * c.towards.g,
                     k * kGreen.b + (1 - k) * c.towards.b};
      const Rgb got = f.mean(static_cast<std::size_t>(n), 160, 90, 4);
      EXPECT_NEAR(got.r, want.r, 8) << c.transition << (c.overRed ? " over red" : "") << ", frame " << n;
      EXPECT_NEAR(got.g, want.g, 8) << c.transition << (c.overRed ? " over red" : "") << ", frame " << n;
      EXPECT_NEAR(got.b, want.b, 8) << c.transition << (c.overRed ? " over red" : "") << ", frame " << n;
    }
    // Outside the clip the lower layer (or black) shows untouched.
    const Rgb before = f.mean(5, 160, 90, 4);
    EXPECT_NEAR(before.r, c.overRed ? 255 : 0, 8) << c.transition;
  }
}

// Solid colours from sources with and without colour tags come back within 4
// levels, and the export and the proxies state BT.709 in limited range.
TEST_F(Picture, ColoursComeBackAndTheFilesSayHowToReadThem) {
  struct Case {
    const char* name;
    Rgb colour;
    const char* kind;  // "untagged", "bt709" or "png"
  } cases[] = {
      {"untagged green", {40, 200, 80}, "untagged"},  {"untagged orange", {200, 96, 30}, "untagged"},
      {"untagged blue", {24, 24, 220}, "untagged"},    {"untagged grey", {128, 128, 128}, "untagged"},
      {"tagged green", {40, 200, 80}, "bt709"},        {"tagged yellow", {236, 216, 24}, "bt709"},
      {"picture green", {40, 200, 80}, "png"},
  };
  for (const auto& c : cases) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", static_cast<int>(c.colour.r), static_cast<int>(c.colour.g),
                  static_cast<int>(c.colour.b));
    const std::string source = "color=c=0x" + std::string(hex) + ":s=320x180:r=25:d=2";
    std::vector<std::string> args = {"-f", "lavfi", "-i", source};
    std::string name = std::string(c.kind) + "-" + hex;
    if (std::string(c.kind) == "png") {
      args.insert(args.end(), {"-frames:v", "1"});
      name += ".png";
    } else if (std::string(c.kind) == "bt709") {
      args.insert(args.end(), {"-vf", "scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p", "-colorspace", "bt709",
                               "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:v",
                               "libx264", "-preset", "ultrafast"});
      name += ".mp4";
    } else {
      args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"});
      name += ".mp4";
    }
    const std::string id = studio->media(name, args);
    ASSERT_FALSE(id.empty()) << c.name;
    if (std::string(c.kind) != "png") {
      auto tags = streamEntries(studio->proxy(id), "stream=color_space,color_transfer,color_primaries,color_range");
      EXPECT_EQ(tags["color_space"], "bt709") << c.name << " proxy";
      EXPECT_EQ(tags["color_transfer"], "bt709") << c.name << " proxy";
      EXPECT_EQ(tags["color_primaries"], "bt709") << c.name << " proxy";
      EXPECT_EQ(tags["color_range"], "tv") << c.name << " proxy";
    }
    std::string error;
    const std::string file = studio->render(
        R"({"duration":1,"width":320,"height":180,"fps":30,"tracks":[{"clips":[{"mediaId":")" + id + R"(","duration":1}]}]})",
        &error);
    ASSERT_FALSE(file.empty()) << error;
    auto tags = streamEntries(file, "stream=color_space,color_transfer,color_primaries,color_range");
    EXPECT_EQ(tags["color_space"], "bt709") << c.name;
    EXPECT_EQ(tags["color_transfer"], "bt709") << c.name;
    EXPECT_EQ(tags["color_primaries"], "bt709") << c.name;
    EXPECT_EQ(tags["color_range"], "tv") << c.name;
    const Frames f = decode(file, studio->fixtures().file("frames.rgb"));
    std::remove(file.c_str());
    ASSERT_GE(f.size(), 15u) << c.name;
    const Rgb got = f.mean(15, 160, 90, 8);
    EXPECT_NEAR(got.r, c.colour.r, 4) << c.name;
    EXPECT_NEAR(got.g, c.colour.g, 4) << c.name;
    EXPECT_NEAR(got.b, c.colour.b, 4) << c.name;
  }
}

// An editing proxy has a keyframe at least every second, whatever its
// original's keyframes, and keeps its size, rate and pixel format.
TEST_F(Picture, ProxiesHaveAKeyframeEverySecond) {
  struct Case {
    const char* name;
    int rate;
    double seconds;
  } cases[] = {{"sparse-25.mp4", 25, 5.5}, {"sparse-30.mp4", 30, 4}, {"sparse-24.mp4", 24, 3.3}};
  for (const auto& c : cases) {
    const std::string id = studio->media(
        c.name, {"-f", "lavfi", "-i",
                 "testsrc=size=320x180:rate=" + std::to_string(c.rate) + ":duration=" + num(c.seconds), "-c:v",
                 "libx264", "-preset", "ultrafast", "-g", "600", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(id.empty()) << c.name;
    const std::string proxy = studio->proxy(id);
    std::string out;
    ASSERT_EQ(runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey", "-show_entries",
                          "frame=pts_time", "-of", "csv=p=0", proxy},
                         &out),
              0);
    std::vector<double> keys;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) keys.push_back(std::stod(line));
    ASSERT_FALSE(keys.empty()) << c.name;
    EXPECT_NEAR(keys.front(), 0, 1e-6) << c.name;
    for (std::size_t i = 1; i < keys.size(); ++i)
      EXPECT_LE(keys[i] - keys[i - 1], 1.0 + 1e-6) << c.name << " between " << keys[i - 1] << " and " << keys[i];
    EXPECT_GT(keys.back(), c.seconds - 1 - 1e-6) << c.name;
    auto s = streamEntries(proxy, "stream=width,height,pix_fmt,r_frame_rate");
    EXPECT_EQ(s["width"], "320") << c.name;
    EXPECT_EQ(s["height"], "180") << c.name;
    EXPECT_EQ(s["pix_fmt"], "yuv420p") << c.name;
    EXPECT_EQ(s["r_frame_rate"], std::to_string(c.rate) + "/1") << c.name;
  }
}

}  // namespace
}  // namespace kovira::testing
