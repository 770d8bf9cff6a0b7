// Reading JSON into generic values: kinds, numbers, repeated and
// case-insensitive keys, invalid UTF-8, surrogates, depth, trailing data,
// spans, error texts and the chunked stream reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json/json.h"

namespace kovira::json {
namespace {

// Serves a text in pieces of at most `step` bytes and counts what was pulled.
class PieceReader : public Reader {
 public:
  // Both arguments are taken over as they are; a `step` of 0 would make the first read look like
  // the end of the stream.
  PieceReader(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  // Hands out the least of what the caller has room for, the step, and what is left. With 7 bytes
  // of text and a step of 3 the reads give 3, 3, 1 and then 0, and that 0 is how the end of the
  // stream shows. The position moves by what was copied, so pulled() counts bytes delivered, not
  // bytes asked for.
  Result<std::size_t> read(char* out, std::size_t size) override {
    const std::size_t n = std::min({size, step_, text_.size() - pos_});
    std::memcpy(out, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t pulled() const { return pos_; }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Fails on the first read, so that StreamErrors can check that a reader's own error comes out of
// parseFirst with its text unchanged.
class FailingReader : public Reader {
 public:
  Result<std::size_t> read(char*, std::size_t) override { return failure("http: request body too large"); }
};

// Parses and writes back in one step. Failures come back as text too, so a comparison with the
// expected JSON shows the reason in the test output instead of dereferencing an empty result.
std::string compact(std::string_view text) {
  auto v = parse(text);
  if (!v) return "error: " + v.error().message;
  auto w = write(*v);
  return w ? *w : "write error: " + w.error().message;
}

TEST(JsonRead, KindsAndValues) {
  auto v = parse(R"( {"n":null,"t":true,"f":false,"x":-12.5,"s":"hi","a":[1,"2"],"o":{}} )");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_TRUE(v->isObject());
  // The reference points into `v`, which has to stay alive and unmoved for the rest of the test.
  const Object& o = v->asObject();
  EXPECT_TRUE(o.find("n")->isNull());
  EXPECT_TRUE(o.find("t")->asBool());
  EXPECT_FALSE(o.find("f")->asBool());
  EXPECT_EQ(o.find("x")->asNumber(), -12.5);
  EXPECT_EQ(o.find("s")->asString(), "hi");
  ASSERT_TRUE(o.find("a")->isArray());
  EXPECT_EQ(o.find("a")->asArray().size(), 2u);
  EXPECT_TRUE(o.find("a")->asArray()[1].isString());
  EXPECT_TRUE(o.find("o")->isObject());
  EXPECT_TRUE(o.find("o")->asObject().empty());
  // An absent key gives a null pointer, whereas the member "n" above is found and holds a null
  // value; callers can tell the two apart.
  EXPECT_EQ(o.find("missing"), nullptr);
}

TEST(JsonRead, Numbers) {
  struct Case {
    const char* text;
    double value;
    // Whether the value counts as an integer depends on the spelling as well as the size: "1.0"
    // and "1e2" are whole numbers but not integers here, because they are written with a fraction
    // or an exponent.
    bool integer;
  };
  // The two cases around the top of int64 have the same double, since 9223372036854775807 rounds
  // up to 9223372036854775808. Only the integer flag separates them. At the other end of the scale
  // 1e-400 is too small for a double and is accepted as 0, unlike 1e400 further down.
  const Case cases[] = {
      {"0", 0, true},
      {"5", 5, true},
      {"-7", -7, true},
      {"1.0", 1, false},
      {"1e2", 100, false},
      {"1E+2", 100, false},
      {"0.1", 0.1, false},
      {"9223372036854775807", 9223372036854775807.0, true},
      {"9223372036854775808", 9223372036854775808.0, false},  // beyond int64
      {"-9223372036854775808", -9223372036854775808.0, true},
      {"123456789012345678901234567890", 1.2345678901234568e29, false},
      {"2.2250738585072011e-308", 2.2250738585072011e-308, false},  // rounding-sensitive
      {"0.30000000000000004", 0.30000000000000004, false},
      {"1e-400", 0, false},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    ASSERT_TRUE(v->isNumber()) << c.text;
    // Compared exactly, not within a tolerance: a reader that is off by one unit in the last place
    // has to fail here.
    EXPECT_EQ(v->asNumber(), c.value) << c.text;
    EXPECT_EQ(v->isInteger(), c.integer) << c.text;
  }
  // Read as int64, because the double checked in the table has already lost the last digits.
  auto big = parse("9223372036854775807");
  EXPECT_EQ(big->asInt64(), INT64_MAX);

  // -0 compares equal to 0, so the sign needs signbit. The value must keep that sign and still
  // count as an integer.
  auto negZero = parse("-0");
  ASSERT_TRUE(negZero);
  EXPECT_TRUE(std::signbit(negZero->asNumber()));
  EXPECT_TRUE(negZero->isInteger());

  // Without Range::Keep a number too large for a double fails the whole parse, and the message
  // quotes it as written.
  auto huge = parse("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "json: cannot unmarshal number 1e400 into a value of type float64");
  // In steps of 3 the number -1e400 arrives as "-", "1e4" and "00", so the range check has to work
  // on the joined digits.
  PieceReader stream("{\"a\":[1,-1e400]}", 3);
  EXPECT_FALSE(parseFirst(stream));

  // Kept, such numbers read as infinities; the spans of their containers hold them as written.
  const std::string text = R"({"contact":{"n":1e400,"m":-2E+999,"k":1e-400},"after":true})";
  PieceReader keptStream(text, 3);  // numbers arrive in pieces too
  // Both results are built before the loop starts, and `kept` is a copy of each in turn, so the
  // spans checked below have also gone through a copy.
  for (auto kept : {parse(text, Range::Keep), parseFirst(keptStream, Range::Keep)}) {
    ASSERT_TRUE(kept) << kept.error().message;
    const Value& contact = *kept->asObject().find("contact");
    const Value& n = *contact.asObject().find("n");
    // HUGE_VAL is infinity for a double, and the negative number keeps its sign. 1e-400 is not out
    // of range in this sense and still reads as 0.
    EXPECT_EQ(n.asNumber(), HUGE_VAL);
    EXPECT_FALSE(n.isInteger());
    EXPECT_EQ(contact.asObject().find("m")->asNumber(), -HUGE_VAL);
    EXPECT_EQ(contact.asObject().find("k")->asNumber(), 0);
    // A span is a half-open pair of offsets into the input. Cutting it out gives back the original
    // digits, which the infinities no longer hold.
    EXPECT_EQ(text.substr(contact.sourceBegin(), contact.sourceEnd() - contact.sourceBegin()),
              R"({"n":1e400,"m":-2E+999,"k":1e-400})");
    EXPECT_TRUE(kept->asObject().find("after")->asBool());
  }
}

TEST(JsonRead, RepeatedKeysKeepAllAndFindTheLast) {
  auto v = parse(R"({"a":1,"A":2,"a":3,"b":4})");
  ASSERT_TRUE(v);
  const Object& o = v->asObject();
  // The object stores repeats as separate members in input order; choosing one is left to the
  // look-up, which is exact about case and so keeps "a" and "A" apart.
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(o.find("a")->asNumber(), 3);
  EXPECT_EQ(o.find("A")->asNumber(), 2);
  // Writing emits a repeated key once, with its last value: the 1 is gone and the 3 stays.
  EXPECT_EQ(compact(R"({"b":1,"a":2,"b":3})"), R"({"a":2,"b":3})");
}

TEST(JsonRead, FieldLookUpIgnoresCaseAndTakesTheLastMatch) {
  auto v = parse(R"({"Size":1,"width":2,"WIDTH":3,"id":"x","ID":"y","other":0})");
  ASSERT_TRUE(v);
  const Object& o = v->asObject();
  EXPECT_EQ(o.findField("size")->asNumber(), 1);
  // "width" is spelled exactly like the first of the two members, but the later "WIDTH" still
  // wins. An exact match gets no preference over position.
  EXPECT_EQ(o.findField("width")->asNumber(), 3);
  EXPECT_EQ(o.findField("Id")->asString(), "y");
  EXPECT_EQ(o.findField("heigth"), nullptr);
  // A prefix is no match: the lengths must agree before any letters are compared.
  EXPECT_EQ(o.findField("siz"), nullptr);
}

TEST(JsonRead, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string text, value;
  };
  // Each case is a JSON text with its quotes and the decoded bytes. Some literals are split in two
  // because a hex escape takes in every hex digit after it: \xff followed directly by b would be
  // read as one longer escape. The encoded surrogate ED A0 80 yields three replacements, since ED
  // may not be followed by A0 and the other two bytes cannot start a sequence.
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut-off sequence: one per byte
      {"\"\xc0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // valid stays
      {"\"\xe2\\u0041\"", "\xEF\xBF\xBD" "A"},  // raw byte before an escape
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->asString(), c.value) << c.text;
  }
  // Keys go through the same replacement as string values, so a look-up has to use the replaced
  // form.
  auto key = parse("{\"k\xff\":1}");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->asObject().members()[0].key, "k\xEF\xBF\xBD");
}

// A high surrogate followed by a low one makes a single character; any surrogate left without its
// partner becomes U+FFFD, and the parse goes on.
TEST(JsonRead, SurrogateEscapes) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBD" "x"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xf0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\\\ud800")", "\\\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->asString(), c.value) << c.text;
  }
}

