// The team directory document: reading the stored file and a request body,
// dropping legacy contacts, and the compact stored form.
#include "main/directory.h"

#include <cerrno>
#include <mutex>

#include "common/utf8.h"
#include "files/files.h"
#include "json/json.h"
#include "main/request_body.h"
#include "main/server.h"

namespace kovira {
namespace {

// Member names of records match without regard to case, by simple case
// folding: besides the ASCII pairs, U+017F (long s) folds to 's' and U+212A
// (Kelvin sign) to 'k'; no other character folds to an ASCII letter.
char32_t foldToAscii(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x017F) return 's';
  if (c == 0x212A) return 'k';
  return c;
}

// `text` equals the lower-case ASCII `name` under simple case folding.
bool foldEquals(std::string_view text, std::string_view name) {
  std::size_t i = 0;
  for (char expected : name) {
    if (i >= text.size()) return false;
    std::size_t width = 1;
    const char32_t c = utf8::decode(text, i, width);
    if (c == utf8::kInvalid || foldToAscii(c) != static_cast<char32_t>(expected)) return false;
    i += width;
  }
  return i == text.size();
}

// The kind of a value as it reads in a sentence ("an array", "a number").
std::string kindArticle(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::Number: return "a number";
    case json::Kind::String: return "a string";
    case json::Kind::Array: return "an array";
    case json::Kind::Object: return "an object";
  }
  return "another value";
}

// The document from a decoded value whose spans index `text`. Every member
// named contacts counts in turn: an array replaces the list, null empties it,
// and any other kind is an error.
Result<successTeamDirectory> fromValue(const json::Value& v, std::string_view text) {
  successTeamDirectory directory;
  if (v.isNull()) return directory;
  if (!v.isObject()) return failure("The team directory must be a JSON object, not " + kindArticle(v) + ".");
  for (const json::Member& m : v.asObject()) {
    if (!foldEquals(m.key, "contacts")) continue;
    if (m.value.isNull()) {
      directory.Contacts.clear();
      continue;
    }
    if (!m.value.isArray())
      return failure("The contacts of the team directory must be a JSON array, not " + kindArticle(m.value) + ".");
    directory.Contacts.clear();
    directory.Contacts.reserve(m.value.asArray().size());
    for (const json::Value& contact : m.value.asArray())
      directory.Contacts.emplace_back(text.substr(contact.sourceBegin(), contact.sourceEnd() - contact.sourceBegin()));
  }
  return directory;
}

// The two members of a contact that the clean-up reads.
struct LegacyRecord {
  std::string Role;
  std::int64_t DirectorySchema = 0;
};

// Decodes a contact as a legacy record: an object (or null) whose role is a
// string and whose directorySchema an integer within 64 bits (null leaves
// either as it was). False when any matching member has another kind.
bool decodeLegacy(std::string_view text, LegacyRecord& record) {
  auto v = json::parse(text, json::Range::Keep);
  if (!v) return false;
  if (v->isNull()) return true;
  if (!v->isObject()) return false;
  bool ok = true;
  for (const json::Member& m : v->asObject()) {
    if (foldEquals(m.key, "role")) {
      if (m.value.isString()) record.Role = m.value.asString();
      else if (!m.value.isNull()) ok = false;
    } else if (foldEquals(m.key, "directoryschema")) {
      if (m.value.isInteger()) record.DirectorySchema = m.value.asInt64();
      else if (!m.value.isNull()) ok = false;
    }
  }
  return ok;
}

// A role of the retired kind: "ase" or "csm" in any letter case.
bool legacyRole(std::string_view role) { return foldEquals(role, "ase") || foldEquals(role, "csm"); }

// Keeps every byte read from `inner`, so that the spans of a value parsed
// from the stream can be cut from what was read.
class RecordingReader : public Reader {
 public:
  RecordingReader(Reader& inner, std::string& out) : inner_(inner), out_(out) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    auto n = inner_.read(out, size);
    if (n) out_.append(out, *n);
    return n;
  }

 private:
  Reader& inner_;
  std::string& out_;
};

}  // namespace

bool successTeamDirectory::removeLegacyContacts() {
  // In place, so that a long list is never held twice.
  return std::erase_if(Contacts, [](const std::string& contact) {
           LegacyRecord record;
           return decodeLegacy(contact, record) && record.DirectorySchema != 2 && legacyRole(record.Role);
         }) > 0;
}

Result<successTeamDirectory> readDirectory(std::string_view text) {
  auto v = json::parse(text, json::Range::Keep);
  if (!v) return v.error();
  return fromValue(*v, text);
}

Result<successTeamDirectory> readDirectory(Reader& body, std::uint64_t limit) {
  std::string seen;
  LimitedReader limited(body, limit);
  RecordingReader recording(limited, seen);
  auto v = json::parseFirst(recording, json::Range::Keep);
  if (!v) return v.error();
  return fromValue(*v, seen);
}

Result<std::string> encodeDirectory(const successTeamDirectory& directory) {
  std::string out;
  std::size_t size = 16;
  for (const auto& c : directory.Contacts) size += c.size() + 1;
  out.reserve(size);
  json::Writer w(out);
  w.beginObject().key("contacts").beginArray();
  for (const auto& contact : directory.Contacts) {
    if (auto r = w.raw(contact); !r) return r.error();
  }
  w.endArray().endObject();
  return out;
}

}  // namespace kovira
