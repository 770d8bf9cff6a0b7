// Voice listing and speech synthesis with a given speech engine. The routes
// use the system's engine; tests can hand in another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "json/json.h"
#include "media/media.h"
#include "render/host.h"
#include "render/speech_engine.h"

namespace kovira {

struct VoiceListing {
  std::optional<json::Array> voices;  // absent when the output holds no list
  std::string output;                 // the listing program's standard output as it came
};

// Runs the engine's listing and reads its voices.
Result<VoiceListing> listVoices(const Context& ctx, const speech::Engine& engine);
// A JSON array of objects as a list (null: none), else one bare object as a
// list of one, else none.
std::optional<json::Array> readVoiceListing(std::string_view json);

// The narration text of a speech request: "Text" when it is a non-empty
// string, else "text" when it is a string, else empty.
std::string narrationText(const json::Object& request);
// 1 to 40000 code points, and not only white space.
bool narrationLengthOk(std::string_view text);
// "Rate" bounded to -10..10 and truncated toward zero; 0 when absent or unreadable.
int narrationRate(const json::Object& request);

// Speaks a request's text with `engine` and imports the WAV file as a media item.
Result<Media> speak(render::Host& host, const Context& ctx, const json::Object& request,
                    const speech::Engine& engine);

}  // namespace kovira