TEST(JsonRead, Depth) {
  // Builds n arrays inside each other; the innermost is empty, so the depth is exactly n.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit itself is still accepted and one more level is refused, which pins the comparison on
  // both sides.
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  auto over = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "invalid character '[' exceeded max depth");
  // The brackets are never closed, so a reader that only noticed the end of the text would report
  // that instead. The expected message shows that it stops at the limit.
  auto flood = parse(std::string(100000, '['));
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().message, "invalid character '[' exceeded max depth");
  // Objects count towards the depth as arrays do. The number in the middle adds no level, and the
  // writer has to accept the same depth the reader does.
  std::string objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth, '}');
  auto deep = parse(objects);
  ASSERT_TRUE(deep) << deep.error().message;
  auto text = write(*deep);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, objects);
}

TEST(JsonRead, TrailingDataParseVersusParseFirst) {
  struct Case {
    const char* text;
    bool whole;        // parse accepts it
    const char* first;  // what parseFirst reads, compacted
  };
  // Whitespace after the value is no trailing data, so the first case passes both ways. In the
  // others parse refuses the text for what follows, while parseFirst returns the value in front of
  // it. "1 2" needs the blank, as "12" would be one number.
  const Case cases[] = {
      {" {\"a\":1} \n\t\r", true, "{\"a\":1}"},
      {"{\"a\":1} x", false, "{\"a\":1}"},
      {"[1][2]", false, "[1]"},
      {"1 2", false, "1"},
      {"\"s\"garbage", false, "\"s\""},
      {"null,", false, "null"},
      {"true}", false, "true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(parse(c.text)), c.whole) << c.text;
    auto first = parseFirst(std::string_view(c.text));
    ASSERT_TRUE(first) << c.text << ": " << first.error().message;
    EXPECT_EQ(*write(*first), c.first) << c.text;
  }
  // The message names the first byte after the value that is not whitespace.
  EXPECT_EQ(parse("{} x").error().message, "invalid character 'x' after top-level value");
}

TEST(JsonRead, ErrorTexts) {
  struct Case {
    // std::string rather than const char* for the same type on both sides of the comparison below.
    std::string text, message;
  };
  // The wording follows the token in progress. "tru" runs out of input, but "trux" meets a wrong
  // byte and names the expected one. "1.x" breaks inside the number, while in "[1.5x]" the number
  // is complete and the x is judged as what follows an array element. Control bytes and quotes
  // appear escaped in the message, and numbers out of range are quoted in full.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"{\"a\":\"b", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[1.5x]", "invalid character 'x' after array element"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"[1e99999999999999999999]", "json: cannot unmarshal number 1e99999999999999999999 into a value of type float64"},
      {"[-2e400]", "json: cannot unmarshal number -2e400 into a value of type float64"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
  }
}

// Arrays and objects know their spans, also once moved or copied and when an
// empty one is written to; other values have none.
TEST(JsonRead, SourceSpans) {
  // The leading blank shifts every offset by one, so a span counted from the first token instead
  // of the start of the text would be wrong.
  const std::string text = R"( {"a" : [1, "x\"y", {"b":null}, [ ], {"k\n":{}}], "c":-2.5e3 } )";
  auto v = parse(text);
  ASSERT_TRUE(v);
  // Cuts a value's span out of the source; it relies on the end being one past the last byte.
  auto slice = [&](const Value& x) { return text.substr(x.sourceBegin(), x.sourceEnd() - x.sourceBegin()); };
  EXPECT_EQ(slice(*v), R"({"a" : [1, "x\"y", {"b":null}, [ ], {"k\n":{}}], "c":-2.5e3 })");
  const Array& a = v->asObject().find("a")->asArray();
  EXPECT_EQ(slice(*v->asObject().find("a")), R"([1, "x\"y", {"b":null}, [ ], {"k\n":{}}])");
  EXPECT_EQ(slice(a[2]), R"({"b":null})");
  EXPECT_EQ(slice(a[3]), "[ ]");
  EXPECT_EQ(slice(a[4]), R"({"k\n":{}})");
  // The look-up takes the decoded key, a real newline, while the span still covers the source as
  // it was written with a backslash and an n.
  EXPECT_EQ(slice(*a[4].asObject().find("k\n")), "{}");
  // One each of number, string, negative number with exponent, and null: both of their offsets
  // read as 0.
  const Value* scalars[] = {&a[0], &a[1], v->asObject().find("c"), a[2].asObject().find("b")};
  for (const Value* scalar : scalars) {
    EXPECT_EQ(scalar->sourceBegin(), 0u);
    EXPECT_EQ(scalar->sourceEnd(), 0u);
  }
  // A container built in code was never in a text, so its span is empty as well.
  EXPECT_EQ(Value(Array{1}).sourceEnd(), 0u);

  // `copied` is moved from on purpose, to check both sides of the move.
  Value copied = a[2];
  Value moved = std::move(copied);
  EXPECT_EQ(slice(moved), R"({"b":null})");
  EXPECT_EQ(slice(copied), R"({"b":null})");  // what is left is empty but keeps its place
  EXPECT_TRUE(copied.asObject().empty());
  // Adding an element does not update the span: it still names "[ ]" in the source although the
  // array now holds 1. A caller that reuses source text for a changed value would lose the change.
  Value empty = a[3];
  empty.asArray().push_back(1);
  EXPECT_EQ(slice(empty), "[ ]");
}

