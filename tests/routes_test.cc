// The built-in routes through the real executable: common headers, texts,
// methods, the media and export file routes, and quit.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing.h"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;

// Both ids have 32 characters, the length of the ids the service gives out. The media route test
// uses 32 times "c" as an id that was never seeded.
const std::string kVideoId = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kImageId = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Lays out one catalogue item by hand: a folder named after the id with the proxy, the original
// and metadata.json. The bytes are plain text or a bare signature, not playable media, which is
// enough because the routes hand them out unchanged.
void seedMedia(const std::string& data, const std::string& mediaId, const std::string& type,
               const std::string& proxy, const std::string& proxyBytes) {
  fs::create_directories(data + "/" + mediaId);
  writeFile(data + "/" + mediaId + "/" + proxy, proxyBytes);
  writeFile(data + "/" + mediaId + "/original.bin", "original bytes");
  // The arguments are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes. Size, duration and dimensions are fixed fillers that do not describe the files
  // written above.
  writeFile(data + "/" + mediaId + "/metadata.json",
            R"({"id":")" + mediaId + R"(","name":"n","type":")" + type + R"(","size":3,"duration":5,"width":2,)"
            R"("height":2,"hasAudio":false,"normalized":true,"proxy":")" + proxy +
            R"(","original":"original.bin","videoCodec":"","audioCodec":"","createdAt":"2025-03-01T14:05:09Z"})");
}

class Routes : public ::testing::Test {
 protected:
  // Everything is put on disk before the service starts, and the tests share that one service.
  static void SetUpTestSuite() {
    data = new TempDir;
    seedMedia(data->path(), kVideoId, "video", "proxy.mp4", "mp4 bytes");
    // The content is the eight-byte PNG signature. It holds no zero byte, so the string literal is
    // carried over whole.
    seedMedia(data->path(), kImageId, "image", "proxy.png", "\x89PNG\r\n\x1a\n");
    // A folder with the name of a film, for checking that an export must be a regular file and not
    // merely an existing name.
    fs::create_directories(data->path() + "/exports/folder.mp4");
    writeFile(data->path() + "/exports/My Film.mp4", "film");
    ServiceOptions options;
    options.data = data->path();
    service = new Service(options);
  }
  // The service is deleted before the folder it works in.
  static void TearDownTestSuite() {
    delete service;
    delete data;
  }
  static inline TempDir* data = nullptr;
  static inline Service* service = nullptr;
};

