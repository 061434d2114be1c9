/*
 * Tests how request parameters are checked against an alias's declared parameters. It covers
 * missing, unexpected and rejected names, regex validators, defaults, and the reading of each
 * declaration at load. The helpers build an AliasDefinition the way the load does and require
 * validate_parameters to give the same errors on that definition as on the bare mapping, without
 * changing the request. Each test walks a table of YAML inputs and expected results, and streams
 * the input on failure so the failing row is named.
 */
#include "validator/parameters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "validator/validator_testutil.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::yaml;
using testing::yaml_map;

// user is required because its validator rejects the empty text. limit accepts the empty text and
// has a default. note declares nothing, so it is optional and any value passes.
const char* kAlias = R"(
name: a
parameters:
  user: {validator: '^[a-z]+$'}
  limit: {validator: '^[0-9]*$', default: 10}
  note: {}
)";

// A definition as the load makes it: validators compiled, then the typed
// reading.
AliasDefinition definition_of(const Value& config) {
  // typed starts as nullopt and is read only after compile_validators, because read_typed_alias
  // takes the compiled validators as input.
  AliasDefinition definition{config, std::nullopt, compile_validators(config)};
  definition.typed = read_typed_alias(config, definition.validators);
  return definition;
}

// Both forms of the check must agree: with the definition's compiled
// validators and on the bare mapping.
std::vector<std::string> check(const char* params, const Value& config) {
  const RequestParameters request = yaml_map(params);
  // The copy is compared after both calls to prove that validate_parameters only reads the
  // request.
  const RequestParameters before = request;
  auto on_definition = validate_parameters(request, definition_of(config));
  auto on_mapping = validate_parameters(request, config);
  EXPECT_EQ(on_definition, on_mapping) << params;
  EXPECT_EQ(request, before);
  return on_definition;
}

struct ValidateCase {
  const char* params;  // YAML of the request's parameters
  std::vector<std::string> errors;
};

TEST(ValidateParametersTest, ReportsMissingThenUnexpectedThenRejected) {
  const Value alias = yaml(kAlias);
  // Missing names come first, then unexpected ones in request order (zzz before yyy, unsorted),
  // then failed validations. A null value counts as present, not missing. It then fails
  // validation: for limit: ~ the null does not match '^[0-9]*$', as a null's text form (None in
  // StringifyTest) would not. Empty text '' also fails '^[a-z]+$'.
  const ValidateCase cases[] = {
      {"{}", {"Missing required parameter: user"}},
      {"{user: bob, extra: 1}", {"Unexpected parameter: extra"}},
      {"{user: Bob}",
       {"Parameter 'user' failed validation against '^[a-z]+$'"}},
      {"{user: ''}", {"Parameter 'user' failed validation against '^[a-z]+$'"}},
      {"{limit: x, zzz: 1}",
       {"Missing required parameter: user", "Unexpected parameter: zzz",
        "Parameter 'limit' failed validation against '^[0-9]*$'"}},
      {"{zzz: 1, user: Bob, yyy: 2, limit: x}",
       {"Unexpected parameter: zzz", "Unexpected parameter: yyy",
        "Parameter 'user' failed validation against '^[a-z]+$'",
        "Parameter 'limit' failed validation against '^[0-9]*$'"}},
      {"{user: bob, note: [1, 2]}", {}},
      {"{user: bob, limit: ~}",
       {"Parameter 'limit' failed validation against '^[0-9]*$'"}},
      {"{user: ~}", {"Parameter 'user' failed validation against '^[a-z]+$'"}},
  };
  for (const ValidateCase& c : cases) {
    EXPECT_EQ(check(c.params, alias), c.errors) << c.params;
  }
}

// Appends whole units until the text is at least `length` long, then cuts it to exactly that
// length; e.g. ("ab", 5) builds "ababab" and cuts it to "ababa".
std::string repeated(const std::string& unit, size_t length) {
  std::string text;
  while (text.size() < length) text += unit;
  text.resize(length);
  return text;
}

