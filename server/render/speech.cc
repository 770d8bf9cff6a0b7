// Text to speech: checks the request, speaks the text with an installed voice
// into a WAV file inside a "tts-" work folder, and imports that file as a new
// narration item. The work folder goes on every way out.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.h"
#include "common/utf8.h"
#include "files/files.h"
#include "json/json.h"
#include "process/process.h"
#include "render/host.h"
#include "render/numbers.h"
#include "render/speech.h"

namespace kovira {
namespace {

// Counted in code points, not bytes, and inclusive: 40,000 pass and the 40,001st is refused.
constexpr std::size_t kMaxNarration = 40000;

// Unicode white space: the ASCII blanks, U+0085, U+00A0 and the space separators.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so a zero-width space (U+200B) counts as content.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// An absent key and a value of another type both give nullopt, so callers need one fallback for
// the two cases.
std::optional<std::string_view> stringAt(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v && v->isString()) return v->asString();
  return std::nullopt;
}

constexpr const char* kNoEngine =
    "No supported OS voice engine. Use recorded voiceover, or run the Windows/macOS launcher with an installed system voice";

// Steps inside the work folder; the WAV file is closed before this returns.
Result<Media> speakInto(render::Host& host, const Context& ctx, const json::Object& request,
                        const speech::Engine& engine, const std::string& folder,
                        const std::string& text, const std::string& voice, std::string_view listing) {
  std::string script = files::join(folder, "script.txt");
  std::string audio = files::join(folder, "speech.wav");
  if (auto written = files::writeAll(script, text, 0600); !written) return written.error();

  speech::SynthesisInput input;
  input.voice = voice;
  input.rate = narrationRate(request);
  input.audio = audio;
  // The path of the script, not the words themselves: the engine reads the narration from the file
  // written above.
  input.text = script;
  // Only a view: the caller's listing has to outlive the run, since the engine may look the voice
  // up in it while building its arguments.
  input.listing = listing;

  process::LaunchOptions options;
  options.program = engine.program;
  options.args = engine.synthesisArgs ? engine.synthesisArgs(input) : std::vector<std::string>{};
  options.extraEnv = {"KOVIRA_VOICE=" + input.voice, "KOVIRA_RATE=" + std::to_string(input.rate),
                      "KOVIRA_AUDIO=" + audio, "KOVIRA_TEXT=" + script};
  options.capture = process::Capture::Combined;
  // Checked before the launch, so a missing engine is reported by the name it was looked up by.
  if (options.program.empty())
    return failure("Voice generation failed: " + process::notFoundOnPath(engine.command) + " ");
  auto outcome = process::run(ctx, options);
  if (!outcome.ok()) return failure("Voice generation failed: " + outcome.describe() + " " + outcome.output);

  // A run that reports success without leaving a WAV file ends here, with the open error.
  auto wav = files::File::openRead(audio);
  if (!wav) return wav.error();
  return host.importFile(ctx, *wav, safe(stringAt(request, "Name").value_or("")) + ".wav");
}

}  // namespace

std::string narrationText(const json::Object& request) {
  // A "Text" of blanks alone is not empty, so it wins over "text" and is then refused by the
  // length check.
  if (auto t = stringAt(request, "Text"); t && !t->empty()) return std::string(*t);
  return std::string(stringAt(request, "text").value_or(""));
}

bool narrationLengthOk(std::string_view text) {
  std::size_t count = 0;
  bool content = false;
  // decode sets n to the bytes it consumed and the loop steps by that, so a two-byte "é" counts
  // once.
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    char32_t c = utf8::decode(text, i, n);
    if (!isSpace(c)) content = true;
    // Leaves at the first code point over the limit, without decoding the rest of a huge text.
    if (++count > kMaxNarration) return false;
  }
  return content;
}

int narrationRate(const json::Object& request) {
  // Bounded before the cast, because converting a double outside int's range is undefined: 1e300
  // becomes 10, and -2.7 becomes -2.
  return static_cast<int>(std::trunc(clamp(number(request, "Rate", 0), -10, 10)));
}

Result<Media> speak(render::Host& host, const Context& ctx, const json::Object& request,
                    const speech::Engine& engine) {
  std::string text = narrationText(request);
  // Checked first, so a refused text starts no program and creates no folder.
  if (!narrationLengthOk(text)) return failure("Narration requires 1–40000 characters");

  auto listing = listVoices(ctx, engine);
  if (!listing) return listing.error();
  const std::string voice(stringAt(request, "Voice").value_or(""));
  // An unreadable listing and an empty one end alike, even when the request names no voice.
  if (!listing->voices || listing->voices->empty()) return failure(kNoEngine);
  if (!voice.empty()) {
    bool installed = false;
    for (const auto& entry : *listing->voices) {
      if (!entry.isObject()) continue;
      const json::Value* name = entry.asObject().find("name");
      // The name must match exactly, case included; entries without a string name are passed over.
      if (name && name->isString() && name->asString() == voice) installed = true;
    }
    if (!installed) return failure("Select an installed voice");
  }

  auto data = files::makeAbsolute(host.dataFolder());
  if (!data) return data.error();
  auto folder = files::makeTempDir(*data, "tts-");
  if (!folder) return folder.error();
  // Kept in a variable rather than returned at once, so that the folder is removed after a failed
  // synthesis or import too.
  auto result = speakInto(host, ctx, request, engine, *folder, text, voice, listing->output);
  files::removeAll(*folder);
  return result;
}

Result<Media> render::speakWithSystemVoice(Host& host, const Context& ctx, const json::Object& request) {
  return speak(host, ctx, request, speech::systemEngine());
}

}  // namespace kovira
