// Speech requests and the voice listing: the reading rules of a request, and
// the listing and synthesis contracts driven by stand-in engines for what the
// real one cannot do on cue (an exit status, no voices, one bare object).
#include "render/speech.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/server.h"
#include "support/testing.h"

namespace kovira {
namespace {

namespace fs = std::filesystem;

// The whole text of the error, compared for equality below, so a change of wording in the engine
// code must be made here too. It is expected both when the engine prints nothing and when it
// prints an empty array, as long as the listing exits with 0.
constexpr const char* kNoEngine =
    "No supported OS voice engine. Use recorded voiceover, or run the Windows/macOS launcher with an installed system voice";

// A text that is not a JSON object fails the test, but an empty object is still returned, so the
// caller's loop goes on to its next cases instead of stopping.
json::Object object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->isObject()) << text;
  return v && v->isObject() ? v->asObject() : json::Object{};
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A "Text" that is empty or not a string counts as absent and lets "text" be read; when neither
// gives a string, the result is empty text rather than an error.
TEST(SpeechRequest, ReadsTextThenLowerCaseText) {
  struct Case { const char* body; const char* text; };
  for (auto [body, text] : std::vector<Case>{
           {R"({"Text":"Hello","text":"other"})", "Hello"},
           {R"({"Text":"","text":"other"})", "other"},
           {R"({"Text":5,"text":"other"})", "other"},
           {R"({"Text":" \n ","text":"words"})", " \n "},  // not empty, so "text" is not read
           {R"({"text":7})", ""},
           {R"({"TEXT":"shouting"})", ""},
       })
    EXPECT_EQ(narrationText(object(body)), text) << body;
}

// The accepted range is 1 to 40000 characters, at least one of them not blank.
TEST(SpeechRequest, LengthCountsCodePointsAndTrimsOnlyForEmptiness) {
  EXPECT_FALSE(narrationLengthOk(""));
  EXPECT_FALSE(narrationLengthOk(" \t\r\n"));
  // Trimming has to know Unicode blanks as well as ASCII ones: these three characters take 2 + 3 +
  // 3 = 8 bytes and still count as empty.
  EXPECT_FALSE(narrationLengthOk("\xc2\xa0\xe3\x80\x80\xe2\x80\x83"));  // no-break, ideographic and em spaces
  EXPECT_TRUE(narrationLengthOk(" a "));
  // Two-, three- and four-byte characters count one each.
  EXPECT_TRUE(narrationLengthOk(repeat("\xc3\xa9", 40000)));
  EXPECT_FALSE(narrationLengthOk(repeat("\xc3\xa9", 40001)));
  // 20000 characters of three bytes and 20000 of four are 140000 bytes but exactly 40000
  // characters, so a limit on bytes would wrongly refuse them.
  EXPECT_TRUE(narrationLengthOk(repeat("\xe8\xaa\x9e", 20000) + repeat("\xf0\x9f\x98\x80", 20000)));
  EXPECT_FALSE(narrationLengthOk(repeat("\xe8\xaa\x9e", 20000) + repeat("\xf0\x9f\x98\x80", 20001)));
  // The blanks around the words count toward the limit.
  EXPECT_FALSE(narrationLengthOk(" " + repeat("a", 39999) + " "));
}

// Values are held between -10 and 10 and cut toward zero, so -2.9 gives -2 and not -3. Numbers
// written as strings are read too; other values give 0. Unlike the text, the rate has no
// lower-case alternative: "rate":5 is ignored.
TEST(SpeechRequest, RateIsBoundedAndTruncated) {
  struct Case { const char* body; int rate; };
  for (auto [body, rate] : std::vector<Case>{
           {R"({})", 0}, {R"({"Rate":true})", 0}, {R"({"Rate":"fast"})", 0}, {R"({"rate":5})", 0},
           {R"({"Rate":25})", 10}, {R"({"Rate":-25})", -10}, {R"({"Rate":"3.7"})", 3},
           {R"({"Rate":2.9})", 2}, {R"({"Rate":-2.9})", -2}, {R"({"Rate":-0.5})", 0}, {R"({"Rate":"-7"})", -7},
       })
    EXPECT_EQ(narrationRate(object(body)), rate) << body;
}

// A stand-in engine: one script that answers the listing (first argument
// "list") from a file and, for a synthesis, prints what it was given.
class StandIn : public ::testing::Test {
 protected:
  // Static, so that it can be assigned to the engine without an object. Any first argument other
  // than "list" makes the script skip its listing branch and run the speak body.
  static std::vector<std::string> speakArgs(const speech::SynthesisInput&) { return {"speak"}; }

