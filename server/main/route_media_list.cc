// /__studio_media_list: the catalogue, the same list under "files" and "media".
#include "main/routes.h"
#include "main/server.h"
#include <vector>

namespace kovira {

void routes::mediaList(Server& s, http::Request&, http::ResponseWriter& w) {
  const std::vector<Media> records = s.mediaList();
  // The same list stands under both keys: encode it once.
  std::string list;
  list.reserve(records.size() * 360 + 2);
  json::Writer j(list);
  j.beginArray();
  for (const auto& m : records) writeJson(j, m);
  j.endArray();
  std::string out;
  out.reserve(2 * list.size() + 24);
  out.append("{\"files\":").append(list).append(",\"media\":").append(list).append("}");
  respondRaw(w, out);
}

}  // namespace kovira
