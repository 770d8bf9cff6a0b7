// Exports through the running service: real renders measured with ffprobe,
// the download of the result, refusals and failures that leave nothing behind,
// and a client that leaves during a long export.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/testing.h"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Catalogue ids of the imported fixtures.
std::string kVideo;    // 3 s, 320x240, with sound
std::string kImage;    // 320x240 still
std::string kMusic;    // 4 s tone
std::string kVoice;    // 2 s tone
std::string kToneOnly; // sound only, for a picture track


struct Probed {
  double duration = -1;
  int width = 0, height = 0;
  bool video = false, audio = false;
};

Probed ffprobe(const std::string& path) {
  std::string out;
  Probed p;
  if (runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type,width,height", "-of",
                  "default=noprint_wrappers=1", path},
                 &out) != 0)
    return p;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_type" && value == "video") p.video = true;
    if (key == "codec_type" && value == "audio") p.audio = true;
    if (key == "width" && value != "N/A") p.width = std::stoi(value);
    if (key == "height" && value != "N/A") p.height = std::stoi(value);
    if (key == "duration" && value != "N/A") p.duration = std::stod(value);
  }
  return p;
}

// Names in the data folder that an export may leave behind when it fails.
std::vector<std::string> leftovers(const std::string& data) {
  std::vector<std::string> out;
  for (const auto& name : listDir(data))
    if (name.rfind("render-", 0) == 0) out.push_back(name);
  if (pathExists(data + "/exports"))
    for (const auto& name : listDir(data + "/exports")) out.push_back("exports/" + name);
  return out;
}

class Export : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) return;
    data = new TempDir;
    fixtures = new TempDir;
    ServiceOptions options;
    options.data = data->path();
    service = new Service(options);
    kVideo = import("clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                                 "sine=frequency=330:sample_rate=48000:duration=3", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    kImage = import("still.png", {"-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1"});
    kMusic = import("music.wav", {"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=4", "-ac", "2"});
    kVoice = import("voice.wav", {"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000:duration=2", "-ac", "2"});
    kToneOnly = import("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"});
    makeMedia(fixtures->file("o.png"), {"-f", "lavfi", "-i", "color=c=red@0.5:s=160x90,format=rgba", "-frames:v", "1"});
  }
  // Makes a fixture with ffmpeg and imports it through the import route; its catalogue id.
  static std::string import(const std::string& name, const std::vector<std::string>& args) {
    makeMedia(fixtures->file(name), args);
    auto r = importUpload(*service, name, readFile(fixtures->file(name)));
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return member(r.body, "id");
  }
  static void TearDownTestSuite() {
    delete service;
    delete fixtures;
    delete data;
    service = nullptr;
  }
  void SetUp() override {
    if (!service) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  static std::string overlayUrl() { return "data:image/png;base64," + base64(readFile(fixtures->file("o.png"))); }

  static inline TempDir* data = nullptr;
  static inline TempDir* fixtures = nullptr;
  static inline Service* service = nullptr;
};

TEST_F(Export, RendersEveryKindOfClipAndServesTheFile) {
  const std::string doc = R"({"duration":4,"width":320,"height":240,"fps":25,"name":"Field Trip","duckMusic":true,
    "normalizeAudio":true,"tracks":[
      {"clips":[{"renderDataUrl":")" + overlayUrl() + R"(","start":0.5,"duration":2,"x":20,"y":20,"w":160,"h":90,
                 "opacity":0.8,"rotation":15}]},
      {"clips":[{"mediaId":")" + kVideo + R"(","start":0,"duration":2,"trimStart":0.5,"speed":1.5,
                 "transition":"cross","transitionDuration":0.4},
                {"mediaId":")" + kImage + R"(","start":2,"duration":3,"transition":"white","transitionDuration":0.5}]},
      {"type":"audio","clips":[{"mediaId":")" + kVideo + R"(","start":1,"duration":2,"speed":2,"volume":0.5}]},
      {"type":"narration","clips":[{"mediaId":")" + kVoice + R"(","start":1,"duration":2,"fadeIn":0.2}]},
      {"type":"music","clips":[{"mediaId":")" + kMusic + R"(","duration":4,"volume":0.6,"fadeOut":1}]}]})";
  auto r = service->post("/__studio_export", doc);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const std::string name = member(r.body, "name");
  EXPECT_TRUE(std::regex_match(name, std::regex("Field_Trip_[0-9a-f]{8}\\.mp4"))) << r.body;
  EXPECT_EQ(r.body, R"({"name":")" + name + R"(","url":"/__studio_export_file?name=)" + name + "\"}\n");

  const std::string file = data->path() + "/exports/" + name;
  const Probed p = ffprobe(file);
  EXPECT_NEAR(p.duration, 4, 0.3);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_TRUE(p.video);
  EXPECT_TRUE(p.audio);
  EXPECT_EQ(fs::status(data->path() + "/exports").permissions() & fs::perms::all, fs::perms::owner_all);
  // FFmpeg wrote the file, with the service's owner-only rule.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto download = service->get(member(r.body, "url"));
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(download.body, readFile(file));
  EXPECT_EQ(leftovers(data->path()), std::vector<std::string>{"exports/" + name});
  fs::remove(file);
}

