// The picture half of the graph: one clip's layer and composite statements
// for boxes, fitting, opacity, rotation, transitions, speed and stills.
#include <gtest/gtest.h>

#include <algorithm>

#include "render/export.h"
#include "render/export_testing.h"
#include "tasks/tasks.h"

namespace kovira::render {
namespace {

using testing::ExportFixture;

class VideoLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.video("v");
    fx.image("pic");
  }
  // The layer and composite statements of one clip on a 1920x1080, 10-second timeline.
  std::pair<std::string, std::string> layer(const std::string& clipMembers, const std::string& top = "") {
    // Members are appended after the clip's own duration of 4, so a test can name the same key
    // again and the later value counts: the speed test's "duration":3 gives an end of (150 + 2) /
    // 30 = 5.0667. The text in top goes before the tracks and must bring its own leading comma.
    const std::string doc = R"({"duration":10,"width":1920,"height":1080)" + top +
                            R"(,"tracks":[{"clips":[{"mediaId":"v","duration":4,)" + clipMembers + "}]}]}";
    auto st = fx.statements(doc);
    // One clip makes four statements: the background, its layer, its composite and the closing
    // conversion. The check is an EXPECT because an ASSERT cannot return from a function with a
    // result. The empty pair then keeps st[1] and st[2] from being read out of range.
    EXPECT_EQ(st.size(), 4u) << doc;
    if (st.size() != 4) return {};
    return {st[1], st[2]};
  }
  ExportFixture fx;
};

// The shift onto the timeline and the frame grid of a 4-second clip from 0.
const std::string kGrid0 =
    ",setpts=PTS+-0.0005/TB,fps=30:round=up,trim=start=-0.0000:end=4.0667,fade=t=out:st=3.9668:d=0.0331:alpha=1[v1]";

// The fit text of a clip without a box of its own, which takes the whole frame. It ends in a comma
// so that the rest of the layer statement can be appended directly; the fill test cuts that comma
// off again.
constexpr std::string_view kContain = "scale=1920:1080:force_original_aspect_ratio=decrease,format=rgba,"
                                      "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=black@0,setsar=1,";

// Sizes are clamped to between 2 and twice the frame, then truncated: 0 and -5 both become 2,
// 10000 by 10000 becomes 3840 by 2160, and 640.7 becomes 640. Numbers given as strings count too,
// so "360.9" gives 360. Positions are not clamped, just written with four decimals.
TEST_F(VideoLayer, BoxesAreBoundedAndTruncated) {
  struct Case {
    std::string members;
    std::string fit;
    std::string overlay;
  } cases[] = {
      {R"("start":0)", "scale=1920:1080:", "overlay=x=0.0000+(1920-overlay_w)/2:y=0.0000+(1080-overlay_h)/2:"},
      {R"("w":0,"h":-5)", "scale=2:2:", "overlay=x=0.0000+(2-overlay_w)/2:y=0.0000+(2-overlay_h)/2:"},
      {R"("w":10000,"h":10000)", "scale=3840:2160:", "(3840-overlay_w)/2:y=0.0000+(2160-overlay_h)/2:"},
      {R"("w":640.7,"h":"360.9","x":-12.34567,"y":"7")", "scale=640:360:",
       "overlay=x=-12.3457+(640-overlay_w)/2:y=7.0000+(360-overlay_h)/2:"},
  };
  for (const auto& c : cases) {
    auto [layerText, overlayText] = layer(c.members);
    // The comma in front pins the scale to the start of a filter, and the colon that ends each
    // expected text keeps 2:2 from matching a longer height such as 2:20.
    EXPECT_NE(layerText.find("," + c.fit), std::string::npos) << c.members << "\n" << layerText;
    EXPECT_NE(overlayText.find(c.overlay), std::string::npos) << c.members << "\n" << overlayText;
  }
}