TEST_F(Routes, ReadinessAnswersTheIdentityWithoutAToken) {
  // Sent through the free request function with an empty header list, so no token goes along.
  auto r = request(service->port(), {"GET", "/__kovira/installed-app-ready", {}, {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "kovira-desktop-4.1.7");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
  // Other methods are answered as if the path did not exist, with 404 and not 405.
  for (const std::string method : {"HEAD", "POST"}) {
    auto other = service->call({method, "/__kovira/installed-app-ready", {}, {}});
    EXPECT_EQ(other.status, 404) << method;
  }
}

// Paths are matched exactly: a trailing slash or upper case letters lead to the 404 text. A known
// path with the wrong method has its own answer, such as 405 for remove and 403 for quit.
TEST_F(Routes, FixedAnswers) {
  const struct {
    std::string method, target;
    int status;
    std::string body, type;
  } cases[] = {
      {"GET", "/__kovira_build", 200, "4.1.7-linux-qa", "text/plain; charset=utf-8"},
      {"GET", "/__studio_media_list", 200, "{\"files\":[],\"media\":[]}\n", "application/json"},
      {"GET", "/__studio_remove", 405, "POST required\n", "text/plain; charset=utf-8"},
      {"POST", "/__studio_remove", 200, "{\"ok\":true,\"retainedForSavedProjects\":true}\n", "application/json"},
      {"GET", "/__studio_clone", 501,
       "Cloud voice cloning is not connected in this candidate. Use an installed local voice or recorded voiceover. "
       "Existing provider controls are retained for a separately verified provider adapter.\n",
       "text/plain; charset=utf-8"},
      {"POST", "/__studio_clone_voice", 501,
       "Cloud voice cloning is not connected in this candidate. Use an installed local voice or recorded voiceover. "
       "Existing provider controls are retained for a separately verified provider adapter.\n",
       "text/plain; charset=utf-8"},
      {"GET", "/__studio_render_pdf", 501,
       "Use the browser source renderer. Native document rendering is unavailable.\n", "text/plain; charset=utf-8"},
      {"GET", "/__studio_render_html", 501,
       "Use the browser source renderer. Native document rendering is unavailable.\n", "text/plain; charset=utf-8"},
      {"GET", "/__studio_render_pdf/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/__kovira/installed-app-ready/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/__STUDIO_MEDIA_LIST", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/__", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/__kovira/quit", 403, "Invalid shutdown request\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = service->call({c.method, c.target, {}, {}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The fixture holds two seeded items, so the empty list in the table does not apply here and
    // just the status and headers are checked. The empty answer is tested with a separate service
    // below.
    if (c.target != "/__studio_media_list") {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    // These three headers are expected on errors as well as on successful answers.
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(r.header("Referrer-Policy"), "same-origin") << c.target;
  }
}

// The answer is compared whole, including key order and the final newline. It needs a machine
// where FFmpeg, FFprobe and the speech engine are all installed.
TEST_F(Routes, EngineStatusReportsTheToolsFoundAtStart) {
  auto r = service->get("/__studio_engine_status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"canInstall\":false,\"cloudCloning\":false,\"message\":\"Local FFmpeg and FFprobe are ready\","
            "\"platform\":\"linux\",\"ready\":true,\"voiceAvailable\":true}\n");
}

TEST_F(Routes, MediaFilesByIdAndKind) {
  // For an image, thumb gives the proxy file itself, while a video has no thumb here and gets 404.
  // The kind is case-sensitive and may not be followed by a slash.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/__studio_media/" + kVideoId + "/proxy", 200, "mp4 bytes"},
      {"/__studio_media/" + kVideoId + "/original", 200, "original bytes"},
      {"/__studio_media/" + kImageId + "/thumb", 200, "\x89PNG\r\n\x1a\n"},
      {"/__studio_media/" + kVideoId + "/thumb", 404, "404 page not found\n"},
      {"/__studio_media/" + kVideoId + "/Proxy", 404, "404 page not found\n"},
      {"/__studio_media/" + kVideoId + "/proxy/", 404, "404 page not found\n"},
      {"/__studio_media/" + kVideoId, 404, "404 page not found\n"},
      {"/__studio_media/cccccccccccccccccccccccccccccccc/proxy", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = service->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Both records, and the same list under both keys.
  const std::string list = service->get("/__studio_media_list").body;
  EXPECT_NE(list.find(kVideoId), std::string::npos);
  EXPECT_NE(list.find(kImageId), std::string::npos);
  const std::string files = "{\"files\":", media = ",\"media\":";
  // Finding the first occurrence is enough because the seeded records have no "media" key of their
  // own.
  const auto split = list.find(media);
  // These three checks are fatal because the slices below rely on the positions they confirm.
  ASSERT_EQ(list.rfind(files, 0), 0u) << list;
  ASSERT_NE(split, std::string::npos) << list;
  ASSERT_EQ(list.substr(list.size() - 2), "}\n");
  // Cuts out the two lists and compares them as text. For {"files":[A],"media":[A]} and a newline,
  // 26 bytes in all, the first slice starts at 9 and has 12 - 9 = 3 bytes; the second starts at 12
  // + 9 = 21 and has 26 - 2 - 12 - 9 = 3.
  EXPECT_EQ(list.substr(files.size(), split - files.size()),
            list.substr(split + media.size(), list.size() - 2 - split - media.size()));
}

// Uses a service of its own, since the one in the fixture already has two items.
TEST(MediaList, AnEmptyCatalogueAnswersTwoEmptyLists) {
  Service service;
  auto r = service.get("/__studio_media_list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"files\":[],\"media\":[]}\n");
}

TEST_F(Routes, ExportedFilesByBareName) {
  auto r = service->get("/__studio_export_file?name=My%20Film.mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "film");
  // The space becomes an underscore in the offered file name, though the file on disk keeps it.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"My_Film.mp4\"");
  // The escapes stand for a backslash (%5C), a slash (%2F), a colon (%3A) and a zero byte (%00).
  // The existing film followed by a zero byte matters most: if the name were cut at that byte, as
  // C file functions do, the film would be found. The first entry has no name parameter at all.
  for (const std::string bad : {"", "?name=", "?name=..%5Cx.mp4", "?name=a%2Fb.mp4", "?name=..", "?name=C%3Ax.mp4",
                                "?name=missing.mp4", "?name=folder.mp4", "?name=%00", "?name=My%20Film.mp4%00",
                                "?name=My%20Film%00.mp4"}) {
    auto refused = service->get("/__studio_export_file" + bad);
    EXPECT_EQ(refused.status, 404) << bad;
    // The same text for each refusal, so the answer does not tell a forbidden name from a missing
    // file.
    EXPECT_EQ(refused.body, "404 page not found\n") << bad;
  }
}

TEST_F(Routes, SpeechAndCombineReadTheirDocumentUpToOneMebibyte) {
  // The dash is written as UTF-8 bytes and the literal is split after \x93, because a hex escape
  // would otherwise take in the digits of 40000 too.
  const struct {
    std::string target, failure;
  } routes[] = {
      {"/__studio_tts", "Narration requires 1\xE2\x80\x93" "40000 characters\n"},
      {"/__studio_combine_audio", "Choose between 1 and 300 narration clips\n"},
  };
  constexpr std::size_t kLimit = 1 << 20;
  for (const auto& route : routes) {
    // {"pad":"x...x"} of exactly the limit is read whole; one byte more is cut off.
    for (const std::size_t size : {kLimit, kLimit + 1}) {
      // The wrapping takes 10 bytes, 8 for {"pad":" and 2 for "}, so the filler brings the
      // document to exactly the wanted size: 1048566 letters for the limit of 1048576.
      const std::string document = "{\"pad\":\"" + std::string(size - 10, 'x') + "\"}";
      ASSERT_EQ(document.size(), size);
      auto r = service->post(route.target, document);
      EXPECT_EQ(r.status, 400) << route.target << " " << size;
      // At the limit the document parses, and the route then complains that its own members are
      // missing. One byte more loses the closing brace, so the parser reaches the end too early.
      EXPECT_EQ(r.body, size == kLimit ? route.failure : "unexpected EOF\n") << route.target << " " << size;
    }
  }
}

// Starts its own service because the test ends it; doing this to the shared one would break the
// tests that follow.
TEST(Quit, NeedsTheTokenHeaderThenEndsWithStatusZeroAfterItsAnswer) {
  Service service;
  // The right token, but sent as a cookie, must not be enough to quit. The service has to survive
  // this request, as the next one needs it.
  auto cookieOnly = request(service.port(), {"POST",
                                             "/__kovira/quit",
                                             {{"Cookie", "kovira_session=" + service.token()}},
                                             {}});
  EXPECT_EQ(cookieOnly.status, 403);
  EXPECT_EQ(cookieOnly.body, "Invalid shutdown request\n");
  auto r = service.post("/__kovira/quit", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"closed\":true}\n");
  // The answer has been received in full before this wait, so the exit may not cut it off. The
  // process gets 8 seconds to end by itself with status 0.
  EXPECT_EQ(service.wait(std::chrono::seconds(8)), 0);
}

TEST(EngineStatus, MissingProberIsNotReady) {
  // PATH names just this folder, which holds a link to ffmpeg and nothing else, so ffprobe cannot
  // be found there.
  TempDir bin;
  fs::create_symlink("/usr/bin/ffmpeg", bin.file("ffmpeg"));
  ServiceOptions options;
  options.env = {"PATH=" + bin.path()};
  Service service(options);
  auto r = service.get("/__studio_engine_status");
  // One missing tool is enough for ready to be false. The voice figure stays true, so speech is
  // reported apart from the media tools.
  EXPECT_EQ(r.body,
            "{\"canInstall\":false,\"cloudCloning\":false,\"message\":\"Setup required: install approved FFmpeg and "
            "FFprobe in Engine or on PATH, then restart Kovira. No automatic download is performed.\","
            "\"platform\":\"linux\",\"ready\":false,\"voiceAvailable\":true}\n");
}

TEST_F(Routes, JsonBodiesMustBeObjectsAndNullCountsAsEmpty) {
  // An array or a string is valid JSON but refused for its type, and an empty body ends before any
  // value. null passes as a document without members and so fails at the text length. Bytes after
  // the first complete value are ignored: the blank Text is what gets refused, not the trailing
  // words.
  const struct {
    std::string body, answer;
  } cases[] = {
      {"[1]", "The request body must be a JSON object.\n"},
      {"\"text\"", "The request body must be a JSON object.\n"},
      {"", "unexpected EOF\n"},
      {"null", "Narration requires 1\xE2\x80\x93" "40000 characters\n"},
      {"{\"Text\":\"  \"} trailing bytes", "Narration requires 1\xE2\x80\x93" "40000 characters\n"},
  };
  for (const auto& c : cases) {
    auto r = service->post("/__studio_tts", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}


}  // namespace
}  // namespace kovira::testing
