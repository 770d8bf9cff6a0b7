// The names of a folder's subfolders, for the catalogue's start-up listing.
#include <filesystem>

#include "files/files.h"

namespace kovira::files {

std::vector<std::string> subfolderNames(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(fs::path(path), ec), end;
  // A listing that stops part-way still yields what it listed.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError) && !it->is_symlink(typeError))
      names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace kovira::files
