/*
 * Tests parse_yaml end to end: how scalars reach typing, empty streams, byte order marks,
 * duplicate and typed keys, merge keys, alias sharing, the alias, depth and merge bounds, error
 * messages with their positions, and survival of mangled input. The helpers parse, parse_ok and
 * parse_error unwrap the Result, so each test compares plain Values or searches a message.
 * Parameterized suites list the typing cases and the error cases as tables.
 */
#include "core/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
namespace {

using ::testing::HasSubstr;

// The parse as the tests compare it: the value, or nullopt with the
// reason in `*error`.
std::optional<Value> parse(std::string_view text, std::string* error) {
  Result<Value> v = parse_yaml(text);
  if (v.ok()) return std::move(v).value();
  *error = v.error().message;
  return std::nullopt;
}

// On failure the expectation is recorded and a none Value returned, so the calling test keeps
// going and reports further mismatches.
Value parse_ok(std::string_view text) {
  std::string error;
  std::optional<Value> v = parse(text, &error);
  EXPECT_TRUE(v.has_value()) << text << " -> " << error;
  return v.value_or(Value());
}

// Also requires a non-empty message, so every refusal must carry a reason.
std::string parse_error(std::string_view text) {
  std::string error;
  std::optional<Value> v = parse(text, &error);
  EXPECT_FALSE(v.has_value()) << text << " loaded";
  EXPECT_FALSE(error.empty());
  return error;
}

// How the reader routes scalars to typing: only plain, untagged scalars
// are typed implicitly (the typing rules themselves: yaml_types_test.cpp).
struct TypingCase {
  const char* yaml;
  Value expected;
};

class YamlTypingTest : public ::testing::TestWithParam<TypingCase> {};

// Kind is compared separately so that a value which compares equal but has another kind, such as 8
// coming back as text, still fails.
TEST_P(YamlTypingTest, ScalarHasItsKindAndValue) {
  const TypingCase& c = GetParam();
  Value v = parse_ok(c.yaml);
  EXPECT_EQ(v.kind(), c.expected.kind()) << c.yaml << " gave " << v;
  EXPECT_EQ(v, c.expected) << c.yaml;
}

// "010" is octal 8, while "08" has a non-octal digit and stays text; "1e3" lacks the dot that
// floats need; "1:30" is 1*60+30; quoted, literal and folded scalars stay text; "<<" in value
// position is text; and !!int types "0x1f" as 31 even though it is quoted.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlTypingTest,
    ::testing::Values(
        TypingCase{"no", false}, TypingCase{"On", true}, TypingCase{"010", 8},
        TypingCase{"08", "08"}, TypingCase{"1e3", "1e3"},
        TypingCase{"1:30", 90}, TypingCase{"2024-01-31", Date{"2024-01-31"}},
        TypingCase{"99999999999999999999", BigInt{"99999999999999999999"}},
        TypingCase{"~", Value()}, TypingCase{"", Value()},
        TypingCase{"'010'", "010"}, TypingCase{"\"yes\"", "yes"},
        TypingCase{"'~'", "~"}, TypingCase{"''", ""},
        TypingCase{"|\n  010\n", "010\n"}, TypingCase{">\n  no\n", "no\n"},
        TypingCase{"a: <<", Value::map({{"a", "<<"}})}, TypingCase{"=", "="},
        TypingCase{"!!str 12", "12"}, TypingCase{"!!int '0x1f'", 31},
        TypingCase{"!<tag:yaml.org,2002:str> 1", "1"}, TypingCase{"! 12", 12},
        TypingCase{"!!seq [1]", Value::list({1})},
        TypingCase{"\"a\\0b\"", std::string("a\0b", 3)}));

// "---" alone opens a document whose empty scalar resolves to none, the same as a stream with no
// document.
TEST(YamlTest, EmptyStreamIsNone) {
  for (const char* text : {"", "# only a comment\n", "---\n", "\n\n"}) {
    EXPECT_TRUE(parse_ok(text).is_none()) << text;
  }
}

