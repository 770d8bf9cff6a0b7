// Narration combine: the filter graph, the checks that come before any run,
// the FFmpeg argument list, and that a failed run or check leaves no file.
#include "render/combine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/server.h"
#include "process/process.h"
#include "support/testing.h"

namespace kovira {
namespace {

namespace fs = std::filesystem;

// Compared as one whole argument after -format_whitelist, so a change in order or spelling fails
// the argument list test.
constexpr const char* kFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,mp3,wav,flac,ogg,aiff,image2,png_pipe,jpeg_pipe,webp_pipe,bmp_pipe";
const std::string kVoice(32, 'a');
const std::string kMusic(32, 'b');
const std::string kSilent(32, 'c');

// The last clip is padded by 0, so no silence trails the result; with a single clip the gap of
// 0.15 therefore appears nowhere in the graph.
TEST(NarrationGraph, PadsEveryClipButTheLastAndJoinsThem) {
  EXPECT_EQ(narrationGraph(1, 0.15),
            "[0:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=0.0000[a0];"
            "[a0]concat=n=1:v=0:a=1[out]");
  EXPECT_EQ(narrationGraph(2, 0.15),
            "[0:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=0.1500[a0];"
            "[1:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=0.0000[a1];"
            "[a0][a1]concat=n=2:v=0:a=1[out]");
  EXPECT_EQ(narrationGraph(3, 2.5),
            "[0:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=2.5000[a0];"
            "[1:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=2.5000[a1];"
            "[2:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=0.0000[a2];"
            "[a0][a1][a2]concat=n=3:v=0:a=1[out]");
}

// A Server with three catalogue items and a stand-in FFmpeg that records its
// arguments, writes the output file and exits with a chosen status.
class Combine : public ::testing::Test {
 protected:
  void SetUp() override {
    add(kVoice, "proxy.wav", true);
    add(kMusic, "proxy.wav", true);
    add(kSilent, "proxy.mp4", false);
    standIn(1);
  }

  void add(const std::string& mediaId, const std::string& proxy, bool hasAudio) {
    Media m;
    m.ID = mediaId;
    m.Proxy = proxy;
    m.HasAudio = hasAudio;
    m.Type = hasAudio ? "audio" : "video";
    server.addMedia(m);
  }

  // The loop leaves the last argument, the output path, in $last. The output text becomes the
  // format string of a single-quoted shell printf, so it must hold no quote, percent sign or
  // backslash.
  void standIn(int status, const std::string& output = "garbage") {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.file("args") + "'\n"
                         "for a; do last=$a; done\nprintf '" + output + "' > \"$last\"\nexit " +
                         std::to_string(status) + "\n";
    testing::writeFile(dir.file("ffmpeg"), script);
    ::chmod(dir.file("ffmpeg").c_str(), 0700);
  }

  // Removes the argument file of the run before, so that ran() and args() speak of this request
  // alone. The body must be a JSON object; anything else is reported as a test failure.
  Result<std::string> run(std::string_view body) {
    fs::remove(dir.file("args"));
    auto v = json::parse(body);
    EXPECT_TRUE(v && v->isObject()) << body;
    return server.combine(ctx, v && v->isObject() ? v->asObject() : json::Object{});
  }

  bool ran() const { return testing::pathExists(dir.file("args")); }

  // The arguments the stand-in received, one per line.
  std::vector<std::string> args() const {
    // A line is added when its newline is reached, which suits the script since it ends each
    // argument with one; an argument holding a newline would come back as two.
    std::vector<std::string> out;
    std::string text = testing::readFile(dir.file("args")), line;
    for (char c : text) {
      if (c == '\n') { out.push_back(line); line.clear(); } else { line += c; }
    }
    return out;
  }

  std::string graph() const {
    auto a = args();
    // Stops one short of the end so that a[i + 1] exists; without the flag the graph is empty.
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == "-filter_complex") return a[i + 1];
    return {};
  }

