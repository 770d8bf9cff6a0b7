// The finished argument list: the full worked timeline byte for byte, the
// sound arguments, and the check of the written file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "render/export.h"
#include "render/export_testing.h"

namespace kovira::render {
namespace {

using testing::ExportFixture;

// A 1x1 PNG.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The tracks are walked last to first, so the music takes input 1, the video input 2 and the
// overlay input 3, after the black background at input 0. The document's first track is therefore
// composited last and lies on top. The comparison covers whole lists, so a change in number
// formatting, statement order or option order fails here.
TEST(ExportPlan, WorkedTimelineGivesTheExactGraphAndArguments) {
  ExportFixture fx;
  fx.video("m2");
  fx.sound("m3");
  // The video clip asks for 12 s on a 10 s timeline and is cut to 10, which puts its closing
  // transition at 10 - 0.5 = 9.5 s. The music's fade of 2 s likewise starts at 10 - 2 = 8 s.
  const std::string doc = R"({"duration":10,"width":1280,"height":720,"fps":30,"name":"My Trip!","normalizeAudio":true,
    "tracks":[
      {"clips":[{"renderDataUrl":"data:image/png;base64,)" + std::string(kPng) +
                          R"(","start":2,"duration":3,"x":40,"y":40,"w":320,"h":180,"opacity":0.8}]},
      {"clips":[{"mediaId":"m2","start":0,"duration":12,"trimStart":1.5,"transition":"cross","transitionDuration":0.5}]},
      {"type":"music","clips":[{"mediaId":"m3","start":0,"duration":10,"volume":0.6,"fadeOut":2}]}]})";
  auto plan = fx.plan(doc);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;

  // The overlay runs from 2 to 5 s. At 30 fps its last frame is number 149, at 4.9667 s. The
  // closing fade starts just after that, at 4.9668, and ends at 4.9999, so frame 149 keeps its
  // opacity and a frame at 5.0 is fully transparent. The trim ends two frames late, at 5 + 2/30 =
  // 5.0667. The 0.0000dB in the mix stands until setGain replaces it with the measured gain.
  const std::vector<std::string> statements = {
      "[0:v]format=rgba[base0]",
      "[1:a]atrim=duration=10.0000,asetpts=PTS-STARTPTS,volume=0.6000,afade=t=out:st=8.0000:"
      "d=2.0000,adelay=0:all=1[a1]",
      "[2:v]settb=AVTB,setpts=(PTS-0.1000/TB)/1.0000,scale=1280:720:force_original_aspect_ratio=decrease,format=rgba,"
      "pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=black@0,setsar=1,colorchannelmixer=aa=1.0000,fade=t=in:st=0:d=0.5000:"
      "alpha=1,fade=t=out:st=9.5000:d=0.5000:alpha=1,setpts=PTS+-0.0005/TB,fps=30:round=up,trim=start=-0.0000:"
      "end=10.0667,fade=t=out:st=9.9668:d=0.0331:alpha=1[v2]",
      "[base0][v2]overlay=x=0.0000+(1280-overlay_w)/2:y=0.0000+(720-overlay_h)/2:eof_action=pass:repeatlast=0:"
      "format=rgb[base1]",
      "[3:v]settb=AVTB,setpts=PTS-STARTPTS,scale=320:180:force_original_aspect_ratio=decrease,format=rgba,"
      "pad=320:180:(ow-iw)/2:(oh-ih)/2:color=black@0,setsar=1,colorchannelmixer=aa=0.8000,setpts=PTS+1.9995/TB,"
      "fps=30:round=up,trim=start=2.0000:end=5.0667,fade=t=out:st=4.9668:d=0.0331:alpha=1[v3]",
      "[base1][v3]overlay=x=40.0000+(320-overlay_w)/2:y=40.0000+(180-overlay_h)/2:eof_action=pass:repeatlast=0:"
      "format=rgb[base2]",
      "[base2]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]",
      "[a1]amix=inputs=1:duration=longest:normalize=0,atrim=duration=10.0000,volume=0.0000dB,aresample=192000,"
      "alimiter=limit=0.7499:level=0:latency=1,aresample=48000,apad[outa]",
  };
  EXPECT_EQ(plan->statements, statements);