TEST_F(Export, AnEmptyDocumentIsBlackAndSilent) {
  auto r = service->post("/__studio_export", R"({"duration":2,"width":160,"height":128,"fps":15})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string name = member(r.body, "name");
  EXPECT_TRUE(std::regex_match(name, std::regex("Kovira_[0-9a-f]{8}\\.mp4"))) << r.body;
  const std::string file = data->path() + "/exports/" + name;
  const Probed p = ffprobe(file);
  EXPECT_NEAR(p.duration, 2, 0.3);
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 128);
  EXPECT_FALSE(p.audio);
  // Only black: the mean luma of every frame stays at the floor of the video range.
  std::string out;
  ASSERT_EQ(runProgram({"ffmpeg", "-hide_banner", "-nostdin", "-i", file, "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YMAX",
                        "-f", "null", "-"},
                       &out),
            0);
  std::smatch m;
  std::string rest = out;
  int frames = 0;
  while (std::regex_search(rest, m, std::regex("YMAX=([0-9]+)"))) {
    EXPECT_LE(std::stoi(m[1]), 20);
    ++frames;
    rest = m.suffix();
  }
  EXPECT_GE(frames, 25);
  fs::remove(file);
  EXPECT_TRUE(leftovers(data->path()).empty());
}

// A tall white bar turned by 90 degrees lies across its box's centre whole,
// not cut down to a canvas that does not fit the turned picture.
TEST_F(Export, ATurnedLayerKeepsItsWholePicture) {
  makeMedia(fixtures->file("bar.png"), {"-f", "lavfi", "-i", "color=c=white:s=44x200", "-frames:v", "1"});
  const std::string doc = R"({"duration":1,"width":320,"height":240,"fps":15,"tracks":[{"clips":[{"renderDataUrl":")" +
                          std::string("data:image/png;base64,") + base64(readFile(fixtures->file("bar.png"))) +
                          R"(","duration":1,"x":138,"y":20,"w":44,"h":200,"rotation":90}]}]})";
  auto r = service->post("/__studio_export", doc);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string file = data->path() + "/exports/" + member(r.body, "name");
  // The turned bar spans x 60..260 and y 98..142; its left end must be white.
  std::string out;
  ASSERT_EQ(runProgram({"ffmpeg", "-hide_banner", "-nostdin", "-i", file, "-vf",
                        "crop=40:20:64:110,signalstats,metadata=print:key=lavfi.signalstats.YMIN", "-f", "null", "-"},
                       &out),
            0);
  std::smatch m;
  std::string rest = out;
  int frames = 0;
  while (std::regex_search(rest, m, std::regex("YMIN=([0-9]+)"))) {
    EXPECT_GE(std::stoi(m[1]), 200);
    ++frames;
    rest = m.suffix();
  }
  EXPECT_GE(frames, 10);
  fs::remove(file);
  EXPECT_TRUE(leftovers(data->path()).empty());
}

