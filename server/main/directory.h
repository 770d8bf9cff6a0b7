// The team directory document: its contacts held as their JSON texts, the
// reading of the stored file and of a request body, the clean-up of legacy
// contacts, and the compact form in which it is stored and answered.
#pragma once

#include <cstdint>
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

struct successTeamDirectory {
  std::vector<std::string> Contacts;  // each contact's JSON text, any kind of value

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
