// Writing JSON: string escapes, key order, number notation, the streaming
// writer's separators, raw compaction, typed field readers and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace kovira::json {
namespace {

TEST(JsonWrite, StringEscapes) {
  struct Case {
    // The text is a std::string because one case starts with a NUL byte, where a C string would
    // end; that case passes its length of 4 explicitly.
    std::string text, quoted;
  };
  // In the \xff case the literal is split before the b, since a hex escape would otherwise take
  // the b as one more digit.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 is left alone
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
}

// The cases sit on both sides of the layout limits: magnitudes from 1e-6 up to but not including
// 1e21 are written in full, the rest with an exponent. For 1e20 the digits are "1" and the
// exponent 20, so the point falls after 21 digits and 20 zeros are added. For 1e-6 the point is at
// -5, which puts five zeros between "0." and the 1.
TEST(JsonWrite, Numbers) {
  struct Case {
    double value;
    const char* text;
  };
  // 9007199254740993 is 2^53 + 1, which no double holds; the literal is already 9007199254740992
  // when formatNumber gets it. Negative zero needs its sign bit read, because it compares equal to
  // 0.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {-5, "-5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.2345e-10, "1.2345e-10"},
      {-1e-7, "-1e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.5e21, "2.5e+21"},
      {9007199254740993.0, "9007199254740992"},
      {29.97, "29.97"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatNumber(c.value), c.text) << c.text;
}

// Keys sort by unsigned bytes: the empty key first, then B (0x42), b (0x62), name, url, and é last
// because its first byte is 0xC3. The sort is stable, so the b holding 3 stays behind the b
// holding 1 and is the one kept from the run.
TEST(JsonWrite, GenericValuesSortKeysAndKeepTheLastRepeat) {
  Object o;
  o.push_back({"url", "u"});
  o.push_back({"name", "n"});
  o.push_back({"b", 1});
  o.push_back({"B", 2});
  o.push_back({"b", 3});
  o.push_back({"\xc3\xa9", true});
  o.push_back({"", nullptr});
  auto text = write(Value(std::move(o)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"":null,"B":2,"b":3,"name":"n","url":"u","é":true})");
}

TEST(JsonWrite, ValueKinds) {
  Array list;
  list.push_back(nullptr);
  list.push_back(true);
  list.push_back(2.5);
  list.push_back(std::int64_t{9007199254740993});  // exact when built as an integer
  list.push_back("<s>");
  // An empty container still opens a level in Writer::value, which finds no element on the next
  // pass and closes it at once.
  list.push_back(Array{});
  list.push_back(Object{});
  auto text = write(Value(std::move(list)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([null,true,2.5,9007199254740993,"\u003cs\u003e",[],{}])");
}

// The nearest double to 123456789012345678 is 123456789012345680, and that is what comes out. The
// sign of -0 survives, while the fraction in 1.0 does not.
TEST(JsonWrite, ParsedIntegersAreWrittenAsDoubles) {
  auto v = parse("[123456789012345678,-0,1.0,5]");
  ASSERT_TRUE(v);
  EXPECT_EQ(*write(*v), "[123456789012345680,-0,1,5]");
}

// The depth check runs before a container is opened, so exactly kMaxDepth nested arrays pass and
// one more is refused.
TEST(JsonWrite, NonFiniteNumbersAndDepthAreRefused) {
  EXPECT_EQ(write(Value(std::nan(""))).error().message, "json: unsupported value: NaN");
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())).error().message,
            "json: unsupported value: +Inf");
  Value deep;
  for (std::size_t i = 0; i < kMaxDepth; ++i) {
    Array a;
    a.push_back(std::move(deep));
    deep = Value(std::move(a));
  }
  EXPECT_TRUE(write(deep));
  Array a;
  a.push_back(std::move(deep));
  EXPECT_EQ(write(Value(std::move(a))).error().message, "json: exceeded max depth");
}

// A value right after a key takes no comma, because key() sets a flag that the next separate()
// clears. Otherwise the innermost open container decides: its first entry goes without a comma,
// later ones get one.
TEST(JsonWrite, StreamingWriterPlacesSeparators) {
  std::string out;
  Writer w(out);
  w.beginObject().key("id").string("a<b").key("size").integer(-42).key("duration").number(5);
  w.key("list").beginArray().number(1e21).boolean(false).null().beginObject().endObject().endArray();
  w.key("empty").beginArray().endArray().endObject();
  EXPECT_EQ(out, R"({"id":"a\u003cb","size":-42,"duration":5,"list":[1e+21,false,null,{}],"empty":[]})");

  std::string list;
  Writer l(list);
  l.beginArray();
  for (int i = 0; i < 3; ++i) {
    l.beginObject().key("i").integer(i);
    // value() writes through the same separator state as the direct calls, so a generic value can
    // follow a key. It returns a Result instead of the writer, which ends the chain here.
    ASSERT_TRUE(l.key("v").value(Value(Array{Value(i), Value("x")})));
    l.endObject();
  }
  l.endArray();
  EXPECT_EQ(list, R"([{"i":0,"v":[0,"x"]},{"i":1,"v":[1,"x"]},{"i":2,"v":[2,"x"]}])");
}

TEST(JsonWrite, RawCompactsKeepingOrderAndNumberTexts) {
  struct Case {
    std::string text, compacted;
  };
  const Case cases[] = {
      {" { \"z\" : 1.50 ,\n\t\"a\" : [ 1e5 , -0 , true , null ] } ", R"({"z":1.50,"a":[1e5,-0,true,null]})"},
      {R"("a b\n\u003c\"\\ ")", R"("a b\n\u003c\"\\ ")"},
      {"\"<&>\"", R"("\u003c\u0026\u003e")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"\"\xff" "x\"", R"("\ufffdx")"},
      {"{\"b\":1,\"a\":2,\"b\":3}", R"({"b":1,"a":2,"b":3})"},
      {"\"\\ud800\"", R"("\ud800")"},
      {"{ \"n\" : [ 1e400 , -2E+999 , 1e-400 ] }", R"({"n":[1e400,-2E+999,1e-400]})"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer w(out);
    auto r = w.raw(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(out, c.compacted) << c.text;
  }
  // Each raw() call counts as one entry of the open container, so the second piece gets its comma
  // from the writer.
  std::string out;
  Writer w(out);
  w.beginObject().key("contacts").beginArray();
  ASSERT_TRUE(w.raw(R"({ "role" : "ase" })"));
  ASSERT_TRUE(w.raw("[ ]"));
  w.endArray().endObject();
  EXPECT_EQ(out, R"({"contacts":[{"role":"ase"},[]]})");

  // The text is parsed before anything is appended, so cut-off input and two values in a row are
  // both refused without output.
  std::string bad;
  Writer b(bad);
  EXPECT_FALSE(b.raw("{\"a\":"));
  EXPECT_FALSE(b.raw("1 2"));
}

TEST(JsonWrite, RoundTrips) {
  const char* texts[] = {
      R"({"a":[1,2.5,-0,1e+21,1e-7,0.000001,"\u003c\u2028",true,false,null],"b":{"c":{}}})",
      R"([0.30000000000000004,123456789012345680000,5e-324,1.7976931348623157e+308])",
      R"("caf\u00e9 \ud83d\ude00 tab\t nl\n")",
  };
  for (const char* text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    auto once = write(*v);
    ASSERT_TRUE(once);
    auto again = parse(*once);
    ASSERT_TRUE(again) << *once;
    EXPECT_EQ(*write(*again), *once);
  }
  // Only the first text is already in the writer's own form, with sorted keys, shortest numbers
  // and the same escapes, so it must come back byte for byte.
  EXPECT_EQ(*write(*parse(texts[0])), texts[0]);
}

// Field names match without regard to case: "id" finds ID and "hasaudio" finds hasAudio. A missing
// member counts as success and leaves the target as it was.
TEST(JsonFields, TypedReaders) {
  auto v = parse(R"({"ID":"m1","Size":1024,"duration":5,"hasAudio":true,"Width":1920.5,
                    "height":"1080","name":null,"big":1e3,"huge":99999999999999999999,"neg":-3})");
  ASSERT_TRUE(v);
  const Object& o = v->asObject();

  std::string id, name = "kept";
  // The non-zero starting values 7 and 11 show whether a target was left untouched.
  std::int64_t size = 0, height = 7, width = 0, neg = 0, big = 0, huge = 0, missing = 11;
  double duration = 0;
  bool audio = false;
  EXPECT_TRUE(readField(o, "id", id));
  EXPECT_EQ(id, "m1");
  EXPECT_TRUE(readField(o, "name", name));
  EXPECT_EQ(name, "kept");  // null leaves the field alone
  EXPECT_TRUE(readField(o, "size", size));
  EXPECT_EQ(size, 1024);
  EXPECT_TRUE(readField(o, "neg", neg));
  EXPECT_EQ(neg, -3);
  EXPECT_TRUE(readField(o, "missing", missing));
  EXPECT_EQ(missing, 11);
  EXPECT_TRUE(readField(o, "duration", duration));
  EXPECT_EQ(duration, 5);
  EXPECT_TRUE(readField(o, "hasaudio", audio));
  EXPECT_TRUE(audio);

  struct Refusal {
    Result<void> result;
    const char* message;
  };
  // The messages print the number's value, not its source text: 1e3 appears as 1000, and
  // 99999999999999999999 as the double it rounds to, 1e20 written in full. 1e3 is refused for an
  // int64 even though its value is whole.
  const Refusal refusals[] = {
      {readField(o, "width", width), "json: cannot unmarshal number 1920.5 into field width of type int64"},
      {readField(o, "height", height), "json: cannot unmarshal string into field height of type int64"},
      {readField(o, "big", big), "json: cannot unmarshal number 1000 into field big of type int64"},
      {readField(o, "huge", huge), "json: cannot unmarshal number 100000000000000000000 into field huge of type int64"},
      {readField(o, "size", id), "json: cannot unmarshal number 1024 into field size of type string"},
      {readField(o, "id", duration), "json: cannot unmarshal string into field id of type float64"},
      {readField(o, "size", audio), "json: cannot unmarshal number 1024 into field size of type bool"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.result) << r.message;
    EXPECT_EQ(r.result.error().message, r.message);
  }
  EXPECT_EQ(height, 7);

  // A number beyond a double's range, kept by the reader, fills no number field.
  auto kept = parse(R"({"duration":1e400,"size":-1e400})", Range::Keep);
  ASSERT_TRUE(kept);
  auto tooBig = readField(kept->asObject(), "duration", duration);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message,
            "json: cannot unmarshal number beyond the range of float64 into field duration of type float64");
  EXPECT_EQ(duration, 5);
  EXPECT_FALSE(readField(kept->asObject(), "size", size));
}

// With a repeated key, set() and find() both work on the last match, so the first "a" keeps its 1.
// Only the new key "c" adds a member, making four.
TEST(JsonObject, SetReplacesTheLastOrAppends) {
  Object o{{"a", 1}, {"b", 2}, {"a", 3}};
  o.set("a", "x");
  o.set("c", true);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o.members()[0].value.asNumber(), 1);
  EXPECT_EQ(o.members()[2].value.asString(), "x");
  EXPECT_EQ(o.members()[3].key, "c");
  EXPECT_EQ(o.find("a")->asString(), "x");
}