  std::vector<std::string> exported() const { return testing::listDir(data.path() + "/exports"); }

  // Repeats the same item count times, which is enough because a clip may occur more than once in
  // a request.
  static std::string clips(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string("{\"mediaId\":\"") + kVoice + "\"}";
    return out + "]";
  }

  // Both folders are declared before server, whose initializer reads their paths; they are also
  // destroyed after it.
  testing::TempDir dir, data;
  Server server{{.data = data.path(), .ffmpeg = dir.file("ffmpeg"), .ffprobe = process::findOnPath("ffprobe")}};
  Context ctx;
};

// Clips are checked in list order and the first bad one decides the message. In the case with an
// unknown item before the number 7 the error is the missing media, while a string before an
// unknown item gives the invalid clip. The key is case-sensitive, so "Clips" counts as no clips at
// all.
TEST_F(Combine, ChecksEveryClipBeforeAnythingRuns) {
  const std::string missing = "Media is missing; reopen its portable project or import it again";
  const std::string voice = "{\"mediaId\":\"" + kVoice + "\"}";
  struct Case { std::string body; std::string error; };
  for (const auto& c : std::vector<Case>{
           {"{}", "Choose between 1 and 300 narration clips"},
           {R"({"clips":[]})", "Choose between 1 and 300 narration clips"},
           {"{\"clips\":" + voice + "}", "Choose between 1 and 300 narration clips"},
           {"{\"clips\":\"" + kVoice + "\"}", "Choose between 1 and 300 narration clips"},
           {"{\"clips\":" + clips(301) + "}", "Choose between 1 and 300 narration clips"},
           {"{\"Clips\":" + clips(1) + "}", "Choose between 1 and 300 narration clips"},
           // The third of five is no object; the fourth names a missing item.
           {"{\"clips\":[" + voice + "," + voice + ",\"" + kVoice + "\",{\"mediaId\":\"nope\"}," + voice + "]}",
            "Invalid audio clip"},
           {"{\"clips\":[" + voice + ",{\"mediaId\":\"nope\"},7]}", missing},
           {"{\"clips\":[" + voice + ",{\"mediaId\":5}]}", missing},
           {"{\"clips\":[" + voice + ",{}]}", missing},
           {"{\"clips\":[" + voice + ",{\"mediaId\":\"" + kVoice.substr(0, 31) + "A\"}]}", missing},
           {"{\"clips\":[" + voice + ",{\"mediaId\":\"" + kSilent + "\"},{\"mediaId\":\"nope\"}]}", "Clip has no audio"},
       }) {
    auto r = run(c.body);
    ASSERT_FALSE(r) << c.body.substr(0, 120);
    EXPECT_EQ(r.error().message, c.error) << c.body.substr(0, 120);
    EXPECT_FALSE(ran()) << c.body.substr(0, 120);
  }
}

TEST_F(Combine, PassesTheWholeArgumentListAndRemovesTheOutputOfAFailedRun) {
  auto r = run("{\"clips\":[{\"mediaId\":\"" + kVoice + "\"},{\"mediaId\":\"" + kMusic + "\"},{\"mediaId\":\"" + kVoice +
               "\",\"extra\":1}],\"gap\":\"0.5\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Media processing failed: exit status 1 — ");
  auto a = args();
  // 11 leading options, 6 arguments for each of the 3 inputs and 9 from -filter_complex to the
  // output path, 38 in all.
  ASSERT_EQ(a.size(), 11u + 3 * 6 + 9);
  const std::string exports = data.path() + "/exports/";
  const std::string& output = a.back();
  ASSERT_EQ(output.rfind(exports + "Kovira_", 0), 0u) << output;
  std::string stem = output.substr(exports.size());
  EXPECT_EQ(stem.size(), std::string("Kovira_12345678.mp3").size());
  // "Kovira_" takes indexes 0 to 6 and eight lower-case hex digits take 7 to 14, so the first
  // other character is the dot at 15.
  EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", 7), 15u) << stem;
  EXPECT_EQ(stem.substr(15), ".mp3");

  std::vector<std::string> want{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-threads", "2",
                                "-filter_threads", "1", "-filter_complex_threads", "1"};
  // The repeated clip gets an input of its own, because the graph refers to clips by input index.
  for (const auto& item : {kVoice, kMusic, kVoice})
    want.insert(want.end(), {"-protocol_whitelist", "file,pipe", "-format_whitelist", kFormats, "-i",
                             data.path() + "/" + item + "/proxy.wav"});
  want.insert(want.end(), {"-filter_complex",
                           "[0:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=0.5000[a0];"
                           "[1:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=0.5000[a1];"
                           "[2:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=0.0000[a2];"
                           "[a0][a1][a2]concat=n=3:v=0:a=1[out]",
                           "-map", "[out]", "-c:a", "libmp3lame", "-b:a", "192k", output});
  EXPECT_EQ(a, want);
  // The stand-in wrote the output before failing; nothing of it is left.
  EXPECT_FALSE(testing::pathExists(output));
  EXPECT_TRUE(exported().empty());
  struct stat st {};
  ASSERT_EQ(::stat((data.path() + "/exports").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A numeric string counts as a number, while true and "2s" fall back to the default of 0.15.
// Values are clamped, -1 to 0 and 25 to 10, and printed with four decimals, so 1.23456 becomes
// 1.2346.
TEST_F(Combine, ReadsTheGapAsANumberBoundedToTenSeconds) {
  struct Case { const char* gap; const char* padding; };
  for (auto [gap, padding] : std::vector<Case>{
           {"", "0.1500"}, {",\"gap\":\"0.5\"", "0.5000"}, {",\"gap\":-1", "0.0000"}, {",\"gap\":25", "10.0000"},
           {",\"gap\":true", "0.1500"}, {",\"gap\":\"2s\"", "0.1500"}, {",\"gap\":0", "0.0000"}, {",\"gap\":1.23456", "1.2346"},
       }) {
    // Two clips are the fewest that show the gap, since the last one is padded by 0.
    auto r = run("{\"clips\":" + clips(2) + gap + "}");
    ASSERT_FALSE(r);
    EXPECT_EQ(graph(), std::string("[0:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=") + padding +
                           "[a0];[1:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=0.0000[a1];"
                           "[a0][a1]concat=n=2:v=0:a=1[out]")
        << gap;
  }
}

// 300 is the largest count accepted; 301 is refused in the test of the clip checks.
TEST_F(Combine, AcceptsThreeHundredClipsAndNamesTheOutputAfterTheRequest) {
  auto r = run("{\"clips\":" + clips(300) + ",\"name\":\"Intro take 2/../x\"}");
  ASSERT_FALSE(r);  // the stand-in fails, so every clip passed
  ASSERT_TRUE(ran());
  auto a = args();
  EXPECT_NE(graph().find("[a299]concat=n=300:v=0:a=1[out]"), std::string::npos);
  // Spaces and slashes of the requested name become underscores while dots stay, so "2/../x" turns
  // into "2_.._x" and can't lead out of the exports folder.
  const std::string prefix = data.path() + "/exports/Intro_take_2_.._x_";
  EXPECT_EQ(a.back().rfind(prefix, 0), 0u) << a.back();
  // After the prefix come eight characters and the four of ".mp3".
  EXPECT_EQ(a.back().size(), prefix.size() + 8 + 4);
}

TEST_F(Combine, AnOutputThatFailsTheCheckIsRemoved) {
  if (server.settings().ffprobe.empty()) GTEST_SKIP() << "ffprobe is not installed";
  // Exit status 0 gets past the run itself, so the refusal has to come from the check of the
  // written file, whose text is no audio.
  standIn(0, "not an mp3");
  auto r = run("{\"clips\":" + clips(1) + "}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Combined narration failed validation");
  ASSERT_TRUE(ran());
  EXPECT_TRUE(exported().empty());
}

}  // namespace
}  // namespace kovira
