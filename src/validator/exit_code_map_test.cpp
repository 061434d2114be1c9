/*
 * Tests parse_exit_code_map with table rows, each a YAML text paired with the exact error list and
 * parsed result it must give. Overlap warnings are checked by holding a logger capture sink in
 * scope during a parse. map_of and shorthand build expected values of the two non-none forms.
 * map_of sets only the entries, so it depends on a default ParsedExitCodeMap having the kMap tag,
 * the form a mapping yields. Errors are compared as whole vectors, which pins both the wording and
 * the order of every message.
 */
#include "validator/exit_code_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "validator/validator_testutil.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::yaml;

using Entries = std::vector<ExitCodeEntry>;

// Expected result for a mapping: the default tag, holding the entries that passed, in file order.
ParsedExitCodeMap map_of(Entries entries) {
  ParsedExitCodeMap parsed;
  parsed.entries = std::move(entries);
  return parsed;
}

// Expected result for a bare status; its entries stay empty.
ParsedExitCodeMap shorthand(int status) {
  ParsedExitCodeMap parsed;
  parsed.tag = ParsedExitCodeMap::Tag::kShorthand;
  parsed.status = status;
  return parsed;
}

// One row: parsing `raw` must give exactly `errors`, in order, and `parsed`. A nullopt here means
// none, or a non-mapping value that was rejected.
struct ParseCase {
  const char* raw;  // YAML of the exitCodeMap value
  std::vector<std::string> errors;
  std::optional<ParsedExitCodeMap> parsed;
};

// Shared message parts. "5-0" and "0-" both end with kStartZero after their label. A non-mapping
// value that is not a status gets kNotAStatus plus the value's quoted form: "'404'" keeps its
// quotes and true shows as "True".
const std::string kStartZero =
    ": range cannot start at 0 (use \"0\" to target exit code 0)";
const std::string kNotAStatus =
    "exitCodeMap: must be an integer status or a {status, text} mapping, got ";

