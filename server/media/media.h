// The media record: one imported item as the catalogue keeps it and as the
// page receives it. Every unit that makes, stores or answers media uses it.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "json/json.h"

namespace kovira {

// Catalogue record of one imported item; fields in the order of its JSON form.
struct Media {
  std::string ID;
  std::string Name;
  std::string Type;  // "image", "video" or "audio"
  std::int64_t Size = 0;
  double Duration = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool HasAudio = false;
  bool Normalized = false;
  std::string Proxy;
  std::string Original;
  std::string VideoCodec;
  std::string AudioCodec;
  std::string CreatedAt;

  bool operator==(const Media&) const = default;
};

// Writes the record's fourteen members in declared order.
void writeJson(json::Writer& w, const Media& m);
std::string toJson(const Media& m);
// Reads a record leniently (keys in any letter case, unknown keys ignored, null
// leaves a field empty); a value of the wrong kind is an error.
Result<Media> mediaFromJson(const json::Value& v);

}  // namespace kovira
