/*
 * Tests parse_json, parse_json_bounded and to_json against one another. Most checks parse a text
 * and compare what to_json writes for it, so a failure can come from either reading or writing.
 * The table rows check the accept-or-refuse verdict and the output together. The named tests cover
 * member order and value kinds, overflow to infinity, the nesting limit, the value-count bound, a
 * long-string threshold that must never change a result, and append_json_text_giving_back writing
 * exactly what append_json_text writes.
 */
#include "api/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace korvane::http {
namespace {

// One table row: the input and what to_json must write for its parse. reserialized carries both
// the verdict and the expected output.
struct ParseCase {
  std::string text;
  std::optional<std::string> reserialized;  // nullopt: malformed
};

class ParseJsonTest : public ::testing::TestWithParam<ParseCase> {};

// The verdict is asserted first so that a wrongly refused text never reaches the dereference
// below. Streaming the text names the failing row.
TEST_P(ParseJsonTest, ParsesOrRefuses) {
  const ParseCase& c = GetParam();
  std::optional<Value> v = parse_json(c.text);
  ASSERT_EQ(v.has_value(), c.reserialized.has_value()) << c.text;
  if (v) {
    EXPECT_EQ(to_json(*v), *c.reserialized);
  }
}

// Rows cover the duplicate-key rule ("k" keeps its first place and takes 3), integers beyond 64
// bits kept exact, and floats that overflow (written back as null) or underflow (0.0). They also
// cover malformed numbers after an overflowing one, which must stay refused and not be swallowed
// with it. "1e2" reads as a float, so it is written as 100.0, not 100.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseJsonTest,
    ::testing::Values(
        ParseCase{R"({"b": 1, "a": [true, null, "x"]})",
                  R"({"b":1,"a":[true,null,"x"]})"},
        ParseCase{R"({"k": 1, "j": 2, "k": 3})", R"({"k":3,"j":2})"},
        ParseCase{"[1, 2]", "[1,2]"}, ParseCase{"null", "null"},
        ParseCase{" \"t\" ", "\"t\""}, ParseCase{"1.5", "1.5"},
        ParseCase{"1e2", "100.0"},
        ParseCase{"18446744073709551615", "18446744073709551615"},
        ParseCase{"-123456789012345678901234567890",
                  "-123456789012345678901234567890"},
        ParseCase{R"({"u": "\u00e9\ud83d\ude00"})",
                  R"({"u":"\u00e9\ud83d\ude00"})"},
        ParseCase{"1e400", "null"},
        ParseCase{"[1e400, 2, -1.5E+999, 3.0]", "[null,2,null,3.0]"},
        ParseCase{R"({"a": "1e400", "b": 1e400, "c": 1e-400})",
                  R"({"a":"1e400","b":null,"c":0.0})"},
        ParseCase{"1" + std::string(400, '0'), "1" + std::string(400, '0')},
        ParseCase{"[1e400,]", std::nullopt}, ParseCase{"1e400x", std::nullopt},
        // Malformed numbers after an overflowing one stay malformed.
        ParseCase{"[1e400, 01e400]", std::nullopt},
        ParseCase{"[1e400, 1.e400]", std::nullopt},
        ParseCase{"[1e400, -.5e999]", std::nullopt},
        ParseCase{"[1e400, 1e400.5]", std::nullopt},
        ParseCase{"[1e400, 1e+-400]", std::nullopt},
        ParseCase{"", std::nullopt}, ParseCase{"   ", std::nullopt},
        ParseCase{"{", std::nullopt}, ParseCase{"{} x", std::nullopt},
        ParseCase{"{'a': 1}", std::nullopt},
        ParseCase{"\"\xff\"", std::nullopt}, ParseCase{"NaN", std::nullopt}));

// Members are read by position, not by key, so this fails if parsing sorts them. The 2.0 must stay
// a float although its value is whole.
TEST(ParseJson, KeepsMemberOrderAndTypes) {
  std::optional<Value> v = parse_json(R"({"z": 1, "a": 2.0, "m": "t"})");
  ASSERT_TRUE(v && v->is_map());
  const ValueMap& map = v->as_map();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at_index(0).first.as_text(), "z");
  EXPECT_TRUE(map.at_index(0).second.is_int());
  EXPECT_TRUE(map.at_index(1).second.is_float());
  EXPECT_TRUE(map.at_index(2).second.is_text());
}

