// Import through the real executable, FFmpeg and FFprobe: pictures, videos
// with and without sound, odd frame sizes, sound files, files without an
// extension, files that are no media, the size limits on the upload, a client
// that leaves or a service that quits during the proxy run, and concurrent
// imports that survive a restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace kovira::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBoundary = "----KoviraTestBoundary7MA4YWxkTrZu0gW";
const std::string kFormType = "multipart/form-data; boundary=" + kBoundary;

// What an import may leave in a data folder: media folders and the form's temporary files.
std::vector<std::string> entries(const std::string& data) {
  std::vector<std::string> out;
  for (const auto& name : listDir(data)) {
    // A media folder is named by exactly 32 lower-case hexadecimal digits. Other things the
    // service keeps in its data folder are left out, so an empty result means that no import left
    // a trace, not that the folder is empty.
    bool mediaFolder = name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (mediaFolder || name.rfind("multipart-", 0) == 0) out.push_back(name);
  }
  return out;
}

// The generated files are shared by the tests of the suite and only read, whereas each test starts
// its own service and so has its own data.
class MediaImport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves fixtures_ null, which SetUp() takes as the sign to skip.
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) return;
    fixtures_ = std::make_unique<TempDir>();
    auto f = [](const std::string& name) { return fixtures_->file(name); };
    makeMedia(f("still.png"), {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1"});
    // The format is named outright and does not depend on the upper-case extension, which is there
    // to show that the stored copy becomes original.jpg.
    makeMedia(f("Holiday.JPG"), {"-f", "lavfi", "-i", "testsrc2=size=320x200", "-frames:v", "1", "-f", "mjpeg"});
    makeMedia(f("talk.mp4"), {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                              "-shortest"});
    makeMedia(f("silent.mp4"), {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-c:v", "libx264",
                                "-pix_fmt", "yuv420p"});
    // Both sides are odd, which H.264 in yuv420p cannot hold, so the source uses FFV1. The proxy
    // is expected to be 320 by 240, one pixel less each way.
    makeMedia(f("odd.mkv"), {"-f", "lavfi", "-i", "testsrc2=size=321x241:rate=25:duration=1", "-c:v", "ffv1"});
    makeMedia(f("tone.wav"), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ar", "22050"});
    makeMedia(f("tone.mp3"), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame"});
  }
  // Dropping the folder here removes the files at the end of the suite instead of at the
  // destruction of static objects.
  static void TearDownTestSuite() { fixtures_.reset(); }

  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so the bodies can use fixtures_ without
    // a check.
    if (!fixtures_) GTEST_SKIP() << "FFmpeg is not installed";
  }

  static std::string fixture(const std::string& name) { return readFile(fixtures_->file(name)); }

  static HttpResponse upload(Service& s, const std::string& fileName, const std::string& content) {
    return importUpload(s, fileName, content);
  }

  static std::unique_ptr<TempDir> fixtures_;
};

std::unique_ptr<TempDir> MediaImport::fixtures_;

TEST_F(MediaImport, EveryKindGetsItsProxyAndRecord) {
  // Numbers and booleans are kept as text because member() gives a JSON value as text; only the
  // duration is compared as a number.
  struct Case {
    std::string fixture, name;
    std::string type, width, height, hasAudio, original, proxy, videoCodec, audioCodec;
    double duration;
  } cases[] = {
      {"still.png", "still.png", "image", "64", "48", "false", "original.png", "proxy.png", "png", "", 5},
      {"Holiday.JPG", "Holiday.JPG", "image", "320", "200", "false", "original.jpg", "proxy.png", "mjpeg", "", 5},
      {"talk.mp4", "My talk (final).mp4", "video", "320", "240", "true", "original.mp4", "proxy.mp4", "h264", "aac", 1},
      {"silent.mp4", "silent.mp4", "video", "320", "240", "false", "original.mp4", "proxy.mp4", "h264", "", 1},
      {"odd.mkv", "odd.mkv", "video", "320", "240", "false", "original.mkv", "proxy.mp4", "h264", "", 1},
      {"tone.wav", "tone.wav", "audio", "0", "0", "true", "original.wav", "proxy.wav", "", "pcm_s16le", 1},
      {"tone.mp3", "été à Köln.mp3", "audio", "0", "0", "true", "original.mp3", "proxy.wav", "", "pcm_s16le", 1},
      {"tone.wav", "recording", "audio", "0", "0", "true", "original", "proxy.wav", "", "pcm_s16le", 1},
  };
  // One service takes all the rows, so that the list at the end can be checked against the whole
  // table.
  Service s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture + " as " + c.name);
    HttpResponse r = upload(s, c.name, fixture(c.fixture));
    // An ASSERT, because without a successful answer the checks below would have no record to
    // read.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    const std::string& j = r.body;
    // The name comes back as uploaded, accents, spaces and brackets included, while the file on
    // disk is called "original" plus the extension. A name without an extension gives plain
    // "original".
    EXPECT_EQ(member(j, "name"), c.name);
    EXPECT_EQ(member(j, "type"), c.type);
    EXPECT_EQ(member(j, "width"), c.width);
    EXPECT_EQ(member(j, "height"), c.height);
    EXPECT_EQ(member(j, "hasAudio"), c.hasAudio);
    EXPECT_EQ(member(j, "normalized"), "true");
    EXPECT_EQ(member(j, "original"), c.original);
    EXPECT_EQ(member(j, "proxy"), c.proxy);
    EXPECT_EQ(member(j, "videoCodec"), c.videoCodec);
    EXPECT_EQ(member(j, "audioCodec"), c.audioCodec);
    // Encoders work in whole frames, so a sound or video of one second may come out slightly
    // longer. A picture has no length of its own and is recorded with 5 seconds.
    EXPECT_NEAR(std::stod(member(j, "duration")), c.duration, 0.15);
    // The form YYYY-MM-DDTHH:MM:SSZ has 10 + 1 + 8 + 1 = 20 characters, so fractions of a second
    // or a numeric offset would fail here.
    EXPECT_EQ(member(j, "createdAt").size(), 20u);
    EXPECT_EQ(member(j, "createdAt").back(), 'Z');

    const std::string id = member(j, "id");
    ASSERT_EQ(id.size(), 32u);
    const std::string folder = s.data() + "/" + id;
    // The exact list also proves that no temporary file is left beside the three.
    EXPECT_EQ(listDir(folder), (std::vector<std::string>{"metadata.json", c.original, c.proxy}));
    // The original must be stored byte for byte, without any conversion.
    EXPECT_EQ(readFile(folder + "/" + c.original), fixture(c.fixture));
    // The recorded size is that of the proxy, not of the uploaded file.
    EXPECT_EQ(member(j, "size"), std::to_string(fs::file_size(folder + "/" + c.proxy)));
    // The answer is the stored record, followed by one line feed.
    EXPECT_EQ(readFile(folder + "/metadata.json") + "\n", j);
  }
  // Every item is listed, once under each of the two keys.
  HttpResponse list = s.get("/__studio_media_list");
  ASSERT_EQ(list.status, 200);
  std::size_t items = 0;
  // Counts the "id" keys. With 8 rows, each listed under two keys, the total has to be 16.
  for (auto at = list.body.find("\"id\":"); at != std::string::npos; at = list.body.find("\"id\":", at + 1)) ++items;
  EXPECT_EQ(items, 2 * std::size(cases));
}

