// Numbers of timeline and request documents, and their text in FFmpeg arguments.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace kovira {

// Number of a decoded JSON object: a finite number, or a text holding one, else `fallback`.
double number(const json::Object& o, std::string_view key, double fallback);
// max(low, min(high, value)) with IEEE min/max: NaN anywhere gives NaN; low > high gives low.
double clamp(double value, double low, double high);
// A clip or track number: `key` as written if present, else `key` with its first letter upper-cased.
double field(const json::Object& o, std::string_view key, double fallback);
// Fixed-point text with exactly four digits after the point (10 -> "10.0000", 0.15 -> "0.1500").
std::string decimal4(double value);

}  // namespace kovira