TEST_F(Export, RefusalsAndFailuresLeaveNothingBehind) {
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string message;  // the whole answer, or its start when it ends in "..."
  } cases[] = {
      {"GET", "", 405, "POST required"},
      {"POST", "[1,2]", 400, ""},
      {"POST", "", 400, ""},
      {"POST", "null", 400, "Video duration must be between 0 and 7200 seconds"},
      {"POST", R"({"duration":7200.5})", 400, "Video duration must be between 0 and 7200 seconds"},
      {"POST", R"({"duration":1,"width":321})", 400, "Choose an even output size between 128 and 3840\u00d72160"},
      {"POST", R"({"duration":1,"tracks":[{"clips":[{"duration":1,"mediaId":"nope"}]}]})", 400,
       "Media is missing; reopen its portable project or import it again"},
      {"POST", R"({"duration":1,"tracks":[{"clips":[{"duration":1,"renderDataUrl":"data:image/gif;base64,R0lG"}]}]})",
       400, "Rendered overlays must be PNG data URLs"},
      {"POST", R"({"duration":1,"tracks":[{"clips":[{"duration":1,"renderDataUrl":"data:image/png;base64,@@@@"}]}]})",
       400, "Invalid overlay image"},
      // A sound-only item on a picture track: FFmpeg refuses the graph, and its message is the answer.
      {"POST", R"({"duration":1,"width":320,"height":240,"tracks":[{"clips":[{"duration":1,"mediaId":")" + kToneOnly +
                   R"("}]}]})",
       400, "Media processing failed: exit status ..."},
  };
  for (const auto& c : cases) {
    auto r = service->call({c.method, "/__studio_export", {{"Content-Type", "application/json"}}, c.body});
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.body;
    if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(r.body.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3)) << r.body;
    } else if (!c.message.empty()) {
      EXPECT_EQ(r.body, c.message + "\n");
    } else {
      EXPECT_GT(r.body.size(), 1u);
    }
    EXPECT_TRUE(leftovers(data->path()).empty()) << c.body;
  }
}

// The prober of this install reports a size one pixel short: the file fails the check.
TEST(ExportCheck, AFileThatFailsTheCheckIsRemoved) {
  if (!haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  TempDir root;
  stageWorkspace(root.path());
  fs::create_directories(root.file("Engine"));
  writeFile(root.file("Engine/ffprobe"),
            "#!/bin/sh\necho '{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":318,"
            "\"height\":240}],\"format\":{\"duration\":\"2.000000\"}}'\n");
  fs::permissions(root.file("Engine/ffprobe"), fs::perms::owner_all);
  TempDir data;
  ServiceOptions options;
  options.root = root.path();
  options.data = data.path();
  Service service(options);
  auto r = service.post("/__studio_export", R"({"duration":2,"width":320,"height":240})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Export did not pass duration, resolution and audio validation\n");
  EXPECT_TRUE(leftovers(data.path()).empty());
  EXPECT_TRUE(pathExists(data.file("exports")));
}

// Process ids of the running children of `parent`.
std::vector<int> children(int parent) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") out.push_back(std::stoi(pid));
  }
  return out;
}

TEST_F(Export, AClientThatLeavesStopsFFmpegAtOnce) {
  const std::string body = R"({"duration":600,"width":1280,"height":720,"fps":30,"tracks":[{"clips":[{"mediaId":")" +
                           kImage + R"(","duration":600,"rotation":10}]}]})";
  const std::string req = "POST /__studio_export HTTP/1.1\r\nHost: " + service->host() +
                          "\r\nX-Kovira-Token: " + service->token() +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(service->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

  // Wait until FFmpeg runs and has started writing the output.
  auto until = Clock::now() + std::chrono::seconds(20);
  bool writing = false;
  while (Clock::now() < until && !writing) {
    writing = !children(service->pid()).empty() && pathExists(data->path() + "/exports") &&
              !listDir(data->path() + "/exports").empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(writing) << "the export did not start";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(children(service->pid()).empty()) << "the export ended before the client left";

  ::close(fd);
  const auto left = Clock::now();
  while (!children(service->pid()).empty() && Clock::now() - left < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto stopped = Clock::now() - left;
  EXPECT_LT(stopped, std::chrono::seconds(1));
  while (!leftovers(data->path()).empty() && Clock::now() - left < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(leftovers(data->path()).empty());
  EXPECT_LT(Clock::now() - left, std::chrono::seconds(1));
  // The service still answers.
  EXPECT_EQ(service->get("/__studio_engine_status").status, 200);
}

}  // namespace
}  // namespace kovira::testing