// Entries read as {kind, lo, hi, status, text, key as written}. Leading zeros stay in the key
// ("007" is exact 7..7), and a written "5-5" keeps kind range. "-N" covers 1..N, "N-" covers
// N..255, and "-0" arrives as the integer 0 and becomes a zero entry keyed "0". Duplicate keys are
// all kept. A bad key or value drops only that entry. An entry value with unknown keys is still
// kept, with one message listing those keys sorted (numbers before texts).
TEST(ParseExitCodeMapTest, ReadsEachFormAndReportsEachFault) {
  const ParseCase cases[] = {
      {"~", {}, std::nullopt},
      {"404", {}, shorthand(404)},
      {"200", {}, shorthand(200)},
      {"600", {kNotAStatus + "600"}, std::nullopt},
      {"'404'", {kNotAStatus + "'404'"}, std::nullopt},
      {"true", {kNotAStatus + "True"}, std::nullopt},
      {"[1]", {kNotAStatus + "[1]"}, std::nullopt},
      {"404.0", {kNotAStatus + "404.0"}, std::nullopt},
      {"{}", {}, map_of({})},
      {"{0: 201, '0': {status: 202, text: Accepted}}",
       {},
       map_of({{"zero", 0, 0, 201, std::nullopt, "0"},
               {"zero", 0, 0, 202, "Accepted", "0"}})},
      {"{'*': 500}",
       {},
       map_of({{"wildcard", 1, 255, 500, std::nullopt, "*"}})},
      {"{'00': 500}",
       {"exitCodeMap['00']: exit code 0 out of range 1-255"},
       map_of({})},
      {"{300: 500}",
       {"exitCodeMap[300]: exit code 300 out of range 1-255"},
       map_of({})},
      {"{'007': 500, '0005-010': 501}",
       {},
       map_of({{"exact", 7, 7, 500, std::nullopt, "007"},
               {"range", 5, 10, 501, std::nullopt, "0005-010"}})},
      {"{5-5: 500}", {}, map_of({{"range", 5, 5, 500, std::nullopt, "5-5"}})},
      {"{10-5: 500}",
       {"exitCodeMap['10-5']: range start 10 is greater than end 5"},
       map_of({})},
      {"{5-0: 500}", {"exitCodeMap['5-0']" + kStartZero}, map_of({})},
      {"{1-300: 500}",
       {"exitCodeMap['1-300']: range bounds must be within 1-255"},
       map_of({})},
      {"{0-: 500}", {"exitCodeMap['0-']" + kStartZero}, map_of({})},
      {"{300-: 500}",
       {"exitCodeMap['300-']: range bound must be within 1-255"},
       map_of({})},
      {"{100-: 503}",
       {},
       map_of({{"from", 100, 255, 503, std::nullopt, "100-"}})},
      {"{'-0': 500}",
       {"exitCodeMap['-0']: range bound must be within 1-255"},
       map_of({})},
      {"{-300: 500}",
       {"exitCodeMap[-300]: range bound must be within 1-255"},
       map_of({})},
      {"{-5: 500}", {}, map_of({{"to", 1, 5, 500, std::nullopt, "-5"}})},
      {"{-0: 500}", {}, map_of({{"zero", 0, 0, 500, std::nullopt, "0"}})},
      {"{abc: {status: 1, bad: 2}}",
       {"exitCodeMap: invalid key 'abc'"},
       map_of({})},
      {"{true: 500}", {"exitCodeMap: invalid key True"}, map_of({})},
      {"{1.5: 500}", {"exitCodeMap: invalid key 1.5"}, map_of({})},
      {"{~: 500}", {"exitCodeMap: invalid key None"}, map_of({})},
      {"{' 5': 500}", {"exitCodeMap: invalid key ' 5'"}, map_of({})},
      {"{status: 404, text: x}",
       {"exitCodeMap: invalid key 'status'", "exitCodeMap: invalid key 'text'"},
       map_of({})},
      {"{1: {status: 999, text: 5, foo: 1}}",
       {"exitCodeMap[1]: unexpected key(s) ['foo']",
        "exitCodeMap[1]: 'text' must be a string"},
       map_of({})},
      {"{1: {text: x}}", {"exitCodeMap[1]: missing 'status'"}, map_of({})},
      {"{1: {status: null}}", {"exitCodeMap[1]: missing 'status'"}, map_of({})},
      {"{1: {status: true}}",
       {"exitCodeMap[1]: status must be a 3-digit 2xx/4xx/5xx HTTP status, "
        "got True"},
       map_of({})},
      {"{1: {status: '503'}}",
       {"exitCodeMap[1]: status must be a 3-digit 2xx/4xx/5xx HTTP status, "
        "got '503'"},
       map_of({})},
      {"{1: {status: 404, foo: 1}}",
       {"exitCodeMap[1]: unexpected key(s) ['foo']"},
       map_of({{"exact", 1, 1, 404, std::nullopt, "1"}})},
      {"{1: {status: 404, zap: 1, foo: 2, 3: x, 1.5: y}}",
       {"exitCodeMap[1]: unexpected key(s) [1.5, 3, 'foo', 'zap']"},
       map_of({{"exact", 1, 1, 404, std::nullopt, "1"}})},
      {"{1: {status: 503, text: ''}}",
       {},
       map_of({{"exact", 1, 1, 503, "", "1"}})},
      {"{1: {status: 503, text: ~}}",
       {},
       map_of({{"exact", 1, 1, 503, std::nullopt, "1"}})},
      {"{2: 199, 3: 300, 4: [500]}",
       {"exitCodeMap[2]: must be an integer status or a {status, text} "
        "mapping, got 199",
        "exitCodeMap[3]: must be an integer status or a {status, text} "
        "mapping, got 300",
        "exitCodeMap[4]: must be an integer status or a {status, text} "
        "mapping, got [500]"},
       map_of({})},
      {"{5: 500, '5': 501}",
       {},
       map_of({{"exact", 5, 5, 500, std::nullopt, "5"},
               {"exact", 5, 5, 501, std::nullopt, "5"}})},
      // A single final line feed passes the digit forms, never "0" or "*".
      {"{\"5\\n\": 500, \"0\\n\": 501, \"5\\n\\n\": 502}",
       {"exitCodeMap['0\\n']: exit code 0 out of range 1-255",
        "exitCodeMap: invalid key '5\\n\\n'"},
       map_of({{"exact", 5, 5, 500, std::nullopt, "5\n"}})},
      // Decimal digits of any script count by their value.
      {"{'\u0663': 500, '\u0661-\u0662': 501, '\u0660\u0660': 502}",
       {"exitCodeMap['\u0660\u0660']: exit code 0 out of range 1-255"},
       map_of({{"exact", 3, 3, 500, std::nullopt, "\u0663"},
               {"range", 1, 2, 501, std::nullopt, "\u0661-\u0662"}})},
      {"{99999999999999999999: 500, -99999999999999999999: 501}",
       {"exitCodeMap[99999999999999999999]: exit code 99999999999999999999 "
        "out of range 1-255",
        "exitCodeMap[-99999999999999999999]: range bound must be within 1-255"},
       map_of({})},
  };
  // Every row uses alias name "a"; the raw YAML is streamed with each failure so the row can be
  // told apart.
  for (const ParseCase& c : cases) {
    std::vector<std::string> errors;
    const auto parsed = parse_exit_code_map(yaml(c.raw), "a", &errors);
    EXPECT_EQ(errors, c.errors) << c.raw;
    EXPECT_EQ(parsed, c.parsed) << c.raw;
  }
}

// The parser appends to the list rather than clearing it, so the "earlier" message stays first.
TEST(ParseExitCodeMapTest, AppendsToTheCallersList) {
  std::vector<std::string> errors = {"earlier"};
  parse_exit_code_map(yaml("{abc: 1}"), "a", &errors);
  EXPECT_THAT(errors, ElementsAre("earlier", "exitCodeMap: invalid key 'abc'"));
}

