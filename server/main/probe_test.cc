// Probing: FFprobe's answer walked into a Media record (stream order, sizes,
// durations), decoding errors, the arguments FFprobe gets, and a real file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "main/server.h"
#include "process/process.h"
#include "support/testing.h"

namespace kovira {
namespace {

// A stand-in FFprobe that prints `answer` exactly and records its arguments.
std::string fakeProbe(const testing::TempDir& dir, const std::string& answer, int status = 0) {
  // The answer sits in a file of its own that the script prints with cat, so its quotes,
  // backslashes and newlines need no shell quoting, and an empty answer prints nothing at all.
  testing::writeFile(dir.file("answer.txt"), answer);
  std::string path = dir.file("ffprobe");
  // Each argument goes on a line of its own, and `>` replaces args.txt, so the file shows the last
  // run only. The exit comes after cat: even a failing status delivers the whole answer first.
  testing::writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + dir.file("args.txt") + "\ncat " +
                               dir.file("answer.txt") + "\nexit " + std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Builds the expected side of a comparison. Width comes before height, the video codec before the
// audio codec; members of Media not set here keep their defaults.
Media record(std::string type, double duration, std::int64_t w, std::int64_t h, bool audio, std::string vcodec,
             std::string acodec) {
  Media m;
  m.Type = std::move(type);
  m.Duration = duration;
  m.Width = w;
  m.Height = h;
  m.HasAudio = audio;
  m.VideoCodec = std::move(vcodec);
  m.AudioCodec = std::move(acodec);
  return m;
}

// Each row pairs one FFprobe answer with the full record it must give. In the row with two video
// streams, 1280x720 h264 replaces 300x300 mjpeg and opus replaces mp3, while the type stays
// "video" although audio streams follow.
TEST(Probe, WalksTheStreamsIntoARecord) {
  struct Case {
    const char* what;
    std::string answer;
    Media expected;
  } cases[] = {
      {"audio before video",
       R"({"streams":[{"codec_type":"audio","codec_name":"aac","duration":"4.0"},
                      {"codec_type":"video","codec_name":"h264","width":640,"height":360}],
           "format":{"duration":"4.100000"}})",
       record("video", 4.1, 640, 360, true, "h264", "aac")},
      {"two video streams: the last one counts",
       R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","width":300,"height":300},
                      {"codec_type":"video","codec_name":"h264","width":1280,"height":720},
                      {"codec_type":"audio","codec_name":"mp3"},{"codec_type":"audio","codec_name":"opus"}],
           "format":{"duration":"9"}})",
       record("video", 9, 1280, 720, true, "h264", "opus")},
      {"no container duration: the first stream with one",
       R"({"streams":[{"codec_type":"subtitle","duration":"3.0"},
                      {"codec_type":"video","codec_name":"vp9","width":2,"height":2,"duration":"10.0"}]})",
       record("video", 3, 2, 2, false, "vp9", "")},
      {"a zero container duration is replaced",
       R"({"streams":[{"codec_type":"audio","codec_name":"pcm_s16le","duration":"7.5"}],
           "format":{"duration":"0.000000"}})",
       record("audio", 7.5, 0, 0, true, "", "pcm_s16le")},
      {"durations that are not numbers read as 0",
       R"({"streams":[{"codec_type":"audio","codec_name":"flac","duration":"N/A"}],"format":{"duration":"N/A"}})",
       record("audio", 0, 0, 0, true, "", "flac")},
      {"a negative duration stays",
       R"({"streams":[{"codec_type":"audio","duration":"2"}],"format":{"duration":"-1.5"}})",
       record("audio", -1.5, 0, 0, true, "", "")},
      {"only a data stream", R"({"streams":[{"codec_type":"data","codec_name":"bin_data"}],"format":{}})",
       record("", 0, 0, 0, false, "", "")},
      {"keys in other letter cases, unknown keys, null members",
       R"({"STREAMS":[{"Codec_Type":"video","CODEC_NAME":"png","Width":5,"height":null,"extra":[1]}],
           "format":null,"programs":[]})",
       record("video", 0, 5, 0, false, "png", "")},
      {"codec type compared exactly", R"({"streams":[{"codec_type":"Video","width":5}]})",
       record("", 0, 0, 0, false, "", "")},
      {"unknown members hold numbers beyond a double's range",
       R"({"streams":[{"codec_type":"audio","codec_name":"aac","start_pts":1e400}],
           "format":{"duration":"2","probe_score":-1e999}})",
       record("audio", 2, 0, 0, true, "", "aac")},
      {"no streams at all", "{}\n\n", record("", 0, 0, 0, false, "", "")},
  };
  // Every row gets its own folder, script and server, so no row can pass on the answer of an
  // earlier one.
  for (const auto& c : cases) {
    testing::TempDir dir;
    ServerSettings settings;
    settings.ffprobe = fakeProbe(dir, c.answer);
    Server s(settings);
    Context ctx;
    auto m = s.probe(ctx, "/media/clip.mov");
    // ASSERT ends the test at the first row that fails to decode, because *m below needs a value.
    // A mere difference in the record lets the remaining rows run.
    ASSERT_TRUE(m) << c.what << ": " << m.error().message;
    EXPECT_EQ(*m, c.expected) << c.what;
  }
}

