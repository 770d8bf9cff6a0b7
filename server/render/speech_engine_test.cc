// espeak-ng behind the speech contracts: the listing translation, the voice
// selection and the rate in words per minute.
#include "render/speech_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovira::speech {
namespace {

// Captured from `espeak-ng --voices` (trailing blanks kept), plus an mbrola
// line from `--voices=en` for a female voice.
constexpr const char* kTable =
    "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
    " 5  af              --/M      Afrikaans          gmw/af               \n"
    " 5  chr-US-Qaaa-x-west --/M      Cherokee_          iro/chr              \n"
    " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
    " 5  en-us-nyc       --/M      English_(America,_New_York_City) gmw/en-US-nyc        \n"
    " 5  mi              --/M      M\xc4\x81ori             poz/mi               \n"
    " 5  yue             --/M      Chinese_(Cantonese) sit/yue              (zh-yue 5)(zh 8)\n"
    " 5  yue             --/M      Chinese_(Cantonese,_latin_as_Jyutping) sit/yue-Latn-jyutping (zh-yue 5)(zh 8)\n"
    "10  en-us           --/F      us-mbrola-1        mb/mb-us1            (en 8)\n";

TEST(EspeakListing, TranslatesTheTableIntoVoiceObjects) {
  EXPECT_EQ(espeakListingJson(kTable),
            "[{\"name\":\"Afrikaans\",\"culture\":\"af\",\"gender\":\"Male\"},"
            "{\"name\":\"Cherokee\",\"culture\":\"chr-US-Qaaa-x-west\",\"gender\":\"Male\"},"
            "{\"name\":\"English (America)\",\"culture\":\"en-us\",\"gender\":\"Male\"},"
            "{\"name\":\"English (America, New York City)\",\"culture\":\"en-us-nyc\",\"gender\":\"Male\"},"
            "{\"name\":\"M\xc4\x81ori\",\"culture\":\"mi\",\"gender\":\"Male\"},"
            "{\"name\":\"Chinese (Cantonese)\",\"culture\":\"yue\",\"gender\":\"Male\"},"
            "{\"name\":\"Chinese (Cantonese, latin as Jyutping)\",\"culture\":\"yue\",\"gender\":\"Male\"},"
            "{\"name\":\"us-mbrola-1\",\"culture\":\"en-us\",\"gender\":\"Female\"}]");
}

TEST(EspeakListing, EmptyOrHeaderOnlyOutputListsNoVoice) {
  EXPECT_EQ(espeakListingJson(""), "[]");
  EXPECT_EQ(espeakListingJson("Pty Language       Age/Gender VoiceName          File                 Other Languages\n"),
            "[]");
  // A gender column without M or F, and a line too short to be a voice.
  EXPECT_EQ(espeakListingJson(" 5  xx  --/-  Robot  x/robot\n 5  short line\r\n"),
            "[{\"name\":\"Robot\",\"culture\":\"xx\",\"gender\":\"NotSet\"}]");
}

TEST(EspeakListing, SelectsTheVoiceByItsOwnIdentifier) {
  // The language identifier alone would not tell the two Cantonese voices
  // apart, and espeak-ng refuses chr-US-Qaaa-x-west as a voice.
  EXPECT_EQ(espeakVoiceSelector("English (America)", kTable), "gmw/en-US");
  EXPECT_EQ(espeakVoiceSelector("Chinese (Cantonese)", kTable), "sit/yue");
  EXPECT_EQ(espeakVoiceSelector("Chinese (Cantonese, latin as Jyutping)", kTable), "sit/yue-Latn-jyutping");
  EXPECT_EQ(espeakVoiceSelector("Cherokee", kTable), "iro/chr");
  EXPECT_EQ(espeakVoiceSelector("", kTable), "");
}

TEST(EspeakRate, MapsTheRateAroundTheDefaultSpeed) {
  struct Case { int rate; int wpm; };
  for (auto [rate, wpm] : std::vector<Case>{{0, 175}, {10, 525}, {-10, 58}, {5, 303}, {-5, 101}, {3, 243}, {-1, 157}})
    EXPECT_EQ(espeakWordsPerMinute(rate), wpm) << rate;
}

TEST(EspeakSynthesis, SpeaksTheTextFileIntoTheWavFile) {
  SynthesisInput input;
  input.voice = "English (America)";
  input.rate = -10;
  input.audio = "/d/tts-1/speech.wav";
  input.text = "/d/tts-1/script.txt";
  input.listing = kTable;
  EXPECT_EQ(espeakSynthesisArgs(input),
            (std::vector<std::string>{"-f", "/d/tts-1/script.txt", "-w", "/d/tts-1/speech.wav", "-v", "gmw/en-US",
                                      "-s", "58"}));
  // No voice: espeak-ng's default, and no -v at all.
  input.voice.clear();
  input.rate = 0;
  EXPECT_EQ(espeakSynthesisArgs(input),
            (std::vector<std::string>{"-f", "/d/tts-1/script.txt", "-w", "/d/tts-1/speech.wav", "-s", "175"}));
}

}  // namespace
}  // namespace kovira::speech
