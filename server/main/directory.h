// The team directory document: its contacts held as their JSON texts, the
// reading of the stored file and of a request body, the clean-up of legacy
// contacts, and the compact form in which it is stored and answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/reader.h"
#include "common/result.h"

namespace kovira {

// File name of the directory in the data folder.
inline constexpr std::string_view kDirectoryFile = "success-team-directory.json";
// At most this much of a request body is read.
inline constexpr std::uint64_t kDirectoryBodyLimit = 20971520;

// The contacts' JSON texts (any kind of value each), one after another in one
// buffer with the end of each, so that a long list of small contacts costs
// little more than its text.
class ContactList {
 public:
  ContactList() = default;
  ContactList(std::initializer_list<std::string_view> contacts);
  // The `count` elements of the valid JSON array text[begin, end), taken in place.
  static ContactList fromArray(std::string text, std::size_t begin, std::size_t end, std::size_t count);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : static_cast<std::size_t>(ends_[i - 1]);
    return std::string_view(text_).substr(from, static_cast<std::size_t>(ends_[i]) - from);
  }
  // Bytes of all contacts' texts together.
  std::size_t textSize() const { return text_.size(); }
  void push_back(std::string_view contact);
  void clear();
  // Drops in place the contacts for which drop(text) is true; true when any was dropped.
  template <class Drop>
  bool eraseIf(Drop drop) {
    std::size_t kept = 0, to = 0, from = 0;
    for (std::size_t i = 0; i < ends_.size(); ++i) {
      const std::size_t end = static_cast<std::size_t>(ends_[i]);
      if (!drop(std::string_view(text_).substr(from, end - from))) {
        if (to != from) std::memmove(text_.data() + to, text_.data() + from, end - from);
        to += end - from;
        ends_[kept++] = to;
      }
      from = end;
    }
    const bool dropped = kept < ends_.size();
    text_.resize(to);
    ends_.resize(kept);
    return dropped;
  }

 private:
  std::string text_;
  std::vector<std::uint64_t> ends_;
};

struct successTeamDirectory {
  ContactList Contacts;

  // Drops the contacts whose role is "ase" or "csm" (any letter case) outside
  // directory schema 2; true when at least one was dropped.
  bool removeLegacyContacts();
};

// The stored file: exactly one JSON value (white space around it), an object
// or null; its "contacts" an array or null.
Result<successTeamDirectory> readDirectory(std::string_view text);
// The first JSON value of a request body, of which at most `limit` bytes are
// read; whatever follows the value is not examined.
Result<successTeamDirectory> readDirectory(Reader& body, std::uint64_t limit);
// The compact stored form: {"contacts":[...]} with each contact compacted.
Result<std::string> encodeDirectory(const successTeamDirectory& directory);

}  // namespace kovira