TEST(JsonValue, CopiesMovesAndAccessorsOfOtherKinds) {
  Value original = *parse(R"({"a":[1,"two",{"b":null}],"s":"text"})");
  Value copy = original;
  copy.asObject().set("s", "changed");
  EXPECT_EQ(*write(original), R"({"a":[1,"two",{"b":null}],"s":"text"})");
  EXPECT_EQ(*write(copy), R"({"a":[1,"two",{"b":null}],"s":"changed"})");

  // A value may take over one of its own children.
  Value tree = *parse("[[1,[2]],3]");
  // The source lives inside the target, so the child must be taken out before the old array is
  // released. The next case does the same with a copy from two levels down.
  tree = std::move(tree.asArray()[0]);
  EXPECT_EQ(*write(tree), "[1,[2]]");
  Value again = *parse(R"({"k":{"x":"y"}})");
  again = again.asObject().find("k")->asObject().members()[0].value;
  EXPECT_EQ(*write(again), R"("y")");

  // Reading a value as another kind gives an empty or zero result instead of failing.
  const Value number(2.5);
  EXPECT_EQ(number.asString(), "");
  EXPECT_TRUE(number.asArray().empty());
  EXPECT_TRUE(number.asObject().empty());
  EXPECT_FALSE(number.isInteger());
  EXPECT_EQ(number.asInt64(), 0);
  Value text("abc");
  EXPECT_EQ(text.asNumber(), 0);
  text.asArray().push_back(1);  // a stand-in: the value stays a string
  EXPECT_TRUE(text.isString());
  EXPECT_TRUE(text.asArray().empty());
  EXPECT_EQ(text.asString(), "abc");
  // setInteger does not turn a string into a number; the text stays.
  text.setInteger(4);
  EXPECT_EQ(text.asString(), "abc");
}

}  // namespace
}  // namespace kovira::json