  // The listing goes into a file of its own so that its quotes need no shell escaping. Each call
  // overwrites the same two files, so an engine made earlier would run the newest script.
  speech::Engine engine(const std::string& listing, int listingStatus = 0, const std::string& speakBody = "exit 0") {
    testing::writeFile(dir.file("listing"), listing);
    // The noise shows that only standard output is read as the listing: mixed into it, the line
    // would make even "[]" unparsable.
    std::string script = "#!/bin/sh\n"
                         "if [ \"$1\" = list ]; then echo 'noise on standard error' >&2; cat '" + dir.file("listing") +
                         "'; exit " + std::to_string(listingStatus) + "; fi\n" + speakBody + "\n";
    testing::writeFile(dir.file("engine"), script);
    ::chmod(dir.file("engine").c_str(), 0700);
    speech::Engine e;
    e.program = dir.file("engine");
    // The name used in the error when `program` is empty, as ListingFailureIsTheProcessError
    // checks.
    e.command = "engine";
    e.listArgs = {"list"};
    e.synthesisArgs = speakArgs;
    return e;
  }

  // Synthesis makes its work folders in the data folder under names beginning with "tts-", so an
  // empty result means that none was made or that each was removed again.
  std::vector<std::string> workFolders() {
    std::vector<std::string> found;
    for (const auto& name : testing::listDir(data.path()))
      if (name.rfind("tts-", 0) == 0) found.push_back(name);
    return found;
  }

  // The script and listing live in `dir`, apart from the server's data folder, so workFolders sees
  // only what the server put there.
  testing::TempDir dir, data;
  Context ctx;
};

TEST_F(StandIn, ListingReadsAnArrayABareObjectOrNothing) {
  struct Case { const char* output; int count; };  // -1: no list at all
  for (auto [output, count] : std::vector<Case>{
           {"", -1},
           {"null", -1},
           {"[]", 0},
           {R"({"name":"Solo","culture":"en-US","gender":"Female"})", 1},
           {"[{\"name\":\"A\"},{\"name\":\"B\",\"extra\":[1]}]\r\n", 2},
           {"[1,2]", -1},
           {"[{\"name\":\"A\"}] trailing", -1},
           {"not json", -1},
       }) {
    // Output that cannot be used is not a failure: the call succeeds without a list. This is kept
    // apart from "[]", which gives a list of length 0.
    auto listing = listVoices(ctx, engine(output));
    ASSERT_TRUE(listing) << output;
    if (count < 0) {
      EXPECT_FALSE(listing->voices) << output;
    } else {
      ASSERT_TRUE(listing->voices) << output;
      EXPECT_EQ(static_cast<int>(listing->voices->size()), count) << output;
    }
  }
  auto solo = listVoices(ctx, engine(R"({"name":"Solo","culture":"en-US","gender":"Female"})"));
  ASSERT_TRUE(solo && solo->voices);
  // The keys are written as culture, gender, name although the engine gave the name first, so the
  // expected text has to keep that order.
  EXPECT_EQ(json::write(json::Value(*solo->voices)).value(),
            R"([{"culture":"en-US","gender":"Female","name":"Solo"}])");
}

// A non-zero exit status wins over the output: "[]" is a valid listing, yet status 3 makes the
// call fail.
TEST_F(StandIn, ListingFailureIsTheProcessError) {
  auto listing = listVoices(ctx, engine("[]", 3));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "exit status 3");

  speech::Engine missing;
  missing.command = "espeak-ng";
  auto absent = listVoices(ctx, missing);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message.find("\"espeak-ng\""), std::string::npos) << absent.error().message;
}