// A byte order mark in front changes nothing, in any style; its bytes
// elsewhere stay text.
TEST(YamlTest, LeadingByteOrderMarkIsSkipped) {
  // Covers block, flow, single-line, comment-only and empty documents; the last keeps the mark's
  // bytes inside quotes, where they must stay text.
  const std::vector<std::string> documents = {
      "users:\n  - username: alice\n    api_keys: [k1]\n",
      "- a\n- b: {c: 1}\n",
      "{users: [{username: bob}]}\n",
      "key: value",
      "# only a comment\n",
      "",
      "x: \"\xEF\xBB\xBF\"\n",
  };
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& doc : documents) {
    EXPECT_EQ(parse_ok(bom + doc), parse_ok(doc)) << doc;
  }
  EXPECT_EQ(parse_ok("x: \"\xEF\xBB\xBF\"").get("x").as_text(), bom);
  // The same error, at the same place, as without the mark.
  EXPECT_EQ(parse_error(bom + "a: [\n"), parse_error("a: [\n"));
}

// The second "a" replaces the value but not the position, so the entries are a=3, then b.
TEST(YamlTest, DuplicateKeyKeepsLastValueAtFirstPosition) {
  Value v = parse_ok("a: 1\nb: 2\na: 3\n");
  ASSERT_TRUE(v.is_map());
  const ValueMap& m = v.as_map();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at_index(0).first, Value("a"));
  EXPECT_EQ(m.at_index(0).second, Value(3));
  EXPECT_EQ(m.at_index(1).first, Value("b"));
}

// Five keys give four entries: the int 1 and the bool true compare equal, so "true: b" overwrites
// the value in 1's slot while that key stays an int.
TEST(YamlTest, KeysKeepTheirKinds) {
  Value v = parse_ok("1: a\ntrue: b\n'1': c\n2024-01-31: d\n~: e\n");
  const ValueMap& m = v.as_map();
  // 1 and true are one key, as in the common loaders.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_TRUE(m.at_index(0).first.is_int());
  EXPECT_EQ(m.at_index(0).second, Value("b"));
  EXPECT_TRUE(m.at_index(1).first.is_text());
  EXPECT_TRUE(m.at_index(2).first.is_date());
  EXPECT_TRUE(m.at_index(3).first.is_none());
}

// Merged x and y come first; the explicit y replaces the merged 2 in place, and z is appended,
// giving x, y, z.
TEST(YamlTest, MergeKeyExplicitKeysWin) {
  Value v = parse_ok(
      "base: &b {x: 1, y: 2}\n"
      "d:\n"
      "  <<: *b\n"
      "  y: 3\n"
      "  z: 4\n");
  EXPECT_EQ(v.get("d"), Value::map({{"x", 1}, {"y", 3}, {"z", 4}}));
  const ValueMap& d = v.get("d").as_map();
  EXPECT_EQ(d.at_index(0).first, Value("x"));
  EXPECT_EQ(d.at_index(2).first, Value("z"));
}

// Trace: a from the second mapping is placed first and then overwritten by the first mapping's 1;
// c from the second mapping is overwritten by the explicit 3; b from the first mapping comes last.
TEST(YamlTest, MergeListEarlierMappingWins) {
  Value v = parse_ok("<<: [{a: 1, b: 1}, {a: 2, c: 2}]\nc: 3\n");
  const ValueMap& m = v.as_map();
  ASSERT_EQ(m.size(), 3u);
  // Order follows the common loaders: later mapping's keys first.
  EXPECT_EQ(m.at_index(0), ValueMap::Entry("a", 1));
  EXPECT_EQ(m.at_index(1), ValueMap::Entry("c", 3));
  EXPECT_EQ(m.at_index(2), ValueMap::Entry("b", 1));
}

// Quoting makes "<<" not plain, so it is an ordinary text key holding the mapping.
TEST(YamlTest, QuotedMergeKeyIsAnOrdinaryKey) {
  Value v = parse_ok("'<<': {a: 1}\n");
  EXPECT_EQ(v, Value::map({{"<<", Value::map({{"a", 1}})}}));
}

// Compares addresses, not contents: both keys must refer to the same list storage.
TEST(YamlTest, AliasSharesTheNode) {
  Value v = parse_ok("a: &x [1, 2]\nb: *x\n");
  EXPECT_EQ(&v.get("a").as_list(), &v.get("b").as_list());
}