// A transition is held to half the clip, so 5 seconds on a 4-second clip become 2 and the fade in
// ends where the fade out starts. Names are matched exactly: "Cross" and "dissolve" are neither
// "cross" nor "white" and dip to black. The clip from 1.5 covers frames 45 to 164, hence the trim
// end of (165 + 2) / 30 = 5.5667 and the last fade at 164 / 30 + 0.0001 = 5.4668.
TEST_F(VideoLayer, OpacityRotationAndTransitions) {
  struct Case {
    std::string members;
    std::string tail;  // the layer statement after the fit text
  } cases[] = {
      {R"("opacity":1.5)", "colorchannelmixer=aa=1.0000" + kGrid0},
      {R"("opacity":-1)", "colorchannelmixer=aa=0.0000" + kGrid0},
      {R"("opacity":0.12345)", "colorchannelmixer=aa=0.1235" + kGrid0},
      {R"("rotation":0)", "colorchannelmixer=aa=1.0000" + kGrid0},
      {R"("rotation":90)", "colorchannelmixer=aa=1.0000,rotate=1.5708:c=none:ow=rotw(1.5708):oh=roth(1.5708)" + kGrid0},
      {R"("rotation":360)", "colorchannelmixer=aa=1.0000,rotate=6.2832:c=none:ow=rotw(6.2832):oh=roth(6.2832)" + kGrid0},
      {R"("rotation":-45)", "colorchannelmixer=aa=1.0000,rotate=-0.7854:c=none:ow=rotw(-0.7854):oh=roth(-0.7854)" + kGrid0},
      // A tiny angle still turns the layer, though its text reads 0.0000.
      {R"("rotation":1e-9)", "colorchannelmixer=aa=1.0000,rotate=0.0000:c=none:ow=rotw(0.0000):oh=roth(0.0000)" + kGrid0},
      {R"("transition":"cut","transitionDuration":1)", "colorchannelmixer=aa=1.0000" + kGrid0},
      {R"("transition":"cross")", "colorchannelmixer=aa=1.0000" + kGrid0},
      {R"("transition":"white","transitionDuration":0)", "colorchannelmixer=aa=1.0000" + kGrid0},
      {R"("transition":"cross","transitionDuration":5)",
       "colorchannelmixer=aa=1.0000,fade=t=in:st=0:d=2.0000:alpha=1,fade=t=out:st=2.0000:d=2.0000:alpha=1" + kGrid0},
      // Dips ramp the colour in planar RGB, leaving the alpha alone.
      {R"("transition":"white","transitionDuration":1)",
       "colorchannelmixer=aa=1.0000,format=gbrap,fade=t=in:st=0:d=1.0000:color=white,fade=t=out:st=3.0000:d=1.0000:"
       "color=white,format=rgba" + kGrid0},
      {R"("transition":"dissolve","transitionDuration":1)",
       "colorchannelmixer=aa=1.0000,format=gbrap,fade=t=in:st=0:d=1.0000:color=black,fade=t=out:st=3.0000:d=1.0000:"
       "color=black,format=rgba" + kGrid0},
      {R"("transition":"Cross","transitionDuration":0.25,"start":1.5)",
       "colorchannelmixer=aa=1.0000,format=gbrap,fade=t=in:st=0:d=0.2500:color=black,fade=t=out:st=3.7500:d=0.2500:"
       "color=black,format=rgba,setpts=PTS+1.4995/TB,fps=30:round=up,trim=start=1.5000:end=5.5667,"
       "fade=t=out:st=5.4668:d=0.0331:alpha=1[v1]"},
      {R"("rotation":180,"transition":"cross","transitionDuration":1,"opacity":0.5)",
       "colorchannelmixer=aa=0.5000,rotate=3.1416:c=none:ow=rotw(3.1416):oh=roth(3.1416),fade=t=in:st=0:d=1.0000:alpha=1,"
       "fade=t=out:st=3.0000:d=1.0000:alpha=1" + kGrid0},
  };
  for (const auto& c : cases) {
    auto [layerText, overlayText] = layer(c.members);
    // The wanted text runs to the very end of the statement, so an extra, missing or reordered
    // filter after the scale fails the case. In kGrid0 the end is (120 + 2) / 30 = 4.0667, and the
    // start reads -0.0000 because rounding up -0.000001 gives a negative zero.
    const std::string want = std::string(kContain) + c.tail;
    // Without this stop a shorter statement, such as the empty one layer() returns on a wrong
    // count, would wrap the unsigned subtraction below and make substr throw.
    ASSERT_GE(layerText.size(), want.size()) << c.members;
    EXPECT_EQ(layerText.substr(layerText.size() - want.size()), want) << c.members;
  }
}