  std::string graph;
  // The separator goes only between statements, as in graphText, with none at the end.
  for (const auto& s : statements) graph += (graph.empty() ? "" : ";") + s;
  const std::string data = fx.data();
  // FFmpeg applies options to the next file named, so the order carries meaning: -threads 1
  // belongs to an input and -threads 16 to the output. The video seeks to 1.4, 0.1 s before its
  // trimStart, and setpts takes that 0.1 off again. The looped PNG has no end of its own and needs
  // its -t. The output's -t also ends the sound, which apad would otherwise extend without limit.
  const std::vector<std::string> args = {
      "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=30:d=10.0000",
      "-i", data + "/m3/proxy.wav",
      "-threads", "1", "-ss", "1.4000", "-t", "10.2500", "-i", data + "/m2/proxy.mp4",
      "-threads", "1", "-f", "image2", "-pattern_type", "none", "-c:v", "png", "-loop", "1", "-framerate", "30",
      "-t", "3.1500", "-i", fx.renderDir() + "/overlay-3.png",
      "-filter_complex", graph,
      "-map", "[outv]",
      "-map", "[outa]", "-c:a", "aac", "-b:a", "192k",
      "-t", "10.0000",
      "-r", "30",
      "-c:v", "libx264", "-preset", "fast", "-crf", "20", "-pix_fmt", "yuv420p",
      "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
      "-threads", "16", "-movflags", "+faststart",
      data + "/exports/My_Trip_3f09c2ab.partial.mp4",
  };
  EXPECT_EQ(plan->args, args);
  EXPECT_TRUE(plan->hasSound);
  // The plan keeps the final name while its arguments end in the partial one; runPlan renames the
  // file only after outputPasses has accepted it.
  EXPECT_EQ(plan->outputName, "My_Trip_3f09c2ab.mp4");
  // Four inputs are the background and the three clips, so stream numbers 0 to 3 are valid in the
  // graph.
  EXPECT_TRUE(checkLabels(plan->statements, 4).has_value());

  // The overlay holds the decoded PNG bytes, owner-only.
  const std::string png = kovira::testing::readFile(fx.renderDir() + "/overlay-3.png");
  // The 96 Base64 characters end in two of padding: 96 / 4 * 3 - 2 = 70 bytes.
  EXPECT_EQ(png.size(), 70u);
  // A PNG signature starts with a byte that is not a letter, so the name is read from offset 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto perms = std::filesystem::status(fx.renderDir() + "/overlay-3.png").permissions();
  // The mask keeps the nine read, write and execute bits, and the equality then fails on any right
  // for group or others as well as on a missing owner right.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The source has a sound stream, but a clip on a visual track adds only its picture. What counts
// for hasSound is the sound in the graph, not the sound in the sources.
TEST(ExportPlan, SilentExportHasNoSoundArguments) {
  ExportFixture fx;
  fx.video("v", /*hasAudio=*/true);
  auto plan = fx.plan(R"({"duration":4,"width":640,"height":360,"fps":25,"tracks":[{"clips":[{"mediaId":"v","duration":4}]}]})");
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->hasSound);
  // The count compares whole arguments, so it finds options and mappings but not a label inside
  // the graph text.
  for (const char* a : {"[outa]", "-c:a", "-b:a", "aac", "192k"})
    EXPECT_EQ(std::count(plan->args.begin(), plan->args.end(), a), 0) << a;
  const std::vector<std::string> tail = {"-map", "[outv]", "-t", "4.0000", "-r", "25", "-c:v", "libx264",
                                         "-preset", "fast", "-crf", "20", "-pix_fmt", "yuv420p", "-colorspace",
                                         "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                         "-color_range", "tv", "-threads", "16", "-movflags",
                                         "+faststart", fx.data() + "/exports/Kovira_3f09c2ab.partial.mp4"};
  // Stepping back from end() by more elements than the list holds would be undefined, so a short
  // list has to stop the test here.
  ASSERT_GE(plan->args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(plan->args.end() - static_cast<long>(tail.size()), plan->args.end()), tail);
}

// A name that is missing or not a string falls back to the default stem. Path characters do not
// survive in the stem, so a name such as ../../etc/passwd cannot move the file out of the exports
// folder. The fixed tag makes the result predictable.
TEST(ExportPlan, OutputNameIsTheSafeStemAndTheTag) {
  struct Case {
    const char* doc;
    const char* name;
  } cases[] = {
      {R"({"name":"My Trip!"})", "My_Trip_0123abcd.mp4"},
      {R"({})", "Kovira_0123abcd.mp4"},
      {R"({"name":42})", "Kovira_0123abcd.mp4"},
      {R"({"name":"../../etc/passwd"})", "etc_passwd_0123abcd.mp4"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.doc);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(outputName(v->asObject(), "0123abcd"), c.name) << c.doc;
  }
}

