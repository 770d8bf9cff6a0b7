// The media catalogue: the Media record's JSON form, loading the media
// folders of the data folder at start, and look-ups by id.
#include <algorithm>

#include "files/files.h"
#include "main/server.h"

namespace kovira {

void writeJson(json::Writer& w, const Media& m) {
  w.beginObject();
  w.key("id").string(m.ID);
  w.key("name").string(m.Name);
  w.key("type").string(m.Type);
  w.key("size").integer(m.Size);
  w.key("duration").number(m.Duration);
  w.key("width").integer(m.Width);
  w.key("height").integer(m.Height);
  w.key("hasAudio").boolean(m.HasAudio);
  w.key("normalized").boolean(m.Normalized);
  w.key("proxy").string(m.Proxy);
  w.key("original").string(m.Original);
  w.key("videoCodec").string(m.VideoCodec);
  w.key("audioCodec").string(m.AudioCodec);
  w.key("createdAt").string(m.CreatedAt);
  w.endObject();
}

std::string toJson(const Media& m) {
  std::string out;
  out.reserve(320 + m.Name.size());
  json::Writer w(out);
  writeJson(w, m);
  return out;
}

Result<Media> mediaFromJson(const json::Value& v) {
  Media m;
  if (v.isNull()) return m;
  if (!v.isObject()) return failure("A media record must be a JSON object.");
  const json::Object& o = v.asObject();
  for (auto r : {json::readField(o, "id", m.ID), json::readField(o, "name", m.Name),
                 json::readField(o, "type", m.Type), json::readField(o, "size", m.Size),
                 json::readField(o, "duration", m.Duration), json::readField(o, "width", m.Width),
                 json::readField(o, "height", m.Height), json::readField(o, "hasAudio", m.HasAudio),
                 json::readField(o, "normalized", m.Normalized), json::readField(o, "proxy", m.Proxy),
                 json::readField(o, "original", m.Original), json::readField(o, "videoCodec", m.VideoCodec),
                 json::readField(o, "audioCodec", m.AudioCodec), json::readField(o, "createdAt", m.CreatedAt)})
    if (!r) return r.error();
  return m;
}

void Server::loadCatalogue() {
  (void)files::makeDirs(data, 0700);
  std::vector<std::string> folders = files::subfolderNames(data);
  std::sort(folders.begin(), folders.end());
  for (const auto& name : folders) {
    auto text = files::readAll(files::join(files::join(data, name), "metadata.json"));
    if (!text) continue;
    auto value = json::parse(*text, json::Range::Keep);
    if (!value) continue;
    auto record = mediaFromJson(*value);
    if (!record || record->ID != name) continue;
    media.emplace(name, std::move(*record));
  }
}

Result<std::pair<std::string, Media>> Server::getMedia(const std::string& mediaId) const {
  Media record;
  {
    std::lock_guard lock(mu);
    auto it = media.find(mediaId);
    if (it == media.end()) return failure("Media is missing; reopen its portable project or import it again");
    record = it->second;
  }
  std::string path = files::join(files::join(data, record.ID), record.Proxy);
  return std::pair{std::move(path), std::move(record)};
}

}  // namespace kovira