TEST_F(VideoLayer, SpeedReadsMoreSourceAndDividesTimeStamps) {
  auto [layerText, overlayText] = layer(R"("speed":2,"duration":3,"trimStart":1,"start":2)");
  // The 48 characters stop just inside the scale filter. Taking 0.1 off the time stamps before
  // dividing puts the trim point, not the first decoded frame, at layer time zero.
  EXPECT_EQ(layerText.substr(0, 48), "[1:v]settb=AVTB,setpts=(PTS-0.1000/TB)/2.0000,sc");
  // Frames 60 to 149 of the 30 fps grid, then two transparent frames.
  EXPECT_NE(layerText.find(",setpts=PTS+1.9995/TB,fps=30:round=up,trim=start=2.0000:end=5.0667,fade=t=out:st=4.9668:"),
            std::string::npos)
      << layerText;
  EXPECT_EQ(overlayText,
            "[base0][v1]overlay=x=0.0000+(1920-overlay_w)/2:y=0.0000+(1080-overlay_h)/2:"
            "eof_action=pass:repeatlast=0:format=rgb[base1]");
  // The read options are in the plan's arguments rather than in the graph statements, so the same
  // clip is planned again here.
  auto p = fx.plan(R"({"duration":10,"width":1920,"height":1080,"tracks":[{"clips":[{"mediaId":"v","duration":3,)"
                   R"("speed":2,"trimStart":1,"start":2}]}]})");
  ASSERT_TRUE(p.has_value());
  const std::vector<std::string> read = {"-threads", "1", "-ss", "0.9000", "-t", "6.2500", "-i", fx.proxy("v")};
  // The options must stand together and in this order, since FFmpeg applies the options before an
  // -i to that input alone.
  EXPECT_NE(std::search(p->args.begin(), p->args.end(), read.begin(), read.end()), p->args.end());
}

// Cropping needs the exact word "fill" and a clip that is not an overlay. "Fill", "cover" and a
// missing mode all keep the padded fit, and so does a clip whose picture comes in renderDataUrl.
TEST_F(VideoLayer, FillCropsCatalogueClipsButNeverOverlays) {
  const std::string cover = "scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,format=rgba,setsar=1";
  const std::string contain = std::string(kContain.substr(0, kContain.size() - 1));
  // This string must outlive the cases below, one of which keeps a bare pointer into it.
  const std::string overlay = R"("renderDataUrl":"data:image/png;base64,)" + testing::base64(testing::pngFile("x")) + "\"";
  struct Case {
    const char* top;
    const char* source;
    std::string fit;
  } cases[] = {
      {R"(,"fitMode":"fill")", R"("mediaId":"v")", cover},
      {R"(,"fitMode":"fill")", R"("mediaId":"pic")", cover},
      {R"(,"fitMode":"fill")", overlay.c_str(), contain},
      {R"(,"fitMode":"Fill")", R"("mediaId":"v")", contain},
      {R"(,"fitMode":"cover")", R"("mediaId":"v")", contain},
      {"", R"("mediaId":"v")", contain},
  };
  for (const auto& c : cases) {
    const std::string doc = std::string(R"({"duration":10,"width":1920,"height":1080)") + c.top +
                            R"(,"tracks":[{"clips":[{"duration":4,)" + c.source + "}]}]}";
    auto st = fx.statements(doc);
    ASSERT_EQ(st.size(), 4u) << doc;
    // The filter names on both sides fix the whole fit text, so a crop followed by leftover
    // padding would not match.
    EXPECT_NE(st[1].find("," + c.fit + ",colorchannelmixer"),
              std::string::npos)
        << doc << "\n" << st[1];
  }
}

TEST_F(VideoLayer, StillsLoopAtTheFrameRateAndMovingPicturesDoNot) {
  // Neither clip gives a start, so both begin at zero and overlap.
  auto p = fx.plan(R"({"duration":10,"width":640,"height":360,"fps":24,"tracks":[{"clips":[
      {"mediaId":"pic","duration":2},{"mediaId":"v","duration":2}]}]})");
  ASSERT_TRUE(p.has_value());
  // Inputs follow the order of the clips after the background. Both read 2 + 0.15 = 2.15 seconds,
  // and the video has no -ss because a trim point of zero leaves nothing before it to decode.
  const std::vector<std::string> head = {"-f", "lavfi", "-i", "color=c=black:s=640x360:r=24:d=10.0000",
                                         "-threads", "1", "-f", "image2", "-pattern_type", "none", "-c:v", "png",
                                         "-loop", "1", "-framerate", "24", "-t", "2.1500", "-i", fx.proxy("pic"),
                                         "-threads", "1", "-t", "2.1500", "-i", fx.proxy("v"), "-filter_complex"};
  ASSERT_GE(p->args.size(), head.size());
  // Statements come as the background, then a layer and a composite for each clip, then the
  // conversion: index 4 is the second composite, which takes the first one's output, base1, as its
  // lower picture.
  EXPECT_EQ(std::vector<std::string>(p->args.begin(), p->args.begin() + static_cast<long>(head.size())), head);
  // The second clip of the track is composited over the first.
  EXPECT_EQ(p->statements[4].substr(0, 21), "[base1][v2]overlay=x=");
  EXPECT_EQ(p->statements[5],
            "[base2]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]");
}

