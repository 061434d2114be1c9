/*
 * Checks the normalization and enabled answers against a table, and that both vocabulary sets list
 * their members in code-point order.
 */
#include "preserve/values.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(PreserveValuesTest, NormalizeAndEnabledTable) {
  struct Case {
    Value value;
    std::string normalized;
    bool enabled;
  };
  // Only "none" and "false" disable: "no", "0", 0 and the empty text all stay enabled, and
  // lower-casing reaches letters beyond ASCII.
  const Case cases[] = {
      {Value(), "none", false},
      {Value("NoNe"), "none", false},
      {Value("FALSE"), "false", false},
      {Value(false), "false", false},
      {Value("Flatten"), "flatten", true},
      {Value("YES"), "yes", true},
      {Value("True"), "true", true},
      {Value(true), "true", true},
      {Value(""), "", true},
      {Value("no"), "no", true},
      {Value("0"), "0", true},
      {Value(0), "0", true},
      {Value("ÄRGER"), "ärger", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quoted_form(c.value));
    EXPECT_EQ(normalize_preserve(c.value), c.normalized);
    EXPECT_EQ(is_preserve_enabled(c.value), c.enabled);
    // Normalizing is stable: the normalized text gives the same enabled answer again.
    EXPECT_EQ(is_preserve_enabled(Value(c.normalized)), c.enabled);
  }
}

TEST(PreserveValuesTest, SetsAreSortedByCodePoint) {
  EXPECT_EQ(allowed_values_text(PRESERVE_VALUES),
            "['false', 'flatten', 'none', 'true', 'yes']");
  EXPECT_EQ(allowed_values_text(STREAM_NAMES), "['stderr', 'stdout']");
}

}  // namespace
}  // namespace korvane
