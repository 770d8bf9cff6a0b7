// The media catalogue: loading the media folders of the data folder at start,
// and look-ups by id.
#include <algorithm>

#include "files/files.h"
#include "main/server.h"

namespace kovira {

// Fills media_ without taking mu_, so it has to finish before other threads use the catalogue. A
// folder whose metadata.json can't be read, parsed or decoded is passed over, and the rest still
// load.
void Server::loadCatalogue() {
  (void)files::makeDirs(settings_.data, 0700);
  std::vector<std::string> folders = files::subfolderNames(settings_.data);
  std::sort(folders.begin(), folders.end());
  for (const auto& name : folders) {
    auto text = files::readAll(files::join(files::join(settings_.data, name), "metadata.json"));
    if (!text) continue;
    auto value = json::parse(*text, json::Range::Keep);
    if (!value) continue;
    auto record = mediaFromJson(*value);
    // getMedia builds its path from record.ID, so a record under another folder's name would lead
    // to files outside its own folder.
    if (!record || record->ID != name) continue;
    media_.emplace(name, std::move(*record));
  }
}

Result<std::pair<std::string, Media>> Server::getMedia(const std::string& mediaId) const {
  Media record;
  {
    // The lock covers the look-up and the copy; the path is then built from that copy, which a
    // concurrent removeMedia can't touch.
    std::lock_guard lock(mu_);
    auto it = media_.find(mediaId);
    if (it == media_.end()) return failure("Media is missing; reopen its portable project or import it again");
    record = it->second;
  }
  std::string path = files::join(files::join(settings_.data, record.ID), record.Proxy);
  return std::pair{std::move(path), std::move(record)};
}

std::vector<Media> Server::mediaList() const {
  std::lock_guard lock(mu_);
  std::vector<Media> records;
  records.reserve(media_.size());
  for (const auto& [key, record] : media_) records.push_back(record);
  return records;
}

void Server::addMedia(const Media& m) {
  std::lock_guard lock(mu_);
  media_[m.ID] = m;
}

void Server::removeMedia(const std::string& id) {
  std::lock_guard lock(mu_);
  media_.erase(id);
}

}  // namespace kovira
