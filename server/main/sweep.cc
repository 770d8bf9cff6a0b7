// The start-up sweep: lists the data folder and its exports folder once and
// removes the leftovers of an abrupt end, older than the start.
#include "main/sweep.h"

#include <filesystem>
#include <vector>

#include "files/files.h"

namespace kovira {
namespace {

namespace fs = std::filesystem;

// A media folder's name: 32 lower-case hexadecimal digits.
bool mediaFolderName(std::string_view name) {
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct Entry {
  std::string name;
  bool directory = false;
};

// The folder's entries that are files or folders themselves (links skipped:
// what they lead to is not the service's).
std::vector<Entry> entries(const std::string& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const fs::file_status st = it->symlink_status(typeError);
    if (typeError || fs::is_symlink(st)) continue;
    if (fs::is_directory(st) || fs::is_regular_file(st))
      out.push_back({it->path().filename().string(), fs::is_directory(st)});
  }
  return out;
}

// Is this entry left over from a run that ended abruptly?
bool leftover(const Entry& e, const std::string& folder) {
  const std::string_view n = e.name;
  if (!e.directory) return n.starts_with("multipart-");
  if (n.starts_with("render-") || n.starts_with("tts-")) return true;
  return mediaFolderName(n) && !files::exists(files::join(files::join(folder, e.name), "metadata.json"));
}

bool unfinishedExport(const Entry& e) {
  return !e.directory && (e.name.ends_with(".partial.mp4") || e.name.ends_with(".part"));
}

template <class Pick>
void sweepFolder(const std::string& folder, std::int64_t startSeconds, Pick pick,
                 const std::function<void(const std::string&)>& removed) {
  for (const Entry& e : entries(folder)) {
    if (!pick(e)) continue;
    const std::string path = files::join(folder, e.name);
    auto info = files::stat(path);
    if (!info || info->modifiedSeconds >= startSeconds) continue;
    files::removeAll(path);
    if (!files::exists(path)) removed(path);
  }
}

}  // namespace

void sweepLeftovers(const std::string& data, std::int64_t startSeconds,
                    const std::function<void(const std::string&)>& removed) {
  sweepFolder(data, startSeconds, [&](const Entry& e) { return leftover(e, data); }, removed);
  sweepFolder(files::join(data, "exports"), startSeconds, unfinishedExport, removed);
}

}  // namespace kovira
