// Command-line parsing: spellings, values, stops and errors, as a table.
#include "launcher/options.h"

#include <gtest/gtest.h>

namespace kovira {
namespace {

using Outcome = ParsedOptions::Outcome;

struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string root = "/opt/kovira";
  std::int64_t port = kDefaultPort;
  std::string data;
  bool noBrowser = false;
  std::string message;
  std::vector<std::string> rest;
};

TEST(ParseOptions, Table) {
  const Case cases[] = {
      {{}, Outcome::Parsed},
      {{"-root", "/srv/k", "--data=d", "-port=47654", "--no-browser"}, Outcome::Parsed, "/srv/k", 47654, "d", true},
      {{"--root=/a", "-root", "/b"}, Outcome::Parsed, "/b"},  // the last one counts
      {{"--data", "--port"}, Outcome::Parsed, "/opt/kovira", kDefaultPort, "--port"},  // a value may look like an option
      {{"--data="}, Outcome::Parsed},
      {{"-root=a=b"}, Outcome::Parsed, "a=b"},
      {{"--port", "0x10"}, Outcome::Parsed, "/opt/kovira", 16},
      {{"--port=0o17"}, Outcome::Parsed, "/opt/kovira", 15},
      {{"--port=0b101"}, Outcome::Parsed, "/opt/kovira", 5},
      {{"--port=017"}, Outcome::Parsed, "/opt/kovira", 15},
      {{"--port=-1"}, Outcome::Parsed, "/opt/kovira", -1},
      {{"--port=+80"}, Outcome::Parsed, "/opt/kovira", 80},
      {{"--port=0x_1F"}, Outcome::Parsed, "/opt/kovira", 31},
      {{"--port=47_653"}, Outcome::Parsed, "/opt/kovira", 47653},
      {{"--port=9223372036854775807"}, Outcome::Parsed, "/opt/kovira", INT64_MAX},
      {{"--port=-9223372036854775808"}, Outcome::Parsed, "/opt/kovira", INT64_MIN},
      // Switch spellings; a separate argument is not its value.
      {{"-no-browser=t"}, Outcome::Parsed, "/opt/kovira", kDefaultPort, "", true},
      {{"--no-browser=True"}, Outcome::Parsed, "/opt/kovira", kDefaultPort, "", true},
      {{"--no-browser", "--no-browser=FALSE"}, Outcome::Parsed},
      {{"--no-browser=0"}, Outcome::Parsed},
      {{"--no-browser", "false", "--port=1"}, Outcome::Parsed, "/opt/kovira", kDefaultPort, "", true, "", {"false", "--port=1"}},
      // "--" and the first non-option end the options.
      {{"--", "--port=1"}, Outcome::Parsed, "/opt/kovira", kDefaultPort, "", false, "", {"--port=1"}},
      {{"file", "--port=1"}, Outcome::Parsed, "/opt/kovira", kDefaultPort, "", false, "", {"file", "--port=1"}},
      {{"-", "--port=1"}, Outcome::Parsed, "/opt/kovira", kDefaultPort, "", false, "", {"-", "--port=1"}},
      // Help in every spelling.
      {{"-h"}, Outcome::Help},
      {{"--help"}, Outcome::Help},
      {{"-help=1"}, Outcome::Help},
      {{"--port=1", "--h", "--bogus"}, Outcome::Help},
      // Errors.
      {{"-x"}, Outcome::Invalid, "", 0, "", false, "flag provided but not defined: -x"},
      {{"--Port=1"}, Outcome::Invalid, "", 0, "", false, "flag provided but not defined: -Port"},
      {{"---port=1"}, Outcome::Invalid, "", 0, "", false, "bad flag syntax: ---port=1"},
      {{"-=1"}, Outcome::Invalid, "", 0, "", false, "bad flag syntax: -=1"},
      {{"--port"}, Outcome::Invalid, "", 0, "", false, "flag needs an argument: -port"},
      {{"-root"}, Outcome::Invalid, "", 0, "", false, "flag needs an argument: -root"},
      {{"--port", "abc"}, Outcome::Invalid, "", 0, "", false, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port="}, Outcome::Invalid, "", 0, "", false, "invalid value \"\" for flag -port: parse error"},
      {{"--port=08"}, Outcome::Invalid, "", 0, "", false, "invalid value \"08\" for flag -port: parse error"},
      {{"--port=0x"}, Outcome::Invalid, "", 0, "", false, "invalid value \"0x\" for flag -port: parse error"},
      {{"--port=1__0"}, Outcome::Invalid, "", 0, "", false, "invalid value \"1__0\" for flag -port: parse error"},
      {{"--port=_10"}, Outcome::Invalid, "", 0, "", false, "invalid value \"_10\" for flag -port: parse error"},
      {{"--port=10_"}, Outcome::Invalid, "", 0, "", false, "invalid value \"10_\" for flag -port: parse error"},
      {{"--port= 1"}, Outcome::Invalid, "", 0, "", false, "invalid value \" 1\" for flag -port: parse error"},
      {{"--port=1.0"}, Outcome::Invalid, "", 0, "", false, "invalid value \"1.0\" for flag -port: parse error"},
      {{"--port=9223372036854775808"}, Outcome::Invalid, "", 0, "", false,
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"--port=0x1ffffffffffffffff"}, Outcome::Invalid, "", 0, "", false,
       "invalid value \"0x1ffffffffffffffff\" for flag -port: value out of range"},
      {{"--port=\t\"\\\xff"}, Outcome::Invalid, "", 0, "", false,
       "invalid value \"\\t\\\"\\\\\\xff\" for flag -port: parse error"},
      {{"--no-browser=yes"}, Outcome::Invalid, "", 0, "", false, "invalid boolean value \"yes\" for -no-browser: parse error"},
      {{"--no-browser="}, Outcome::Invalid, "", 0, "", false, "invalid boolean value \"\" for -no-browser: parse error"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    const ParsedOptions p = parseOptions(c.args, "/opt/kovira");
    ASSERT_EQ(p.outcome, c.outcome);
    if (c.outcome == Outcome::Invalid) {
      EXPECT_EQ(p.message, c.message);
      continue;
    }
    if (c.outcome == Outcome::Help) continue;
    EXPECT_EQ(p.options.root, c.root);
    EXPECT_EQ(p.options.port, c.port);
    EXPECT_EQ(p.options.data, c.data);
    EXPECT_EQ(p.options.noBrowser, c.noBrowser);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(ParseOptions, UsageListsEveryOptionWithItsDefault) {
  EXPECT_EQ(usageText("/opt/my \"kovira\""),
            "Usage of kovira:\n"
            "  -data string\n    \tLocal data directory\n"
            "  -no-browser\n    \tDo not open browser\n"
            "  -port int\n    \tLoopback port (default 47653)\n"
            "  -root string\n    \tApplication folder (default \"/opt/my \\\"kovira\\\"\")\n");
}

TEST(Quoted, EscapesLikeGo) {
  EXPECT_EQ(quoted("plain"), "\"plain\"");
  EXPECT_EQ(quoted("caf\xc3\xa9 \xe2\x80\x94"), "\"caf\xc3\xa9 \xe2\x80\x94\"");  // printable runes stay
  EXPECT_EQ(quoted(std::string("a\0b\x7f", 4)), "\"a\\x00b\\x7f\"");
  EXPECT_EQ(quoted("\xc2\x85\xe2\x80\xa8\xc0\x80"), "\"\\u0085\\u2028\\xc0\\x80\"");  // overlong form is invalid
}

}  // namespace
}  // namespace kovira