TEST(Probe, AnythingButOneValueOfTheRightShapeIsADecodingError) {
  // Text before or after the value fails, whereas the blank lines after "{}" in the test above
  // pass. Likewise 1e400 is accepted in an unknown member but not as a width, which has to be a
  // whole number.
  const char* answers[] = {
      "{\"streams\":[]}\nWARNING: trailing line\n",
      "note\n{\"streams\":[]}",
      R"({"streams":[{"codec_type":"video","width":"1920"}]})",
      R"({"streams":[{"codec_type":"video","width":1920.5}]})",
      R"({"streams":[{"codec_type":"video","width":1e400}]})",
      R"({"streams":{"codec_type":"video"}})",
      R"({"streams":["video"]})",
      R"({"format":{"duration":12.5}})",
      "[]",
      "",
  };
  for (const char* answer : answers) {
    testing::TempDir dir;
    ServerSettings settings;
    // The script exits with 0 here, so the error has to come from decoding the answer and not from
    // the process.
    settings.ffprobe = fakeProbe(dir, answer);
    Server s(settings);
    Context ctx;
    auto m = s.probe(ctx, "/media/clip.mov");
    ASSERT_FALSE(m) << answer;
    EXPECT_FALSE(m.error().message.empty());
    // That phrase opens the message for a non-zero exit status, as the next test shows; its
    // absence tells the two kinds of failure apart.
    EXPECT_EQ(m.error().message.find("Media processing failed"), std::string::npos) << answer;
  }
}

TEST(Probe, ArgumentsAndFailures) {
  testing::TempDir dir;
  Server s;
  Context ctx;
  // No FFprobe path is given to this server, which must yield a message of its own instead of a
  // failed process start.
  auto missing = s.probe(ctx, "/x.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "FFprobe is not installed");

  ServerSettings settings;
  settings.ffprobe = fakeProbe(dir, "{}");
  // "{}" is a valid answer without streams, so the probe succeeds and the recorded arguments can
  // be checked.
  ASSERT_TRUE(Server(settings).probe(ctx, "/data/id/original"));
  // The whole text is compared, so order and number of arguments count, with the media path last.
  // A change to either whitelist in the probe needs the same change here.
  EXPECT_EQ(testing::readFile(dir.file("args.txt")),
            "-v\nerror\n-protocol_whitelist\nfile,pipe\n-format_whitelist\n"
            "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,mp3,wav,flac,ogg,aiff,image2,png_pipe,jpeg_pipe,webp_pipe,"
            "bmp_pipe\n-show_streams\n-show_format\n-of\njson\n/data/id/original\n");

  // Reusing `dir` overwrites the earlier script and answer, which is fine because args.txt has
  // been checked by now.
  settings.ffprobe = fakeProbe(dir, "/data/x: Invalid data found when processing input\n", 1);
  auto failed = Server(settings).probe(ctx, "/data/x");
  ASSERT_FALSE(failed);
  // The bytes E2 80 94 are an em dash in UTF-8. The program's output follows it unaltered,
  // including the final newline.
  EXPECT_EQ(failed.error().message,
            "Media processing failed: exit status 1 \xE2\x80\x94 /data/x: Invalid data found when processing input\n");
}

// The tests above use prepared answers; this one shows that the argument list and the decoder also
// agree with a real FFprobe.
TEST(Probe, MeasuresARealFile) {
  if (!testing::haveProgram("ffmpeg") || !testing::haveProgram("ffprobe")) GTEST_SKIP() << "FFmpeg is not installed";
  testing::TempDir dir;
  const std::string clip = dir.file("clip.mp4");
  // Both sources are generated, so no sample file is needed: 2 seconds of 320x240 pictures and a
  // tone of equal length.
  testing::makeMedia(clip, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                            "-shortest"});
  ServerSettings settings;
  settings.ffprobe = process::findOnPath("ffprobe");
  Server s(settings);
  Context ctx;
  auto m = s.probe(ctx, clip);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Type, "video");
  EXPECT_EQ(m->Width, 320);
  EXPECT_EQ(m->Height, 240);
  EXPECT_EQ(m->VideoCodec, "h264");
  EXPECT_EQ(m->AudioCodec, "aac");
  EXPECT_TRUE(m->HasAudio);
  // AAC is stored in whole frames, so the container's duration can differ slightly from 2 seconds.
  EXPECT_NEAR(m->Duration, 2.0, 0.1);
}

}  // namespace
}  // namespace kovira