// Each request is refused before synthesis starts. Missing voices are reported before an unknown
// voice name, and names must match in case: "solo" does not select "Solo".
TEST_F(StandIn, SpeechChecksTheVoiceBeforeAnyWorkFolder) {
  Server server({.data = data.path()});
  const std::string text = R"("Text":"Hello")";
  struct Case { std::string listing; int status; std::string body; std::string error; };
  for (const auto& c : std::vector<Case>{
           {"", 0, "{" + text + "}", kNoEngine},
           {"", 0, "{" + text + R"(,"Voice":"Solo"})", kNoEngine},
           {"[]", 0, "{" + text + "}", kNoEngine},
           {"[]", 4, "{" + text + "}", "exit status 4"},
           {R"({"name":"Solo"})", 0, "{" + text + R"(,"Voice":"solo"})", "Select an installed voice"},
           {R"([{"name":5},{"Name":"Solo"}])", 0, "{" + text + R"(,"Voice":"Solo"})", "Select an installed voice"},
           {R"({"name":"Solo"})", 0, R"({"Text":"  \n","text":"words"})", "Narration requires 1–40000 characters"},
       }) {
    // Were synthesis reached, the script would end with status 9 and the message would differ from
    // every expected one. In the last case "Text" holds only blanks: it is not empty, so "text" is
    // not read, and the length check then refuses it.
    auto result = speak(server, ctx, object(c.body), engine(c.listing, c.status, "exit 9"));
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message, c.error) << c.listing << " " << c.body;
  }
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(StandIn, FailedSynthesisReportsItsWholeOutputAndLeavesNoWorkFolder) {
  Server server({.data = data.path()});
  // An inherited variable of the same name must not win over the request's.
  ::setenv("KOVIRA_VOICE", "inherited", 1);
  auto e = engine(R"([{"name":"Other"},{"name":"Solo"}])", 0,
                  "printf 'voice=%s rate=%s audio=%s text=%s\\n' \"$KOVIRA_VOICE\" \"$KOVIRA_RATE\" "
                  "\"$KOVIRA_AUDIO\" \"$KOVIRA_TEXT\"\n"
                  "cat \"$KOVIRA_TEXT\"; echo \"|mode=$(stat -c %a \"$KOVIRA_TEXT\")\"\n"
                  "echo 'to standard error' >&2\n"
                  "head -c 5000 /dev/zero | tr '\\0' x\n"
                  "exit 2");
  // The rate -25 must reach the script as -10, and the blanks around the narration must reach its
  // text file unchanged.
  auto result = speak(server, ctx, object(R"({"Text":" Grüße \n","Voice":"Solo","Rate":-25})"), e);
  ::unsetenv("KOVIRA_VOICE");
  ASSERT_FALSE(result);
  const std::string& m = result.error().message;
  const std::string prefix = "Voice generation failed: exit status 2 voice=Solo rate=-10 audio=" + data.path() + "/tts-";
  ASSERT_EQ(m.rfind(prefix, 0), 0u) << m;
  EXPECT_NE(m.find("/speech.wav text=" + data.path() + "/tts-"), std::string::npos) << m;
  // The narration's own line feed comes before "|mode", the text file is readable and writable by
  // its owner only, and standard error follows standard output in the order written.
  EXPECT_NE(m.find("/script.txt\n Grüße \n|mode=600\nto standard error\n" + repeat("x", 5000)),
            std::string::npos)
      << m.substr(0, 400);
  // The distance from the first x to the end is exactly 5000, so the long output is neither
  // shortened nor followed by anything.
  EXPECT_EQ(m.size() - m.find(repeat("x", 5000)), 5000u);
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(StandIn, MissingWavIsTheFileErrorAndLeavesNoWorkFolder) {
  Server server({.data = data.path()});
  // The engine reports success without writing any audio, so the error must come from opening the
  // absent file. No voice is named, which is accepted because the listing has one.
  auto result = speak(server, ctx, object(R"({"Text":"Hello"})"), engine(R"({"name":"Solo"})", 0, "exit 0"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("speech.wav"), std::string::npos) << result.error().message;
  EXPECT_EQ(result.error().code, ENOENT);
  EXPECT_TRUE(workFolders().empty());
}

}  // namespace
}  // namespace kovira