// Each level repeats the one below ten times: `levels` levels stand for
// about 10^levels nodes.
std::string laughs(int levels) {
  // Level 0 lists nine scalars, so it counts 10 nodes, and each level counts a little over ten
  // times the one below.
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= levels; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    doc += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) doc += (i ? ", " : "") + prev;
    doc += "]\n";
  }
  return doc;
}

// With four levels, all ten entries of l4 and l3 itself share one list.
TEST(YamlTest, AliasedNodesAreShared) {
  Value v = parse_ok(laughs(4));
  const ValueList& top = v.get("l4").as_list();
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(&top[0].as_list(), &top[9].as_list());
  EXPECT_EQ(&top[0].as_list(), &v.get("l3").as_list());
}

// A consumer that prints such a tree (an error message quoting a value)
// would never finish.
TEST(YamlTest, BillionLaughsIsRefused) {
  // With nine levels, the running alias total passes a million inside level 5 (about 1,123,000
  // nodes), well before the document ends.
  EXPECT_THAT(parse_error(laughs(9)),
              HasSubstr("aliases stand for more than 1000000 nodes"));
  // One anchor of size 2 ([x] and its item) aliased 600000 times totals 1,200,000, so the count is
  // per alias, not per distinct anchor.
  std::string many = "a: &a [x]\nb: [";
  for (int i = 0; i < 600000; ++i) many += (i ? ", *a" : "*a");
  EXPECT_THAT(parse_error(many + "]\n"),
              HasSubstr("aliases stand for more than 1000000 nodes"));
}