// Values on both edges of each band, plus values of other types (boolean, float, text, none) that
// must fail even where their number would pass.
TEST(IsValidExitStatusTest, AcceptsOnlyIntegers200To299And400To599) {
  for (int status : {200, 250, 299, 400, 404, 599}) {
    EXPECT_TRUE(_is_valid_exit_status(Value(status))) << status;
  }
  for (const Value& v :
       {Value(199), Value(300), Value(399), Value(600), Value(-404),
        Value(2000), Value(true), Value(404.0), Value("404"), Value()}) {
    // The loop mixes types, so each failing value is named by its plain text form.
    EXPECT_FALSE(_is_valid_exit_status(v)) << plain_text_form(v);
  }
}

// --- overlap warnings ------------------------------------------------------

std::vector<std::string> warnings_for(const char* raw) {
  // The sink must exist before the parse to capture what it logs; each captured line is also
  // checked to be a warning.
  logger::CaptureSink sink;
  std::vector<std::string> errors;
  parse_exit_code_map(yaml(raw), "a", &errors);
  std::vector<std::string> texts;
  for (const auto& line : sink.lines()) {
    EXPECT_EQ(line.level, logger::Level::kWarning) << line.text;
    texts.push_back(line.text);
  }
  return texts;
}

// The expected warning for alias 'a': the later entry's key, the codes it loses (one code such as
// "5" or a span such as "5-10"), and the earlier entry's key.
std::string unreachable(const std::string& key, const std::string& codes,
                        const std::string& earlier) {
  return "Alias 'a': exitCodeMap entry '" + key +
         "' is unreachable for exit code(s) " + codes +
         " \xE2\x80\x94 already matched by earlier entry '" + earlier + "'";
}

struct OverlapCase {
  const char* raw;
  std::vector<std::string> warnings;
};

// In these rows, disjoint entries never warn, and a later entry that strictly contains an earlier
// one draws no warning for it (5-10 then 1-20, 1-10 then 1-20). An equal entry (5 then 5-5 or
// '05') or a partial overlap (1-10 then 5-20, losing 5-10) does warn. One later entry can draw a
// warning from each earlier entry it overlaps. Rejected keys and values take no part.
TEST(ExitCodeMapOverlapTest, WarnsWhereAnEarlierEntryShadowsALaterOne) {
  const OverlapCase cases[] = {
      {"{}", {}},
      {"{3: 500}", {}},
      {"{3: 500, '*': 501}", {}},
      {"{'*': 500, 3: 501}", {unreachable("3", "3", "*")}},
      {"{1-10: 500, 5-20: 501}", {unreachable("5-20", "5-10", "1-10")}},
      {"{1-5: 500, 5-: 501}", {unreachable("5-", "5", "1-5")}},
      {"{1-5: 500, 6-10: 501}", {}},
      {"{5-10: 500, 1-20: 501}", {}},
      {"{1-10: 500, 1-20: 501}", {}},
      {"{5: 500, 5-5: 501}", {unreachable("5-5", "5", "5")}},
      {"{5: 500, '05': 501}", {unreachable("05", "5", "5")}},
      {"{1-10: 500, 20-30: 501, 5-25: 502}",
       {unreachable("5-25", "5-10", "1-10"),
        unreachable("5-25", "20-25", "20-30")}},
      {"{0: 500, '*': 501, '0': 502}", {unreachable("0", "0", "0")}},
      {"{'*': 500, abc: 501, 300: 502, 7: x}", {}},
      {"{'*': 500, -3: 501, x: 1}", {unreachable("-3", "1-3", "*")}},
  };
  // warnings_for counts only what the sink captured during that row's parse.
  for (const OverlapCase& c : cases) {
    EXPECT_EQ(warnings_for(c.raw), c.warnings) << c.raw;
  }
}

// Calls the warner directly with an integer alias name, which is shown by its plain text form
// inside the quotes.
TEST(ExitCodeMapOverlapTest, NamesTheAliasInPlainTextForm) {
  logger::CaptureSink sink;
  _warn_exit_code_map_overlaps(Value(123),
                               {{"wildcard", 1, 255, 500, std::nullopt, "*"},
                                {"exact", 3, 3, 500, std::nullopt, "3"}});
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_THAT(sink.lines()[0].text,
              ::testing::StartsWith("Alias '123': exitCodeMap entry '3'"));
}

// A bare status and none have no entries to compare, so they log nothing.
TEST(ExitCodeMapOverlapTest, ShorthandAndNoneLogNothing) {
  EXPECT_THAT(warnings_for("503"), IsEmpty());
  EXPECT_THAT(warnings_for("~"), IsEmpty());
}

}  // namespace
}  // namespace korvane