// Sets the four fields that outputPasses reads; the rest of the record keeps its defaults.
Media probed(double duration, std::int64_t w, std::int64_t h, bool sound) {
  Media m;
  m.Duration = duration;
  m.Width = w;
  m.Height = h;
  m.HasAudio = sound;
  return m;
}

// The length may differ from D by 0.3 s either way: 9.75 is 0.25 off and passes, 9.6 is 0.4 off
// and fails. Width and height must match exactly. Missing sound fails only when the graph has
// sound, and unexpected sound is accepted. No case sits on 0.3 itself, where binary rounding would
// decide.
TEST(ExportCheck, DurationSizeAndSoundDecide) {
  const Settings s{10, 1280, 720, 30};
  struct Case {
    Result<Media> probe;
    bool hasSound;
    bool passes;
  } cases[] = {
      {probed(10, 1280, 720, true), true, true},
      {probed(9.75, 1280, 720, true), true, true},
      {probed(10.25, 1280, 720, true), true, true},
      {probed(10.5, 1280, 720, true), true, false},
      {probed(9.6, 1280, 720, true), true, false},
      {probed(10, 1278, 720, true), true, false},
      {probed(10, 1280, 722, true), true, false},
      {probed(10, 1280, 720, false), true, false},
      {probed(10, 1280, 720, false), false, true},
      {probed(10, 1280, 720, true), false, true},
      {failure("Media processing failed: exit status 1 \u2014 "), false, false},
  };
  for (const auto& c : cases) {
    // A failed probe holds no record to read, so the message shows -1 for it.
    const double d = c.probe ? c.probe->Duration : -1;
    EXPECT_EQ(outputPasses(c.probe, s, c.hasSound), c.passes) << "duration " << d << " sound " << c.hasSound;
  }
}

}  // namespace
}  // namespace kovira::render

namespace kovira::render {
namespace {

// The meter's summary as FFmpeg logs it, with frame lines and other filters' words before it.
constexpr std::string_view kSummary =
    "[Parsed_ebur128_0 @ 0x1] t: 3.9 TARGET:-23 LUFS M: -15.9 S: -16.0 I: -16.0 LUFS LRA: 0.0 LU\n"
    "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -12.7 LUFS\n"
    "    Threshold: -22.7 LUFS\n\n  Loudness range:\n    LRA:         0.0 LU\n\n"
    "  Sample peak:\n    Peak:      -3.2 dBFS\n\n  True peak:\n    Peak:      -1.1 dBFS\n";

// Covers both halves of normalisation: reading the meter's log, and writing the resulting gain
// into the finished plan. The log repeats its labels on purpose. The search starts at the last
// "Summary:", which skips the frame line's -16.0, and the true peak is looked for after its own
// heading, which skips the sample peak of -3.2.
TEST(ExportLoudness, SummaryValuesAndTheGainInTheGraph) {
  // A failure becomes a number that no case expects, so it shows as a mismatch instead of reading
  // a value that is not there.
  const auto value = [](const Result<double>& r) { return r ? *r : 12345.0; };
  EXPECT_EQ(value(integratedLoudness(kSummary)), -12.7);
  EXPECT_EQ(value(truePeak(kSummary)), -1.1);
  const std::string silent = "Summary:\n I:  -70.0 LUFS\n True peak:\n Peak: -inf dBFS\n";
  // runPlan applies a gain only above -70, so this reading leaves a silent mix unchanged.
  EXPECT_EQ(value(integratedLoudness(silent)), -70);
  // The meter writes -inf for silence, and it has to be accepted as a value: it lies below the
  // ceiling and ends runPlan's loop.
  EXPECT_TRUE(std::isinf(value(truePeak(silent))));
  // These fail in turn for having no summary (the first two), no number after the label, a number
  // that is not finite, and text left over after the number.
  for (std::string_view bad : {"", "I: -12 LUFS", "Summary:\n I: LUFS", "Summary:\n I: nan LUFS", "Summary:\n I: 1x"})
    EXPECT_FALSE(integratedLoudness(bad).has_value()) << bad;

  ExportFixture fx;
  fx.sound("m");
  auto plan = fx.plan(R"({"duration":4,"width":320,"height":240,"normalizeAudio":true,"duckMusic":true,"tracks":[
      {"type":"narration","clips":[{"mediaId":"m","start":1,"duration":2}]},
      {"type":"music","clips":[{"mediaId":"m","duration":4}]}]})");
  ASSERT_TRUE(plan.has_value());
  // The measure reads the sound alone, numbered from its own first input.
  ASSERT_EQ(plan->measureArgs.size(), 8u);
  EXPECT_EQ(plan->measureArgs[0], "-i");
  EXPECT_EQ(plan->measureArgs[2], "-i");
  EXPECT_EQ(plan->measureArgs[4], "-filter_complex");
  EXPECT_EQ(plan->measureArgs[5].substr(0, 10), "[0:a]atrim");
  // The meter stands where the gain and limiter would be, so it reads the bare mix. runPlan then
  // takes the difference to the target: a reading of -12.7 gives -16 + 12.7 = -3.3 dB.
  EXPECT_NE(plan->measureArgs[5].find("atrim=duration=4.0000,ebur128=framelog=verbose[outa]"), std::string::npos);
  EXPECT_NE(plan->measureArgs[5].find("[1:a]atrim"), std::string::npos);
  EXPECT_EQ(plan->measureArgs[5].find("[2:a]"), std::string::npos);

