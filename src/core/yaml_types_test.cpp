/*
 * Tests the YAML scalar typing functions with parameterized GoogleTest suites. Each Case pairs an
 * input text with the Value the typing must give. One suite sends plain texts through
 * resolve_plain, and another sends full tags and texts through construct_tagged; both check the
 * result with expect_typed. The error suite picks the function by whether a tag is given and
 * matches only a substring of the failure message. A last test covers collection_tag_error for
 * sequences, mappings, unsupported standard tags and local tags.
 */
#include "core/yaml_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace korvane::yaml_types {
namespace {

using ::testing::HasSubstr;

// One input text and the Value it must type to; the brace cases build expected through Value's
// implicit conversions from bool, integers, doubles, C strings, Date and BigInt.
struct Case {
  const char* text;
  Value expected;
};

// The ASSERT stops the case before value() is read from a failed result. The kind is compared
// before equality and the value is printed, so a case such as "010" that comes back as text rather
// than the integer 8 shows up as a kind mismatch.
void expect_typed(const Result<Value>& v, const Case& c) {
  ASSERT_TRUE(v.has_value()) << c.text << " -> " << v.error().message;
  EXPECT_EQ(v.value().kind(), c.expected.kind())
      << c.text << " gave " << v.value();
  EXPECT_EQ(v.value(), c.expected) << c.text;
}

class PlainTypingTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlainTypingTest, Resolves) {
  expect_typed(resolve_plain(GetParam().text), GetParam());
}

// Shared by the .inf cases; "1.0e+400" overflows to this value, while "1e400" has no dot and stays
// text.
const double kInf = std::numeric_limits<double>::infinity();

// Worked values: "010" has a leading zero and is read as octal, 1*8+0 = 8, while "08" and "09"
// stay text. "1:30" is base 60, 1*60+30 = 90, and "190:20:30" is 190*3600+20*60+30 = 685230.
// "-153722867280912930:8" is -(153722867280912930*60+8), exactly the int64 minimum, so its
// positive form needs a BigInt. "0x10000000000000000" is 2^64.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainTypingTest,
    ::testing::Values(
        // Booleans in three casings only.
        Case{"no", false}, Case{"On", true}, Case{"YES", true},
        Case{"False", false}, Case{"off", false}, Case{"yEs", "yEs"},
        Case{"y", "y"},
        // None.
        Case{"~", Value()}, Case{"null", Value()}, Case{"NULL", Value()},
        Case{"nULL", "nULL"}, Case{"", Value()},
        // Integers.
        Case{"010", 8}, Case{"0_7", 7}, Case{"0x1F", 31}, Case{"-0x1F", -31},
        Case{"0b101", 5}, Case{"+0b1", 1}, Case{"1_000", 1000}, Case{"1_", 1},
        Case{"0", 0}, Case{"-0", 0}, Case{"08", "08"}, Case{"09", "09"},
        Case{"0x", "0x"}, Case{"0o17", "0o17"}, Case{"1:30", 90},
        Case{"-1:30", -90}, Case{"190:20:30", 685230}, Case{"1:90", "1:90"},
        Case{"0:30", "0:30"},
        // Floats need a dot, or are .inf/.nan.
        Case{"1e3", "1e3"}, Case{"1.5", 1.5}, Case{"0.", 0.0},
        Case{"1_000.5_5", 1000.55}, Case{"1.0e+3", 1000.0},
        Case{"1.5e3", "1.5e3"}, Case{"1.e3", "1.e3"}, Case{".5", 0.5},
        Case{"._", "._"}, Case{"-.5", "-.5"}, Case{"1:30.5", 90.5},
        Case{".inf", kInf}, Case{"-.inf", -kInf}, Case{"+.INF", kInf},
        Case{".Inf", kInf}, Case{".iNf", ".iNf"}, Case{"0.5.1", "0.5.1"},
        Case{"1e400", "1e400"}, Case{"1.0e+400", kInf},
        // Timestamps.
        Case{"2024-01-31", Date{"2024-01-31"}},
        Case{"2024-02-29", Date{"2024-02-29"}},
        Case{"2024-01-31 10:00:00Z", Date{"2024-01-31 10:00:00Z"}},
        Case{"2024-1-5T1:02:03.25 +05:30", Date{"2024-1-5T1:02:03.25 +05:30"}},
        Case{"2024-1-31", "2024-1-31"},
        Case{"2024-01-31 10:00", "2024-01-31 10:00"},
        // Integers beyond 64 bits keep their digits.
        Case{"99999999999999999999", BigInt{"99999999999999999999"}},
        Case{"-99_999_999_999_999_999_999", BigInt{"-99999999999999999999"}},
        Case{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        Case{"9223372036854775808", BigInt{"9223372036854775808"}},
        Case{"0x10000000000000000", BigInt{"18446744073709551616"}},
        Case{"0777777777777777777777777", BigInt{"4722366482869645213695"}},
        Case{"-153722867280912930:8", std::numeric_limits<int64_t>::min()},
        Case{"153722867280912930:8", BigInt{"9223372036854775808"}},
        // The rest is text.
        Case{"<<", "<<"}, Case{"=", "="}, Case{"hello", "hello"}));

// NaN never equals itself, so this checks the kind and std::isnan instead of going through
// expect_typed.
TEST(PlainTypingTest, NanIsAFloat) {
  Result<Value> v = resolve_plain(".NaN");
  ASSERT_TRUE(v && v.value().is_float());
  EXPECT_TRUE(std::isnan(v.value().as_float()));
}