TEST(JsonRead, StreamInOneByteChunksMatchesTheText) {
  // Chosen for tokens that are awkward to cut: escapes, a surrogate pair, invalid and incomplete
  // UTF-8, literals, and a bare number that nothing but the end of the stream terminates.
  const std::string texts[] = {
      R"( {"a":[1,2.5e-3,-0,"\u00e9\ud83d\ude00\ud800",true,false,null],"b":{"c":"x\\\"y"}} )",
      "12345",
      "\"tail\\ud800\"",
      "[\"\xff\xe2\x82\"]",
  };
  for (const std::string& text : texts) {
    auto whole = parse(text);
    ASSERT_TRUE(whole) << text;
    // A step of 1 splits every token longer than a byte, 3 and 7 shift the cuts to other places,
    // and the last delivers each text in as large a piece as the parser asks for.
    for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(1 << 20)}) {
      PieceReader in(text, step);
      auto v = parseFirst(in);
      ASSERT_TRUE(v) << text << " step " << step << ": " << v.error().message;
      // The written forms are compared with the result of parse, so the test asks for agreement
      // between both ways in, not for a particular text.
      EXPECT_EQ(*write(*v), *write(*whole)) << text << " step " << step;
      EXPECT_EQ(v->sourceBegin(), whole->sourceBegin()) << text;
      EXPECT_EQ(v->sourceEnd(), whole->sourceEnd()) << text;
    }
  }
}

