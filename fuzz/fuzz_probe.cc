// Fuzzes the reading of FFprobe's JSON answer: any output never crashes it,
// and a record it returns is of a kind the import knows, with a finite
// duration and no frame size or codec for a kind without them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  auto m = kovira::mediaFromProbe(output);
  if (!m) {
    if (m.error().message.empty()) std::abort();  // every refusal says why
    return 0;
  }
  if (!std::isfinite(m->Duration)) std::abort();
  if (m->Type != "" && m->Type != "video" && m->Type != "audio") std::abort();
  if (m->Type != "video" && (m->Width != 0 || m->Height != 0 || !m->VideoCodec.empty())) std::abort();
  if (m->HasAudio != (m->Type == "audio") && m->Type != "video") std::abort();
  return 0;
}
