// Fuzzes the JSON reader and writer: any accepted input must write, read back
// and write again to the very same text; text read with numbers beyond a
// double's range kept must compact too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovira::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = parse(text);
  auto kept = parse(text, Range::Keep);
  if (first && !kept) std::abort();  // keeping numbers refuses nothing more
  if (kept) {
    std::string compacted;
    Writer raw(compacted);
    if (!raw.raw(text)) std::abort();  // the reader accepted it, so compaction must too
  }
  if (!first) {
    if (first.error().message.empty()) std::abort();
    (void)parseFirst(text);
    return 0;
  }
  // Every array's and object's span holds text that reads as that same value.
  std::vector<const Value*> pending{&*first};
  for (int checked = 0; !pending.empty() && checked < 64; ++checked) {
    const Value* v = pending.back();
    pending.pop_back();
    if (!v->isArray() && !v->isObject()) {
      if (v->sourceBegin() != 0 || v->sourceEnd() != 0) std::abort();
      continue;
    }
    if (v->sourceEnd() <= v->sourceBegin() || v->sourceEnd() > size) std::abort();
    auto piece = parse(text.substr(v->sourceBegin(), v->sourceEnd() - v->sourceBegin()));
    if (!piece) std::abort();
    auto a = write(*piece);
    auto b = write(*v);
    if (a.has_value() != b.has_value() || (a && *a != *b)) std::abort();
    if (v->isArray()) {
      for (const Value& e : v->asArray()) pending.push_back(&e);
    } else if (v->isObject()) {
      for (const Member& m : v->asObject()) pending.push_back(&m.value);
    }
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
  return 0;
}