// A validator is matched by PCRE2's interpreter on its first uses and by
// JIT code later: four requests in a row get one answer. A match that runs
// out of a budget refuses the value and names the budget in a warning.
TEST(ValidateParametersTest, LongValuesGetOneAnswerOnEveryRequest) {
  struct Case {
    std::string validator;
    std::string value;
    bool passes;
    std::string warning;  // empty: none
  };
  // 256 KiB values, long enough that matching them is heavy work for the regex engine.
  const size_t kib256 = 256 * 1024;
  // The first three rows must finish within the budgets whatever the answer. The last uses nested
  // quantifiers on a value that cannot match, so the match gives up, refuses the value and logs
  // the warning.
  const Case cases[] = {
      {"^(?:a|b)*$", repeated("ab", kib256), true, ""},
      {"^(?:\\w|-)+$", repeated("a-", kib256), true, ""},
      {"^(?:a|b)*$", repeated("ab", kib256) + "c", false, ""},
      {"^(a+)+$", std::string(5000, 'a') + "b", false,
       "Regex match limit reached for parameter 'p'; the value is refused"},
  };
  for (const Case& c : cases) {
    const Value alias =
        yaml("parameters:\n  p: {validator: '" + c.validator + "'}\n");
    const AliasDefinition definition = definition_of(alias);
    logger::CaptureSink sink;
    for (int request = 0; request < 4; ++request) {
      RequestParameters parameters;
      parameters.set(Value("p"), Value(c.value));
      EXPECT_EQ(validate_parameters(parameters, definition).empty(), c.passes)
          << c.validator << " on " << c.value.size() << " bytes, " << request;
    }
    int warnings = 0;
    for (const auto& line : sink.lines()) {
      // Only lines containing "Regex " are counted, so other log output during the requests is
      // ignored.
      if (line.text.find("Regex ") == std::string::npos) continue;
      EXPECT_EQ(line.level, logger::Level::kWarning);
      EXPECT_EQ(line.text, c.warning);
      ++warnings;
    }
    // One warning per request: four when the row expects one, none otherwise.
    EXPECT_EQ(warnings, c.warning.empty() ? 0 : 4) << c.validator;
  }
}

struct MatchCase {
  const char* validator;
  const char* params;  // YAML of {p: value}
  bool passes;
};

TEST(ValidateParametersTest, MatchesThePlainTextFormAsAWhole) {
  // The value is matched whole: "a" and "b" both fail on ab, and "abc\n" fails ^abc$ because $
  // does not accept a trailing newline. A YAML true passes only ^(True|False)$. \d and \w accept
  // non-ASCII digits and letters. A list is matched in its text form [1, 'a'].
  const MatchCase cases[] = {
      {"^(true|false)$", "{p: true}", false},
      {"^(True|False)$", "{p: true}", true},
      {"^abc$", "{p: \"abc\\n\"}", false},
      {"abc", "{p: abc}", true},
      {"a", "{p: ab}", false},
      {"b", "{p: ab}", false},
      {"^5$", "{p: 5}", true},
      {"^1\\.0$", "{p: 1.0}", true},
      {"\\d+", "{p: \"\u0663\u0664\"}", true},
      {"\\w+", "{p: \"caf\u00e9\"}", true},
      {"a.b", "{p: \"a\\nb\"}", false},
      {"(?<=a)b|ab", "{p: ab}", true},
      {"^\\[1, 'a'\\]$", "{p: [1, a]}", true},
  };
  for (const MatchCase& c : cases) {
    // The mapping is built directly, so each validator text reaches the alias without YAML quoting
    // rules.
    const Value alias = Value::map(
        {{"parameters",
          Value::map({{"p", Value::map({{"validator", c.validator}})}})}});
    const auto errors = check(c.params, alias);
    EXPECT_EQ(errors.empty(), c.passes) << c.validator << " " << c.params;
  }
}

TEST(ValidateParametersTest, ShowsThePatternInQuotedForm) {
  const Value alias = yaml(R"(parameters: {n: {validator: '^\d+$'}})");
  // YAML single quotes keep the backslash of '^\d+$', and the message shows it doubled: the C++
  // literal "'^\\\\d+$'" is the text '^\\d+$'.
  EXPECT_THAT(check("{n: x}", alias),
              ElementsAre("Parameter 'n' failed validation against "
                          "'^\\\\d+$'"));
}

TEST(ValidateParametersTest, UncompilableValidatorMakesRequiredWithoutTest) {
  // '(' never compiles, yet p still counts as required; once given, any value passes because there
  // is no compiled test. q: 5 is not a mapping, so q is optional and unchecked.
  const Value alias = yaml(R"(parameters: {p: {validator: '('}, q: 5})");
  EXPECT_THAT(check("{}", alias), ElementsAre("Missing required parameter: p"));
  EXPECT_THAT(check("{p: x, q: anything}", alias), IsEmpty());
}

TEST(ValidateParametersTest, AliasWithoutParametersAcceptsNone) {
  EXPECT_THAT(check("{}", yaml("name: a")), IsEmpty());
  // A null parameters entry declares nothing, so every request parameter is unexpected.
  EXPECT_THAT(check("{x: 1}", yaml("parameters: ~")),
              ElementsAre("Unexpected parameter: x"));
}

