// Construction of the one Server.
#include "files/files.h"
#include "main/server.h"

#include <thread>

namespace kovira {

std::unique_ptr<Server> newServer(const std::string& root, const std::string& data, const std::string& origin,
                                  std::chrono::milliseconds stallLimit) {
  (void)files::makeDirs(data, 0700);  // start-up has created it already; a failure shows later
  ServerSettings settings;
  settings.token = id();
  settings.ffmpeg = findTool(root, "ffmpeg");
  settings.ffprobe = findTool(root, "ffprobe");
  settings.root = root;
  settings.data = data;
  settings.origin = origin;
  settings.stallLimit = stallLimit;
  auto s = std::make_unique<Server>(std::move(settings));
  s->loadCatalogue();  // no request can arrive yet: no lock needed
  return s;
}

void Server::requestShutdown() const {
  if (shutdown_) std::thread(shutdown_).detach();
}

}  // namespace kovira