TEST(JsonRead, StreamSpansCountFromTheStreamStart) {
  // The inner array lies far from the start: one byte for the bracket plus 200000 blanks put it at
  // offset 200001. An offset relative to the latest piece would come out smaller.
  std::string text = "[" + std::string(200000, ' ') + "[]]";
  PieceReader in(text, 1 << 20);
  auto v = parseFirst(in);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->asArray()[0].sourceBegin(), 200001u);
  EXPECT_EQ(v->sourceEnd(), text.size());
}

TEST(JsonRead, StreamStopsPullingAfterTheFirstValue) {
  std::string text = "{\"a\":1}" + std::string(1 << 20, 'x');
  // The value is 7 bytes long and fits the first piece of 16. The reader hands out no more than 16
  // bytes a time, so pulled() measures how often it was asked: below 64 means three pieces at the
  // most, out of more than a megabyte. The x bytes behind the value must not cause an error
  // either.
  PieceReader in(text, 16);
  auto v = parseFirst(in);
  ASSERT_TRUE(v);
  EXPECT_EQ(*write(*v), "{\"a\":1}");
  EXPECT_LT(in.pulled(), 64u);
}

TEST(JsonRead, StreamErrors) {
  struct Case {
    std::string text, message;
  };
  // Running out of input is worded differently for a stream than for a text, where it is
  // "unexpected end of JSON input". Syntax errors have the same wording both ways.
  const Case cases[] = {
      {"", "unexpected EOF"},
      {"  ", "unexpected EOF"},
      {"{\"a\":[1,", "unexpected EOF"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[tx]", "invalid character 'x' in literal true (expecting 'r')"},
  };
  for (const Case& c : cases) {
    // 64 is longer than any of the texts, so they are tried byte by byte and in one piece; the
    // message must not depend on the cuts.
    for (std::size_t step : {std::size_t(1), std::size_t(64)}) {
      PieceReader in(c.text, step);
      auto v = parseFirst(in);
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message, c.message) << c.text << " step " << step;
    }
  }
  FailingReader failing;
  auto v = parseFirst(failing);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "http: request body too large");
}

