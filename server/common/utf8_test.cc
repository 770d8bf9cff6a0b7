// The one UTF-8 rule: what decodes, what counts as one invalid character, and
// how rewriting replaces it.
#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace kovira::utf8 {
namespace {

TEST(Utf8, DecodesValidSequencesAndRefusesEachBadByteAlone) {
  const struct {
    std::string text;
    char32_t first;  // the character at offset 0
    std::size_t width;
    std::string rewritten;
  } cases[] = {
      {"A", U'A', 1, "A"},
      {"\xC3\xA9", U'\u00E9', 2, "\xC3\xA9"},
      {"\xE2\x82\xAC", U'\u20AC', 3, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, "\xF4\x8F\xBF\xBF"},
      {"\xC0\xAF", kInvalid, 1, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xE0\x80\xAF", kInvalid, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", kInvalid, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", kInvalid, 1,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x82", kInvalid, 1, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
      {"\x80x", kInvalid, 1, "\xEF\xBF\xBDx"},                // stray continuation
      {"abcdefghij\xFF", U'a', 1, "abcdefghij\xEF\xBF\xBD"},  // past the eight-byte stride
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rewritten);
    std::size_t width = 0;
    EXPECT_EQ(decode(c.text, 0, width), c.first);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(valid(c.text), c.text == c.rewritten);
    std::string s = c.text;
    replaceInvalid(s);
    EXPECT_EQ(s, c.rewritten);
    EXPECT_TRUE(valid(s));
  }
}

}  // namespace
}  // namespace kovira::utf8
