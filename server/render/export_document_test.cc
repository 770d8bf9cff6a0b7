// The timeline document: its checks, which tracks and clips take part, the
// clip limit, how sources are found, and the two spellings of clip keys.
#include <gtest/gtest.h>

#include <algorithm>

#include "render/export.h"
#include "render/export_testing.h"

namespace kovira::render {
namespace {

using testing::ExportFixture;
using testing::kBlackClosing;
using testing::oneTrack;

// The messages are written out again here, so a change of wording in the export shows up as a
// failing test.
constexpr std::string_view kDuration = "Video duration must be between 0 and 7200 seconds";
constexpr std::string_view kSize = "Choose an even output size between 128 and 3840\u00d72160";
constexpr std::string_view kMissing = "Media is missing; reopen its portable project or import it again";
// An image the overlay check accepts; the refusal cases below alter the text around it or replace
// it.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The prefix is lower-case on purpose: the same image behind `data:image/PNG` is refused.
std::string overlayUrl() { return "data:image/png;base64," + std::string(kPng); }

// Bad JSON is reported and turned into a failure, so a typing slip in a case cannot lead to
// reading an empty result.
Result<Settings> settings(std::string_view doc) {
  auto v = json::parse(doc);
  EXPECT_TRUE(v.has_value()) << doc;
  if (!v) return failure("bad test JSON");
  return readSettings(v->asObject());
}

// The size cases sit right beside the limits. 126, 3842 and 2162 are even, so the range test alone
// can refuse them, while 1921 and 721 are in range and fail for being odd. A duration of 7200 is
// accepted and 7200.0001 is not.
TEST(ExportSettings, ChecksInOrderWithTheirMessages) {
  struct Case {
    const char* doc;
    std::string_view error;  // empty: accepted
    // Left empty in the refused cases, where it is not read.
    Settings want;
  } cases[] = {
      {R"({"duration":7200})", "", {7200, 1920, 1080, 30}},
      {R"({"duration":"12.5"})", "", {12.5, 1920, 1080, 30}},
      {R"({"duration":7200.0001})", kDuration, {}},
      {R"({"duration":0})", kDuration, {}},
      {R"({"duration":-3})", kDuration, {}},
      {R"({})", kDuration, {}},
      {R"({"duration":"ten"})", kDuration, {}},
      {R"({"duration":true})", kDuration, {}},
      // The length is checked before the size.
      {R"({"width":1})", kDuration, {}},
      {R"({"duration":1,"width":1920.9})", "", {1, 1920, 1080, 30}},
      {R"({"duration":1,"width":1921})", kSize, {}},
      {R"({"duration":1,"width":126})", kSize, {}},
      {R"({"duration":1,"width":3842})", kSize, {}},
      {R"({"duration":1,"height":2162})", kSize, {}},
      {R"({"duration":1,"height":721})", kSize, {}},
      {R"({"duration":1,"width":-1e300})", kSize, {}},
      {R"({"duration":1,"width":3840,"height":2160})", "", {1, 3840, 2160, 30}},
      {R"({"duration":1,"width":128,"height":128})", "", {1, 128, 128, 30}},
      {R"({"duration":1,"width":"640","height":"360"})", "", {1, 640, 360, 30}},
      // Frame rates are pulled into range, never refused.
      {R"({"duration":1,"fps":10})", "", {1, 1920, 1080, 15}},
      {R"({"duration":1,"fps":120})", "", {1, 1920, 1080, 60}},
      {R"({"duration":1,"fps":29.97})", "", {1, 1920, 1080, 29}},
      {R"({"duration":1,"fps":"24"})", "", {1, 1920, 1080, 24}},
      {R"({"duration":1,"fps":"24fps"})", "", {1, 1920, 1080, 30}},
  };
  for (const auto& c : cases) {
    auto s = settings(c.doc);
    if (c.error.empty()) {
      // Has to be an ASSERT, as the lines after it read the settings through `s->`.
      ASSERT_TRUE(s.has_value()) << c.doc << ": " << s.error().message;
      // Exact comparison of doubles works here because the duration is passed on without
      // arithmetic.
      EXPECT_EQ(s->duration, c.want.duration) << c.doc;
      EXPECT_EQ(s->width, c.want.width) << c.doc;
      EXPECT_EQ(s->height, c.want.height) << c.doc;
      EXPECT_EQ(s->fps, c.want.fps) << c.doc;
    } else {
      // Stops the test before `error()` is asked of a result that holds settings.
      ASSERT_FALSE(s.has_value()) << c.doc;
      EXPECT_EQ(s.error().message, c.error) << c.doc;
    }
  }
}

// The file inputs of a plan, in order (the background excluded).
std::vector<std::string> inputs(const Plan& p) {
  std::vector<std::string> out;
  // The bound leaves room for reading the argument after `-i`. Looking one back is fine as well,
  // since the list opens with `-f lavfi`, and that pair also marks the background to be left out.
  // What is collected is the name of the folder holding each file, which the tests compare with
  // media ids.
  for (std::size_t i = 0; i + 1 < p.args.size(); ++i)
    if (p.args[i] == "-i" && p.args[i - 1] != "lavfi") out.push_back(files::baseName(files::dirName(p.args[i + 1])));
  return out;
}

// Plans the document and also checks the graph's labels against the input count, so each test that
// goes through here covers both.
std::vector<std::string> inputsOf(ExportFixture& fx, const std::string& doc) {
  auto p = fx.plan(doc);
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
  // has to return one.
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message) << " in " << doc;
  if (!p) return {};
  EXPECT_TRUE(checkLabels(p->statements, ExportFixture::inputCount(p->args)).has_value()) << doc;
  return inputs(*p);
}

// GoogleTest builds a new object for each test, so media added in one test is not there in the
// next. The helpers build JSON by joining text, which lets the tests put in malformed tracks and
// clips as well.
class ExportWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"v1", "v2", "v3"}) fx.video(v);
    for (const char* a : {"a1", "a2", "a3"}) fx.sound(a);
  }
  // With no start given the clip begins at 0, so clips built this way overlap and their order
  // comes from the walk alone.
  static std::string clip(const char* mediaId) {
    return std::string(R"({"mediaId":")") + mediaId + R"(","duration":2})";
  }
  // `tracks` is pasted in as it stands: it may hold several tracks parted by commas, or values
  // that are not objects.
  static std::string doc(const std::string& tracks) {
    return R"({"duration":10,"width":640,"height":360,"tracks":[)" + tracks + "]}";
  }
  ExportFixture fx;
};

