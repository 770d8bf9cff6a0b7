// The speech engine on Windows: PowerShell with the System.Speech assembly,
// driven by two fixed scripts. The synthesis script reads its inputs from the
// KOVIRA_* variables of its environment.
#include "process/process.h"
#include "render/speech_engine.h"

namespace kovira::speech {
namespace {

constexpr const char* kListScript =
    "Add-Type -AssemblyName System.Speech; $s=New-Object System.Speech.Synthesis.SpeechSynthesizer; "
    "@($s.GetInstalledVoices() | ForEach-Object { @{name=$_.VoiceInfo.Name;culture=$_.VoiceInfo.Culture.Name;"
    "gender=$_.VoiceInfo.Gender.ToString()} }) | ConvertTo-Json -Compress";

constexpr const char* kSpeakScript =
    "Add-Type -AssemblyName System.Speech; $s=New-Object System.Speech.Synthesis.SpeechSynthesizer; "
    "if ($env:KOVIRA_VOICE) {$s.SelectVoice($env:KOVIRA_VOICE)}; $s.Rate=[int]$env:KOVIRA_RATE; "
    "$s.SetOutputToWaveFile($env:KOVIRA_AUDIO); $s.Speak([IO.File]::ReadAllText($env:KOVIRA_TEXT)); $s.Dispose()";

std::vector<std::string> powershellArgs(const char* script) {
  return {"-NoProfile", "-NonInteractive", "-Command", script};
}

std::vector<std::string> speakArgs(const SynthesisInput&) { return powershellArgs(kSpeakScript); }

}  // namespace

Engine systemEngine() {
  Engine e;
  e.command = "powershell";
  e.program = process::findOnPath(process::executableFileName(e.command));
  e.listArgs = powershellArgs(kListScript);
  e.synthesisArgs = speakArgs;
  return e;
}

}  // namespace kovira::speech
