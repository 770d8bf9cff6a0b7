// /__studio_voices: the installed system voices.
#include "main/routes.h"
#include "main/server.h"

namespace kovira {

void routes::voices(Server& s, http::Request& r, http::ResponseWriter& w) {
  auto list = s.voices(*r.context);
  if (!list) return fail(w, list.error());
  json::Object answer;
  // The call can succeed without holding a list, hence the second test; "voices" is then set to a
  // default Value.
  answer.set("voices", *list ? json::Value(std::move(**list)) : json::Value());
  respond(w, json::Value(std::move(answer)));
}

}  // namespace kovira
