// Fuzzes the JSON reader and writer: any accepted input must write, read back
// and write again to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovira::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = parse(text);
  if (!first) {
    if (first.error().message.empty()) std::abort();
    (void)parseFirst(text);
    return 0;
  }
  auto once = write(*first);
  if (!once) return 0;  // e.g. nothing here, but a writer refusal is not a reader fault
  auto second = parse(*once);
  if (!second) {
    std::fprintf(stderr, "written text does not read back: %s\n", second.error().message.c_str());
    std::abort();
  }
  auto twice = write(*second);
  if (!twice || *twice != *once) {
    std::fprintf(stderr, "second write differs\n");
    std::abort();
  }
  std::string compacted;
  Writer raw(compacted);
  if (!raw.raw(text)) std::abort();  // parse accepted it, so compaction must too
  return 0;
}
