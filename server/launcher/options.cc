// Hand-written command-line parser with the behaviour of Go's flag package
// and strconv's number and boolean readers.
#include "launcher/options.h"

#include <cstdio>

namespace kovira {
namespace {

// Sets the bit that separates upper from lower case, so 'X' (0x58) becomes 'x' (0x78). Other
// characters change too, but only letters end up between 'a' and 'z', so range checks on the
// result hold.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores must stand between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  // Kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which makes 0x_1 acceptable.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Rejects a leading underscore as in _1 and a doubled one as in 1__0.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end has no digit after it.
  return saw != '_';
}

enum class NumberError { None, Syntax, Range };

// Unsigned part of a base-0 number; `value` saturates on overflow.
NumberError parseUnsigned(std::string_view s, std::uint64_t& value) {
  value = 0;
  if (s.empty()) return NumberError::Syntax;
  // Kept with its prefix, because underscoresOk has to see it while s is shortened below.
  const std::string_view whole = s;
  unsigned base = 10;
  const bool prefixed = s[0] == '0';
  if (prefixed) {
    // At least one character must follow the prefix. A bare 0x falls through to octal, where x is
    // no valid digit; a bare 0 leaves nothing to read and gives 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t maxValue = ~std::uint64_t{0};
  // The smallest n for which n * base no longer fits. For base 16 it is 2^60, since 2^60 * 16 is
  // 2^64.
  const std::uint64_t cutoff = maxValue / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      // Digit separators belong to prefixed numbers only (0x, 0o, 0b, 0).
      if (!prefixed) return NumberError::Syntax;
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters give 10 to 35 whatever the base; the check against base below turns down those too
      // large, such as g in hex.
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumberError::Syntax;
    }
    if (digit >= base) return NumberError::Syntax;
    if (n >= cutoff) {
      value = maxValue;
      return NumberError::Range;
    }
    n *= base;
    const std::uint64_t next = n + digit;
    // An unsigned sum that wrapped is smaller than before: 18446744073709551610 + 6 becomes 0.
    if (next < n) {
      value = maxValue;
      return NumberError::Range;
    }
    n = next;
  }
  if (underscores && !underscoresOk(whole)) return NumberError::Syntax;
  value = n;
  return NumberError::None;
}

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when invalid.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& rune) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  std::size_t len;
  // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (b(k) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Characters that Go prints as escapes although they are valid: controls,
// format characters, separators and private use.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD || r == 0x061C || r == 0xFEFF) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// One row per option, used for both lookup and usage text. parseOptions also branches on the name,
// so a new row needs its own branch there.
struct Definition {
  const char* name;
  const char* kind;  // "string", "int", or empty for the switch
  const char* usage;
};

// In the order Go lists them: sorted by name.
constexpr Definition kDefinitions[] = {
    {"data", "string", "Local data directory"},
    {"no-browser", "", "Do not open browser"},
    {"port", "int", "Loopback port"},
    {"root", "string", "Application folder"},
};

}  // namespace

Result<std::int64_t> parseWholeNumber(std::string_view text) {
  if (text.empty()) return failure("parse error");
  bool negative = false;
  std::string_view s = text;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const NumberError e = parseUnsigned(s, magnitude);
  if (e == NumberError::Syntax) return failure("parse error");
  if (e == NumberError::Range) return failure("value out of range");
  // 2^63 is one more than the largest positive value, and is accepted only with a minus sign.
  const std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!negative && magnitude >= cutoff) return failure("value out of range");
  if (negative && magnitude > cutoff) return failure("value out of range");
  // Negating in unsigned arithmetic avoids signed overflow: for a magnitude of 2^63 the result is
  // the lowest 64-bit value.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> parseSwitch(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

std::string goQuoted(std::string_view text) {
  std::string out = "\"";
  // The longest escape is \U with eight digits, 10 characters and the terminator.
  char hex[16];
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = 0;
    const std::size_t len = decodeRune(text, i, r);
    if (len == 0) {
      // An invalid byte is escaped alone and decoding resumes at the next one, so a broken
      // sequence cannot swallow valid text behind it.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += hex;
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(text.substr(i, len));
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\v') {
      out += "\\v";
    } else if (r < ' ' || r == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(r));
      out += hex;
    } else if (r < 0x10000) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(r));
      out += hex;
    } else {
      std::snprintf(hex, sizeof hex, "\\U%08x", static_cast<unsigned>(r));
      out += hex;
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string usageText(const std::string& defaultRoot) {
  std::string out = "Usage of kovira:\n";
  for (const Definition& d : kDefinitions) {
    std::string line = std::string("  -") + d.name;
    // The switch has an empty kind, so no value type is shown after its name.
    if (*d.kind) line += std::string(" ") + d.kind;
    // One-letter switches keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += d.usage;
    const std::string_view name = d.name;
    if (name == "port") {
      line += " (default " + std::to_string(kDefaultPort) + ")";
    } else if (name == "root" && !defaultRoot.empty()) {
      line += " (default " + goQuoted(defaultRoot) + ")";
    }
    out += line + "\n";
  }
  return out;
}

// Reads left to right, so a repeated option keeps its last value. Help and Invalid return at once:
// options read earlier stay set and rest stays empty.
ParsedOptions parseOptions(const std::vector<std::string>& args, const std::string& defaultRoot) {
  ParsedOptions parsed;
  parsed.options.root = defaultRoot;
  auto invalid = [&](std::string message) {
    parsed.outcome = ParsedOptions::Outcome::Invalid;
    parsed.message = std::move(message);
    return parsed;
  };

  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // An empty argument, a lone dash or a plain word ends parsing and becomes the first entry of
    // rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return invalid("bad flag syntax: " + arg);
    // Moves past the option first, so that args[next] is its possible value.
    ++next;

    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so -root=a=b gives the value a=b. An empty value as in -data= still
    // counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }

    const Definition* def = nullptr;
    for (const Definition& d : kDefinitions)
      if (name == d.name) def = &d;
    if (!def) {
      // Reached only when no definition matches, so a defined option named help or h would take
      // precedence.
      if (name == "help" || name == "h") {
        parsed.outcome = ParsedOptions::Outcome::Help;
        return parsed;
      }
      return invalid("flag provided but not defined: -" + name);
    }

    if (name == "no-browser") {
      // The next argument is not consumed: in "-no-browser false" the word false ends parsing and
      // lands in rest.
      if (!hasValue) {
        parsed.options.noBrowser = true;
        continue;
      }
      auto on = parseSwitch(value);
      if (!on) return invalid("invalid boolean value " + goQuoted(value) + " for -" + name + ": parse error");
      parsed.options.noBrowser = *on;
      continue;
    }

    if (!hasValue && next < args.size()) {
      // Taken even when it begins with a dash: "-data -port" sets data to "-port".
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return invalid("flag needs an argument: -" + name);

    if (name == "port") {
      auto port = parseWholeNumber(value);
      if (!port) return invalid("invalid value " + goQuoted(value) + " for flag -" + name + ": " + port.error().message);
      // Any 64-bit number is stored, also from another base: 0x50 gives 80. No port range is
      // applied here.
      parsed.options.port = *port;
    } else if (name == "root") {
      parsed.options.root = value;
    } else {
      // Only data is left at this point; a further option with a value would land here unless it
      // gets a branch above.
      parsed.options.data = value;
    }
  }
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return parsed;
}

}  // namespace kovira
