// Tasks through the running service: the progress of a real export, cancels
// that kill the work's children and leave nothing behind, the refusals of the
// task routes, and renders that outlast the request deadline while they
// progress but end once they stop reporting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "support/testing.h"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBoundary = "----KoviraTaskBoundary";
const std::string kFormType = "multipart/form-data; boundary=" + kBoundary;
const std::string kBadId = "The task id must be 1 to 64 letters, digits, '-' or '_'.\n";

std::string shortLimitsProgram() { return (fs::path(executable()).parent_path() / "kovira_short_limits").string(); }

HttpResponse tasked(Service& s, const std::string& target, const std::string& body, const std::string& type,
                    const std::string& id) {
  return s.call({"POST", target, {{"Content-Type", type}, {"X-Kovira-Task", id}}, body});
}
HttpResponse taskState(Service& s, const std::string& id) { return s.get("/__studio_task?id=" + id); }
HttpResponse cancel(Service& s, const std::string& id) { return s.post("/__studio_task_cancel?id=" + id, ""); }

bool processGone(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// The living children of a process.
std::vector<int> childrenOf(int parent) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4 || stat[close + 2] == 'Z') continue;
    if (std::atoi(stat.c_str() + stat.find(' ', close + 3) + 1) == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Everything in the data folder and in its exports folder (which an export makes and keeps).
std::set<std::string> dataEntries(const std::string& data) {
  std::set<std::string> out;
  for (const auto& name : listDir(data))
    if (name != "exports") out.insert(name);
  if (pathExists(data + "/exports"))
    for (const auto& name : listDir(data + "/exports")) out.insert("exports/" + name);
  return out;
}

// Waits for `done` while the deadline has not passed; whether it came.
template <class F>
bool waitUntil(F done, std::chrono::milliseconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An install folder whose Engine holds `ffmpeg` as a shell script; FFprobe is the real one.
struct Engine {
  explicit Engine(const std::string& script) {
    fs::create_directories(root + "/Engine");
    stageWorkspace(root);
    writeFile(root + "/Engine/ffmpeg", "#!/bin/sh\n" + script);
    ::chmod((root + "/Engine/ffmpeg").c_str(), 0755);
  }
  ServiceOptions options() const {
    ServiceOptions o;
    o.root = root;
    return o;
  }
  TempDir install;
  const std::string root = install.file("root");
  const std::string pidFile = install.file("ffmpeg.pid");
};

// A stand-in FFmpeg: adds its id to the list, leaves a half-made output
// behind, reports one second written and then nothing more until it is killed.
std::string silentAfterOneReport(const std::string& pidFile) {
  return "echo $$ >> " + pidFile +
         "\nfor a; do out=$a; done\necho partial > \"$out\"\n"
         "printf 'out_time_us=1000000\\nprogress=continue\\n'\nexec sleep 120\n";
}

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  TempDir fixtures;
};

TEST(TaskRoutes, RefusalsUnknownIdsAndWrongMethods) {
  Service s;
  const auto before = dataEntries(s.data());
  const std::string longId(65, 'a');
  for (const std::string target : {"/__studio_import", "/__studio_export", "/__studio_tts", "/__studio_combine_audio"}) {
    for (const std::string& id : {std::string(), std::string("two words"), longId, std::string("a/b"),
                                 std::string("caf\xC3\xA9")}) {
      auto r = tasked(s, target, multipartBody(kBoundary, "file", "a.wav", "RIFF"), kFormType, id);
      EXPECT_EQ(r.status, 400) << target << " " << id;
      EXPECT_EQ(r.body, kBadId) << target << " " << id;
    }
  }
  EXPECT_EQ(dataEntries(s.data()), before);  // refused before any work: no spill file, no folder

  const struct {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/__studio_task?id=never-seen", 404, "No such task\n"},
      {"GET", "/__studio_task", 404, "No such task\n"},
      {"POST", "/__studio_task?id=x", 405, "GET required\n"},
      {"PUT", "/__studio_task?id=x", 405, "GET required\n"},
      {"POST", "/__studio_task_cancel?id=never-seen", 404, "No such task\n"},
      {"GET", "/__studio_task_cancel?id=x", 405, "POST required\n"},
  };
  for (const auto& c : cases) {
    auto r = s.call({c.method, c.target, {}, {}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.target;
  }
}

TEST_F(Tasks, ExportProgressRisesStepByStepToOne) {
  Service s;
  s.token();
  makeMedia(fixtures.file("noise.mp4"), {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=10,noise=alls=60:allf=t",
                                         "-pix_fmt", "yuv420p"});
  auto imported = tasked(s, "/__studio_import", multipartBody(kBoundary, "file", "noise.mp4", readFile(fixtures.file("noise.mp4"))),
                         kFormType, "import-1");
  ASSERT_EQ(imported.status, 200) << imported.body;
  auto importState = taskState(s, "import-1");
  EXPECT_EQ(importState.status, 200);
  EXPECT_EQ(member(importState.body, "kind"), "import");
  EXPECT_EQ(member(importState.body, "state"), "done");
  EXPECT_EQ(member(importState.body, "progress"), "1");

  makeMedia(fixtures.file("tone.wav"), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10"});
  auto tone = tasked(s, "/__studio_import", multipartBody(kBoundary, "file", "tone.wav", readFile(fixtures.file("tone.wav"))),
                     kFormType, "import-2");
  ASSERT_EQ(tone.status, 200) << tone.body;

  const std::string noise = member(imported.body, "id");
  // Short clips over the whole one: more layers than one run composites, so
  // the picture is rendered in parts, the sound alone, and the two joined.
  std::string layers;
  for (int i = 0; i < 10; ++i)
    layers += R"(,{"mediaId":")" + noise + R"(","start":)" + std::to_string(i) + R"(,"duration":0.6,"w":320,"h":180})";
  // Twenty short pieces of the tone: more sounds than one run opens, so mixed
  // in groups first, each group a run of its own before the picture's.
  std::string pieces;
  for (int i = 0; i < 20; ++i)
    pieces += std::string(i ? "," : "") + R"({"mediaId":")" + member(tone.body, "id") + R"(","start":)" +
              std::to_string(0.5 * i) + R"(,"duration":0.4,"trimStart":)" + std::to_string(0.5 * i) + "}";
  const struct {
    std::string what, id, doc;
  } cases[] = {
      {"sound in groups", "export-3", R"({"duration":10,"width":960,"height":540,"fps":25,"name":"Noise","normalizeAudio":true,"tracks":[
      {"clips":[{"mediaId":")" + noise + R"(","start":0,"duration":10}]},{"type":"music","clips":[)" + pieces + "]}]}"},
      {"one run", "export-1", R"({"duration":10,"width":960,"height":540,"fps":25,"name":"Noise","tracks":[
      {"clips":[{"mediaId":")" + noise + R"(","start":0,"duration":10}]}]})"},
      {"in parts", "export-2", R"({"duration":10,"width":960,"height":540,"fps":25,"name":"Noise","normalizeAudio":true,"tracks":[
      {"clips":[)" + layers.substr(1) + R"(]},{"clips":[{"mediaId":")" + noise + R"(","start":0,"duration":10}]},
      {"type":"music","clips":[{"mediaId":")" + member(tone.body, "id") + R"(","duration":10}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& id = c.id;
    const std::string& doc = c.doc;
    auto answer = std::async(std::launch::async, [&] { return tasked(s, "/__studio_export", doc, "application/json", id); });
    std::vector<double> seen;
    std::string last;
    for (;;) {
      auto r = taskState(s, id);
      if (r.status == 404) continue;  // not started yet
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(r.header("Cache-Control"), "no-store");
      last = r.body;
      const std::string p = member(r.body, "progress");
      if (p != "null") {
        const double v = std::stod(p);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 1);
        if (!seen.empty()) {
          ASSERT_GE(v, seen.back()) << "the figure fell";
        }
        if (seen.empty() || v != seen.back()) seen.push_back(v);
      }
      if (member(r.body, "state") != "running") break;
      EXPECT_EQ(member(r.body, "kind"), "export");
      std::this_thread::sleep_for(10ms);
    }
    auto r = answer.get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(member(last, "state"), "done");
    EXPECT_EQ(member(last, "progress"), "1");
    EXPECT_EQ(member(last, "remaining"), "0");
    EXPECT_GT(std::stod(member(last, "elapsed")), 0);
    EXPECT_GE(seen.size(), 10u) << last;
    EXPECT_TRUE(pathExists(s.data() + "/exports/" + member(r.body, "name")));
  }
}

TEST_F(Tasks, CancelKillsTheChildAtOnceAndLeavesNothingBehind) {
  makeMedia(fixtures.file("tone.wav"), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"});
  // Twelve one-pixel overlays one after another: a picture rendered in parts,
  // several at once, with the parts in the render folder.
  std::string overlays;
  for (int i = 0; i < 12; ++i)
    overlays += std::string(i ? "," : "") +
                R"({"renderDataUrl":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==","start":)" +
                std::to_string(i) + R"(,"duration":1})";
  // A sound item written straight into a data folder (the fake FFmpeg reads
  // nothing), in twenty pieces: more sounds than one run opens, so mixed in
  // groups first, with the groups in the render folder.
  TempDir seeded;
  const std::string voice = "ea000000000000000000000000000021";
  fs::create_directories(seeded.file(voice));
  writeFile(seeded.file(voice + "/proxy.wav"), "RIFF");
  writeFile(seeded.file(voice + "/metadata.json"),
            R"({"id":")" + voice + R"(","name":"voice","type":"audio","size":4,"duration":20,"width":0,"height":0,)"
            R"("hasAudio":true,"normalized":true,"proxy":"proxy.wav","original":"original","audioCodec":"pcm_s16le",)"
            R"("createdAt":"2025-03-01T14:05:09Z"})");
  std::string pieces;
  for (int i = 0; i < 20; ++i)
    pieces += std::string(i ? "," : "") + R"({"mediaId":")" + voice + R"(","start":)" + std::to_string(i) +
              R"(,"duration":0.5,"trimStart":)" + std::to_string(i) + "}";
  const struct {
    std::string what, kind, target, body, type, stage;
    bool seeded;
  } cases[] = {
      {"export", "export", "/__studio_export", R"({"duration":3,"width":320,"height":240,"fps":25,"tracks":[]})",
       "application/json", "render", false},
      {"export with sound in groups", "export", "/__studio_export",
       R"({"duration":20,"width":320,"height":240,"fps":25,"tracks":[{"type":"narration","clips":[)" + pieces + "]}]}",
       "application/json", "render", true},
      {"export in parts", "export", "/__studio_export",
       R"({"duration":12,"width":320,"height":240,"fps":25,"tracks":[{"clips":[)" + overlays + "]}]}",
       "application/json", "render", false},
      {"import", "import", "/__studio_import",
       multipartBody(kBoundary, "file", "tone.wav", readFile(fixtures.file("tone.wav"))), kFormType, "proxy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine engine("");
    writeFile(engine.root + "/Engine/ffmpeg", "#!/bin/sh\n" + silentAfterOneReport(engine.pidFile));
    ServiceOptions options = engine.options();
    if (c.seeded) options.data = seeded.path();
    Service s(options);
    s.token();
    const auto before = dataEntries(s.data());
    const std::string list = s.get("/__studio_media_list").body;

    auto answer = std::async(std::launch::async, [&] { return tasked(s, c.target, c.body, c.type, "job_" + c.kind); });
    ASSERT_TRUE(waitUntil([&] { return !readFile(engine.pidFile).empty(); })) << "FFmpeg never started";
    auto running = taskState(s, "job_" + c.kind);
    EXPECT_EQ(member(running.body, "state"), "running");
    EXPECT_EQ(member(running.body, "kind"), c.kind);
    EXPECT_EQ(member(running.body, "stage"), c.stage);

    // Every FFmpeg started by then (two parts at once on a machine with the cores).
    std::vector<int> started;
    std::istringstream pids(readFile(engine.pidFile));
    for (int pid; pids >> pid;) started.push_back(pid);
    const auto asked = Clock::now();
    auto cancelled = cancel(s, "job_" + c.kind);
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, "{\"cancelled\":true}\n");
    for (int ffmpeg : started) ASSERT_TRUE(waitUntil([&] { return processGone(ffmpeg); }, 5s));
    EXPECT_LT(Clock::now() - asked, 1s);

    auto r = answer.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Cancelled.\n");
    EXPECT_TRUE(childrenOf(s.pid()).empty());
    EXPECT_EQ(member(taskState(s, "job_" + c.kind).body, "state"), "cancelled");
    EXPECT_EQ(cancel(s, "job_" + c.kind).body, "{\"cancelled\":false}\n");
    // No render folder, output, media folder or spilled upload; the catalogue as it was.
    EXPECT_EQ(dataEntries(s.data()), before);
    EXPECT_EQ(s.get("/__studio_media_list").body, list);
  }
}

TEST_F(Tasks, RenderOutlastsTheRequestDeadlineWhileItProgresses) {
  // The real FFmpeg, held to the pace of its background input: an 8 s export takes 8 s.
  Engine engine("exec ffmpeg -re \"$@\"\n");
  ServiceOptions options = engine.options();
  options.program = shortLimitsProgram();
  // The stall limit leaves room for the encoder's look-ahead before its first written time.
  options.env = {"KOVIRA_REQUEST_TIMEOUT_MS=1500", "KOVIRA_STALL_LIMIT_MS=5000"};
  Service s(options);

  const auto started = Clock::now();
  auto r = s.post("/__studio_export", R"({"duration":8,"width":320,"height":240,"fps":25,"tracks":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(Clock::now() - started, 6s);  // four request deadlines
  EXPECT_TRUE(pathExists(s.data() + "/exports/" + member(r.body, "name")));

  // Any other operation keeps the deadline: the same pace makes an import fail.
  makeMedia(fixtures.file("tone.wav"), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4"});
  auto imported = tasked(s, "/__studio_import", multipartBody(kBoundary, "file", "tone.wav", readFile(fixtures.file("tone.wav"))),
                         kFormType, "slow-import");
  EXPECT_EQ(imported.status, 400) << imported.body;
  EXPECT_NE(imported.body.find("Media processing failed"), std::string::npos) << imported.body;
  EXPECT_EQ(member(taskState(s, "slow-import").body, "state"), "failed");
}

TEST_F(Tasks, NamedRenderOutlivesItsClientAndKeepsItsResult) {
  Engine engine("exec ffmpeg -re \"$@\"\n");
  Service s(engine.options());
  const std::string doc = R"({"duration":2,"width":320,"height":240,"fps":25,"name":"Left","tracks":[]})";
  const std::string head = "POST /__studio_export HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Kovira-Token: " + s.token() +
                           "\r\nX-Kovira-Task: left-behind\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(doc.size()) + "\r\n\r\n";
  // The client sends the export and goes away long before it is done.
  rawExchange(s.port(), head + doc, 300ms);
  std::string state;
  ASSERT_TRUE(waitUntil([&] {
    state = taskState(s, "left-behind").body;
    return member(state, "state") != "running" && member(state, "state") != "<absent>";
  }));
  EXPECT_EQ(member(state, "state"), "done") << state;
  const std::string name = member(state, "name");
  EXPECT_NE(state.find(R"("result":{"name":")" + name + R"(","url":"/__studio_export_file?name=)" + name + "\"}"),
            std::string::npos)
      << state;
  EXPECT_TRUE(pathExists(s.data() + "/exports/" + name)) << state;
}

TEST_F(Tasks, RenderThatStopsReportingIsEndedByTheStallLimit) {
  Engine engine("");
  writeFile(engine.root + "/Engine/ffmpeg", "#!/bin/sh\n" + silentAfterOneReport(engine.pidFile));
  ServiceOptions options = engine.options();
  options.program = shortLimitsProgram();
  options.env = {"KOVIRA_STALL_LIMIT_MS=2000"};
  Service s(options);
  s.token();
  const auto before = dataEntries(s.data());

  for (const std::string& id : {std::string(), std::string("stalled")}) {
    SCOPED_TRACE(id.empty() ? "without a task" : "as a task");
    ::unlink(engine.pidFile.c_str());
    const auto started = Clock::now();
    HttpRequest req{"POST", "/__studio_export", {{"Content-Type", "application/json"}},
                    R"({"duration":30,"width":320,"height":240,"fps":25,"tracks":[]})"};
    if (!id.empty()) req.headers.emplace_back("X-Kovira-Task", id);
    auto r = s.call(req);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "The render was stopped: FFmpeg reported no progress for 2 seconds.\n");
    EXPECT_GE(Clock::now() - started, 2s);
    const std::string pid = readFile(engine.pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(processGone(std::stoi(pid)));
    EXPECT_EQ(dataEntries(s.data()), before);
  }
  EXPECT_EQ(member(taskState(s, "stalled").body, "state"), "failed");
}

}  // namespace
}  // namespace kovira::testing
