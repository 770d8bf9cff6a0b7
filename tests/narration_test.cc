// Voices, text to speech and the narration combine through the real
// executable, the real speech engine and the real FFmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;

// Catalogue items imported at the start: 1 s and 2 s of sound, a video
// without sound, and a sound whose proxy was deleted by hand afterwards.
std::string shortId, longId, silentId, brokenId;
// Held without a line end; the refusal test appends "\n" to each expected error before comparing
// the whole answer.
constexpr const char* kLengthMessage = "Narration requires 1–40000 characters";

// Stream and format figures of a media file, as FFprobe reports them.
std::map<std::string, std::string> measure(const std::string& path) {
  // The writer options make ffprobe print bare key=value lines such as sample_rate=48000, which
  // become map entries. A failing run gives an empty map, so a caller that looks up a figure gets
  // an empty string and its comparison fails there.
  std::string out;
  int status = runProgram({"ffprobe", "-v", "error", "-show_entries",
                           "stream=codec_type,codec_name,sample_rate,channels:format=duration", "-of",
                           "default=noprint_wrappers=1", path},
                          &out);
  std::map<std::string, std::string> figures;
  if (status != 0) return figures;
  std::size_t pos = 0;
  while (pos < out.size()) {
    // A last line without a newline ends at the end of the text; pos then moves one past the size
    // and the loop stops.
    auto end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    auto line = out.substr(pos, end - pos);
    auto eq = line.find('=');
    // A key repeated by a second stream overwrites the earlier value, so the result suits files
    // with a single stream.
    if (eq != std::string::npos) figures[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return figures;
}

// Takes the first place where the quoted key is followed directly by an unquoted number. A missing
// key or a value in quotes gives -1, which no real duration can be. The key goes into the pattern
// unescaped, so it has to be free of regex characters.
double numberMember(const std::string& body, const std::string& key) {
  std::smatch m;
  if (std::regex_search(body, m, std::regex("\"" + key + "\":([0-9.eE+-]+)"))) return std::atof(m.str(1).c_str());
  return -1;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class Narration : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one service and one data folder. The service
  // must be up before the uploads, because they go through its import route.
  static void SetUpTestSuite() {
    data = new TempDir;
    ServiceOptions options;
    options.data = data->path();
    service = new Service(options);
    // The two sounds differ in sample rate and channel count on purpose: 48000 Hz stereo against
    // 22050 Hz mono. A combined file at 48000 Hz stereo therefore shows that the second clip was
    // converted.
    shortId = upload("short.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2"});
    longId = upload("long.wav", {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=22050:duration=2", "-ac", "1"});
    silentId = upload("silent.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1", "-pix_fmt", "yuv420p"});
    brokenId = upload("gone.wav", {"-f", "lavfi", "-i", "sine=duration=1"});
    // Has to follow the import, which needs to succeed to give an id. The catalogue entry stays
    // while the file behind it is gone.
    fs::remove(data->path() + "/" + brokenId + "/proxy.wav");
  }
  // Imports a generated fixture through the import route; its media id.
  static std::string upload(const std::string& name, const std::vector<std::string>& args) {
    TempDir scratch;
    makeMedia(scratch.file(name), args);
    auto r = importUpload(*service, name, readFile(scratch.file(name)));
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function returning a string.
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return member(r.body, "id");
  }
  // The service goes first, since its data folder belongs to the TempDir deleted after it.
  static void TearDownTestSuite() {
    delete service;
    delete data;
  }

  static HttpResponse tts(const std::string& body) { return service->post("/__studio_tts", body); }
  static HttpResponse combine(const std::string& body) { return service->post("/__studio_combine_audio", body); }

  // Names in the data folder that start with "tts-". The speech tests expect this to be empty
  // after successes and refusals alike, so a request may not leave its working files behind.
  static std::vector<std::string> workFolders() {
    std::vector<std::string> found;
    for (const auto& name : listDir(data->path()))
      if (name.rfind("tts-", 0) == 0) found.push_back(name);
    return found;
  }
  // The exports folder may not exist before the first combine; that counts as no exports, so
  // before and after lists can still be compared.
  static std::vector<std::string> exported() {
    return pathExists(data->path() + "/exports") ? listDir(data->path() + "/exports") : std::vector<std::string>{};
  }

  static inline TempDir* data = nullptr;
  static inline Service* service = nullptr;
};

TEST_F(Narration, ListsTheInstalledVoices) {
  auto r = service->get("/__studio_voices");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The opening of an object inside the list means that at least one voice was found.
  EXPECT_EQ(r.body.rfind("{\"voices\":[{", 0), 0u) << r.body.substr(0, 200);
  // Compared as raw text, so the order of the keys counts as well as their values.
  EXPECT_NE(r.body.find(R"j({"culture":"en-us","gender":"Male","name":"English (America)"})j"), std::string::npos);
  // The raw string needs a delimiter of its own because the voice name ends in )" together with
  // its quote, which would close a plain raw string.
  EXPECT_NE(r.body.find(R"j("name":"Chinese (Cantonese, latin as Jyutping)")j"), std::string::npos);
  EXPECT_EQ(r.body.back(), '\n');
}

TEST_F(Narration, SpeechBecomesAnAudioItemWithAWavProxy) {
  auto r = tts(R"j({"Text":"Hello from Kovira. This is a narration test.","Voice":"English (America)",)j"
               R"j("Name":"Intro take 2","Rate":2})j");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string mediaId = member(r.body, "id");
  // Fatal on failure, because the id is used to build the paths below.
  ASSERT_EQ(mediaId.size(), 32u) << r.body;
  // Spaces in the requested name become underscores and the extension is added.
  EXPECT_EQ(member(r.body, "name"), "Intro_take_2.wav");
  EXPECT_EQ(member(r.body, "type"), "audio");
  EXPECT_EQ(member(r.body, "proxy"), "proxy.wav");
  EXPECT_NE(r.body.find("\"hasAudio\":true"), std::string::npos) << r.body;
  EXPECT_GT(numberMember(r.body, "duration"), 1.0) << r.body;

  auto proxy = service->get("/__studio_media/" + mediaId + "/proxy");
  ASSERT_EQ(proxy.status, 200);
  // RIFF is the four-byte tag that opens a WAV file.
  EXPECT_EQ(proxy.body.substr(0, 4), "RIFF");
  auto figures = measure(data->path() + "/" + mediaId + "/proxy.wav");
  EXPECT_EQ(figures["sample_rate"], "48000");
  EXPECT_EQ(figures["channels"], "2");
  EXPECT_NE(service->get("/__studio_media_list").body.find(mediaId), std::string::npos);
  EXPECT_TRUE(workFolders().empty());

  // No name and no voice: the default voice, imported as Kovira.wav.
  auto plain = tts(R"j({"text":"Second take."})j");
  // This request spells the key "text" in lower case, and it is accepted like "Text".
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(member(plain.body, "name"), "Kovira.wav");
  // The 150 letters are cut to 100 before the extension is added, so the stored name has 104
  // characters.
  auto longName = tts("{\"Text\":\"Third take.\",\"Name\":\"" + std::string(150, 'n') + "\"}");
  ASSERT_EQ(longName.status, 200) << longName.body;
  EXPECT_EQ(member(longName.body, "name"), std::string(100, 'n') + ".wav");
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(Narration, RefusesTextsOutsideTheLengthAndUnlistedVoices) {
  // 40000 characters of two, three and four bytes each pass the length test
  // and reach the voice test; one more does not.
  const std::string most = repeat("\xc3\xa9", 20000) + repeat("\xe8\xaa\x9e", 10000) + repeat("\xf0\x9f\x98\x80", 10000);
  // The long text has 20000 + 10000 + 10000 = 40000 code points but 110000 bytes, and 50000 UTF-16
  // units. Counting in either of those units would refuse it with the length message instead of
  // the voice message.
  struct Case { std::string body; std::string error; };
  // Length is checked before voice: the text with one more character also names an unknown voice,
  // yet gets the length message. In the case with both spellings, the blank "Text" decides
  // although "text" holds words. Voice names must match exactly, including case and trailing
  // spaces.
  for (const auto& c : std::vector<Case>{
           {R"j({"Text":""})j", kLengthMessage},
           {R"j({})j", kLengthMessage},
           {R"j({"Text":" \n\t ","text":"words"})j", kLengthMessage},
           {"{\"Text\":\"" + most + "\",\"Voice\":\"No such voice\"}", "Select an installed voice"},
           {"{\"Text\":\"" + most + "a\",\"Voice\":\"No such voice\"}", kLengthMessage},
           {R"j({"Text":"Hello","Voice":"english (america)"})j", "Select an installed voice"},
           {R"j({"Text":"Hello","Voice":"English (America) "})j", "Select an installed voice"},
       }) {
    auto r = tts(c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.error + "\n") << c.body.substr(0, 80);
  }
  auto notJson = tts("Hello");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(Narration, RateIsBoundedToTenAndTruncated) {
  // An empty rate leaves the Rate member out of the request, which gives the normal speed to
  // compare with.
  auto duration = [](const std::string& rate) {
    auto r = tts(R"j({"Text":"The quick brown fox jumps over the lazy dog.","Voice":"English (America)")j" +
                 (rate.empty() ? std::string() : ",\"Rate\":" + rate) + "}");
    EXPECT_EQ(r.status, 200) << rate << " " << r.body;
    return numberMember(r.body, "duration");
  };
  const double fastest = duration("10"), normal = duration(""), slowest = duration("-10");
  EXPECT_LT(fastest, normal);
  EXPECT_LT(normal, slowest);
  // 25 is brought down to 10 and -25 up to -10. Text and voice are the same, so equal rates must
  // give equal durations.
  EXPECT_DOUBLE_EQ(duration("25"), fastest);
  EXPECT_DOUBLE_EQ(duration("-25"), slowest);
  // A boolean is not taken as a number and behaves like a missing rate.
  EXPECT_DOUBLE_EQ(duration("true"), normal);
  // A number in quotes is accepted and cut towards zero: 3.7 acts as 3, not 4.
  EXPECT_DOUBLE_EQ(duration("\"3.7\""), duration("3"));
  // Shows that rate 3 has an audible effect; without this, the line above would also pass if both
  // rates were ignored.
  EXPECT_NE(duration("3"), normal);
}

TEST_F(Narration, CombinesClipsIntoOneStereoMp3) {
  struct Case { std::string body; std::string stem; double seconds; };
  // The gap goes between clips, not after the last. Without a gap member it is 0.15 s, giving 1 +
  // 0.15 + 2 = 3.15 s; the quoted "0.5" is read as a number and gives 1 + 0.5 + 2 + 0.5 + 1 = 5 s.
  for (const auto& c : std::vector<Case>{
           {"{\"clips\":[{\"mediaId\":\"" + shortId + "\"},{\"mediaId\":\"" + longId + "\"}]}", "Kovira", 1 + 0.15 + 2},
           {"{\"clips\":[{\"mediaId\":\"" + shortId + "\"},{\"mediaId\":\"" + longId + "\"},{\"mediaId\":\"" + shortId +
                "\"}],\"gap\":\"0.5\",\"name\":\"My mix\"}",
            "My_mix", 1 + 0.5 + 2 + 0.5 + 1},
       }) {
    auto r = combine(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string name = member(r.body, "name");
    EXPECT_TRUE(std::regex_match(name, std::regex(c.stem + "_[0-9a-f]{8}\\.mp3"))) << name;
    EXPECT_EQ(r.body, "{\"name\":\"" + name + "\",\"url\":\"/__studio_export_file?name=" + name + "\"}\n");
    const std::string path = data->path() + "/exports/" + name;
    auto figures = measure(path);
    EXPECT_EQ(figures["codec_name"], "mp3") << name;
    EXPECT_EQ(figures["sample_rate"], "48000") << name;
    EXPECT_EQ(figures["channels"], "2") << name;
    // MP3 sound is stored in whole frames, 24 ms each at 48000 Hz, so the length is not exact. The
    // tolerance stays below the 0.15 s default gap, so a lost gap still fails.
    EXPECT_NEAR(std::atof(figures["duration"].c_str()), c.seconds, 0.1) << name;
    auto download = service->get("/__studio_export_file?name=" + name);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, readFile(path));
  }
}

TEST_F(Narration, AFailedCombineLeavesNoOutput) {
  // Other tests export into the same folder, so the check is that nothing was added, not that the
  // folder is empty.
  auto before = exported();
  auto broken = combine("{\"clips\":[{\"mediaId\":\"" + shortId + "\"},{\"mediaId\":\"" + brokenId + "\"}]}");
  EXPECT_EQ(broken.status, 400);
  // Just the prefix is compared, leaving the exit status itself open.
  EXPECT_EQ(broken.body.rfind("Media processing failed: exit status ", 0), 0u) << broken.body;
  // The clip without sound comes second, so the check has to look past the first clip.
  auto silent = combine("{\"clips\":[{\"mediaId\":\"" + shortId + "\"},{\"mediaId\":\"" + silentId + "\"}]}");
  EXPECT_EQ(silent.status, 400);
  EXPECT_EQ(silent.body, "Clip has no audio\n");
  auto none = combine(R"j({"clips":[]})j");
  EXPECT_EQ(none.body, "Choose between 1 and 300 narration clips\n");
  EXPECT_EQ(exported(), before);
}

TEST_F(Narration, ACombineStoppedByTheClientGoingAwayLeavesNoOutput) {
  // Long enough to be still encoding when the client leaves: 60 clips with
  // ten seconds of silence after each, some seconds of work.
  std::string clips;
  for (int i = 0; i < 60; ++i) clips += (i ? "," : "") + std::string("{\"mediaId\":\"") + longId + "\"}";
  const std::string body = "{\"clips\":[" + clips + "],\"gap\":10,\"name\":\"abandoned\"}";
  // Written by hand because the connection must be dropped midway. Content-Length has to match the
  // body, or the service would wait for more bytes or read too few.
  const std::string raw = "POST /__studio_combine_audio HTTP/1.1\r\nHost: " + service->host() +
                          "\r\nX-Kovira-Token: " + service->token() + "\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Looks for the stem from the request's name member, which tells this output apart from the
  // exports of other tests.
  auto abandoned = [] {
    for (const auto& name : exported())
      if (name.rfind("abandoned_", 0) == 0) return true;
    return false;
  };
  // The client leaves once FFmpeg has begun writing the output.
  bool seen = false;
  // The single = is intended: each poll stores its result in seen and returns it, so seen still
  // tells that the file existed after it has been removed.
  auto answer = rawExchangeUntil(service->port(), raw, [&] { return seen = abandoned(); }, std::chrono::seconds(60));
  EXPECT_EQ(answer, "") << "the combine ended before the client left";
  // Without this, the last check would pass even if no output had ever been started.
  ASSERT_TRUE(seen) << "FFmpeg never began writing the output";
  // Stopping the encoder and removing the file takes a moment after the client leaves; this waits
  // up to 200 × 50 ms = 10 s.
  for (int i = 0; i < 200 && abandoned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(abandoned());
}

}  // namespace
}  // namespace kovira::testing