// A '%' with digits and d in the data folder's name is no numbered-picture
// pattern to FFmpeg, and every file of the item is the owner's only, the
// proxy that FFmpeg writes included.
TEST_F(MediaImport, PictureIntoADataFolderNamedLikeAPattern) {
  TempDir dir;
  ServiceOptions options;
  // Read as a numbered pattern, "data%03d" would become "data001" for the first picture; the test
  // checks below that no such name appears.
  options.data = dir.file("data%03d");
  Service s(options);
  HttpResponse r = upload(s, "still.png", fixture("still.png"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "type"), "image");
  EXPECT_EQ(member(r.body, "width"), "64");
  const std::string folder = *options.data + "/" + member(r.body, "id");
  // An ASSERT, since the permission checks below need all three files.
  ASSERT_EQ(listDir(folder), (std::vector<std::string>{"metadata.json", "original.png", "proxy.png"}));
  EXPECT_FALSE(pathExists(dir.file("data001")));
  for (const char* name : {"metadata.json", "original.png", "proxy.png"}) {
    // Masking with `all` leaves the nine permission bits, which have to be 0600. For the proxy
    // this cannot be taken for granted, because another program creates it.
    EXPECT_EQ(fs::status(folder + "/" + name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

TEST_F(MediaImport, RefusalsOfTheRoute) {
  Service s;
  HttpResponse get = s.get("/__studio_import");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST required\n");

  HttpResponse json = s.post("/__studio_import", "{\"file\":1}");
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.body, "request Content-Type isn't multipart/form-data\n");

  HttpResponse noBoundary = s.post("/__studio_import", "x", "multipart/form-data");
  EXPECT_EQ(noBoundary.body, "no multipart boundary param in Content-Type\n");

  // The form is well formed, but its part is called "upload" where the route looks for "file".
  HttpResponse otherField = s.post("/__studio_import", multipartBody(kBoundary, "upload", "a.wav", fixture("tone.wav")),
                                   kFormType);
  EXPECT_EQ(otherField.status, 400);
  EXPECT_EQ(otherField.body, "http: no such file\n");

  HttpResponse text = upload(s, "notes.txt", "Shopping list: eggs, milk\n");
  EXPECT_EQ(text.status, 400);
  // The three escaped bytes are an em dash in UTF-8. FFprobe or FFmpeg's own words follow it, so
  // only the start is compared, and the next check looks for the known phrase.
  EXPECT_EQ(text.body.rfind("Media processing failed: exit status 1 \xE2\x80\x94 ", 0), 0u) << text.body;
  EXPECT_NE(text.body.find("Invalid data found when processing input"), std::string::npos) << text.body;

  // Only subtitles: nothing to import.
  const std::string srt = fixtures_->file("lines.srt");
  // FFmpeg can read this file, so the refusal comes from the lack of a picture, video or sound
  // stream and not from damaged data.
  writeFile(srt, "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
  makeMedia(fixtures_->file("lines.mkv"), {"-i", srt});
  HttpResponse subtitles = upload(s, "lines.mkv", fixture("lines.mkv"));
  EXPECT_EQ(subtitles.status, 400);
  EXPECT_EQ(subtitles.body, "No supported media stream found\n");

  // Covers all the refusals above together: neither a media folder nor a temporary form file may
  // remain.
  EXPECT_TRUE(entries(s.data()).empty());
}

struct Streamed {
  HttpResponse response;
  // True when the connection was seen to end, by a close or an error, either before or shortly
  // after a complete answer.
  bool closedByServer = false;
};

// Sends an upload whose file part holds `contentSize` generated bytes, in
// pieces, without holding it in memory; stops after `stopAfter` body bytes.
Streamed streamUpload(Service& s, std::uint64_t contentSize, std::uint64_t declaredBody, std::uint64_t stopAfter) {
  const std::string head = "--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.wav\"\r\n\r\n";
  const std::string tail = "\r\n--" + kBoundary + "--\r\n";
  // Zero asks for the true length. Any other value is sent as it stands, so a test can announce
  // more than it will deliver.
  if (declaredBody == 0) declaredBody = head.size() + contentSize + tail.size();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  std::string request = "POST /__studio_import HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Kovira-Token: " + s.token() +
                        "\r\nContent-Type: " + kFormType + "\r\nContent-Length: " + std::to_string(declaredBody) +
                        "\r\n\r\n";
  auto sendAll = [&](const char* p, std::size_t n) {
    while (n > 0) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the service into an error result; otherwise SIGPIPE would end the test program.
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  };
  bool ok = sendAll(request.data(), request.size());
  std::uint64_t sent = 0;
  auto sendBody = [&](const char* p, std::size_t n) {
    // Cuts the piece so that exactly `stopAfter` bytes count as sent in the end. `sent` never
    // exceeds that limit, so the subtraction cannot wrap.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, stopAfter - sent));
    if (n == 0) return;
    ok = ok && sendAll(p, n);
    sent += n;
  };
  sendBody(head.data(), head.size());
  // One block of 1 MiB is sent again and again, which keeps memory use small for bodies of over
  // 500 MB.
  std::vector<char> zeros(1 << 20, 0);
  // A failed send ends the loop but not the function: the service may answer and close before it
  // has taken the whole body, and that answer is still to be read.
  for (std::uint64_t left = contentSize; ok && left > 0 && sent < stopAfter;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    sendBody(zeros.data(), n);
    left -= n;
  }
  sendBody(tail.data(), tail.size());
  std::string raw;
  char buffer[4096];
  Streamed out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Half a minute without any data ends the reading, so a service that never answers fails the
    // test instead of hanging it.
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      out.closedByServer = true;
      break;
    }
    raw.append(buffer, static_cast<std::size_t>(n));
    // A complete answer on a connection kept open ends the exchange too.
    auto end = raw.find("\r\n\r\n");
    auto length = raw.find("Content-Length: ");
    // "Content-Length: " is 16 characters long, and stoul stops at the line's end. With the header
    // end at 100 and a length of 38, the answer is complete at 100 + 4 + 38 = 142 bytes.
    if (end != std::string::npos && length != std::string::npos && length < end &&
        raw.size() >= end + 4 + std::stoul(raw.substr(length + 16)) && !out.closedByServer) {
      // The answer is complete, so wait up to two more seconds to learn whether the service closes
      // the connection or keeps it open.
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 2000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) out.closedByServer = true;
      break;
    }
  }
  ::close(fd);
  HttpResponse& r = out.response;
  auto end = raw.find("\r\n\r\n");
  // "HTTP/1.1 400" is 12 characters, with the status in the three from position 9. Anything
  // shorter, or without the blank line, leaves the status as it was at the start.
  if (raw.size() < 12 || end == std::string::npos) return out;
  r.status = std::stoi(raw.substr(9, 3));
  r.body = raw.substr(end + 4);
  // Starts behind the status line. The last header ends exactly at `end`, so the step over its
  // line break takes `at` past it and ends the loop.
  for (std::size_t at = raw.find("\r\n") + 2; at < end;) {
    auto eol = raw.find("\r\n", at);
    auto line = raw.substr(at, eol - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = eol + 2;
  }
  // Drops bytes beyond the announced length, and min keeps a shortened body from being padded with
  // zeros.
  if (auto length = r.header("Content-Length")) r.body.resize(std::min<std::size_t>(r.body.size(), std::stoul(*length)));
  return out;
}

TEST_F(MediaImport, OneByteOverTheLimitLeavesNothing) {
  Service s;
  // The limit is 500 * 1024 * 1024 = 524288000 bytes of content, and this is one more. The body is
  // sent whole with its true length, so it is the file that breaks the limit and not the request.
  HttpResponse r = streamUpload(s, 524288001, 0, UINT64_MAX).response;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Media exceeds the 500 MB import limit\n");
  EXPECT_TRUE(entries(s.data()).empty());
}

TEST_F(MediaImport, BodyPastTheRouteLimitIsRefusedAndTheConnectionCloses) {
  Service s;
  // 510 * 1024 * 1024, the limit for the whole request body, form headers included. It lies above
  // the file limit, so the two refusals have different texts.
  const std::uint64_t limit = 534773760;
  // Announces 4096 bytes more than the limit but stops one byte past it. The remaining 4095 never
  // come, so the service has to answer without waiting for them.
  Streamed streamed = streamUpload(s, limit, limit + 4096, limit + 1);
  const HttpResponse& r = streamed.response;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "http: request body too large\n");
  // The rest of the announced body is still outstanding, so the connection cannot be used for
  // another request.
  EXPECT_TRUE(streamed.closedByServer);
  EXPECT_TRUE(entries(s.data()).empty());
  EXPECT_TRUE(s.running());
}

bool processGone(int pid) {
  // The line has the form "123 (name) S ...". The name may itself contain brackets or spaces, so
  // the state is looked for two places after the last ')'. An unreadable file means that the
  // process is gone, and Z that it has ended but was not yet collected by its parent.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// An install folder whose FFmpeg stands in as a run that lasts until it is
// killed and writes its process id first; the real FFprobe measures.
struct HangingFfmpeg {
  // The member initialisers have already set both paths. Creating the Engine folder creates the
  // root above it as well.
  HangingFfmpeg() {
    fs::create_directories(root + "/Engine");
    stageWorkspace(root);
    makeFifo(pidFile);
    // `exec` turns the shell into the sleep and keeps its process id, so the number written is
    // that of the process to be killed. Writing to the FIFO waits for a reader, which ties the
    // script to waitForStart().
    writeFile(root + "/Engine/ffmpeg", "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 120\n");
    ::chmod((root + "/Engine/ffmpeg").c_str(), 0755);
  }
  // The stand-in's process id once it runs, or 0.
  int waitForStart() const {
    // Gives up after 10 seconds with an empty text, so that an FFmpeg that never starts becomes 0
    // and not a hang.
    const std::string pid = readFifo(pidFile, 10s);
    return pid.empty() ? 0 : std::stoi(pid);
  }
  // Declared first because both paths below are initialised from it.
  TempDir install;
  const std::string root = install.file("root");
  const std::string pidFile = install.file("ffmpeg.pid");
};

// Sends a whole upload of `content` on a connection of its own and leaves the
// connection open; its descriptor, or -1.
int sendUpload(Service& s, const std::string& content) {
  const std::string body = multipartBody(kBoundary, "file", "tone.wav", content);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request = "POST /__studio_import HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Kovira-Token: " +
                              s.token() + "\r\nContent-Type: " + kFormType + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // The socket is blocking, so one send normally takes the whole of a small upload; a shorter
  // count is treated as a failure rather than continued.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  // The caller now owns the descriptor. The answer is not read, as the import is meant to be still
  // running.
  return fd;
}

// Waits up to `limit` for the process to end; whether it did.
bool endsWithin(int pid, std::chrono::seconds limit) {
  return waitForEnd(pid, limit);
}

// A service whose import hangs in its proxy run: the upload's connection stays
// open and the stand-in FFmpeg runs until it is killed.
struct HangingImport {
  explicit HangingImport(const std::string& upload) : service(withRoot(engine.root)) {
    fd = sendUpload(service, upload);
    if (fd >= 0) ffmpeg = engine.waitForStart();
  }
  ~HangingImport() {
    // Keeps a failed test from leaving a sleep of 120 seconds behind. The test for 0 is essential:
    // kill(0, ...) would signal the test program's own process group.
    if (ffmpeg != 0 && !processGone(ffmpeg)) ::kill(ffmpeg, SIGKILL);
    if (fd >= 0) ::close(fd);
  }
  // Static, as it is called in the initialiser list, before the object is complete.
  static ServiceOptions withRoot(const std::string& root) {
    ServiceOptions options;
    options.root = root;
    return options;
  }
  HangingFfmpeg engine;
  Service service;
  int fd = -1;
  int ffmpeg = 0;
};

TEST_F(MediaImport, ClientLeavingDuringTheProxyRunKillsFfmpegAndLeavesNothing) {
  HangingImport run(fixture("tone.wav"));
  Service& s = run.service;
  ASSERT_NE(run.ffmpeg, 0) << "FFmpeg never started";
  ASSERT_FALSE(processGone(run.ffmpeg));
  // Shows that there is something to clean up, so the empty result further down proves a removal.
  ASSERT_EQ(entries(s.data()).size(), 1u);  // the media folder while the proxy is made

  ::close(run.fd);
  // The descriptor is closed already; without this the destructor would close the same number
  // again, which might by then belong to something else.
  run.fd = -1;
  // Killed when the client leaves, long before the stand-in's own end.
  EXPECT_TRUE(endsWithin(run.ffmpeg, 30s));
  // The folder goes a little after FFmpeg has ended, so allow up to 200 * 10 ms = 2 seconds for
  // it.
  for (int i = 0; i < 200 && !entries(s.data()).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(entries(s.data()).empty());
  EXPECT_TRUE(s.running());
}

TEST_F(MediaImport, EndingTheServiceDuringTheProxyRunEndsFfmpegWithIt) {
  // 0: the quit route, which gives the import its grace period; otherwise a
  // termination signal from outside, which ends the process by that signal.
  for (const int signal : {0, SIGTERM, SIGHUP}) {
    // Built anew in each round, since every round ends its service.
    HangingImport run(fixture("tone.wav"));
    ASSERT_NE(run.ffmpeg, 0) << "FFmpeg never started";
    if (signal == 0) {
      HttpResponse quit = run.service.post("/__kovira/quit", "");
      EXPECT_EQ(quit.status, 200) << quit.body;
    } else {
      ASSERT_EQ(::kill(run.service.pid(), signal), 0);
    }
    // Ending by a signal counts as 128 plus its number: 143 for SIGTERM, 15, and 129 for SIGHUP,
    // 1. The quit route is an orderly end with 0.
    EXPECT_EQ(run.service.wait(30s), signal == 0 ? 0 : 128 + signal);
    EXPECT_TRUE(endsWithin(run.ffmpeg, 30s)) << "signal " << signal;
  }
}

// Killed outright, the service runs no clean-up of its own: the system ends
// the proxy run with it.
TEST_F(MediaImport, AServiceKilledOutrightTakesFfmpegWithIt) {
  HangingImport run(fixture("tone.wav"));
  ASSERT_NE(run.ffmpeg, 0) << "FFmpeg never started";
  ASSERT_EQ(::kill(run.service.pid(), SIGKILL), 0);
  EXPECT_EQ(run.service.wait(30s), 128 + SIGKILL);
  EXPECT_TRUE(endsWithin(run.ffmpeg, 1s));
}

TEST_F(MediaImport, ConcurrentImportsAllSurviveARestart) {
  // Lives outside the block below, so the data folder outlasts the first service and the second
  // can open it.
  TempDir dataHome;
  ServiceOptions options;
  options.data = dataHome.file("data");
  std::set<std::string> ids;
  {
    Service s(options);
    s.token();
    // Given its full size before the threads start. Each thread writes only its own element, so no
    // lock is needed, and the answers are read after all have been joined.
    std::vector<HttpResponse> answers(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        // Odd numbers upload sound and even ones a picture, four of each, so that different kinds
        // of proxy run side by side.
        answers[i] = i % 2 ? upload(s, "tone" + std::to_string(i) + ".wav", fixture("tone.wav"))
                           : upload(s, "still" + std::to_string(i) + ".png", fixture("still.png"));
      });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) {
      ASSERT_EQ(a.status, 200) << a.body;
      // A set drops duplicates, so a size of 8 proves that no two imports were given the same id.
      ids.insert(member(a.body, "id"));
    }
    EXPECT_EQ(ids.size(), 8u);
  }
  // The first service was stopped at the end of the block, so whatever this one lists must come
  // from the data folder.
  Service again(options);
  HttpResponse list = again.get("/__studio_media_list");
  ASSERT_EQ(list.status, 200);
  for (const auto& id : ids) {
    std::size_t count = 0;
    for (auto at = list.body.find(id); at != std::string::npos; at = list.body.find(id, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << id;  // once under "files" and once under "media"
  }
  // Exactly the eight media folders: nothing was lost in the restart, and no temporary form file
  // was left.
  EXPECT_EQ(entries(options.data.value()).size(), 8u);
}

}  // namespace
}  // namespace kovira::testing