// The grammar sets no range on numbers: beyond the double range they read
// as infinity of their sign, placed where they were written.
TEST(ParseJson, NumbersBeyondTheDoubleRangeAreInfinite) {
  // The first member is a text that looks like an overflowing number: the overflow handling must
  // leave text values alone.
  std::optional<Value> v =
      parse_json(R"({"x": "\"1e999", "a": 1e400, "l": [7, -2E+999, 1.5]})");
  ASSERT_TRUE(v && v->is_map());
  const ValueMap& map = v->as_map();
  EXPECT_EQ(map.at_index(0).second.as_text(), "\"1e999");
  ASSERT_TRUE(map.at_index(1).second.is_float());
  // Exact comparison with HUGE_VAL: the value must be infinity, not the largest finite double.
  EXPECT_EQ(map.at_index(1).second.as_float(), HUGE_VAL);
  EXPECT_EQ(text_form(map.at_index(1).second), "inf");
  const ValueList& list = map.at_index(2).second.as_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].as_int(), 7);
  EXPECT_EQ(list[1].as_float(), -HUGE_VAL);
  EXPECT_EQ(text_form(list[1]), "-inf");
  EXPECT_EQ(list[2].as_float(), 1.5);
}

// kMaxJsonDepth brackets in a row parse and one more is refused, so a depth of exactly
// kMaxJsonDepth is accepted.
TEST(ParseJson, RefusesNestingBeyondTheLimit) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parse_json(deep).has_value());
  // A huge unterminated nesting stops at the limit without exhausting the
  // stack.
  EXPECT_FALSE(parse_json(std::string(1000000, '[')).has_value());
}

// Every value counts, nested ones and containers included; the parse
// stops at the first value past the bound.
TEST(ParseJsonBounded, CountsEveryValue) {
  // values is the exact bound at which the text still parses. One below it, too_many_values must
  // be set and no value given.
  struct Case {
    std::string text;
    size_t values;  // in the text
  };
  // Each container counts once besides its members, and keys do not count.
  // {"a":{"b":null,"c":[true,"x",{}]}} is the outer object, the inner object, null, the list and
  // its three members: seven. An overflowing number counts as one value like any other.
  const Case cases[] = {
      {"1", 1},
      {"{}", 1},
      {R"({"a":[1,2]})", 4},
      {R"({"a":{"b":null,"c":[true,"x",{}]}})", 7},
      {"[[[]]]", 3},
      {R"({"big":1e400,"l":[-2E+999]})", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BoundedJson exact = parse_json_bounded(c.text, c.values);
    ASSERT_TRUE(exact.value.has_value());
    EXPECT_FALSE(exact.too_many_values);
    // The bounded result must match the unbounded one, compared through to_json.
    EXPECT_EQ(to_json(*exact.value), to_json(*parse_json(c.text)));
    // Every row counts at least one value, so c.values - 1 never wraps.
    BoundedJson less = parse_json_bounded(c.text, c.values - 1);
    EXPECT_FALSE(less.value.has_value());
    EXPECT_TRUE(less.too_many_values);
  }
  // Malformed within the bound is no value, and not too many.
  BoundedJson bad = parse_json_bounded("[1,2", 10);
  EXPECT_FALSE(bad.value.has_value());
  EXPECT_FALSE(bad.too_many_values);
  // Past the bound before the text goes wrong: too many.
  EXPECT_TRUE(parse_json_bounded("[1,2,3,", 2).too_many_values);
}

// The text holds over three million values against a bound of kMaxJsonValues, so the result must
// be too_many_values with no value. The reserve keeps building the six-megabyte text to one
// allocation.
TEST(ParseJsonBounded, StopsEarlyInAHugeList) {
  std::string text = R"({"tag":[)";
  text.reserve(2 * 3'000'000 + 16);
  for (int i = 0; i < 3'000'000; ++i) text += "0,";
  text += "0]}";
  BoundedJson read = parse_json_bounded(text, kMaxJsonValues);
  EXPECT_TRUE(read.too_many_values);
  EXPECT_FALSE(read.value.has_value());
}

// Strings read apart from the library (every one, with a threshold of
// one byte) give exactly what the library gives, and are refused exactly
// where it refuses them.
TEST(ParseJsonBounded, LongStringsReadApartAsTheLibraryReadsThem) {
  const std::string texts[] = {
      R"({"a": "plain", "b": ["x", {"c": "y"}], "d": 1e400, "e": "z"})",
      R"("esc \" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u20AC \ud83d\ude00")",
      "\"utf-8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"",
      R"({"k\u0041y": "v", "kAy": "w"})",
      R"(["\ud83d"])",
      R"(["\ude00"])",
      R"(["\ud83d\u0041"])",
      R"(["\ud83dx"])",
      R"(["\u12"])",
      R"(["\u12G4"])",
      R"(["\x"])",
      R"(["\'"])",
      "[\"tab\there\"]",
      "[\"nl\nhere\"]",
      "[\"\x01\"]",
      "[\"\xc0\xaf\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "[\"\xe2\x82\"]",
      "[\"\xff\"]",
      R"(["unterminated)",
      R"(["a\)",
      R"(["a" "b"])",
      R"({"a" 1})",
      R"(["\"", 1e400, "\\"])",
      R"(["x"1e400])",
      "\"\"",
      R"(["", "a", ""])",
      "[1" + std::string(400, '0') + ", -2" + std::string(320, '5') + ".5]",
      "[-1" + std::string(400, '0') + "e]",
      "[01" + std::string(400, '0') + "]"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // A bound of two as well, so rows holding more than two values also check that too_many_values
    // agrees between both ways of reading.
    for (size_t values : {size_t{1000}, size_t{2}}) {
      const BoundedJson apart = parse_json_bounded(text, values, 1);
      const BoundedJson whole = parse_json_bounded(text, values, SIZE_MAX);
      ASSERT_EQ(apart.value.has_value(), whole.value.has_value());
      EXPECT_EQ(apart.too_many_values, whole.too_many_values);
      if (apart.value) {
        EXPECT_EQ(*apart.value, *whole.value);
        EXPECT_EQ(to_json(*apart.value), to_json(*whole.value));
      }
    }
  }
}

