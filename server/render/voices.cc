// The installed system voices, as the speech engine lists them.
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "render/host.h"
#include "process/process.h"
#include "render/speech.h"

namespace kovira {

// Nothing is returned for text that is not a voice list, while an empty array is a valid list of
// no voices; callers can tell the two apart.
std::optional<json::Array> readVoiceListing(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->isNull()) return std::nullopt;
  if (parsed->isArray()) {
    // Every entry must be an object (or null); anything else is no list.
    for (const auto& entry : parsed->asArray())
      if (!entry.isObject() && !entry.isNull()) return std::nullopt;
    return std::move(parsed->asArray());
  }
  // PowerShell's pipeline unrolls arrays, so a single installed voice reaches ConvertTo-Json alone
  // and arrives as a bare object. It is wrapped into a list of one.
  if (parsed->isObject()) {
    json::Array one;
    one.push_back(std::move(*parsed));
    return one;
  }
  return std::nullopt;
}

// A missing program or a failed run is an error. Output that cannot be read as a list is not:
// voices is then left without a value, and the raw text stays in output.
Result<VoiceListing> listVoices(const Context& ctx, const speech::Engine& engine) {
  if (engine.program.empty())
    return failure(process::notFoundOnPath(engine.command));
  process::LaunchOptions options;
  options.program = engine.program;
  options.args = engine.listArgs;
  options.capture = process::Capture::StdoutOnly;
  auto outcome = process::run(ctx, options);
  if (!outcome.ok()) return failure(outcome.describe());
  VoiceListing listing;
  listing.output = std::move(outcome.output);
  // An engine whose listing is not JSON supplies listingJson to convert it; otherwise the output
  // is parsed as it stands.
  listing.voices = readVoiceListing(engine.listingJson ? engine.listingJson(listing.output)
                                                       : listing.output);
  return listing;
}

Result<std::optional<json::Array>> render::systemVoices(const Context& ctx) {
  auto listing = listVoices(ctx, speech::systemEngine());
  if (!listing) return listing.error();
  return std::move(listing->voices);
}

}  // namespace kovira