// A timeline with more layers than one run composites is cut into parts at
// clip edges; each part opens only the clips it shows, and the parts are joined.
TEST_F(VideoLayer, ManyLayersAreRenderedInPartsThatOpenOnlyTheirClips) {
  // Makes n one-second clips end to end on one track under a single 20-second clip on another, so
  // there is a clip edge at each second and the long clip shows throughout.
  auto doc = [](int n) {
    std::string clips;
    for (int i = 0; i < n; ++i)
      clips += std::string(i ? "," : "") + R"({"mediaId":"v","start":)" + std::to_string(i) + R"(,"duration":1})";
    return R"({"duration":20,"width":640,"height":360,"fps":30,"tracks":[{"clips":[)" + clips +
           R"(]},{"clips":[{"mediaId":"v","duration":20}]}]})";
  };
  // Seven short clips and the long one make eight layers, which still fit in a single run, so
  // there are neither parts nor a join.
  auto few = fx.plan(doc(7));
  ASSERT_TRUE(few.has_value());
  EXPECT_TRUE(few->parts.empty());
  EXPECT_TRUE(few->join.empty());

  auto many = fx.plan(doc(19));
  ASSERT_TRUE(many.has_value());
  // The long clip takes one of the eight layers in each part, leaving room for seven short ones;
  // 19 short clips therefore need at least three parts, for example 7 + 7 + 5.
  ASSERT_GE(many->parts.size(), 3u);
  long frames = 0;
  for (const auto& part : many->parts) {
    const int inputs = ExportFixture::inputCount(part);
    // Even a part with no short clip has the background and the long clip.
    EXPECT_GE(inputs, 2);
    EXPECT_LE(inputs, 9);  // the background and at most eight layers
    const auto at = std::find(part.begin(), part.end(), "-frames:v");
    ASSERT_NE(at, part.end());
    frames += std::stol(*(at + 1));
  }
  // 20 seconds at 30 fps. An overlap or a gap between parts that changed the total would show
  // here.
  EXPECT_EQ(frames, 600);  // every output frame in exactly one part
  EXPECT_TRUE(many->sound.empty());
  ASSERT_GE(many->join.size(), 2u);
  EXPECT_EQ(many->join.back(), many->partialPath);
  EXPECT_NE(std::find(many->join.begin(), many->join.end(), "concat"), many->join.end());
}

// The runs of an export in parts add up to one figure: each run counted up to
// its length, the sound and the join at their lesser cost, never falling when
// runs at once report out of order, and short of the end until the task is done.
TEST(PartsShare, RunsAddUpToTheRenderStage) {
  tasks::Task task("t", tasks::Kind::Export);
  Plan plan;
  plan.settings.duration = 10;
  plan.parts.resize(2);
  plan.partSeconds = {6, 4};
  // The content does not matter to this test; a sound list that is not empty adds a sound run to
  // the sum.
  plan.sound = {"-i", "x"};
  PartsShare share(&task, plan);
  // The sound run counts a tenth of the 10 seconds and the join a fiftieth, so the whole is 6 + 4
  // + 1 + 0.2 = 11.2.
  const double whole = 6 + 4 + 0.1 * 10 + 0.02 * 10;
  const double render = tasks::stagesOf(tasks::Kind::Export)[0].weight;
  auto figure = [&] { return task.snapshot().progress.value_or(-1); };

  // The steps build on one another, so their order matters. A late report of 1 second leaves the
  // first part at 3, and 9 seconds written by the second part count as its length, 4, giving 7.
  // Half of the join adds 5 * 0.02 = 0.1.
  const struct {
    const char* what;
    std::size_t run;
    double secs;  // negative: the run finished
    double counted;
  } steps[] = {
      {"the second part starts first", 1, 2, 2},
      {"the first part", 0, 3, 5},
      {"an older report of the first part", 0, 1, 5},
      {"past its length", 1, 9, 7},
      {"the first part ends", 0, -1, 10},
      {"the sound ends", PartsShare::soundRun(plan), -1, 11},
      {"the join has written half", PartsShare::joinRun(plan), 5, 11.1},
  };
  for (const auto& st : steps) {
    if (st.secs < 0) share.finished(st.run);
    else share.wrote(st.run, st.secs);
    // The first step, for example, gives 0.97 * 2 / 11.2, about 0.173. The largest share here,
    // 11.1 / 11.2 = 0.991, is still below the 0.995 at which Task caps reports, so the cap does
    // not disturb these figures.
    EXPECT_NEAR(figure(), render * st.counted / whole, 1e-9) << st.what;
  }
  share.wrote(PartsShare::joinRun(plan), 10);
  // All 11.2 are now counted, yet the cap holds the figure at 0.97 * 0.995, about 0.965.
  EXPECT_LT(figure(), render);  // the end comes with the check and completion
  EXPECT_TRUE(task.complete());
  EXPECT_EQ(figure(), 1);
}

}  // namespace
}  // namespace kovira::render