TEST(JsonRead, DeepValuesAreFreedWithoutRecursion) {
  // Built in code, far deeper than the reader accepts; destroying it must not
  // exhaust the stack.
  Value v;
  // Each round moves the value so far into a new array of one element, which keeps the loop
  // linear; copying would rebuild the whole nest every time.
  for (int i = 0; i < 200000; ++i) {
    Array a;
    a.push_back(std::move(v));
    v = Value(std::move(a));
  }
  // The writer has to report the depth and not follow it down. The destruction under test happens
  // after the last check, when `v` goes out of scope.
  auto text = write(v);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "json: exceeded max depth");
}

}  // namespace
}  // namespace kovira::json

namespace kovira::json {
namespace {

// Containers whose elements cross the builder's chunk boundaries (64, 128, ...
// and 65536 elements a chunk), nested in others whose elements lie below them.
TEST(JsonRead, LargeAndNestedContainersKeepEveryElementInOrder) {
  // Chunks of 64, 128 and so on up to 65536 elements hold 64, then 192, and finally 131008 in all
  // once the first chunk of 65536 is full. The sizes sit at and next to those sums, and 200000
  // goes on through further chunks of full size.
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 191, 192, 193, 131008, 131009, 200000};
  std::string text = "[7,{\"before\":1,\"lists\":[";
  for (std::size_t n : sizes) {
    // sizes[0] is 0 and occurs once in the list, so comparing with it tells the first container,
    // which takes no comma.
    text += n == sizes[0] ? "[" : ",[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(i);
    text += "]";
  }
  text += "],\"objects\":[";
  for (std::size_t n : sizes) {
    text += n == sizes[0] ? "{" : ",{";
    // The key carries the position and the value carries the size of the object, so a member that
    // ends up in the wrong place or the wrong object is noticed.
    for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(n);
    text += "}";
  }
  text += "],\"after\":2},8]";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().message;
  const Array& top = v->asArray();
  ASSERT_EQ(top.size(), 3u);
  // The values before and after the large containers show that the outer elements waiting below
  // them were not disturbed.
  EXPECT_EQ(top[0].asNumber(), 7);
  EXPECT_EQ(top[2].asNumber(), 8);
  const Object& o = top[1].asObject();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o.find("before")->asNumber(), 1);
  EXPECT_EQ(o.find("after")->asNumber(), 2);
  const Array& lists = o.find("lists")->asArray();
  const Array& objects = o.find("objects")->asArray();
  ASSERT_EQ(lists.size(), std::size(sizes));
  ASSERT_EQ(objects.size(), std::size(sizes));
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    // Adds the size to any failure below, since the checks themselves only show an index or an
    // element.
    SCOPED_TRACE(sizes[k]);
    const Array& list = lists[k].asArray();
    ASSERT_EQ(list.size(), sizes[k]);
    for (std::size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i].asInt64(), static_cast<std::int64_t>(i));
    // Walks the members in order instead of calling find, which searches from the back: for 200000
    // members that would be quadratic, and it would not show the order.
    const auto& members = objects[k].asObject().members();
    ASSERT_EQ(members.size(), sizes[k]);
    for (std::size_t i = 0; i < members.size(); ++i) {
      ASSERT_EQ(members[i].key, "k" + std::to_string(i));
      ASSERT_EQ(members[i].value.asInt64(), static_cast<std::int64_t>(sizes[k]));
    }
  }
}

}  // namespace
}  // namespace kovira::json