  setGain(*plan, 3.25, 0.5);
  const std::string& last = plan->statements.back();
  // The search takes the first ",volume=", so a new tail added behind the old one, instead of
  // replacing it, would show up here.
  EXPECT_EQ(last.substr(last.find(",volume=")),
            ",volume=3.2500dB,aresample=192000,alimiter=limit=0.5000:level=0:latency=1,aresample=48000,apad[outa]");
  const auto graph = std::find(plan->args.begin(), plan->args.end(), "-filter_complex") + 1;
  ASSERT_LT(graph, plan->args.end());
  // The arguments hold their own copy of the graph text; changing the statement alone would leave
  // FFmpeg running with the old gain.
  EXPECT_NE(graph->find(last), std::string::npos);
  // One more statement than separators shows that the rebuilt graph still holds the whole list,
  // picture statements included.
  EXPECT_EQ(std::count(graph->begin(), graph->end(), ';') + 1, static_cast<long>(plan->statements.size()));
}

// In parts the mix is the sound run's: the gain and a lowered limit change
// that run alone, and the picture parts and the join stay as they were.
TEST(ExportLoudness, InPartsTheGainGoesIntoTheSoundRunOnly) {
  ExportFixture fx;
  fx.video("v", /*hasAudio=*/false);
  fx.sound("m");
  std::string clips;
  // Twelve clips of one second lie end to end. With the full-length clip beneath them that makes
  // 13 layers, more than the eight one part may hold, although only two show at any moment.
  for (int i = 0; i < 12; ++i)
    clips += std::string(i ? "," : "") + R"({"mediaId":"v","start":)" + std::to_string(i) + R"(,"duration":1})";
  auto plan = fx.plan(R"({"duration":12,"width":320,"height":240,"fps":25,"normalizeAudio":true,"tracks":[
      {"clips":[)" + clips + R"(]},{"clips":[{"mediaId":"v","duration":12}]},
      {"type":"music","clips":[{"mediaId":"m","duration":12}]}]})");
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  ASSERT_GE(plan->parts.size(), 2u);
  ASSERT_FALSE(plan->sound.empty());
  // For a plan in parts this index counts within soundStatements, not statements.
  ASSERT_GE(plan->gainStatement, 0);
  EXPECT_EQ(plan->partSeconds.size(), plan->parts.size());
  // Copies taken before the gain is set, to compare with afterwards.
  const auto parts = plan->parts;
  const auto join = plan->join;

  setGain(*plan, -4.5, 0.6);
  const std::string& mix = plan->soundStatements.at(static_cast<std::size_t>(plan->gainStatement));
  EXPECT_EQ(mix.substr(mix.find(",volume=")),
            ",volume=-4.5000dB,aresample=192000,alimiter=limit=0.6000:level=0:latency=1,aresample=48000,apad[outa]");
  const auto graph = std::find(plan->sound.begin(), plan->sound.end(), "-filter_complex") + 1;
  ASSERT_LT(graph, plan->sound.end());
  EXPECT_NE(graph->find(mix), std::string::npos);
  // When the encoded peak is too high, runPlan repeats only the sound run and the join. The parts
  // already rendered are reused, so they must not depend on the gain or the limit.
  EXPECT_EQ(plan->parts, parts);
  EXPECT_EQ(plan->join, join);
  // The join writes the temporary name, which is checked before it is renamed.
  EXPECT_EQ(plan->join.back(), plan->partialPath);
}

}  // namespace
}  // namespace kovira::render
