// The sound half of the graph: one clip's chain (tempo steps and lead, gain, fades,
// delay), the buses, ducking, normalisation and the final mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "render/export.h"
#include "render/export_testing.h"

namespace kovira::render {
namespace {

using testing::ExportFixture;
using testing::kBlackClosing;
using testing::oneTrack;

class SoundChain : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"m1", "m2", "n1", "s1"}) fx.sound(id);
  }
  // The chain statement of one clip on an "audio" track of a 10-second timeline.
  std::string chain(const std::string& members) {
    auto st = fx.statements(oneTrack(R"([{"mediaId":"s1","duration":4,)" + members + "}]", "audio"));
    EXPECT_EQ(st.size(), 4u) << members;
    return st.size() == 4 ? st[1] : std::string();
  }
  ExportFixture fx;
};

TEST_F(SoundChain, TempoStepsGainFadesAndDelay) {
  struct Case {
    std::string members;
    std::string chain;
  } cases[] = {
      {R"("start":0)",
       "[1:a]atrim=duration=4.0000,asetpts=PTS-STARTPTS,volume=1.0000,adelay=0:all=1[a1]"},
      {R"("speed":4)",
       "[1:a]atrim=duration=16.0000,asetpts=PTS-STARTPTS,aresample=48000,atempo=2,atempo=2.0000,volume=1.0000,"
       "adelay=0:all=1[a1]"},
      {R"("speed":3)",
       "[1:a]atrim=duration=12.0000,asetpts=PTS-STARTPTS,aresample=48000,atempo=2,atempo=1.5000,volume=1.0000,"
       "adelay=0:all=1[a1]"},
      {R"("speed":2)",
       "[1:a]atrim=duration=8.0000,asetpts=PTS-STARTPTS,aresample=48000,atempo=2.0000,volume=1.0000,adelay=0:all=1[a1]"},
      {R"("speed":0.3)",
       "[1:a]atrim=duration=1.2000,asetpts=PTS-STARTPTS,aresample=48000,adelay=717S:all=1,atempo=0.5,"
       "atempo=0.6000,atrim=duration=4.0000,volume=1.0000,"
       "adelay=0:all=1[a1]"},
      {R"("speed":0.1)",
       "[1:a]atrim=duration=1.0000,asetpts=PTS-STARTPTS,aresample=48000,adelay=768S:all=1,atempo=0.5,"
       "atempo=0.5000,atrim=duration=4.0000,volume=1.0000,"
       "adelay=0:all=1[a1]"},
      {R"("speed":0.5)",
       "[1:a]atrim=duration=2.0000,asetpts=PTS-STARTPTS,aresample=48000,adelay=512S:all=1,atempo=0.5000,"
       "atrim=duration=4.0000,volume=1.0000,adelay=0:all=1[a1]"},
      // Slowed down, the clip is read ahead by the tempo filter's lead (silence
      // where the source has nothing before the trim) and cut to its length again.
      {R"("speed":0.5,"trimStart":0.004)",
       "[1:a]atrim=duration=2.0040,asetpts=PTS-STARTPTS,aresample=48000,adelay=320S:all=1,atempo=0.5000,"
       "atrim=duration=4.0000,volume=1.0000,adelay=0:all=1[a1]"},
      {R"("speed":0.5,"trimStart":1)",
       "[1:a]atrim=duration=2.0107,asetpts=PTS-STARTPTS,aresample=48000,atempo=0.5000,"
       "atrim=duration=4.0000,volume=1.0000,adelay=0:all=1[a1]"},
      {R"("volume":3)",
       "[1:a]atrim=duration=4.0000,asetpts=PTS-STARTPTS,volume=2.0000,adelay=0:all=1[a1]"},
      {R"("volume":-1,"trimStart":2.5)",
       "[1:a]atrim=duration=4.0000,asetpts=PTS-STARTPTS,volume=0.0000,adelay=0:all=1[a1]"},
      {R"("fadeIn":10,"fadeOut":1)",
       "[1:a]atrim=duration=4.0000,asetpts=PTS-STARTPTS,volume=1.0000,"
       "afade=t=in:st=0:d=4.0000,afade=t=out:st=3.0000:d=1.0000,adelay=0:all=1[a1]"},
      {R"("fadeIn":-2,"fadeOut":"1.5")",
       "[1:a]atrim=duration=4.0000,asetpts=PTS-STARTPTS,volume=1.0000,"
       "afade=t=out:st=2.5000:d=1.5000,adelay=0:all=1[a1]"},
      {R"("start":1.2345)",
       "[1:a]atrim=duration=4.0000,asetpts=PTS-STARTPTS,volume=1.0000,adelay=1234:all=1[a1]"},
      {R"("start":0.9999)",
       "[1:a]atrim=duration=4.0000,asetpts=PTS-STARTPTS,volume=1.0000,adelay=999:all=1[a1]"},
      // Cut at the timeline's end: 1.5 s are left, and the fade-out fits into them.
      {R"("start":8.5,"fadeOut":3)",
       "[1:a]atrim=duration=1.5000,asetpts=PTS-STARTPTS,volume=1.0000,"
       "afade=t=out:st=0.0000:d=1.5000,adelay=8500:all=1[a1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.members), c.chain) << c.members;
}

// A clip that starts inside its source seeks there and reads little more than it plays.
TEST_F(SoundChain, ATrimmedClipIsReadFromWhereItStarts) {
  struct Case {
    std::string members;
    std::vector<std::string> input;  // the arguments of its input
  } cases[] = {
      {R"("start":1)", {"-i", fx.proxy("s1")}},
      {R"("trimStart":2.5)", {"-ss", "2.5000", "-t", "4.5000", "-i", fx.proxy("s1")}},
      // Slowed down: from the tempo filter's lead before the trim.
      {R"("speed":0.5,"trimStart":1)", {"-ss", "0.9893", "-t", "2.5107", "-i", fx.proxy("s1")}},
      // The lead reaches before the source's start: read from the start.
      {R"("speed":0.5,"trimStart":0.004)", {"-i", fx.proxy("s1")}},
  };
  for (const auto& c : cases) {
    auto p = fx.plan(oneTrack(R"([{"mediaId":"s1","duration":4,)" + c.members + "}]", "audio"));
    ASSERT_TRUE(p.has_value()) << c.members;
    const auto at = std::find(p->args.begin(), p->args.end(), fx.proxy("s1"));
    ASSERT_NE(at, p->args.end()) << c.members;
    // After the background's four arguments.
    EXPECT_EQ(std::vector<std::string>(p->args.begin() + 4, at + 1), c.input) << c.members;
  }
}

// Many sound clips are first mixed in groups of a few into files in the render
// folder, level by level, so that no run (group, measure, sound or single run)
// opens more than a few sounds; every clip is read once, every group once by
// a later run and once by the loudness measure.
TEST_F(SoundChain, ManySoundClipsAreMixedInGroupsOfAFew) {
  fx.video("v");
  auto doc = [](int pictures) {
    std::string visual, voice, music;
    for (int i = 0; i < pictures; ++i)
      visual += std::string(i ? "," : "") + R"({"mediaId":"v","start":)" + std::to_string(i) + R"(,"duration":1})";
    for (int i = 0; i < 200; ++i)
      voice += std::string(i ? "," : "") + R"({"mediaId":"n1","start":)" + std::to_string(0.3 * i) +
               R"(,"duration":0.25,"trimStart":)" + std::to_string(0.01 * i) + "}";
    for (int i = 0; i < 30; ++i)
      music += std::string(i ? "," : "") + R"({"mediaId":"m1","start":)" + std::to_string(2 * i) + R"(,"duration":2})";
    return R"({"duration":60,"width":320,"height":240,"fps":30,"duckMusic":true,"normalizeAudio":true,"tracks":[)"
           R"({"clips":[)" + visual + R"(]},{"type":"narration","clips":[)" + voice + R"(]},{"type":"music","clips":[)" +
           music + "]}]}";
  };
  const auto grouped = [&](const std::string& path) { return path.rfind(fx.renderDir(), 0) == 0; };
  for (const int pictures : {1, 12}) {
    auto p = fx.plan(doc(pictures));
    ASSERT_TRUE(p.has_value()) << pictures;
    ASSERT_EQ(p->premixes.size(), p->premixSeconds.size());
    ASSERT_GE(p->premixes.size(), 12u) << pictures;
    std::map<std::string, int> reads;  // group file: runs that read it
    int clips = 0;
    auto count = [&](const std::vector<std::string>& args) {
      int sounds = 0;
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-i") continue;
        const std::string& in = args[i + 1];
        if (grouped(in)) {
          EXPECT_TRUE(reads.count(in)) << in << " read before it is written";
          ++reads[in];
          ++sounds;
        } else if (in == fx.proxy("n1") || in == fx.proxy("m1")) {
          ++clips;
          ++sounds;
        }
      }
      return sounds;
    };
    for (const auto& run : p->premixes) {
      EXPECT_LE(count(run), 20) << pictures;
      EXPECT_TRUE(grouped(run.back())) << run.back();
      EXPECT_FALSE(reads.count(run.back()));
      reads[run.back()] = 0;
    }
    EXPECT_EQ(clips, 230) << pictures;
    EXPECT_LE(count(pictures > 8 ? p->sound : p->args), 8) << pictures;
    if (pictures > 8) {
      EXPECT_GE(p->parts.size(), 2u);
    } else {
      EXPECT_TRUE(p->parts.empty());
      EXPECT_TRUE(checkLabels(p->statements, ExportFixture::inputCount(p->args)).has_value());
    }
    for (const auto& [file, n] : reads) EXPECT_EQ(n, 1) << file;
    // The measure reads the last groups too, and no clip of its own.
    EXPECT_LE(count(p->measureArgs), 8) << pictures;
    for (const auto& [file, n] : reads) EXPECT_LE(n, 2) << file;
    EXPECT_EQ(clips, 230) << pictures;
  }
}

std::string track(const char* type, std::initializer_list<const char*> ids) {
  std::string out = std::string(R"({"type":")") + type + R"(","clips":[)";
  bool first = true;
  for (const char* id : ids) {
    if (!first) out += ",";
    first = false;
    out += std::string(R"({"mediaId":")") + id + R"(","duration":5})";
  }
  return out + "]}";
}

std::string doc(const std::string& top, const std::string& tracks) {
  return R"({"duration":6,"width":320,"height":240)" + top + R"(,"tracks":[)" + tracks + "]}";
}

TEST_F(SoundChain, BusesDuckingAndTheFinalMix) {
  const std::string limiter = ",alimiter=limit=0.95:level=0:latency=1,apad[outa]";
  const std::string loud =
      ",volume=0.0000dB,aresample=192000,alimiter=limit=0.7499:level=0:latency=1,aresample=48000,apad[outa]";
  struct Case {
    std::string doc;
    std::vector<std::string> closing;  // the statements after [outv]
  } cases[] = {
      {doc("", track("audio", {"s1"})),
       {"[a1]amix=inputs=1:duration=longest:normalize=0,atrim=duration=6.0000" + limiter}},
      {doc(R"(,"normalizeAudio":true)", track("audio", {"s1"})),
       {"[a1]amix=inputs=1:duration=longest:normalize=0,atrim=duration=6.0000" + loud}},
      {doc(R"(,"normalizeAudio":"yes")", track("audio", {"s1"})),
       {"[a1]amix=inputs=1:duration=longest:normalize=0,atrim=duration=6.0000" + limiter}},
      // Ducking needs music and narration; music alone passes straight into the main mix.
      {doc(R"(,"duckMusic":true)", track("music", {"m1", "m2"})),
       {"[a1][a2]amix=inputs=2:duration=longest:normalize=0,atrim=duration=6.0000" + limiter}},
      // Without ducking: "audio" clips, then music, then narration, each in walk order.
      {doc("", track("narration", {"n1"}) + "," + track("music", {"m1"}) + "," + track("audio", {"s1"})),
       {"[a1][a2][a3]amix=inputs=3:duration=longest:normalize=0,atrim=duration=6.0000" + limiter}},
      {doc(R"(,"duckMusic":true)", track("narration", {"n1"}) + "," + track("audio", {"s1"}) + "," +
                                       track("music", {"m1", "m2"})),
       {"[a1][a2]amix=inputs=2:duration=longest:normalize=0,apad[musicMix]",
        "[a4]amix=inputs=1:duration=longest:normalize=0,apad,asplit=2[narrationMix][voiceSide]",
        "[musicMix][voiceSide]sidechaincompress=threshold=0.025:ratio=6:attack=20:release=350[duckedMusic]",
        "[a3][narrationMix][duckedMusic]amix=inputs=3:duration=longest:normalize=0,atrim=duration=6.0000" + limiter}},
      {doc(R"(,"duckMusic":1)", track("narration", {"n1"}) + "," + track("music", {"m1"})),
       {"[a1][a2]amix=inputs=2:duration=longest:normalize=0,atrim=duration=6.0000" + limiter}},
      // Nothing audible: no sound statement at all.
      {doc(R"(,"duckMusic":true,"normalizeAudio":true)", track("audio", {})), {}},
  };
  for (const auto& c : cases) {
    auto p = fx.plan(c.doc);
    ASSERT_TRUE(p.has_value()) << c.doc;
    EXPECT_TRUE(checkLabels(p->statements, ExportFixture::inputCount(p->args)).has_value()) << c.doc;
    const auto outv = std::find(p->statements.begin(), p->statements.end(), kBlackClosing);
    ASSERT_NE(outv, p->statements.end()) << c.doc;
    EXPECT_EQ(std::vector<std::string>(outv + 1, p->statements.end()), c.closing) << c.doc;
    EXPECT_EQ(p->hasSound, !c.closing.empty()) << c.doc;
  }
}

TEST_F(SoundChain, ChainsStandBetweenThePictureStatementsInWalkOrder) {
  fx.video("v");
  auto st = fx.statements(doc("", R"({"clips":[{"mediaId":"v","duration":2}]},)" + track("audio", {"s1"}) +
                                      R"(,{"clips":[{"mediaId":"v","duration":2}]})"));
  ASSERT_EQ(st.size(), 8u);
  EXPECT_EQ(st[1].substr(0, 11), "[1:v]settb=");
  EXPECT_EQ(st[3].substr(0, 10), "[2:a]atrim");
  EXPECT_EQ(st[4].substr(0, 11), "[3:v]settb=");
}

}  // namespace
}  // namespace kovira::render