namespace kovira::json {
namespace {

// A large document's small containers share chunks: whatever is copied,
// moved or grown out of them must stay whole once the document is gone, and
// spans too wide for a value must follow it through copies and moves.
TEST(JsonRead, SmallContainersOfLargeDocumentsOutliveTheirDocument) {
  const std::string longKey = "a key of more than fourteen bytes";
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    text += i ? "," : "";
    // Odd positions hold an array of one number, even ones an object with a long key and a nested
    // array, so both element types are interleaved in the document.
    text += i % 2 ? "[" + std::to_string(i) + "]" : "{\"" + longKey + "\":" + std::to_string(i) + ",\"k\":[[]]}";
  }
  // Element 20000: the blanks push its start far into the text and make its own span long as well.
  text += "," + std::string(70000, ' ') + "{\"wide\":[" + std::string(70000, ' ') + "]}";
  text += ",[";
  // Element 20001, a single array of 70000 zeros, for a container that is large by itself.
  for (int i = 0; i < 70000; ++i) text += i ? ",0" : "0";
  text += "]]";
  // Declared outside the block below, so that they are still there when the parsed document has
  // been destroyed.
  Value copied, moved, grown, wide, large;
  {
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().message;
    Array& top = v->asArray();
    ASSERT_EQ(top.size(), 20002u);
    for (int i = 0; i < 20000; ++i) {
      const Value& item = top[static_cast<std::size_t>(i)];
      if (i % 2) {
        ASSERT_EQ(item.asArray().size(), 1u) << i;
        ASSERT_EQ(item.asArray()[0].asInt64(), i);
      } else {
        ASSERT_EQ(item.asObject().size(), 2u) << i;
        ASSERT_EQ(item.asObject().members()[0].key, longKey);
        ASSERT_EQ(item.asObject().find(longKey)->asInt64(), i);
      }
    }
    copied = top[19998];
    moved = std::move(top[19999]);
    // A copy is changed at two levels: a new member in the object, and a new element in the array
    // under "k".
    grown = top[19996];
    grown.asObject().set("added", true);
    grown.asObject().find("k")->asArray().push_back(1);
    wide = top[20000];
    // Taken over by move and then grown, so the 70000 parsed elements have to be carried along.
    large = std::move(top[20001]);
    large.asArray().push_back(1);
  }
  EXPECT_EQ(*write(copied), R"({"a key of more than fourteen bytes":19998,"k":[[]]})");
  EXPECT_EQ(*write(moved), "[19999]");
  // "added" was appended last but is written before "k": the output is in key order, not in order
  // of insertion.
  EXPECT_EQ(*write(grown), R"({"a key of more than fourteen bytes":19996,"added":true,"k":[[],1]})");
  const std::size_t wideBegin = text.find("{\"wide\"");
  EXPECT_EQ(wide.sourceBegin(), wideBegin);
  // The first closing brace after the start belongs to the wide object itself, as it holds no
  // other object; the 1 makes the end exclusive.
  EXPECT_EQ(wide.sourceEnd(), text.find('}', wideBegin) + 1);
  Value wideCopy = wide;
  // Moved after the copy was taken, so the copy must have a span of its own and not share the one
  // that moves away.
  Value wideMoved = std::move(wide);
  for (const Value* w : {&wideCopy, &wideMoved}) {
    EXPECT_EQ(w->sourceBegin(), wideBegin);
    EXPECT_EQ(*write(*w), R"({"wide":[]})");
    const Value& inner = *w->asObject().find("wide");
    // 70000 blanks and the two brackets.
    EXPECT_EQ(inner.sourceEnd() - inner.sourceBegin(), 70002u);
  }
  // The 70000 parsed zeros and the appended 1, which has to come last, with the old last element
  // still at index 69999.
  ASSERT_EQ(large.asArray().size(), 70001u);
  EXPECT_EQ(large.asArray().back().asInt64(), 1);
  EXPECT_EQ(large.asArray()[69999].asInt64(), 0);
}

}  // namespace
}  // namespace kovira::json
