// What an export refuses before any FFmpeg run, and how its file comes to be:
// overlays that are not whole PNG images, media whose file is gone, and the
// temporary name a file carries until it has passed its check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "support/testing.h"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMissing = "Media is missing; reopen its portable project or import it again";
constexpr const char* kNotPng = "Rendered overlays must be whole PNG images";


// The install's FFmpeg is a script that notes every run in runs.log and then
// runs the real one. While a FIFO named "hold" lies beside it, an export's run
// writes its file, says so through "hold" and waits for a line on "go".
constexpr const char* kRecordingFFmpeg = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/runs.log"
case "$*" in
  *.partial.mp4*)
    if [ -p "$here/hold" ]; then
      ffmpeg "$@" || exit $?
      echo written > "$here/hold"
      read line < "$here/go"
      exit 0
    fi ;;
esac
exec ffmpeg "$@"
)sh";

class ExportInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) return;
    root = new TempDir;
    data = new TempDir;
    stageWorkspace(root->path());
    fs::create_directories(root->file("Engine"));
    writeFile(root->file("Engine/ffmpeg"), kRecordingFFmpeg);
    fs::permissions(root->file("Engine/ffmpeg"), fs::perms::owner_all);
    ServiceOptions options;
    options.root = root->path();
    options.data = data->path();
    service = new Service(options);
    makeMedia(data->file("tone.wav"), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"});
    auto r = importUpload(*service, "tone.wav", readFile(data->file("tone.wav")));
    EXPECT_EQ(r.status, 200) << r.body;
    fs::remove(data->file("tone.wav"));
    tone = member(r.body, "id");
  }
  static void TearDownTestSuite() {
    delete service;
    delete data;
    delete root;
    service = nullptr;
  }
  void SetUp() override {
    if (!service) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  static std::size_t runs() {
    const std::string log = pathExists(root->file("Engine/runs.log")) ? readFile(root->file("Engine/runs.log")) : "";
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  static std::vector<std::string> exportsFolder() {
    return pathExists(data->file("exports")) ? listDir(data->file("exports")) : std::vector<std::string>{};
  }

  static inline TempDir* root = nullptr;
  static inline TempDir* data = nullptr;
  static inline Service* service = nullptr;
  static inline std::string tone;
};

TEST_F(ExportInput, RefusedBeforeAnyFFmpegRun) {
  // A proxy that was removed from disk after its import.
  makeMedia(data->file("gone.wav"), {"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=1"});
  auto imported = importUpload(*service, "gone.wav", readFile(data->file("gone.wav")));
  ASSERT_EQ(imported.status, 200) << imported.body;
  fs::remove(data->file("gone.wav"));
  const std::string gone = member(imported.body, "id");
  fs::remove(data->file(gone + "/" + member(imported.body, "proxy")));

  makeMedia(data->file("whole.png"), {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1"});
  const std::string png = readFile(data->file("whole.png"));
  fs::remove(data->file("whole.png"));
  std::string random;
  for (int i = 0; i < 200; ++i) random.push_back(static_cast<char>((i * 151 + 7) % 256));
  const auto overlay = [](const std::string& bytes) {
    return R"({"renderDataUrl":"data:image/png;base64,)" + base64(bytes) + R"(","duration":1})";
  };
  struct Case {
    const char* what;
    std::string clip;
    const char* type;
    const char* answer;
  } cases[] = {
      {"200 random bytes", overlay(random), "", kNotPng},
      {"a PNG cut to 60 bytes", overlay(png.substr(0, 60)), "", kNotPng},
      {"SVG text", overlay(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)"), "", kNotPng},
      {"a PNG with bytes after its end", overlay(png + "tail"), "", kNotPng},
      {"an unknown media id", R"({"mediaId":"0123456789abcdef0123456789abcdef","duration":1})", "audio", kMissing},
      {"a media file gone from disk", R"({"mediaId":")" + gone + R"(","duration":1})", "audio", kMissing},
      {"a media file gone from disk, muted", R"({"mediaId":")" + gone + R"(","duration":1,"muted":true})", "audio",
       kMissing},
  };
  for (const auto& c : cases) {
    const std::size_t before = runs();
    const std::string doc = R"({"duration":1,"width":128,"height":128,"tracks":[{"type":")" + std::string(c.type) +
                            R"(","clips":[)" + c.clip + "]}]}";
    auto r = service->post("/__studio_export", doc);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.what;
    EXPECT_EQ(runs(), before) << c.what << ": FFmpeg ran";
    EXPECT_TRUE(exportsFolder().empty()) << c.what;
  }
  // A whole PNG passes the same way in.
  auto r = service->post("/__studio_export", R"({"duration":1,"width":128,"height":128,"tracks":[{"clips":[)" +
                                                 overlay(png) + "]}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  fs::remove(data->file("exports/" + member(r.body, "name")));
}

// Waits up to a minute for a line on a FIFO; its text, or empty text.
std::string readLine(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string line;
  pollfd p{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 && !line.empty()) break;
  }
  ::close(fd);
  return line;
}

// While FFmpeg writes, the file carries a temporary name that the download
// route does not serve; it takes its own name only once it passed its check.
TEST_F(ExportInput, AFileIsNamedOnlyOnceItPassedItsCheck) {
  const std::string hold = root->file("Engine/hold"), go = root->file("Engine/go");
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [] {
    return service->post("/__studio_export", R"({"duration":1,"width":128,"height":128,"name":"Held",
        "tracks":[{"type":"audio","clips":[{"mediaId":")" + tone + R"(","duration":1}]}]})");
  });
  ASSERT_EQ(readLine(hold), "written\n");
  const auto during = exportsFolder();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(std::regex_match(during[0], std::regex("Held_[0-9a-f]{8}\\.partial\\.mp4"))) << during[0];
  EXPECT_EQ(service->get("/__studio_export_file?name=" + during[0]).status, 404);

  {
    const int fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);  // the script is waiting to read
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  auto r = pending.get();
  fs::remove(hold);
  fs::remove(go);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string name = member(r.body, "name");
  EXPECT_EQ(name, during[0].substr(0, during[0].size() - 12) + ".mp4");
  EXPECT_EQ(exportsFolder(), std::vector<std::string>{name});
  EXPECT_EQ(service->get("/__studio_export_file?name=" + name).status, 200);
  fs::remove(data->file("exports/" + name));
}

}  // namespace
}  // namespace kovira::testing