namespace kovira::json {
namespace {

// Strings up to 14 bytes live in the value itself, longer ones behind it;
// empty containers own nothing until they are written to. Copies and moves
// keep every one whole, and a moved-from value is empty of its kind.
TEST(JsonValue, StringsAndContainersSurviveCopiesAndMoves) {
  // 13 to 16 step across the 14-byte limit, so both ways of storing a string are copied, moved and
  // assigned.
  for (std::size_t n : {0, 1, 13, 14, 15, 16, 100}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'q');
    Value v(text);
    Value copy(v);
    Value moved(std::move(v));
    EXPECT_EQ(copy.asString(), text);
    EXPECT_EQ(moved.asString(), text);
    EXPECT_TRUE(v.isString());
    EXPECT_EQ(v.asString(), "");
    // Starting from a number makes the first assignment change the kind; the second then replaces
    // one string with another.
    Value assigned = 5;
    assigned = copy;
    EXPECT_EQ(assigned.asString(), text);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.asString(), text);
  }
  Value list = Array{};
  EXPECT_TRUE(list.asArray().empty());
  list.asArray().push_back("a long string of more than sixteen bytes");
  Value object = Object{};
  object.asObject().set("k", list);
  Value copy = object;
  // Growing the list inside the original after the copy shows that nested containers are not
  // shared: the copy still has one element, the original two.
  object.asObject().find("k")->asArray().push_back(2);
  ASSERT_EQ(copy.asObject().find("k")->asArray().size(), 1u);
  EXPECT_EQ(copy.asObject().find("k")->asArray()[0].asString(), "a long string of more than sixteen bytes");
  EXPECT_EQ(object.asObject().find("k")->asArray().size(), 2u);
  auto written = write(copy);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"k":["a long string of more than sixteen bytes"]})");
}

}  // namespace
}  // namespace kovira::json
