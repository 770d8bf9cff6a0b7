// The operating system's speech synthesiser behind two contracts: a listing
// whose standard output is a JSON array of voice objects ("name", "culture",
// "gender"), and a synthesis that speaks a text file into a WAV file and exits
// with status 0. Windows drives System.Speech through PowerShell; elsewhere
// espeak-ng does the work and the service translates its text listing itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovira::speech {

// What one synthesis needs; the same values go to the child's environment.
struct SynthesisInput {
  std::string voice;   // an installed voice's listed name, or empty for the default
  int rate = 0;        // -10 to 10, 0 being the normal rate
  std::string audio;   // full path of the WAV file to write
  std::string text;    // full path of the UTF-8 text file to speak
  std::string_view listing;  // the listing's standard output that the voice was checked against
};

struct Engine {
  std::string program;  // full path of the executable; empty when it was not found
  std::string command;  // the name it is looked up by, for the not-found error
  std::vector<std::string> listArgs;
  // Turns the listing's standard output into the JSON listing; null when it already is one.
  std::string (*listingJson)(std::string_view output) = nullptr;
  // The synthesis arguments for one request.
  std::vector<std::string> (*synthesisArgs)(const SynthesisInput& input) = nullptr;
};

// The platform's engine, looked up on the PATH afresh on every call.
Engine systemEngine();

// espeak-ng's `--voices` table as the JSON listing: one object per voice with
// its display name, its language identifier as "culture" and "Male", "Female"
// or "NotSet" as "gender".
std::string espeakListingJson(std::string_view table);
// espeak-ng's words per minute for a rate of -10 to 10: 175 x 3^(rate/10), rounded.
int espeakWordsPerMinute(int rate);
// The `-v` value for a listed voice name: espeak-ng's own identifier of that
// voice (the table's File column), which names exactly one voice even where
// several share a language; empty for the default voice.
std::string espeakVoiceSelector(std::string_view name, std::string_view table);
// espeak-ng's arguments: -f TEXT -w AUDIO [-v SELECTOR] -s WPM.
std::vector<std::string> espeakSynthesisArgs(const SynthesisInput& input);

}  // namespace kovira::speech