std::string nested_lists(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(YamlTest, DeepNestingIsRefused) {
  // 1000 levels is exactly the bound and 1001 is refused. 200000 unclosed '[' show the depth
  // refusal arriving before the parser reports the missing brackets, and 1500 indented "- " lines
  // nest block sequences the same way.
  EXPECT_TRUE(parse_ok(nested_lists(1000)).is_list());
  EXPECT_THAT(parse_error(nested_lists(1001)),
              HasSubstr("nesting deeper than 1000 levels"));
  EXPECT_THAT(parse_error(std::string(200000, '[')),
              HasSubstr("nesting deeper than 1000 levels"));
  std::string block;
  for (int i = 0; i < 1500; ++i) block += std::string(2 * i, ' ') + "- \n";
  EXPECT_THAT(parse_error(block), HasSubstr("nesting deeper"));
}

TEST(YamlTest, DeepNestingThroughAliasesIsRefused) {
  // Each anchor wraps an alias to the one before, so the text never nests more than two levels
  // deep but the values do; the alias to a998 inside a999 is the first to pass 1000.
  std::string doc = "- &a0 [x]\n";
  for (int i = 1; i <= 1200; ++i) {
    doc += "- &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  }
  EXPECT_THAT(parse_error(doc), HasSubstr("nesting deeper than 1000 levels"));
}

// base has 1000 entries and counts 2001 nodes. The 500th alias brings the alias total to 1,000,500
// while only 499,000 entries have been merged, so the alias bound trips first. The inline variant
// merges 1500 entries without any alias and stays under both bounds.
TEST(YamlTest, MergeCopiesAreBounded) {
  std::string doc = "base: &b {";
  for (int i = 0; i < 1000; ++i)
    doc += (i ? ", k" : "k") + std::to_string(i) + ": 1";
  doc += "}\nitems:\n";
  for (int i = 0; i < 1500; ++i) doc += "- <<: *b\n";
  // Merged through aliases, the copies meet the alias bound first.
  EXPECT_THAT(parse_error(doc), HasSubstr("aliases stand for more than"));
  std::string inline_doc = "items:\n";
  for (int i = 0; i < 1500; ++i) inline_doc += "- <<: {k: 1}\n";
  EXPECT_TRUE(parse_ok(inline_doc).is_map());
}

struct ErrorCase {
  const char* yaml;
  const char* message;
};

class YamlErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Matches a substring, so each case pins the key phrase and position without the full message.
TEST_P(YamlErrorTest, FailsWithMessage) {
  EXPECT_THAT(parse_error(GetParam().yaml), HasSubstr(GetParam().message));
}

// Among the cases, "a: !foo 1\nb: [" shows a syntax error replacing an earlier deferred tag error,
// "--- a\n--- [" shows the second-document error coming before the second document's own broken
// content is read, and "a: \xff" shows a reader error placed at column 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlErrorTest,
    ::testing::Values(
        ErrorCase{"a: 1\n---\nb: 2\n",
                  "expected a single document in the stream at line 1, "
                  "column 1: but found another document at line 2, column 1"},
        ErrorCase{"--- a\n--- [\n", "expected a single document"},
        ErrorCase{"a: !foo 1\n",
                  "could not determine a constructor for the tag '!foo' at "
                  "line 1, column 4"},
        ErrorCase{"!!python/object x", "tag 'tag:yaml.org,2002:python/object'"},
        ErrorCase{"a: !foo 1\nb: [\n", "at line 3, column 1"},
        ErrorCase{"a: b\n  c: d\n", "at line 2, column 4"},
        ErrorCase{"a: [1\n",
                  "while parsing a flow sequence at line 1, column 4"},
        ErrorCase{"[1]: a\n", "found unhashable key at line 1, column 1"},
        ErrorCase{"a: *x\n", "found undefined alias 'x' at line 1, column 4"},
        ErrorCase{"&a [*a]\n", "found recursive alias 'a'"},
        ErrorCase{"a: &x 1\nb: &x 2\n",
                  "found duplicate anchor 'x'; first occurrence at line 1, "
                  "column 4: second occurrence at line 2, column 4"},
        ErrorCase{"<<: 1\n",
                  "expected a mapping or list of mappings for merging, but "
                  "found scalar at line 1, column 5"},
        ErrorCase{"<<: [{a: 1}, [2]]\n",
                  "expected a mapping for merging, but found sequence"},
        ErrorCase{"2024-02-30", "day is out of range for month"},
        ErrorCase{"0000-01-01", "year 0 is out of range"},
        ErrorCase{"2024-01-31 24:00:00", "hour must be in 0..23"},
        ErrorCase{"2024-01-31T10:00:00+24", "offset"},
        ErrorCase{"0b_", "invalid integer"},
        ErrorCase{"-0x_", "invalid integer"},
        ErrorCase{"!!int abc", "invalid value for the tag"},
        ErrorCase{"!!int 09", "invalid value for the tag"},
        ErrorCase{"!!bool maybe", "invalid value for the tag"},
        ErrorCase{"!!float x", "invalid value for the tag"},
        ErrorCase{"!!timestamp 2024", "invalid value for the tag"},
        ErrorCase{"!!map []", "expected a mapping node, but found sequence"},
        ErrorCase{"!!seq a", "expected a sequence node, but found scalar"},
        ErrorCase{"!!str [1]", "expected a scalar node, but found sequence"},
        ErrorCase{"!!binary aGk=", "is not supported"},
        ErrorCase{"!!set {a: ~}", "is not supported"},
        ErrorCase{"a: \"\\x\"\n", "line 1"},
        ErrorCase{"a: \xff\n", "at line 1, column 4"},
        ErrorCase{"a: b\nc: \xc3\n", "at line 2"}));

TEST(YamlTest, NulByteIsRejected) {
  std::string text("a: b\0c\n", 7);
  EXPECT_THAT(parse_error(text), HasSubstr("line 1"));
}

// Mutated documents never crash the reader and always answer something.
TEST(YamlTest, SurvivesMangledInput) {
  const std::string seed =
      "a: &x {b: [1, 0x1F, 'q', \"r\\n\"], c: !!str 5}\n"
      "d:\n  <<: *x\n  e: |\n    text\n  f: 2024-01-31\n- g\n";
  uint64_t state = 42;
  // A fixed-seed linear congruential generator makes every run mutate the text the same way, so a
  // failure reproduces.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    // Each round overwrites one to four random bytes with any value, then cuts the text at a
    // random length up to its full size, which also covers empty input.
    for (int k = 0, n = 1 + next() % 4; k < n; ++k) {
      text[next() % text.size()] = static_cast<char>(next() % 256);
    }
    text.resize(next() % (text.size() + 1));
    std::string error;
    std::optional<Value> v = parse(text, &error);
    // Only an answer is required: either a value or a non-empty error.
    EXPECT_TRUE(v.has_value() || !error.empty());
  }
}

}  // namespace
}  // namespace korvane
