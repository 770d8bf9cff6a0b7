// Pure helpers of the HTTP unit: headers, dates, query strings, content
// types and the Range header.
#include <string>

#include <gtest/gtest.h>

#include "http/dates.h"
#include "http/http.h"
#include "http/ranges.h"

namespace kovira::http {
namespace {

// Pins down the helpers that work on plain values, with no server or socket involved: header
// lists, dates, query text, content types and ranges. Most tests walk a table of literal inputs
// and expected results, using EXPECT checks that let the later rows run after a failure and
// printing the input that failed. The tests share no state, so their order does not matter. The
// rows for odd input matter most, because they fix what the helpers do with malformed or
// borderline text.
TEST(Headers, NamesCompareWithoutCaseAndSetReplacesEveryValue) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("X-Other", "o");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.values("SET-COOKIE").size(), 2u);
  EXPECT_EQ(h.get("set-COOKIE"), "a=1");
  // Both spellings added above must collapse into one field at index 0, ahead of X-Other.
  h.set("Set-Cookie", "c=3");
  EXPECT_EQ(h.values("Set-Cookie").size(), 1u);
  EXPECT_EQ(h.fields().front().second, "c=3");  // keeps the first one's place
  // Replacing a field keeps the ones after it.
  h.add("After", "kept");
  // X-Other now has a single match with After behind it, so `set` has nothing to drop and must
  // leave the tail as it is.
  h.set("x-other", "o2");
  EXPECT_EQ(h.get("After"), "kept");
  EXPECT_EQ(h.get("Set-Cookie"), "c=3");
  h.remove("x-other");
  EXPECT_FALSE(h.has("X-Other"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(HttpDate, WritesAndReadsTheThreeForms) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 1136214245 is 13150 days of 86400 seconds plus 54245, and 54245 is 15:04:05. The three parser
  // checks below must all come back to this number.
  EXPECT_EQ(httpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  // A century year is a leap year only when 400 divides it, as it does 2000.
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Times before the epoch must round down to the day before: -1 is second 86399 of day -1, not a
  // moment of day 0.
  EXPECT_EQ(httpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(parseHttpDate("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(parseHttpDate("Monday, 02-Jan-06 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(parseHttpDate("Mon Jan  2 15:04:05 2006"), 1136214245);
  // In order: empty text, a zone other than GMT, a day the month does not have, an hour past 23, a
  // one-digit day and a trailing blank. The parser must match the whole text and check the
  // calendar, not just the layout.
  const char* bad[] = {"", "Mon, 02 Jan 2006 15:04:05 UTC", "Mon, 30 Feb 2006 15:04:05 GMT",
                       "Mon, 02 Jan 2006 25:04:05 GMT", "Mon, 2 Jan 2006 15:04:05 GMT", "Mon, 02 Jan 2006 15:04:05 GMT "};
  for (const char* text : bad) EXPECT_FALSE(parseHttpDate(text).has_value()) << text;
}

TEST(Query, ReadsTheFirstValueWithFormDecoding) {
  struct Case {
    const char* query;
    const char* value;
  };
  // Names are decoded before they are compared, so `na%6De` matches `name`. A semicolon does not
  // separate pairs: `x=1;name=a` is one pair and is skipped whole, leaving no value. A parameter
  // without '=' gives the same empty text as a missing one.
  const Case cases[] = {
      {"name=a.mp4", "a.mp4"},
      {"x=1&name=My+Film.mp4&name=second", "My Film.mp4"},
      {"name=My%20Film%2Emp4", "My Film.mp4"},
      {"na%6De=k", "k"},
      {"name", ""},
      {"other=1", ""},
      {"name=%zz&name=ok", "ok"},   // a broken escape skips the pair
      {"name=a;b&name=c", "c"},     // a pair with a semicolon is skipped whole
      {"x=1;name=a", ""},
      {"&&name=%E2%80%94", "\xE2\x80\x94"},
  };
  for (const auto& k : cases) EXPECT_EQ(queryValue(k.query, "name"), k.value) << k.query;
}

TEST(Query, EscapesComponents) {
  EXPECT_EQ(queryEscape("Kovira-export_1.2~x.mp4"), "Kovira-export_1.2~x.mp4");
  EXPECT_EQ(queryEscape("My Film/a&b=c?%"), "My+Film%2Fa%26b%3Dc%3F%25");
  // Escaping works on bytes, not characters, so one two-byte UTF-8 letter becomes two escapes.
  EXPECT_EQ(queryEscape("\xC3\xA9"), "%C3%A9");
}

TEST(ContentType, TableByExtension) {
  // Only the text after the last dot of the last path element counts, in either case.
  // `dir.png/name` therefore has no extension, and a known kind of file that is not in the table
  // still gives empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"Assets/app.js", "text/javascript; charset=utf-8"},
      {"Assets/app.JS", "text/javascript; charset=utf-8"},
      {"x.css", "text/css; charset=utf-8"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"song.mp3", "audio/mpeg"},
      {"proxy.wav", "audio/wav"},
      {"font.ttf", ""},
      {"font.woff", ""},
      {"font.woff2", ""},
      {"archive.tar.gz", ""},
      {"dir.png/name", ""},
      {"README", ""},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(typeByExtension(name), type) << name;
}

TEST(ContentType, SniffsTheFirstBytes) {
  using namespace std::string_literals;
  // The `s` suffix keeps zero bytes inside a literal, where a plain one would end at the first.
  // The literals before `ftyp` are split because the hex escape would otherwise take in the `f` as
  // another digit. In the last row the control byte sits at index 512, just past the part that is
  // looked at, so the content still counts as text.
  const std::pair<std::string, std::string> cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
      {"\0\0\0\x18" "ftypqt  \0\0\0\0qt  qt  "s, "application/octet-stream"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"\0\x01\0\0\0\x10"s, "font/ttf"},
      {"OTTO\0\x10"s, "font/otf"},
      {"wOFF\0\x01"s, "font/woff"},
      {"wOF2\0\x01"s, "font/woff2"},
      {std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"\x1F\x8B\x08\0", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"4.1.7-linux-qa", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"binary\x01", "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  for (const auto& [head, type] : cases) EXPECT_EQ(sniffContentType(head), type) << head;
}

TEST(Ranges, ParsesTheRangeHeader) {
  struct Case {
    const char* header;
    RangeStatus status;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  // Expected ranges are pairs of start and length for a content of 100 bytes. An end past the
  // content is cut, so `95-200` gives 100 - 95 = 5 bytes, and a suffix longer than the content
  // gives all of it. A range that starts at 100 is dropped when another one fits; when none is
  // left the status is noOverlap, while bad syntax or a number too big for 64 bits is invalid.
  const Case cases[] = {
      {"", RangeStatus::ok, {}},
      {"bytes=0-9", RangeStatus::ok, {{0, 10}}},
      {"bytes= 0 - 9 ,", RangeStatus::ok, {{0, 10}}},
      {"bytes=90-", RangeStatus::ok, {{90, 10}}},
      {"bytes=95-200", RangeStatus::ok, {{95, 5}}},
      {"bytes=-5", RangeStatus::ok, {{95, 5}}},
      {"bytes=-500", RangeStatus::ok, {{0, 100}}},
      {"bytes=0-0,-1", RangeStatus::ok, {{0, 1}, {99, 1}}},
      {"bytes=100-,0-1", RangeStatus::ok, {{0, 2}}},
      {"bytes=100-", RangeStatus::noOverlap, {}},
      {"bytes=-0", RangeStatus::noOverlap, {}},
      {"bytes=5-1", RangeStatus::invalid, {}},
      {"bytes=--5", RangeStatus::invalid, {}},
      {"bytes=1", RangeStatus::invalid, {}},
      {"bytes=a-b", RangeStatus::invalid, {}},
      {"bytes=-", RangeStatus::invalid, {}},
      {"bytes=99999999999999999999-", RangeStatus::invalid, {}},
      {"Bytes=0-1", RangeStatus::invalid, {}},
  };
  for (const auto& k : cases) {
    const RangeParse parsed = parseRange(k.header, 100);
    EXPECT_EQ(parsed.status, k.status) << k.header;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& r : parsed.ranges) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, k.ranges) << k.header;
  }
  // Empty content has no byte to give, so even a well-formed suffix or open range overlaps
  // nothing.
  EXPECT_EQ(parseRange("bytes=-5", 0).status, RangeStatus::noOverlap);
  EXPECT_EQ(parseRange("bytes=0-", 0).status, RangeStatus::noOverlap);
}

}  // namespace
}  // namespace kovira::http
