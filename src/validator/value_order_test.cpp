/*
 * Tests compare_numbers by the sign of its result across booleans, integers, big integers, floats
 * and NaN, and the order sort_for_display gives a mixed list.
 */
#include "validator/value_order.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvane {
namespace {

TEST(CompareNumbersTest, ComparesAcrossKinds) {
  const BigInt big{"99999999999999999999"};
  const BigInt negative_big{"-99999999999999999999"};
  struct Case {
    Value a;
    Value b;
    int sign;
  };
  // The last case expects INT64_MAX below its double conversion, which rounds up to 2^63, so the
  // comparison must be by exact value.
  const Case cases[] = {
      {Value(false), Value(0), 0},
      {Value(true), Value(1.0), 0},
      {Value(1.5), Value(2), -1},
      {Value(3), Value(2), 1},
      {Value(big), Value(INT64_MAX), 1},
      {Value(negative_big), Value(0), -1},
      {Value(big), Value(1e30), -1},
      {Value(negative_big), Value(big), -1},
      {Value(BigInt{"123456789012345678901"}), Value(big), 1},
      {Value(std::nan("")), Value(1e300), 1},
      {Value(std::nan("")), Value(std::nan("")), 0},
      {Value(INT64_MAX), Value(static_cast<double>(INT64_MAX)), -1},
  };
  for (const Case& c : cases) {
    const int result = compare_numbers(c.a, c.b);
    // Only the sign is checked, folded to -1, 0 or 1; each failure names both values.
    EXPECT_EQ((result > 0) - (result < 0), c.sign)
        << plain_text_form(c.a) << " vs " << plain_text_form(c.b);
  }
}

TEST(SortForDisplayTest, NumbersThenTextsThenOthers) {
  std::vector<Value> values = {Value("zap"), Value::list({"x"}), Value(3),
                               Value(),      Value("foo"),       Value(1.5),
                               Value("Foo"), Value(true)};
  sort_for_display(&values);
  // Expected order: true as 1, then 1.5 and 3, then texts with 'Foo' before 'foo', then none and
  // the list.
  EXPECT_EQ(plain_text_form(Value(values)),
            "[True, 1.5, 3, 'Foo', 'foo', 'zap', None, ['x']]");
}

}  // namespace
}  // namespace korvane
