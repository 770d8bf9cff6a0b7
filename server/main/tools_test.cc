// Media tools: where FFmpeg and FFprobe are found, FFmpeg's argument list with
// the input whitelists, and the failure texts of a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "main/server.h"
#include "main/tools.h"
#include "support/testing.h"

namespace kovira {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs findTool, ffArguments, Server::tool and Server::ff against small shell scripts written into
// a temporary folder, so no real FFmpeg is needed. Results and failure texts are compared whole,
// byte for byte, which pins the wording as well as the outcome. The contexts carry no task, so
// Server::ff goes through Server::tool here, without the progress arguments it adds for a task.
const std::string kDash = " \xE2\x80\x94 ";

// A shell script standing in for a media tool.
std::string standIn(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.file(name);
  testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The environment belongs to the whole process, so the former PATH is put back when the object
// goes out of scope, and later tests see it unchanged.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(FindTool, EngineFolderThenItsBinThenThePath) {
  testing::TempDir dir;
  const std::string root = dir.file("root");
  const std::string onPath = dir.file("path");
  fs::create_directories(root + "/Engine/bin");
  fs::create_directories(onPath);
  standIn(dir, "path/ffprobe", "exit 0");
  PathOverride path(onPath);

  // Nothing in Engine: the PATH's match.
  EXPECT_EQ(findTool(root, "ffprobe"), onPath + "/ffprobe");
  // No candidate and no PATH match gives an empty string, the same value that makes Server::ff
  // answer that FFmpeg is not installed.
  EXPECT_EQ(findTool(root, "ffmpeg"), "");

  // A folder named like the tool is passed over for the file in bin.
  fs::create_directories(root + "/Engine/ffprobe");
  standIn(dir, "root/Engine/bin/ffprobe", "exit 0");
  EXPECT_EQ(findTool(root, "ffprobe"), root + "/Engine/bin/ffprobe");

  // A file directly in Engine comes first.
  fs::remove(root + "/Engine/ffprobe");
  // The copy in bin is still there, so this match proves the order of the two folders and not just
  // that a file is found.
  standIn(dir, "root/Engine/ffprobe", "exit 0");
  EXPECT_EQ(findTool(root, "ffprobe"), root + "/Engine/ffprobe");
}

TEST(FfArguments, WhitelistsStandBeforeEveryAbsoluteInput) {
  // Spelled out again instead of read from tools.cc, so a changed argument or whitelist there
  // fails this test.
  const Args leading{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-threads", "2",
                     "-filter_threads", "1", "-filter_complex_threads", "1"};
  const Args lists{"-protocol_whitelist", "file,pipe", "-format_whitelist",
                   "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,mp3,wav,flac,ogg,aiff,image2,png_pipe,jpeg_pipe,"
                   "webp_pipe,bmp_pipe"};
  auto join = [](std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // With two file inputs the list grows to 24: 11 leading arguments, 4 of whitelists, 2 for the
  // first input, 4 of whitelists again, then the last 3. An "-i" whose next argument is no
  // absolute path, or that has none after it, passes through unchanged.
  struct Case {
    const char* what;
    Args caller;
    Args expected;
  } cases[] = {
      {"one file input", {"-i", "/m/original.png", "-frames:v", "1", "/m/proxy.png"},
       join({leading, lists, {"-i", "/m/original.png", "-frames:v", "1", "/m/proxy.png"}})},
      {"two file inputs", {"-i", "/a.mp4", "-i", "/b.wav", "/out.mp4"},
       join({leading, lists, {"-i", "/a.mp4"}, lists, {"-i", "/b.wav", "/out.mp4"}})},
      {"generated source", {"-f", "lavfi", "-i", "color=c=black:s=640x360", "-i", "/a.mp4", "/o.mp4"},
       join({leading, {"-f", "lavfi", "-i", "color=c=black:s=640x360"}, lists, {"-i", "/a.mp4", "/o.mp4"}})},
      {"relative input", {"-i", "clip.mp4", "/o.mp4"}, join({leading, {"-i", "clip.mp4", "/o.mp4"}})},
      {"-i last", {"/o.mp4", "-i"}, join({leading, {"/o.mp4", "-i"}})},
      {"no arguments", {}, leading},
  };
  for (const auto& c : cases) EXPECT_EQ(ffArguments(c.caller), c.expected) << c.what;
}

TEST(Tool, SuccessReturnsTheWholeCombinedOutput) {
  testing::TempDir dir;
  Server s;
  // Writes 5000 bytes, far over the 1800 that a failure text keeps, to show that a successful
  // run's output is not cut. The line on standard error must arrive between the two on standard
  // output.
  std::string exe = standIn(dir, "tool", "head -c 5000 /dev/zero | tr '\\0' x; echo; echo err >&2; echo \"$@\"");
  Context ctx;
  auto out = s.tool(ctx, exe, {"a b", "c"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, std::string(5000, 'x') + "\nerr\na b c\n");
}

TEST(Tool, FailureKeepsTheLast1800BytesOfOutput) {
  testing::TempDir dir;
  Server s;
  const std::string a1800(1800, 'a');
  // In the 1801-byte case the script writes 2 + 1799 bytes, so the cut starts at offset 1 and
  // drops only the letter's first byte: \xA9 and 1799 times 'a' remain, 1800 in all.
  struct Case {
    const char* what;
    std::string script;
    std::string expected;
  } cases[] = {
      {"exactly 1800 bytes", "head -c 1800 /dev/zero | tr '\\0' a; exit 1",
       "Media processing failed: exit status 1" + kDash + a1800},
      // The cut counts bytes: it falls inside the two-byte letter at the front.
      {"1801 bytes", "printf '\\303\\251'; head -c 1799 /dev/zero | tr '\\0' a; exit 4",
       "Media processing failed: exit status 4" + kDash + "\xA9" + std::string(1799, 'a')},
      {"nothing written", "exit 2", "Media processing failed: exit status 2" + kDash},
  };
  Context ctx;
  for (const auto& c : cases) {
    auto out = s.tool(ctx, standIn(dir, "tool", c.script), {});
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message, c.expected) << c.what;
  }

  // A program that cannot be started takes the same failure path: the reason comes from the
  // outcome's description, and with no output the text ends right after the dash.
  auto missing = s.tool(ctx, dir.file("absent"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Media processing failed: cannot start " + dir.file("absent") +
                                         ": no such file or directory" + kDash);
}

TEST(Tool, EndOfTheContextKillsTheRun) {
  testing::TempDir dir;
  Server s;
  // With exec, sleep takes over the shell's own process, so the kill ends it directly and no child
  // is left holding the output open.
  std::string exe = standIn(dir, "tool", "echo working; exec sleep 60");
  Context ctx;
  // The run blocks this thread, so the cancel comes from another one. The 200 ms let the script
  // write "working" first, which the expected text contains.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = s.tool(ctx, exe, {});
  // Joined before the assertions: ASSERT_FALSE may return early, and destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the stand-in's minute
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Media processing failed: signal: killed" + kDash + "working\n");
}

TEST(Ff, RunsFfmpegWithTheFullListAndPassesItsFailureOn) {
  testing::TempDir dir;
  Server s;
  Context ctx;
  // A default Server has no FFmpeg path, so this returns before anything is launched.
  auto missing = s.ff(ctx, {"-i", "/x.png", "/y.png"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "FFmpeg is not installed. Place approved ffmpeg and ffprobe in Engine or on PATH, then restart Kovira.");

  const std::string record = dir.file("args");
  ServerSettings settings;
  // Records one argument per line, so argument boundaries can be compared. The script appends, so
  // a second run would add to the same record.
  settings.ffmpeg = standIn(dir, "ffmpeg", "for a in \"$@\"; do echo \"$a\" >> " + record + "; done; echo noise");
  ASSERT_TRUE(Server(settings).ff(ctx, {"-i", "/x.png", "/y.png"}));
  std::string expected;
  for (const auto& a : ffArguments({"-i", "/x.png", "/y.png"})) expected += a + "\n";
  EXPECT_EQ(testing::readFile(record), expected);

  settings.ffmpeg = standIn(dir, "ffmpeg", "echo 'Invalid data found when processing input' >&2; exit 1");
  auto failed = Server(settings).ff(ctx, {"-i", "/x.png", "/y.png"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Media processing failed: exit status 1" + kDash + "Invalid data found when processing input\n");
}

}  // namespace
}  // namespace kovira
