// Executable look-up on the PATH, as the media tools and the speech engine are found.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "files/files.h"
#include "process/process.h"

namespace kovira::process {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty()) return {};
  std::string list = path;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries would mean the working folder: never searched.
    if (dir.empty() || !files::isAbsolute(dir)) continue;
    std::string candidate = files::join(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::string notFoundOnPath(const std::string& command) {
  return "exec: \"" + command + "\": executable file not found in $PATH";
}

}  // namespace kovira::process
