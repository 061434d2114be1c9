/*
 * Tests how a parsed exit code map turns into its Value form, and how AliasDefinition gives its
 * name and type and compares for equality. Expected values are built by hand with Value::list and
 * Value::map.
 */
#include "validator/alias.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// The shorthand form is ["shorthand", status]. The entry form is ["map", [one mapping per entry]],
// with keys in the order kind, lo, hi, status, text, raw_key, and a missing text appears as a null
// Value.
TEST(ParsedExitCodeMapTest, ValueFormOfEachTag) {
  ParsedExitCodeMap shorthand;
  shorthand.tag = ParsedExitCodeMap::Tag::kShorthand;
  shorthand.status = 503;
  EXPECT_EQ(shorthand.to_value(), Value::list({"shorthand", 503}));

  ParsedExitCodeMap entries;
  entries.entries = {{"range", 1, 5, 500, std::nullopt, "1-5"},
                     {"zero", 0, 0, 201, "Made", "0"}};
  const Value expected =
      Value::list({"map", Value::list({Value::map({{"kind", "range"},
                                                   {"lo", 1},
                                                   {"hi", 5},
                                                   {"status", 500},
                                                   {"text", Value()},
                                                   {"raw_key", "1-5"}}),
                                       Value::map({{"kind", "zero"},
                                                   {"lo", 0},
                                                   {"hi", 0},
                                                   {"status", 201},
                                                   {"text", "Made"},
                                                   {"raw_key", "0"}})})});
  EXPECT_EQ(entries.to_value(), expected);
  // The plain text form prints a mapping with single-quoted texts and shows null as None.
  EXPECT_EQ(plain_text_form(entries.to_value().as_list()[1].as_list()[0]),
            "{'kind': 'range', 'lo': 1, 'hi': 5, 'status': 500, 'text': None, "
            "'raw_key': '1-5'}");
}

// A name or type that is not text reads as "", and so does either one on a default-built
// definition.
TEST(AliasDefinitionTest, NameAndTypeAreTextsOrEmpty) {
  AliasDefinition alias{
      Value::map({{"name", "echo"}, {"type", "process"}}), std::nullopt, {}};
  EXPECT_EQ(alias.name(), "echo");
  EXPECT_EQ(alias.type(), "process");
  AliasDefinition odd{Value::map({{"name", 123}}), std::nullopt, {}};
  EXPECT_EQ(odd.name(), "");
  EXPECT_EQ(odd.type(), "");
  EXPECT_EQ(AliasDefinition{}.name(), "");
}

// Definitions compare equal when their mappings do, regardless of key order and with 1 equal to
// 1.0. A different timeout value makes them unequal.
TEST(AliasDefinitionTest, EqualWhenTheirMappingsAre) {
  const AliasDefinition a{
      Value::map({{"name", "x"}, {"timeout", 1}}), std::nullopt, {}};
  const AliasDefinition b{
      Value::map({{"timeout", 1.0}, {"name", "x"}}), std::nullopt, {}};
  const AliasDefinition c{
      Value::map({{"name", "x"}, {"timeout", 2}}), std::nullopt, {}};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
}

}  // namespace
}  // namespace korvane
