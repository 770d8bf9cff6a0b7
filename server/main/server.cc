// Construction of the one Server.
#include "files/files.h"
#include "main/server.h"

namespace kovira {

std::unique_ptr<Server> newServer(const std::string& root, const std::string& data, const std::string& origin) {
  auto s = std::make_unique<Server>();
  (void)files::makeDirs(data, 0700);  // start-up has created it already; a failure shows later
  s->token = id();
  s->ffmpeg = findTool(root, "ffmpeg");
  s->ffprobe = findTool(root, "ffprobe");
  s->root = root;
  s->data = data;
  s->origin = origin;
  s->loadCatalogue();  // no request can arrive yet: no lock needed
  return s;
}

}  // namespace kovira
