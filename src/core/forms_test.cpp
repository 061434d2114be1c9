/*
 * Checks how values become text: quoted_text and quoted_form quote a text, format_float writes
 * doubles, the plain, text and quoted forms render each kind of Value, is_filled gives truthiness,
 * and allowed_values_text, the stream operator and quoted_bytes follow the same quoting. Each
 * suite is a table of cases run through TEST_P, so a new case is a new row. Several tests check
 * two entry points against one expectation, so the free helpers and the Value forms cannot drift
 * apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "core/value.h"

namespace korvane {
namespace {

// One text and the exact quoted form expected for it, escapes included.
struct TextCase {
  std::string input;
  std::string quoted;
};

class QuotedTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(QuotedTextTest, QuotesLikeScriptingRepr) {
  EXPECT_EQ(quoted_text(GetParam().input), GetParam().quoted);
  EXPECT_EQ(quoted_form(Value(GetParam().input)), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedTextTest,
    ::testing::Values(
        TextCase{"backup", "'backup'"}, TextCase{"", "''"},
        TextCase{"it's", "\"it's\""}, TextCase{"a'b\"c", "'a\\'b\"c'"},
        TextCase{"say \"hi\"", "'say \"hi\"'"}, TextCase{"\t\n", "'\\t\\n'"},
        TextCase{"a\rb", "'a\\rb'"},
        TextCase{"\x01\x1b\x7f", "'\\x01\\x1b\\x7f'"},
        TextCase{std::string("nul\0", 4), "'nul\\x00'"},
        TextCase{"\u00a0", "'\\xa0'"},  // no-break space (Zs)
        TextCase{"\u0085", "'\\x85'"},  // next line (Cc)
        TextCase{"caf\u00e9", "'caf\u00e9'"},
        TextCase{"\u65e5\u672c", "'\u65e5\u672c'"},
        TextCase{"^\\d+$", "'^\\\\d+$'"},
        TextCase{"\u2028", "'\\u2028'"},          // line separator (Zl)
        TextCase{"\u200b", "'\\u200b'"},          // zero-width space (Cf)
        TextCase{"\ue000", "'\\ue000'"},          // private use (Co)
        TextCase{"\U000e0001", "'\\U000e0001'"},  // language tag (Cf)
        TextCase{"\U0001f600", "'\U0001f600'"},   // emoji is printable
        TextCase{"a\xff"
                 "b",
                 "'a\ufffdb'"},  // invalid UTF-8
        TextCase{"\\", "'\\\\'"}));

// One double and the text that format_float and a float Value's plain form must both give.
struct FloatCase {
  double value;
  const char* text;
};

class FormatFloatTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FormatFloatTest, ShortestRoundTrip) {
  EXPECT_EQ(format_float(GetParam().value), GetParam().text);
  EXPECT_EQ(plain_text_form(Value(GetParam().value)), GetParam().text);
}

// A whole finite value keeps ".0" up to 1e15 and switches to exponent form at 1e16. Below 1e-4 the
// exponent form starts, with at least two exponent digits, as in 1e-05. Otherwise the digits are
// the fewest that read back as the same double, so 0.1 + 0.2 shows seventeen of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFloatTest,
    ::testing::Values(
        FloatCase{123.0, "123.0"}, FloatCase{0.0, "0.0"},
        FloatCase{-0.0, "-0.0"}, FloatCase{1.5, "1.5"}, FloatCase{0.1, "0.1"},
        FloatCase{0.0001, "0.0001"}, FloatCase{0.00001, "1e-05"},
        FloatCase{0.000123, "0.000123"}, FloatCase{1.5e-7, "1.5e-07"},
        FloatCase{1e16, "1e+16"}, FloatCase{1.5e16, "1.5e+16"},
        FloatCase{1e15, "1000000000000000.0"},
        FloatCase{9999999999999998.0, "9999999999999998.0"},
        FloatCase{123456.789, "123456.789"}, FloatCase{-2.5, "-2.5"},
        FloatCase{1e100, "1e+100"}, FloatCase{5e-324, "5e-324"},
        FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"},
        FloatCase{0.1 + 0.2, "0.30000000000000004"},
        FloatCase{std::numeric_limits<double>::infinity(), "inf"},
        FloatCase{-std::numeric_limits<double>::infinity(), "-inf"},
        FloatCase{std::numeric_limits<double>::quiet_NaN(), "nan"}));

// A value and its expected plain, text and quoted forms; name labels the generated test.
struct FormCase {
  const char* name;
  Value value;
  const char* plain;
  const char* text;
  const char* quoted;
};

class ValueFormsTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(ValueFormsTest, PlainTextAndQuotedForms) {
  const FormCase& c = GetParam();
  EXPECT_EQ(plain_text_form(c.value), c.plain);
  EXPECT_EQ(text_form(c.value), c.text);
  EXPECT_EQ(quoted_form(c.value), c.quoted);
}

// In these cases the forms differ only in two places: text_form writes booleans in lower case, and
// quoted_form quotes a top-level text. Texts inside lists and maps are quoted in every form, with
// the quote chosen as quoted_text chooses it; dates are not quoted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueFormsTest,
    ::testing::Values(
        FormCase{"None", Value(), "None", "None", "None"},
        FormCase{"True", true, "True", "true", "True"},
        FormCase{"False", false, "False", "false", "False"},
        FormCase{"Int", -42, "-42", "-42", "-42"},
        FormCase{"Int64Min", std::numeric_limits<int64_t>::min(),
                 "-9223372036854775808", "-9223372036854775808",
                 "-9223372036854775808"},
        FormCase{"BigInt", BigInt{"123456789012345678901234"},
                 "123456789012345678901234", "123456789012345678901234",
                 "123456789012345678901234"},
        FormCase{"Float", 123.0, "123.0", "123.0", "123.0"},
        FormCase{"Text", "it's", "it's", "it's", "\"it's\""},
        FormCase{"Date", Date{"2024-01-31"}, "2024-01-31", "2024-01-31",
                 "2024-01-31"},
        FormCase{"List", Value::list({1, "a", true, Value()}),
                 "[1, 'a', True, None]", "[1, 'a', True, None]",
                 "[1, 'a', True, None]"},
        FormCase{"EmptyList", Value::list({}), "[]", "[]", "[]"},
        FormCase{"Nested",
                 Value::list({Value::list({1.5}), Value::map({{"k", "v"}})}),
                 "[[1.5], {'k': 'v'}]", "[[1.5], {'k': 'v'}]",
                 "[[1.5], {'k': 'v'}]"},
        FormCase{"Map", Value::map({{"k", 1}, {2, "it's"}, {"n", Value()}}),
                 "{'k': 1, 2: \"it's\", 'n': None}",
                 "{'k': 1, 2: \"it's\", 'n': None}",
                 "{'k': 1, 2: \"it's\", 'n': None}"},
        FormCase{"EmptyMap", Value::map({}), "{}", "{}", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A value and whether is_filled counts it as filled.
struct FilledCase {
  const char* name;
  Value value;
  bool filled;
};

class IsFilledTest : public ::testing::TestWithParam<FilledCase> {};

TEST_P(IsFilledTest, Truthiness) {
  EXPECT_EQ(is_filled(GetParam().value), GetParam().filled);
  EXPECT_EQ(is_filled(&GetParam().value), GetParam().filled);
}

// false, 0, 0.0, -0.0, and an empty text, list or map are not filled. NaN, a space, the text "0"
// and a container holding only None are filled.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsFilledTest,
    ::testing::Values(
        FilledCase{"None", Value(), false}, FilledCase{"False", false, false},
        FilledCase{"True", true, true}, FilledCase{"Zero", 0, false},
        FilledCase{"ZeroFloat", 0.0, false},
        FilledCase{"NegZeroFloat", -0.0, false},
        FilledCase{"Nan", std::numeric_limits<double>::quiet_NaN(), true},
        FilledCase{"Int", -1, true},
        FilledCase{"BigInt", BigInt{"99999999999999999999"}, true},
        FilledCase{"EmptyText", "", false}, FilledCase{"Space", " ", true},
        FilledCase{"ZeroText", "0", true},
        FilledCase{"Date", Date{"2024-01-31"}, true},
        FilledCase{"EmptyList", Value::list({}), false},
        FilledCase{"ListOfNone", Value::list({Value()}), true},
        FilledCase{"EmptyMap", Value::map({}), false},
        FilledCase{"Map", Value::map({{"a", Value()}}), true}),
    [](const auto& info) { return std::string(info.param.name); });

// is_filled on a null pointer answers false.
TEST(IsFilledTest, AbsentIsNotFilled) {
  EXPECT_FALSE(is_filled(static_cast<const Value*>(nullptr)));
}

// Entries are quoted as quoted_text quotes them and are listed in code-point order inside
// brackets.
TEST(AllowedValuesTextTest, SortedByCodePoint) {
  EXPECT_EQ(allowed_values_text({"on-start", "no", "always"}),
            "['always', 'no', 'on-start']");
  // Upper case sorts before lower case, and U+00E9 after every ASCII letter.
  EXPECT_EQ(allowed_values_text({"\u00e9t\u00e9", "b", "A"}),
            "['A', 'b', '\u00e9t\u00e9']");
  EXPECT_EQ(allowed_values_text({}), "[]");
}

// Streaming writes the quoted form, so a text gets quotes and a whole double keeps ".0".
TEST(ValueStreamTest, WritesQuotedForm) {
  std::ostringstream os;
  os << Value("a") << ' ' << Value(1.0);
  EXPECT_EQ(os.str(), "'a' 1.0");
}

TEST(QuotedBytesTest, InvalidBytesShowAsTheirOwnEscapes) {
  EXPECT_EQ(quoted_bytes("caf\xc3\xa9"), quoted_text("caf\xc3\xa9"));
  EXPECT_EQ(quoted_bytes("a\xff"), "'a\\udcff'");
  EXPECT_EQ(quoted_bytes("a\xfe"), "'a\\udcfe'");
  // The single quote after the invalid bytes still counts, so double quotes are chosen.
  EXPECT_EQ(quoted_bytes("\xe2\x82x'"), "\"\\udce2\\udc82x'\"");
  // An encoded surrogate is invalid UTF-8, so each of its three bytes is escaped.
  EXPECT_EQ(quoted_bytes("\xed\xa0\x80"), "'\\udced\\udca0\\udc80'");
}

TEST(QuotedBytesTest, EachByteOfAnInvalidSequenceIsEscaped) {
  const struct {
    std::string_view bytes;
    std::string_view quoted;
  } cases[] = {
      // Overlong forms.
      {"\xc0\x80", "'\\udcc0\\udc80'"},
      {"\xe0\x80\xaf", "'\\udce0\\udc80\\udcaf'"},
      {"\xf0\x80\x80\x80", "'\\udcf0\\udc80\\udc80\\udc80'"},
      // Past U+10FFFF, and a lead byte no sequence starts with.
      {"\xf4\x90\x80\x80", "'\\udcf4\\udc90\\udc80\\udc80'"},
      {"\xf8\x88\x80\x80\x80", "'\\udcf8\\udc88\\udc80\\udc80\\udc80'"},
      // A low surrogate, and a sequence cut short at the end.
      {"\xed\xbf\xbf", "'\\udced\\udcbf\\udcbf'"},
      {"a\xf0\x9f\x98", "'a\\udcf0\\udc9f\\udc98'"},
      // Valid characters beside invalid bytes keep their usual form.
      {"\xf0\x9f\x98\x80\xff", "'\xf0\x9f\x98\x80\\udcff'"},
      {"\xc2\x85\x80", "'\\x85\\udc80'"},
      {"\xef\xbf\xbf\xc3", "'\\uffff\\udcc3'"},
      // The quote is chosen as for texts.
      {"\x80'", "\"\\udc80'\""},
      {"\x80\"'", "'\\udc80\"\\''"},
  };
  for (const auto& c : cases) {
    // A failure also prints quoted_text of the same bytes, for comparison.
    EXPECT_EQ(quoted_bytes(c.bytes), c.quoted) << quoted_text(c.bytes);
  }
}

}  // namespace
}  // namespace korvane
