// Command-line parsing: spellings, values, stops and errors, as a table.
#include "launcher/options.h"

#include <gtest/gtest.h>

namespace kovira {
namespace {

using Outcome = ParsedOptions::Outcome;

// The defaults are what an empty command line must parse to, so a row names just the fields it
// changes. Arguments are positional: a row that expects only another port still has to repeat
// "/opt/kovira" in front of it.
Options with(std::string root = "/opt/kovira", std::int64_t port = kDefaultPort, std::string data = "",
             bool noBrowser = false) {
  return Options{std::move(root), port, std::move(data), noBrowser};
}

// Brackets keep argument borders and blanks visible in a failure message: {"--port", "0x10"}
// prints as "[--port] [0x10] ", and an empty argument as "[] ".
std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

TEST(ParseOptions, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Options expected;
    // What is left after the options, in the order given; a terminating "--" is dropped, while a
    // lone "-" is kept.
    std::vector<std::string> rest;
  };
  const std::vector<std::string> none;
  // A prefix picks the base of a port: 0x1f is 1*16+15 = 31, and both 0o17 and the bare leading
  // zero of 017 give 1*8+7 = 15. Zero, negative and extreme 64-bit values count as parsed, because
  // the check for 1 to 65525 comes later, in serve of run.cc.
  const Case cases[] = {
      {{}, with(), none},
      {{"-root", "/srv/k", "--data=d", "-port=47654", "--no-browser"}, with("/srv/k", 47654, "d", true), none},
      {{"--root=/a", "-root", "/b"}, with("/b"), none},  // the last one counts
      {{"--data", "--port"}, with("/opt/kovira", kDefaultPort, "--port"), none},  // a value may look like an option
      {{"--data="}, with(), none},
      {{"-root=a=b"}, with("a=b"), none},
      {{"--port", "0x10"}, with("/opt/kovira", 16), none},
      {{"--port=0X1f"}, with("/opt/kovira", 31), none},
      {{"--port=0o17"}, with("/opt/kovira", 15), none},
      {{"--port=0b101"}, with("/opt/kovira", 5), none},
      {{"--port=017"}, with("/opt/kovira", 15), none},
      {{"--port=0"}, with("/opt/kovira", 0), none},
      {{"--port=-1"}, with("/opt/kovira", -1), none},
      {{"--port=+80"}, with("/opt/kovira", 80), none},
      {{"--port=0x_1F"}, with("/opt/kovira", 31), none},
      {{"--port=0_17"}, with("/opt/kovira", 15), none},
      {{"--port=0b1_0_1"}, with("/opt/kovira", 5), none},
      {{"--port=9223372036854775807"}, with("/opt/kovira", INT64_MAX), none},
      {{"--port=-9223372036854775808"}, with("/opt/kovira", INT64_MIN), none},
      // Switch spellings; a separate argument is not its value.
      {{"-no-browser=t"}, with("/opt/kovira", kDefaultPort, "", true), none},
      {{"--no-browser=True"}, with("/opt/kovira", kDefaultPort, "", true), none},
      {{"--no-browser=TRUE"}, with("/opt/kovira", kDefaultPort, "", true), none},
      {{"--no-browser=1"}, with("/opt/kovira", kDefaultPort, "", true), none},
      {{"--no-browser", "--no-browser=FALSE"}, with(), none},
      {{"--no-browser", "-no-browser=F"}, with(), none},
      {{"--no-browser=0"}, with(), none},
      {{"--no-browser", "false", "--port=1"}, with("/opt/kovira", kDefaultPort, "", true), {"false", "--port=1"}},
      // "--" and the first non-option end the options.
      {{"--", "--port=1"}, with(), {"--port=1"}},
      {{"file", "--port=1"}, with(), {"file", "--port=1"}},
      {{"-", "--port=1"}, with(), {"-", "--port=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    // The default root passed in has to equal the default of with(), or the rows that give no
    // -root would fail.
    const ParsedOptions p = parseOptions(c.args, "/opt/kovira");
    // A row with another outcome ends the whole test here; a wrong field below is reported and the
    // loop goes on.
    ASSERT_EQ(p.outcome, Outcome::Parsed) << p.message;
    EXPECT_EQ(p.options.root, c.expected.root);
    EXPECT_EQ(p.options.port, c.expected.port);
    EXPECT_EQ(p.options.data, c.expected.data);
    EXPECT_EQ(p.options.noBrowser, c.expected.noBrowser);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(ParseOptions, HelpInEverySpelling) {
  // The last row shows that parsing stops at the help option: the unknown --bogus behind it does
  // not turn the outcome into Invalid.
  const std::vector<std::vector<std::string>> cases{
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=1"}, {"--port=1", "--h", "--bogus"}};
  for (const auto& args : cases) EXPECT_EQ(parseOptions(args, "/opt/kovira").outcome, Outcome::Help) << shown(args);
}

TEST(ParseOptions, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name an option with one dash however many were typed, but a syntax error repeats the
  // argument as it was. Underscores need a base prefix, so 47_653 is refused although 0x_1F is
  // accepted, and 08 fails because its leading zero makes it octal. A well-formed number outside
  // 64 bits gets its own ending: 9223372036854775808 is one more than INT64_MAX.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--Port=1"}, "flag provided but not defined: -Port"},
      {{"--port=1", "-nobrowser"}, "flag provided but not defined: -nobrowser"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"-root"}, "flag needs an argument: -root"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"--port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"--port=0b2"}, "invalid value \"0b2\" for flag -port: parse error"},
      {{"--port=47_653"}, "invalid value \"47_653\" for flag -port: parse error"},
      {{"--port=0x1__0"}, "invalid value \"0x1__0\" for flag -port: parse error"},
      {{"--port=_10"}, "invalid value \"_10\" for flag -port: parse error"},
      {{"--port=0x10_"}, "invalid value \"0x10_\" for flag -port: parse error"},
      {{"--port=0x_"}, "invalid value \"0x_\" for flag -port: parse error"},
      {{"--port=--1"}, "invalid value \"--1\" for flag -port: parse error"},
      {{"--port= 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"--port=1.0"}, "invalid value \"1.0\" for flag -port: parse error"},
      {{"--port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"--port=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"--port=0x1ffffffffffffffff"}, "invalid value \"0x1ffffffffffffffff\" for flag -port: value out of range"},
      {{"--port=\t\"\\\xff"}, "invalid value \"\\t\\\"\\\\\\xff\" for flag -port: parse error"},
      {{"--no-browser=yes"}, "invalid boolean value \"yes\" for -no-browser: parse error"},
      {{"--no-browser="}, "invalid boolean value \"\" for -no-browser: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const ParsedOptions p = parseOptions(c.args, "/opt/kovira");
    ASSERT_EQ(p.outcome, Outcome::Invalid);
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(ParseOptions, UsageListsEveryOptionWithItsDefault) {
  // Options come in alphabetical order, and the empty data folder and the false switch show no
  // default. The root's default is the argument of usageText, quoted with its inner quotes
  // escaped. 47653 is written out, so a changed kDefaultPort fails here.
  EXPECT_EQ(usageText("/opt/my \"kovira\""),
            "Usage of kovira:\n"
            "  -data string\n    \tLocal data directory\n"
            "  -no-browser\n    \tDo not open browser\n"
            "  -port int\n    \tLoopback port (default 47653)\n"
            "  -root string\n    \tApplication folder (default \"/opt/my \\\"kovira\\\"\")\n");
}

TEST(GoQuoted, EscapesLikeGo) {
  EXPECT_EQ(goQuoted("plain"), "\"plain\"");
  EXPECT_EQ(goQuoted("caf\xc3\xa9 \xe2\x80\x94"), "\"caf\xc3\xa9 \xe2\x80\x94\"");  // printable runes stay
  // The length is given because the zero byte would otherwise end the string after "a"; the four
  // bytes are a, 0, b and 0x7f.
  EXPECT_EQ(goQuoted(std::string("a\0b\x7f", 4)), "\"a\\x00b\\x7f\"");
  EXPECT_EQ(goQuoted("\xc2\x85\xe2\x80\xa8\xc0\x80"), "\"\\u0085\\u2028\\xc0\\x80\"");  // overlong form is invalid
}

}  // namespace
}  // namespace kovira