// A large string value is read at the default threshold, its text whole.
TEST(ParseJsonBounded, LargeStringValuesAreRead) {
  // Three times the default threshold, so both the member value and the key are read apart. The
  // \\n escape after the long value checks that escapes are still decoded there.
  const std::string big(3 * kLongJsonString, 'a');
  std::optional<Value> v =
      parse_json(R"({"m": ")" + big + "\\n\", \"" + big + "\": 1e400}");
  ASSERT_TRUE(v && v->is_map());
  EXPECT_EQ(v->get("m").as_text(), big + "\n");
  EXPECT_EQ(text_form(v->get(big)), "inf");
  // A raw control byte at the end of a long string must still be refused.
  EXPECT_FALSE(parse_json("[\"" + big + "\x01\"]"));
  // So is a large integer, and a malformed one is still refused.
  const std::string digits = "-1" + std::string(kLongJsonString, '7');
  v = parse_json("{\"n\": " + digits + "}");
  ASSERT_TRUE(v && v->is_map());
  EXPECT_EQ(v->get("n"), Value(BigInt{digits}));
  EXPECT_FALSE(parse_json("[" + digits + "x]"));
  EXPECT_FALSE(parse_json("[0" + digits.substr(1) + "]"));
  EXPECT_FALSE(parse_json("[" + digits + ".]"));
}

// Keys 7, true and the null Value are written in their text forms, in insertion order.
TEST(ToJson, WritesEveryKind) {
  Value v = Value::map({{"t", "a\"b\n"},
                        {"f", 0.5},
                        {"nan", Value(std::nan(""))},
                        {"big", Value(BigInt{"99999999999999999999"})},
                        {7, "one"},
                        {true, false},
                        {Value(), Value::list({})},
                        {"bad", Value(std::string("\xff"))}});
  EXPECT_EQ(to_json(v),
            R"({"t":"a\"b\n","f":0.5,"nan":null,"big":99999999999999999999,)"
            R"("7":"one","true":false,"null":[],"bad":"\ufffd"})");
}

// A text written as it is given back reads as one written whole, also
// where a character stands across a step of the writing.
TEST(ToJson, TextGivenBackWritesTheSame) {
  // mib.substr(1) puts the multi-byte character that follows it across the 2^20-byte mark.
  const std::string mib(size_t{1} << 20, 'x');
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"escapes", "a\"b\\c\n\t\x01\x7f"},
      {"characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"invalid", "ok\xff\xc3"},
      {"large plain", mib + mib + "tail"},
      {"a character across a step",
       mib.substr(1) + "\xf0\x9f\x98\x80" + mib + "\xe2\x82\xac"},
      {"characters only",
       [] {
         // 300000 copies of one three-byte character: a text of nothing but multi-byte characters.
         std::string s;
         for (int i = 0; i < 300000; ++i) s += "\xe2\x82\xac";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string whole = "[";
    append_json_text(whole, c.text);
    std::string given = "[";
    // A copy, since the giving-back call takes a non-const reference and leaves it unspecified.
    std::string text = c.text;
    append_json_text_giving_back(given, text);
    // EXPECT_TRUE with the sizes streamed, rather than EXPECT_EQ, keeps a failure from printing
    // megabytes of both texts.
    EXPECT_TRUE(given == whole) << given.size() << " against " << whole.size();
  }
}

}  // namespace
}  // namespace korvane::http
