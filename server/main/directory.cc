// The team directory document: reading the stored file and a request body,
// dropping legacy contacts, and the compact stored form.
#include "main/directory.h"

#include <cerrno>
#include <cstring>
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

// Where the contacts lie in the text of a decoded value: every member named
// contacts counts in turn (an array replaces the list, null empties it, any
// other kind is an error), so the last array or null decides.
struct ContactsPlace {
  bool any = false;  // the last one is an array
  std::size_t begin = 0, end = 0, count = 0;
};

Result<ContactsPlace> findContacts(const json::Value& v) {
  ContactsPlace place;
  if (v.isNull()) return place;
  if (!v.isObject()) return failure("The team directory must be a JSON object, not " + kindArticle(v) + ".");
  for (const json::Member& m : v.asObject()) {
    if (!foldEquals(m.key, "contacts")) continue;
    if (m.value.isNull()) {
      place = ContactsPlace{};
      continue;
    }
    if (!m.value.isArray())
      return failure("The contacts of the team directory must be a JSON array, not " + kindArticle(m.value) + ".");
    place = ContactsPlace{true, m.value.sourceBegin(), m.value.sourceEnd(), m.value.asArray().size()};
  }
  return place;
}

// The place of the contacts in a document just read; the decoded value is
// freed on return, before the caller makes the list.
Result<ContactsPlace> placeOf(Result<json::Value> v) {
  if (!v) return v.error();
  return findContacts(*v);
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

ContactList::ContactList(std::initializer_list<std::string_view> contacts) {
  for (std::string_view c : contacts) push_back(c);
}

void ContactList::push_back(std::string_view contact) {
  text_.append(contact);
  ends_.push_back(text_.size());
}

void ContactList::clear() {
  text_.clear();
  ends_.clear();
}

ContactList ContactList::fromArray(std::string text, std::size_t begin, std::size_t end, std::size_t count) {
  // Each element moves down to the end of the one before, without the white
  // space and commas between them; the text is valid, so only strings need care.
  ContactList list;
  list.ends_.reserve(count);
  std::size_t to = 0;
  std::size_t i = begin + 1;  // past '['
  const std::size_t last = end - 1;  // the closing ']'
  auto space = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (true) {
    while (i < last && space(text[i])) ++i;
    if (i >= last) break;
    const std::size_t from = i;
    int depth = 0;
    bool inString = false;
    for (; i < last; ++i) {
      const char c = text[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    std::size_t until = i;
    while (until > from && space(text[until - 1])) --until;
    std::memmove(text.data() + to, text.data() + from, until - from);
    to += until - from;
    list.ends_.push_back(to);
    ++i;  // past ','
  }
  text.resize(to);
  text.shrink_to_fit();
  list.ends_.shrink_to_fit();
  list.text_ = std::move(text);
  return list;
}

bool successTeamDirectory::removeLegacyContacts() {
  return Contacts.eraseIf([](std::string_view contact) {
    LegacyRecord record;
    return decodeLegacy(contact, record) && record.DirectorySchema != 2 && legacyRole(record.Role);
  });
}

Result<successTeamDirectory> readDirectory(std::string_view text) {
  auto place = placeOf(json::parse(text, json::Range::Keep));
  if (!place) return place.error();
  successTeamDirectory directory;
  if (place->any) {
    const std::size_t size = place->end - place->begin;
    directory.Contacts =
        ContactList::fromArray(std::string(text.substr(place->begin, size)), 0, size, place->count);
  }
  return directory;
}

Result<successTeamDirectory> readDirectory(Reader& body, std::uint64_t limit) {
  // The body is kept as read, and the contacts' texts are moved together within it.
  std::string seen;
  LimitedReader limited(body, limit);
  RecordingReader recording(limited, seen);
  auto place = placeOf(json::parseFirst(recording, json::Range::Keep));
  if (!place) return place.error();
  successTeamDirectory directory;
  if (place->any) directory.Contacts = ContactList::fromArray(std::move(seen), place->begin, place->end, place->count);
  return directory;
}

Result<std::string> encodeDirectory(const successTeamDirectory& directory) {
  const ContactList& contacts = directory.Contacts;
  std::string out;
  out.reserve(16 + contacts.textSize() + contacts.size());
  json::Writer w(out);
  w.beginObject().key("contacts").beginArray();
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    if (auto r = w.raw(contacts[i]); !r) return r.error();
  }
  w.endArray().endObject();
  return out;
}

}  // namespace kovira