TEST(ValidateParametersTest, PrefersTheMappingOverAStaleCompiledValidator) {
  const Value alias = yaml(R"(parameters: {p: {validator: '^b$'}})");
  // The compiled validator for p ('^a$') disagrees with the mapping ('^b$'). The value b passes,
  // so the pattern written in the mapping decides.
  AliasDefinition stale{alias, std::nullopt, {}};
  stale.validators.emplace("p", Regex::compile("^a$").value());
  stale.typed = read_typed_alias(alias, stale.validators);
  EXPECT_THAT(validate_parameters(yaml_map("{p: b}"), stale), IsEmpty());
}

// What each declared parameter reads as at load, which every request then
// takes as it is.
TEST(ReadParametersTest, RequiredPatternAndDefaultOfEachDeclaration) {
  // Each name covers one kind of declaration. b, e and h accept the empty text and are optional. c
  // has a non-text validator and d has one that cannot compile: both are required with no pattern,
  // and d's text is still shown. f is a bare value. 7 is a number key.
  const Value alias = yaml(R"(
parameters:
  a: {validator: '^[a-z]+$'}
  b: {validator: '[a-z]*', default: 10}
  c: {validator: 5}
  d: {validator: '(', default: ''}
  e: {validator: '', default: ~}
  f: 5
  g: {default: true}
  h: {validator: 0, default: [1, a]}
  i: {default: 1.5}
  7: {validator: '^x$'}
)");
  struct Case {
    Value name;
    bool required;
    const char* pattern;  // nullptr: none compiled
    std::string pattern_shown;
    std::optional<std::string> default_text;
  };
  const Case cases[] = {
      {"a", true, "^[a-z]+$", "'^[a-z]+$'", std::nullopt},
      {"b", false, "[a-z]*", "'[a-z]*'", "10"},
      {"c", true, nullptr, "", std::nullopt},
      {"d", true, nullptr, "'('", ""},
      {"e", false, nullptr, "", "None"},
      {"f", false, nullptr, "", std::nullopt},
      {"g", false, nullptr, "", "true"},
      {"h", false, nullptr, "", "[1, 'a']"},
      {"i", false, nullptr, "", "1.5"},
      {7, true, "^x$", "'^x$'", std::nullopt},
  };
  // The entries come back in declaration order, so row i of the table is entry i.
  const CompiledValidators compiled = compile_validators(alias);
  const ParameterList list = read_parameters(alias, compiled);
  ASSERT_EQ(list.entries.size(), std::size(cases));
  for (size_t i = 0; i < list.entries.size(); ++i) {
    const DeclaredParameter& entry = list.entries[i];
    const Case& c = cases[i];
    const std::string shown = plain_text_form(c.name);
    EXPECT_EQ(entry.name, c.name) << shown;
    EXPECT_EQ(entry.name_shown, shown);
    EXPECT_EQ(entry.required, c.required) << shown;
    EXPECT_EQ(entry.pattern != nullptr, c.pattern != nullptr) << shown;
    if (entry.pattern != nullptr && c.pattern != nullptr) {
      EXPECT_EQ(entry.pattern->pattern(), c.pattern) << shown;
    }
    EXPECT_EQ(entry.pattern_shown, c.pattern_shown) << shown;
    EXPECT_EQ(entry.default_text, c.default_text) << shown;
    EXPECT_EQ(list.find(c.name), &entry) << shown;
  }
  // The load's compiled validators are the ones kept.
  EXPECT_EQ(list.entries[0].pattern, compiled.at("a"));
  // Lookup compares values, so the number 7 is found as 7.0 but not as the text "7".
  EXPECT_EQ(list.find(Value(7.0)), &list.entries[9]);
  EXPECT_EQ(list.find(Value("7")), nullptr);
  // Without the load's compiled validators the reading comes out equal, so the result does not
  // depend on that cache.
  EXPECT_EQ(read_parameters(alias, {}), list);
  // A parameters entry that is a list declares nothing.
  EXPECT_TRUE(read_parameters(yaml("parameters: [a]"), {}).entries.empty());
}

struct DefaultsCase {
  const char* params;
  const char* filled;  // YAML of the expected result
};

