// The render unit's operations as the Server's entries: the routes call these,
// and each hands the service to render/ as its Host.
#include "main/server.h"

namespace kovira {

Result<std::string> Server::export_(const Context& ctx, const json::Object& doc) {
  return render::exportDocument(*this, ctx, doc);
}

Result<std::optional<json::Array>> Server::voices(const Context& ctx) const { return render::systemVoices(ctx); }

Result<Media> Server::tts(const Context& ctx, const json::Object& request) {
  return render::speakWithSystemVoice(*this, ctx, request);
}

Result<std::string> Server::combine(const Context& ctx, const json::Object& request) {
  return render::combineNarration(*this, ctx, request);
}

}  // namespace kovira
