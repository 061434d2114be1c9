/*
 * Checks the sequence removal of sanitize_input, including sequences joined by a removal, and that
 * the validator facade gives the same answers as the module functions.
 */
#include "validator/validator.h"

#include <gtest/gtest.h>

#include "validator/validator_testutil.h"

namespace korvane {
namespace {

TEST(SanitizeInputTest, RemovesTheSequencesOnePassAfterAnother) {
  // "$`(" loses the backtick, and the joined "$(" goes in its later pass. In "$<(" the "$(" pass
  // is over before "<" goes, so "$(" stays, and "&&&" loses one "&&".
  const std::pair<Value, std::string> cases[] = {
      {Value("ls; rm -rf /"), "ls rm -rf /"},
      {Value("a && b || c"), "a  b  c"},
      {Value("$(id)"), "id)"},
      {Value("${HOME}"), "HOME}"},
      {Value("`id`"), "id"},
      {Value("&;&"), ""},    // the joined "&&" still has its pass to come
      {Value("&<&"), "&&"},  // joined after the "&&" pass is over
      {Value("$`("), ""},
      {Value("$<("), "$("},
      {Value("a & b | c $ (x) {y} 'q' \"r\" \\ \n"),
       "a & b | c $ (x) {y} 'q' \"r\" \\ \n"},
      {Value("&&&"), "&"},
      {Value("<<>>;;"), ""},
      {Value(5), "5"},
      {Value::list({"a;b"}), "['a;b']"},
      {Value(), "None"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sanitize_input(input), expected) << plain_text_form(input);
  }
}

TEST(ValidatorFacadeTest, EachMemberIsTheModuleFunction) {
  Value config = testing::yaml(R"(
name: a
type: process
mode: inline
command: 'echo {user}'
parameters: {user: {validator: '^[a-z]+$'}, n: {default: 1}}
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  // The copy checks that the facade's validation, which takes the definition by non-const
  // reference, leaves it equal.
  Value copy = config;
  AliasDefinition alias;
  EXPECT_EQ(validator.validate_alias_definition(config, Value(), &alias),
            validate_alias_definition(copy));
  EXPECT_EQ(config, copy);
  const RequestParameters params = testing::yaml_map("{user: Bob, x: 1}");
  EXPECT_EQ(validator.validate_parameters(params, alias),
            validate_parameters(params, alias));
  // The static call with the raw definition gives the same messages as the call with the validated
  // one.
  EXPECT_EQ(ValidatorCompat::validate_parameters(params, config),
            validate_parameters(params, alias));
  EXPECT_EQ(validator.validate_parameters(params, alias).size(), 2u);
  EXPECT_EQ(validator.apply_defaults(params, alias),
            apply_defaults(params, config));
  EXPECT_EQ(ValidatorCompat::sanitize_input(Value("a;b")), "ab");
}

}  // namespace
}  // namespace korvane