TEST(ApplyDefaultsTest, FillsMissingOrEmptyValuesWithTheTextForm) {
  // user and plain have no default and are never added. none's null default becomes the text None.
  const Value alias = yaml(R"(
parameters:
  user: {validator: '^[a-z]+$'}
  limit: {validator: '^[0-9]*$', default: 10}
  flag: {default: true}
  none: {default: ~}
  ratio: {default: 1.5}
  list: {default: [1, a]}
  plain: 5
)");
  // Existing keys keep their place and their value is replaced only when missing or empty text:
  // limit '' becomes '10' in place. Absent defaulted names are appended in declaration order. A
  // null, false, 0, ' ' or [] value is not empty text and stays.
  const DefaultsCase cases[] = {
      {"{user: bob}",
       "{user: bob, limit: '10', flag: 'true', none: None, ratio: '1.5', "
       "list: \"[1, 'a']\"}"},
      {"{limit: '', extra: x, user: bob, plain: ''}",
       "{limit: '10', extra: x, user: bob, plain: '', flag: 'true', "
       "none: None, ratio: '1.5', list: \"[1, 'a']\"}"},
      {"{limit: ~, flag: false, none: 0, ratio: ' ', list: []}",
       "{limit: ~, flag: false, none: 0, ratio: ' ', list: []}"},
  };
  for (const DefaultsCase& c : cases) {
    const RequestParameters request = yaml_map(c.params);
    const RequestParameters before = request;
    const RequestParameters filled = apply_defaults(request, alias);
    const RequestParameters expected = yaml_map(c.filled);
    ASSERT_EQ(filled.size(), expected.size()) << c.params;
    for (size_t i = 0; i < filled.size(); ++i) {
      EXPECT_EQ(filled.at_index(i).first, expected.at_index(i).first);
      // Exact kinds: the text '10' is not the number 10.
      EXPECT_EQ(plain_text_form(filled.at_index(i).second),
                plain_text_form(expected.at_index(i).second));
      EXPECT_EQ(filled.at_index(i).second.kind(),
                expected.at_index(i).second.kind());
    }
    EXPECT_EQ(request, before);
    // The definition form must give the same filled result as the bare mapping.
    EXPECT_EQ(apply_defaults(request, definition_of(alias)), filled);
  }
}

TEST(ApplyDefaultsTest, ThenValidationPassesWithTheDefault) {
  const Value alias = yaml(kAlias);
  const RequestParameters filled =
      apply_defaults(yaml_map("{user: bob, limit: ''}"), alias);
  // The default 10 arrives as the text "10", which then passes '^[0-9]*$'.
  EXPECT_EQ(filled.find("limit")->as_text(), "10");
  EXPECT_THAT(validate_parameters(filled, alias), IsEmpty());
  // An alias with no parameters adds nothing.
  EXPECT_EQ(apply_defaults(yaml_map("{}"), yaml("name: a")).size(), 0u);
}

TEST(IsRequiredTest, RequiredWhenTheValidatorRejectsTheEmptyText) {
  // Required exactly when the validator rejects the empty text. No validator, "" and patterns such
  // as ".*" or "a?" accept it. "(" counts as required even though it never compiles.
  const std::pair<Value, bool> cases[] = {
      {Value(), false},         {Value(""), false},   {Value(".*"), false},
      {Value("[a-z]*"), false}, {Value("a?"), false}, {Value("[a-z]+"), true},
      {Value("("), true},       {Value(5), true},     {Value(0), false},
  };
  for (const auto& [pattern, required] : cases) {
    EXPECT_EQ(_is_required(pattern), required) << plain_text_form(pattern);
  }
}

TEST(StringifyTest, GivesTheTextForm) {
  // Booleans become lowercase "true"/"false", while the validator test above matched a YAML true
  // only against 'True'.
  EXPECT_EQ(_stringify(Value(true)), "true");
  EXPECT_EQ(_stringify(Value(false)), "false");
  EXPECT_EQ(_stringify(Value("x")), "x");
  EXPECT_EQ(_stringify(Value(10)), "10");
  EXPECT_EQ(_stringify(Value()), "None");
}

TEST(CompileValidatorsTest, KeepsTheFilledTextValidatorsThatCompile) {
  // Only a survives: b does not compile, c is empty text, d is not text, e has no validator. Key 5
  // is left out though x compiles, because the table is keyed by text names.
  const Value alias = yaml(R"(
parameters:
  a: {validator: '^a$'}
  b: {validator: '('}
  c: {validator: ''}
  d: {validator: 5}
  e: {}
  5: {validator: x}
)");
  const CompiledValidators validators = compile_validators(alias);
  ASSERT_EQ(validators.size(), 1u);
  EXPECT_EQ(validators.at("a")->pattern(), "^a$");
}

}  // namespace
}  // namespace korvane
