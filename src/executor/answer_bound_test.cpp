#include "executor/answer_bound.h"

#include <stdexcept>
#include <string>

#include "gtest/gtest.h"

namespace korvane {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

Value single(const std::string& source) {
  return Value::map(
      {{"output",
        Value::map({{"single_value", Value::map({{"source", source}})}})}});
}

Value multiple(const std::vector<std::string>& sources) {
  ValueList items;
  for (const std::string& source : sources) {
    items.push_back(Value::map({{"parameter_name", "p"}, {"source", source}}));
  }
  return Value::map(
      {{"output", Value::map({{"multiple_values", Value(items)}})}});
}

// Whether `text` as the value of "f" fits the answer of `cfg`.
bool fits(const Value& cfg, const std::string& text) {
  AnswerBound bound(read_typed_alias(cfg).output);
  try {
    bound.count_streams("", "");
    bound.count_value("f", text);
    return true;
  } catch (const std::length_error&) {
    return false;
  }
}

// The same text costs what the answer makes of it: itself as a single
// value, its JSON escapes as a member, once per place it appears.
TEST(AnswerBoundTest, ValuesCostTheirFormInTheAnswer) {
  const std::string controls(11 * kMiB, '\x01');  // \u0001: six each
  const std::string letters(40 * kMiB, 'a');
  const std::string accents = [] {
    std::string s;
    for (size_t i = 0; i < 11 * kMiB; ++i) s += "\xc3\xa9";  // \u00e9
    return s;
  }();
  struct Case {
    const char* what;
    Value cfg;
    const std::string* text;
    bool fits;
  };
  const Case cases[] = {
      {"controls as a single value", single("f"), &controls, true},
      {"controls as a member", multiple({"f"}), &controls, false},
      {"letters as a member", multiple({"f"}), &letters, true},
      {"letters as two members", multiple({"f", "f"}), &letters, false},
      {"letters not in the answer", multiple({"g"}), &letters, true},
      {"accents as a single value", single("f"), &accents, true},
      {"accents as a member", multiple({"f"}), &accents, false},
  };
  for (const Case& c : cases) EXPECT_EQ(fits(c.cfg, *c.text), c.fits) << c.what;
}

// Captured streams count where the answer carries them: standard output
// by default, escaped in JSON as members.
TEST(AnswerBoundTest, StreamsCountWhereTheAnswerCarriesThem) {
  const std::string controls(11 * kMiB, '\x02');
  const Value no_output = Value::map({{"type", "process"}});
  AnswerBound plain(read_typed_alias(no_output).output, controls.size());
  EXPECT_NO_THROW(plain.count_streams(controls, ""));
  AnswerBound escaped(read_typed_alias(multiple({"%stdErr"})).output,
                      controls.size());
  EXPECT_THROW(escaped.count_streams("", controls), std::length_error);
  AnswerBound elsewhere(read_typed_alias(multiple({"%stdOut"})).output,
                        controls.size());
  EXPECT_NO_THROW(elsewhere.count_streams("", controls));
}

// A value collected again replaces what the earlier one counted; an
// archive is checked as its Base64 text; reads have their own count.
TEST(AnswerBoundTest, RecountsArchivesAndReads) {
  AnswerBound bound(read_typed_alias(single("f")).output);
  bound.count_streams("", "");
  const std::string half(40 * kMiB, 'a');
  bound.count_value("f", half);
  EXPECT_NO_THROW(bound.count_value("f", half));         // replaces, not adds
  EXPECT_NO_THROW(bound.check_archive("f", 48 * kMiB));  // 64 MiB in Base64
  EXPECT_THROW(bound.check_archive("f", 48 * kMiB + 1), std::length_error);
  bound.take_read(60 * kMiB);
  EXPECT_EQ(bound.read_left(), 4 * kMiB);
  EXPECT_THROW(bound.take_read(4 * kMiB + 1), std::length_error);
  EXPECT_EQ(bound.read_left(), 4 * kMiB);
}

}  // namespace
}  // namespace korvane
