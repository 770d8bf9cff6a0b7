// The command line: the four options, parsed the way Go's flag package does
// (one or two dashes, value as the next argument or after '=', switches take
// only "=value", "--" ends the options, parsing stops at the first non-option).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kovira {

inline constexpr std::int64_t kDefaultPort = 47653;

struct Options {
  std::string root;  // install folder as given
  std::int64_t port = kDefaultPort;
  std::string data;  // empty: the default data folder
  bool noBrowser = false;
};

struct ParsedOptions {
  enum class Outcome { Parsed, Help, Invalid };
  Outcome outcome = Outcome::Parsed;
  Options options;
  // Invalid: the one-line reason, e.g. "flag provided but not defined: -x".
  std::string message;
  // Arguments left after the options (ignored by the service).
  std::vector<std::string> rest;
};

// Parses `args` (the arguments after the executable's own name); `defaultRoot`
// is the value of root when the option is not given.
ParsedOptions parseOptions(const std::vector<std::string>& args, const std::string& defaultRoot);

// The usage listing written to standard error for help and option errors.
std::string usageText(const std::string& defaultRoot);

// A whole number as strconv.ParseInt(s, 0, 64) reads it: optional sign, the
// prefixes 0x, 0o, 0b and a leading 0 for octal; underscores separate digits
// of prefixed numbers only. Errors read "parse error" or "value out of range".
Result<std::int64_t> parseWholeNumber(std::string_view text);

// A switch value: 1 t T TRUE true True, 0 f F FALSE false False; else none.
std::optional<bool> parseSwitch(std::string_view text);

// Double-quoted text with Go's escapes (as %q prints it).
std::string goQuoted(std::string_view text);

}  // namespace kovira