// The last track is walked first, which gives v3, then the music, then v1 and v2 in their own
// order. Those become inputs 1 to 4 in one shared numbering, with sound taking number 2.
TEST_F(ExportWalk, TracksFromLastToFirstAndClipsInListOrder) {
  const std::string tracks = R"({"clips":[)" + clip("v1") + "," + clip("v2") + R"(]},{"type":"music","clips":[)" +
                             clip("a1") + R"(]},{"clips":[)" + clip("v3") + "]}";
  EXPECT_EQ(inputsOf(fx, doc(tracks)), (std::vector<std::string>{"v3", "a1", "v1", "v2"}));
  // The first track is composited last, so it lies on top.
  auto st = fx.statements(doc(tracks));
  // One statement for the background, two for each of the three pictures, one for the sound, and
  // one each to close video and audio make ten.
  ASSERT_EQ(st.size(), 10u);
  // v2 is input 4 and the third picture laid down, so it goes over base2, which already holds v3
  // and v1.
  EXPECT_EQ(st[7].substr(0, 12), "[base2][v4]o");
}

// The expected lists are in walk order, last track first. The first two cases together show that
// solo acts on audio tracks alone: a soloed picture track silences a1 but does not hide v2.
TEST_F(ExportWalk, SoloMutedAndVisibleSelectTracks) {
  struct Case {
    std::string tracks;
    std::vector<std::string> inputs;
  } cases[] = {
      // A solo visual track silences every audio track that is not soloed itself.
      {R"({"solo":true,"clips":[)" + clip("v1") + R"(]},{"type":"audio","clips":[)" + clip("a1") +
           R"(]},{"type":"narration","solo":true,"clips":[)" + clip("a2") + "]}",
       {"a2", "v1"}},
      {R"({"solo":true,"clips":[)" + clip("v1") + R"(]},{"clips":[)" + clip("v2") + "]}", {"v2", "v1"}},
      // solo given as text is not true.
      {R"({"solo":"true","clips":[)" + clip("v1") + R"(]},{"type":"audio","clips":[)" + clip("a1") + "]}",
       {"a1", "v1"}},
      {R"({"type":"music","muted":true,"clips":[)" + clip("a1") + R"(]},{"type":"audio","clips":[)" + clip("a2") + "]}",
       {"a2"}},
      // visible on an audio track and muted on a visual track change nothing.
      {R"({"type":"audio","visible":false,"clips":[)" + clip("a1") + R"(]},{"muted":true,"clips":[)" + clip("v1") + "]}",
       {"v1", "a1"}},
      {R"({"visible":false,"clips":[)" + clip("v1") + R"(]},{"visible":"no","clips":[)" + clip("v2") + "]}", {"v2"}},
      // Only the exact lower-case types make audio tracks; "Audio" is a visual track.
      {R"({"type":"Audio","clips":[)" + clip("v1") + R"(]},{"Type":"audio","muted":true,"clips":[)" + clip("v2") + "]}",
       {"v2", "v1"}},
      // Non-object tracks and clips are ignored.
      {R"(1,null,"x",{"clips":[3,)" + clip("v1") + R"(,[]]},{"clips":{"a":1}})", {"v1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inputsOf(fx, doc(c.tracks)), c.inputs) << c.tracks;
}

// Of five clips, the first is muted and the next two have no sound. The fourth and fifth must then
// become inputs 1 and 2; a number used up by a skipped clip would shift them.
TEST_F(ExportWalk, MutedAndSilentSoundClipsTakeNoInputNumber) {
  fx.video("silent", /*hasAudio=*/false);
  fx.image("pic");
  const std::string tracks = R"({"type":"audio","clips":[{"mediaId":"a1","duration":2,"muted":true},)"
                             R"({"mediaId":"silent","duration":2},{"mediaId":"pic","duration":2},)"
                             R"({"mediaId":"v1","duration":2},{"mediaId":"a2","duration":2}]})";
  auto st = fx.statements(doc(tracks));
  // The background, two sounds and the two closing statements. A skipped clip that still reached
  // the graph would add to this.
  ASSERT_EQ(st.size(), 5u);
  // The video item's sound is used on an audio track; the muted clip is skipped.
  EXPECT_EQ(st[1].substr(0, 9), "[1:a]atri");
  EXPECT_EQ(st[2].substr(0, 9), "[2:a]atri");
  EXPECT_EQ(inputsOf(fx, doc(tracks)), (std::vector<std::string>{"v1", "a2"}));
}

TEST_F(ExportWalk, TimingDropsAndCutsClips) {
  struct Case {
    const char* clip;
    bool kept;
    const char* read;  // the input options of the stretch read, when kept
  } cases[] = {
      {R"({"mediaId":"v1","start":10,"duration":2})", false, ""},
      {R"({"mediaId":"v1","start":-0.1,"duration":2})", false, ""},
      {R"({"mediaId":"v1","trimStart":-1,"duration":2})", false, ""},
      {R"({"mediaId":"v1","duration":0})", false, ""},
      {R"({"mediaId":"v1"})", false, ""},
      {R"({"mediaId":"v1","start":9.99,"duration":2})", true, "-t 0.1600 -i"},
      {R"({"mediaId":"v1","start":8,"duration":5,"speed":2})", true, "-t 4.1500 -i"},
      {R"({"mediaId":"v1","duration":5,"speed":10,"trimStart":"1.25"})", true, "-ss 1.1500 -t 20.2500 -i"},
      {R"({"mediaId":"v1","duration":5,"speed":0.1})", true, "-t 1.4000 -i"},
  };
  for (const auto& c : cases) {
    auto st = fx.statements(oneTrack(std::string("[") + c.clip + "]"));
    if (!c.kept) {
      // A dropped clip is no error: the plan succeeds with the bare background graph.
      EXPECT_EQ(st, (std::vector<std::string>{"[0:v]format=rgba[base0]", kBlackClosing})) << c.clip;
    } else {
      // Background, two statements for the picture, and the closing.
      ASSERT_EQ(st.size(), 4u) << c.clip;
      auto p = fx.plan(oneTrack(std::string("[") + c.clip + "]"));
      ASSERT_TRUE(p.has_value());
      std::string args;
      for (const auto& a : p->args) args += a + " ";
      // Anchoring the search on the option just before means that an unexpected `-ss` in the
      // untrimmed cases fails the test too.
      EXPECT_NE(args.find(std::string("-threads 1 ") + c.read), std::string::npos) << c.clip << "\n" << args;
    }
  }
}

// `n` clip objects; `dropped` of them at the front fail the timing checks.
std::string clips(int n, int dropped, const char* mediaId = "v1") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    // Dropped clips have no media id, so they would fail as missing if the source were looked up
    // before the timing check.
    out += i < dropped ? R"({"start":-1,"duration":1})"
                       : std::string(R"({"mediaId":")") + mediaId + R"(","duration":0.01,"start":0})";
  }
  return out + "]";
}

// Tracks are walked from the last, so the single clip in the first track is the 301st. That is why
// the clip starting at -5 and the one with the unknown id meet the limit, and not the timing check
// or the missing media message.
TEST_F(ExportWalk, ThreeHundredClipsAreTheLimitCountedBeforeTheChecks) {
  constexpr std::string_view kLimit = "Export is limited to 300 clips";
  auto p = fx.plan(doc(R"({"clips":)" + clips(300, 0) + "}"));
  ASSERT_TRUE(p.has_value());
  // 300 clips and the background.
  EXPECT_EQ(ExportFixture::inputCount(p->args), 301);
  EXPECT_TRUE(checkLabels(p->statements, 301).has_value());
  // A 301st clip ends the export even when its timing would drop it.
  EXPECT_EQ(fx.error(doc(R"({"clips":[{"start":-5}]},{"clips":)" + clips(300, 0) + "}")), kLimit);
  // No clip here would reach the picture, yet the count alone refuses the document.
  EXPECT_EQ(fx.error(doc(R"({"clips":)" + clips(301, 301) + "}")), kLimit);
  // Non-objects and clips of skipped tracks are not counted.
  EXPECT_TRUE(fx.plan(doc(R"({"clips":)" + clips(300, 100) + R"(},{"clips":[1,"a",null,[]]})")).has_value());
  // The ten extra clips sit on a hidden and a muted track, which the walk leaves before it looks
  // at their clips.
  EXPECT_TRUE(fx.plan(doc(R"({"clips":)" + clips(300, 0) + R"(},{"visible":false,"clips":)" + clips(5, 0) +
                          R"(},{"type":"audio","muted":true,"clips":)" + clips(5, 0) + "}"))
                  .has_value());
  // The count holds before the source is looked up.
  EXPECT_EQ(fx.error(doc(R"({"clips":[{"mediaId":"nope","duration":1}]},{"clips":)" + clips(300, 0) + "}")), kLimit);
}

// The audio track comes last and is walked first. Its dropped clip counts as 1 and a1 as 2, so the
// overlay gets number 3 although it is the second clip to take an input.
TEST_F(ExportWalk, OverlayFilesAreNamedByTheClipCount) {
  const std::string overlay = R"({"duration":2,"renderDataUrl":")" + overlayUrl() + R"("})";
  const std::string tracks = R"({"clips":[)" + overlay + R"(]},{"type":"audio","clips":[{"start":-1,"duration":1},)" +
                             clip("a1") + "]}";
  auto p = fx.plan(doc(tracks));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_TRUE(kovira::testing::pathExists(fx.renderDir() + "/overlay-3.png"));
  const auto at = std::find(p->args.begin(), p->args.end(), fx.renderDir() + "/overlay-3.png");
  // Guards the step back of five arguments below, which needs the path to have been found.
  ASSERT_NE(at, p->args.end());
  // An overlay is a still, read at the project's frame rate for its 2 seconds plus the same 0.15
  // as a video clip.
  EXPECT_EQ(std::vector<std::string>(at - 5, at), (std::vector<std::string>{"-framerate", "30", "-t", "2.1500", "-i"}));
}

// The unknown id on a muted audio clip and the broken overlay on a music track both fail, though
// neither clip could have been heard. The id cases also fix the spellings: `mediaId` and `MediaID`
// are read, `MediaId` is not, and "A1" does not find a1.
TEST_F(ExportWalk, SourcesAreResolvedBeforeTheTrackKindDecides) {
  struct Case {
    std::string clip;
    const char* type;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"duration":1})", "", kMissing},
      {R"({"duration":1,"mediaId":"nope"})", "", kMissing},
      {R"({"duration":1,"mediaId":"A1"})", "audio", kMissing},
      {R"({"duration":1,"mediaId":"nope","muted":true})", "audio", kMissing},
      {R"({"duration":1,"mediaId":"","MediaID":"a1"})", "audio", ""},
      {R"({"duration":1,"mediaId":5,"MediaID":"a1"})", "audio", ""},
      {R"({"duration":1,"MediaId":"a1"})", "audio", kMissing},
      {R"({"duration":1,"renderDataUrl":"data:image/PNG;base64,)" + std::string(kPng) + "\"}", "",
       "Rendered overlays must be PNG data URLs"},
      {R"({"duration":1,"renderDataUrl":"data:image/jpeg;base64,)" + std::string(kPng) + "\"}", "",
       "Rendered overlays must be PNG data URLs"},
      {R"({"duration":1,"renderDataUrl":"data:image/png;base64"})", "", "Rendered overlays must be PNG data URLs"},
      {R"({"duration":1,"renderDataUrl":"data:image/png;base64,"})", "", "Rendered overlays must be whole PNG images"},
      {R"({"duration":1,"renderDataUrl":"data:image/png;base64,iVBORw0KGgo*"})", "", "Invalid overlay image"},
      // An overlay on an audio track is still checked, then dropped for having no sound.
      {R"({"duration":1,"muted":true,"renderDataUrl":"data:image/png;base64,!!"})", "music", "Invalid overlay image"},
      {R"({"duration":1,"renderDataUrl":"","RenderDataURL":"data:image/png;base64,x"})", "", "Invalid overlay image"},
      {R"({"duration":1,"renderDataUrl":"","RenderDataURL":")" + overlayUrl() + "\"}", "", ""},
      {R"({"duration":1,"renderDataURL":")" + overlayUrl() + R"(","mediaId":"v1"})", "", ""},
  };
  for (const auto& c : cases) {
    auto p = fx.plan(oneTrack("[" + c.clip + "]", c.type));
    if (c.error.empty()) {
      EXPECT_TRUE(p.has_value()) << c.clip << ": " << (p ? "" : p.error().message);
    } else {
      ASSERT_FALSE(p.has_value()) << c.clip;
      // The exact message matters here, since it tells which check refused the clip.
      EXPECT_EQ(p.error().message, c.error) << c.clip;
    }
  }
  // The overlay on the audio track was written before it was dropped.
  auto p = fx.plan(oneTrack(R"([{"duration":1,"renderDataUrl":")" + overlayUrl() + R"("}])", "audio"));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->hasSound);
  // Just the background: the overlay got a file but no input.
  EXPECT_EQ(ExportFixture::inputCount(p->args), 1);
  EXPECT_TRUE(kovira::testing::pathExists(fx.renderDir() + "/overlay-1.png"));
}

