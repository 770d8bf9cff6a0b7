// The media record's JSON form.
#include "media/media.h"

namespace kovira {

// Turns a Media record into a JSON object and back. The same fourteen keys stand in the writer and
// in mediaFromJson, so a new field has to be added to both or it is lost on a round trip.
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
  // A starting size for the keys and short values; the name's length is added because it varies,
  // and a longer record still grows the string.
  out.reserve(320 + m.Name.size());
  json::Writer w(out);
  writeJson(w, m);
  return out;
}

Result<Media> mediaFromJson(const json::Value& v) {
  Media m;
  // JSON null gives a record with its default values, not an error.
  if (v.isNull()) return m;
  if (!v.isObject()) return failure("A media record must be a JSON object.");
  const json::Object& o = v.asObject();
  // The braced list runs every readField before the loop looks at a result, so the error returned
  // is the first in list order, and the partly filled record is dropped.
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

}  // namespace kovira