struct TaggedCase {
  std::string tag;
  Case c;
};

class TaggedTest : public ::testing::TestWithParam<TaggedCase> {};

TEST_P(TaggedTest, Constructs) {
  const TaggedCase& p = GetParam();
  expect_typed(construct_tagged(p.tag, p.c.text), p.c);
}

// Prefixes the short name with the standard tag prefix, so "int" becomes "tag:yaml.org,2002:int".
TaggedCase tagged(const char* name, Case c) {
  return {std::string("tag:yaml.org,2002:") + name, std::move(c)};
}

// A tag widens what is accepted. The float tag takes "1e3" and "1" where a plain scalar would not,
// bool takes any casing such as "yEs", str keeps "12" as text, and null ignores its text "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, TaggedTest,
    ::testing::Values(
        tagged("str", {"12", "12"}), tagged("null", {"x", Value()}),
        tagged("bool", {"yEs", true}), tagged("bool", {"OFF", false}),
        tagged("int", {"0x1f", 31}), tagged("int", {"1:30", 90}),
        tagged("float", {"1", 1.0}), tagged("float", {"1e3", 1000.0}),
        tagged("float", {"-1_0", -10.0}), tagged("float", {"1:30", 90.0}),
        tagged("float", {"-.inf", -kInf}),
        tagged("timestamp", {"2024-1-5", Date{"2024-1-5"}})));

struct ErrorCase {
  const char* tag;  // nullptr: a plain scalar
  const char* text;
  const char* message;
};

class TypingErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Only a substring is matched, so messages may carry more context such as the tag name.
TEST_P(TypingErrorTest, Fails) {
  const ErrorCase& c = GetParam();
  Result<Value> v =
      c.tag ? construct_tagged(c.tag, c.text) : resolve_plain(c.text);
  ASSERT_FALSE(v.has_value()) << c.text;
  EXPECT_THAT(v.error().message, HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypingErrorTest,
    ::testing::Values(
        ErrorCase{nullptr, "0b_", "invalid integer"},
        ErrorCase{nullptr, "-0x_", "invalid integer"},
        ErrorCase{nullptr, "2024-02-30", "day is out of range for month"},
        ErrorCase{nullptr, "2023-02-29", "day is out of range for month"},
        ErrorCase{nullptr, "2024-13-01", "month must be in 1..12"},
        ErrorCase{nullptr, "0000-01-01", "year 0 is out of range"},
        ErrorCase{nullptr, "2024-01-31 24:00:00", "hour must be in 0..23"},
        ErrorCase{nullptr, "2024-01-31 10:60:00", "minute must be in 0..59"},
        ErrorCase{nullptr, "2024-01-31T10:00:00+24", "less than 24 hours"},
        ErrorCase{"tag:yaml.org,2002:int", "abc", "invalid value for the tag"},
        ErrorCase{"tag:yaml.org,2002:int", "09", "invalid value"},
        ErrorCase{"tag:yaml.org,2002:int", "", "invalid value"},
        ErrorCase{"tag:yaml.org,2002:bool", "maybe", "invalid value"},
        ErrorCase{"tag:yaml.org,2002:float", "x", "invalid value"},
        ErrorCase{"tag:yaml.org,2002:float", "", "invalid value"},
        ErrorCase{"tag:yaml.org,2002:float", "0x10", "invalid value"},
        ErrorCase{"tag:yaml.org,2002:timestamp", "2024", "invalid value"},
        ErrorCase{"tag:yaml.org,2002:seq", "a",
                  "expected a sequence node, but found scalar"},
        ErrorCase{"tag:yaml.org,2002:binary", "aGk=", "is not supported"},
        ErrorCase{"!foo", "1",
                  "could not determine a constructor for the tag '!foo'"},
        ErrorCase{"tag:yaml.org,2002:python/object", "x",
                  "could not determine a constructor"}));

// 4301 sevens is one digit past the bound. The hex case has 1000 digits, and its decimal value has
// 1205 digits because 1000*log10(16) is about 1204.1.
TEST(TypingErrorTest, HugeIntegersAreRefused) {
  Result<Value> huge = resolve_plain(std::string(4301, '7'));
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().message, HasSubstr("more than 4300 digits"));
  Result<Value> v = resolve_plain("0x" + std::string(1000, 'f'));
  ASSERT_TRUE(v && v.value().is_big_int());
  EXPECT_EQ(v.value().as_big_int().digits.size(), 1205u);  // 16^1000 - 1
}

// A match gives an empty string, and a known tag on the wrong node names the expected and found
// kinds. An unsupported standard tag and a local tag each get their own message.
TEST(CollectionTagTest, Checks) {
  EXPECT_EQ(collection_tag_error(kSeqTag, false), "");
  EXPECT_EQ(collection_tag_error(kMapTag, true), "");
  EXPECT_EQ(collection_tag_error(kMapTag, false),
            "expected a mapping node, but found sequence");
  EXPECT_EQ(collection_tag_error("tag:yaml.org,2002:str", true),
            "expected a scalar node, but found mapping");
  EXPECT_THAT(collection_tag_error("tag:yaml.org,2002:set", true),
              HasSubstr("is not supported"));
  EXPECT_THAT(collection_tag_error("!x", true),
              HasSubstr("could not determine a constructor for the tag '!x'"));
}

}  // namespace
}  // namespace korvane::yaml_types
