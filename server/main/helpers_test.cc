/*
 * Pins the exact text, headers and file effects that callers of the shared helpers depend on. The
 * pure helpers run through input and output tables, where one loop checks the rows and prints the
 * failing input. The two answer forms write into a recording writer, and the replacing write works
 * in a temporary folder. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "main/server.h"
#include "render/numbers.h"
#include "support/recording_writer.h"
#include "support/testing.h"

namespace kovira {
namespace {

TEST(Id, ThirtyTwoLowercaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string value = id();
    ASSERT_EQ(value.size(), 32u);
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The rows fix the order of steps: replace, strip dots and underscores at both ends, then cut to
// 100 bytes. In the last row the text ends in 'x', so nothing is stripped, and the cut then leaves
// a final dot.
TEST(Safe, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "Kovira"},
      {"._._", "Kovira"},
      {"My clip (final).mp4", "My_clip__final_.mp4"},
      {"a/b\\c:d", "a_b_c_d"},
      {".hidden", "hidden"},
      {"\xC3\xA9t\xC3\xA9", "t"},                 // été: one '_' per character, then stripped
      {"x\xC3\xA9y", "x_y"},                      // a two-byte character is one '_'
      {"x\xFF\xFEy", "x__y"},                     // each invalid byte is one '_'
      {"x\xE2\x82y", "x__y"},                     // a cut sequence: one '_' per byte
      {"a\xF0\x9F\x8E\xAC" "b", "a_b"},           // four-byte character
      {"__a.b__", "a.b"},
      {std::string(300, 'a'), std::string(100, 'a')},
      {std::string(99, 'a') + "._x", std::string(99, 'a') + "."},  // the cut comes after the strip
  };
  for (const auto& c : cases) EXPECT_EQ(safe(c.in), c.out) << c.in;
}

json::Object one(json::Value v) { return json::Object{{"k", std::move(v)}}; }

// The fallback -1 marks a refusal, so a parsed 0 stays distinct from it: "1e-400" underflows to a
// valid 0, while "1e400" overflows and is refused. "0X1.8P1" is 1.5 times 2, hence 3.
TEST(Number, Table) {
  const struct {
    json::Value value;
    double expected;
  } cases[] = {
      {0.0, 0},
      {24.0, 24},
      {"24", 24},
      {"-2.5e1", -25},
      {"+.5", 0.5},
      {"5.", 5},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"0x_1p0", 1},
      {"1e-400", 0},
      {"24fps", -1},
      {" 24", -1},
      {"24 ", -1},
      {"", -1},
      {"1e400", -1},
      {"NaN", -1},
      {"inf", -1},
      {"Infinity", -1},
      {"0x1", -1},     // hexadecimal needs its binary exponent
      {"1_000", -1},   // underscores only with a base prefix
      {"0x1__0p0", -1},
      {"1e", -1},
      {".", -1},
      {true, -1},
      {nullptr, -1},
      {json::Array{}, -1},
      {json::Object{}, -1},
  };
  for (const auto& c : cases) {
    const double got = number(one(c.value), "k", -1);
    EXPECT_EQ(got, c.expected) << (c.value.isString() ? c.value.asString() : "non-string");
  }
  // A second fallback value shows that an absent key returns the argument itself.
  EXPECT_EQ(number(json::Object{}, "k", 7), 7);
}

// The type set beforehand must be replaced, and "name" comes out before "url" although it was
// given second.
TEST(Respond, JsonAnswerWithLineFeedAndClassicEscapes) {
  testing::RecordingWriter w;
  w.header().set("Content-Type", "text/plain");
  respond(w, json::Value(json::Object{{"url", "a<b"}, {"name", "n"}}));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"name\":\"n\",\"url\":\"a\\u003cb\"}\n");
}

TEST(Fail, PlainTextErrorWith400) {
  testing::RecordingWriter w;
  // A length set for another body would misdescribe the error text, so it must be gone from the
  // sent headers.
  w.header().set("Content-Length", "99");
  fail(w, Error{"Media is missing; reopen its portable project or import it again"});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headerValue("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sentHeaders().has("Content-Length"));
  EXPECT_EQ(w.body, "Media is missing; reopen its portable project or import it again\n");
}

TEST(Atomic, ReplacesTheFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.file("doc.json");
  testing::writeFile(path, "old");
  ASSERT_TRUE(atomic(path, "new contents"));
  EXPECT_EQ(testing::readFile(path), "new contents");
  EXPECT_FALSE(testing::pathExists(path + ".tmp"));
}

// The temporary file is created beside its target, so a missing parent already fails there and
// must not be created on the way.
TEST(Atomic, MissingFolderFailsAndLeavesTheTargetAlone) {
  testing::TempDir dir;
  auto r = atomic(dir.file("missing/doc.json"), "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_FALSE(testing::pathExists(dir.file("missing")));
}

}  // namespace
}  // namespace kovira