// The same clip is written with lower-case keys, with capitalised ones, and with both. Whole
// statement lists are compared, so a single number read from the wrong key shows up.
TEST_F(ExportWalk, ClipNumbersAcceptACapitalisedFirstLetter) {
  const char* lower = R"({"mediaId":"v1","start":1,"duration":4,"trimStart":0.5,"speed":2,"w":320,"h":200,"x":10,
      "y":-20,"opacity":0.5,"rotation":30,"transition":"white","transitionDuration":1})";
  const char* upper = R"({"mediaId":"v1","Start":1,"Duration":4,"TrimStart":0.5,"Speed":2,"W":320,"H":200,"X":10,
      "Y":-20,"Opacity":0.5,"Rotation":30,"transition":"white","TransitionDuration":1})";
  // Where both spellings are present, the lower-case one counts, even when it is not a number.
  const char* both = R"({"mediaId":"v1","start":1,"Start":3,"duration":4,"Duration":1,"trimStart":0.5,"TrimStart":2,
      "speed":2,"Speed":3,"w":320,"W":100,"h":200,"H":100,"x":10,"X":0,"y":-20,"Y":0,"opacity":0.5,"Opacity":1,
      "rotation":30,"Rotation":0,"transition":"white","Transition":"cross","transitionDuration":1,
      "TransitionDuration":0.1})";
  const auto want = fx.statements(oneTrack(std::string("[") + lower + "]"));
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(fx.statements(oneTrack(std::string("[") + upper + "]")), want);
  // The capitalised values differ from the lower-case ones, so reading any that affects the graph
  // would change the result.
  EXPECT_EQ(fx.statements(oneTrack(std::string("[") + both + "]")), want);
  const auto junk = fx.statements(oneTrack(R"([{"mediaId":"v1","duration":4,"opacity":"half","Opacity":0.5}])"));
  ASSERT_EQ(junk.size(), 4u);
  // "half" is not a number, yet the 0.5 under `Opacity` is not used in its place. The opacity
  // falls back to its default of 1.
  EXPECT_NE(junk[1].find("colorchannelmixer=aa=1.0000,"), std::string::npos) << junk[1];

  // The keys that shape sound, volume and fades, follow the same rule on an audio track.
  const char* sound = R"({"mediaId":"a1","Start":1,"Duration":4,"Volume":0.5,"FadeIn":1,"FadeOut":1})";
  const char* soundLower = R"({"mediaId":"a1","start":1,"duration":4,"volume":0.5,"fadeIn":1,"fadeOut":1})";
  EXPECT_EQ(fx.statements(oneTrack(std::string("[") + sound + "]", "audio")),
            fx.statements(oneTrack(std::string("[") + soundLower + "]", "audio")));
}

// The third document has an object where the track list belongs, and it is treated like a missing
// list and not refused.
TEST(ExportDocument, NoTracksGiveABlackPictureWithoutSound) {
  ExportFixture fx;
  for (const char* doc : {R"({"duration":3})", R"({"duration":3,"tracks":[]})", R"({"duration":3,"tracks":{}})"}) {
    auto p = fx.plan(doc);
    ASSERT_TRUE(p.has_value()) << doc;
    EXPECT_EQ(p->statements, (std::vector<std::string>{"[0:v]format=rgba[base0]", kBlackClosing}));
    EXPECT_FALSE(p->hasSound);
    // With no size or frame rate given, the background shows the defaults, 1920x1080 at 30. The
    // graph follows the background's input directly, with no clip inputs between, and its
    // statements are joined by semicolons.
    EXPECT_EQ(std::vector<std::string>(p->args.begin(), p->args.begin() + 6),
              (std::vector<std::string>{"-f", "lavfi", "-i", "color=c=black:s=1920x1080:r=30:d=3.0000",
                                        "-filter_complex", "[0:v]format=rgba[base0];" + kBlackClosing}));
  }
}

}  // namespace
}  // namespace kovira::render
