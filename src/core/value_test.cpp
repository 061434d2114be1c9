/*
 * Checks Value equality across kinds, the hash's agreement with it, and ValueMap behaviour. For
 * ValueMap it covers ordering, replacement at the first position, erasure, the large-mapping
 * index, copy-on-write independence and aborting accessors. Each equality row runs in both
 * directions, so the operand reordering in numbers_equal is exercised either way.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

namespace korvane {
namespace {

// The name becomes the parameterized test's suffix through the lambda at the end of the
// instantiation, so it must be unique and a valid identifier.
struct EqualityCase {
  const char* name;
  Value a;
  Value b;
  bool equal;
};

class ValueEqualityTest : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(ValueEqualityTest, EqualityIsSymmetricAndHashAgrees) {
  const EqualityCase& c = GetParam();
  EXPECT_EQ(c.a == c.b, c.equal);
  EXPECT_EQ(c.b == c.a, c.equal);
  EXPECT_EQ(c.a != c.b, !c.equal);
  // Unequal values may share a hash, so only equal pairs are checked.
  if (c.equal) {
    EXPECT_EQ(c.a.hash(), c.b.hash());
  }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Int64Limit is unequal because the double literal rounds to 2^63, outside int64. BigIntNegFloat's
// digits fit int64, so both sides take the integer hash path. ListNan compares two separate lists,
// so there is no identity shortcut, and NaN fails. MapNumericKeys shows 1 and 1.0 are one key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueEqualityTest,
    ::testing::Values(
        EqualityCase{"IntFloat", 1, 1.0, true},
        EqualityCase{"IntTrue", 1, true, true},
        EqualityCase{"FloatTrue", 1.0, true, true},
        EqualityCase{"ZeroFalse", 0, false, true},
        EqualityCase{"NegZero", 0, -0.0, true},
        EqualityCase{"TwoTrue", 2, true, false},
        EqualityCase{"IntHalf", 1, 1.5, false},
        EqualityCase{"NanNan", kNan, kNan, false},
        EqualityCase{"InfInf", kInf, kInf, true},
        EqualityCase{"TextInt", "1", 1, false},
        EqualityCase{"TextTrue", "True", true, false},
        EqualityCase{"TextText", "a", std::string("a"), true},
        EqualityCase{"NoneNone", Value(), nullptr, true},
        EqualityCase{"NoneFalse", Value(), false, false},
        EqualityCase{"NoneEmptyText", Value(), "", false},
        EqualityCase{"DateText", Date{"2024-01-31"}, "2024-01-31", false},
        EqualityCase{"DateDate", Date{"2024-01-31"}, Date{"2024-01-31"}, true},
        EqualityCase{"Int64Limit", std::numeric_limits<int64_t>::max(),
                     9223372036854775807.0, false},
        EqualityCase{"BigIntDigits", BigInt{"123456789012345678901234"},
                     BigInt{"+0123456789012345678901234"}, true},
        EqualityCase{"BigIntFloat", BigInt{"1180591620717411303424"},
                     std::ldexp(1.0, 70), true},
        EqualityCase{"BigIntNegFloat", BigInt{"-9223372036854775808"},
                     -9223372036854775808.0, true},
        EqualityCase{"BigIntSmallInt", BigInt{"42"}, 42, true},
        EqualityCase{"BigIntOther", BigInt{"123456789012345678901234"},
                     BigInt{"123456789012345678901235"}, false},
        EqualityCase{"ListElementwise", Value::list({1, "a", true}),
                     Value::list({1.0, "a", 1}), true},
        EqualityCase{"ListLength", Value::list({1}), Value::list({1, 1}),
                     false},
        EqualityCase{"ListOrder", Value::list({1, 2}), Value::list({2, 1}),
                     false},
        EqualityCase{"ListNan", Value::list({kNan}), Value::list({kNan}),
                     false},
        EqualityCase{"MapOrder", Value::map({{"a", 1}, {"b", 2}}),
                     Value::map({{"b", 2.0}, {"a", true}}), true},
        EqualityCase{"MapValue", Value::map({{"a", 1}}), Value::map({{"a", 2}}),
                     false},
        EqualityCase{"MapKeys", Value::map({{"a", 1}}), Value::map({{"b", 1}}),
                     false},
        EqualityCase{"MapNumericKeys", Value::map({{1, "x"}}),
                     Value::map({{1.0, "x"}}), true},
        EqualityCase{"ListMap", Value::list({}), Value::map({}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueTest, EqualValuesShareHashSlotsInASet) {
  // std::hash<Value> calls Value::hash, so true and 1.0 must hash like 1 before comparing equal to
  // find it; the list of doubles finds the list of ints the same way.
  std::unordered_set<Value> set = {1, "1", Value::list({1, 2})};
  EXPECT_EQ(set.count(true), 1u);
  EXPECT_EQ(set.count(1.0), 1u);
  EXPECT_EQ(set.count(Value::list({1.0, 2.0})), 1u);
  EXPECT_EQ(set.count(2), 0u);
}

TEST(ValueMapTest, EqualKeyReplacesValueAtFirstPosition) {
  ValueMap m;
  m.set(1, "one");
  m.set("k", "v");
  // true and then 1.0 both equal the key 1, so they replace its value without adding entries.
  m.set(true, "true");
  m.set(1.0, "float");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.at_index(0).first.is_int());  // the first key stays
  EXPECT_EQ(m.at_index(0).second, Value("float"));
  EXPECT_EQ(m.at_index(1).first, Value("k"));
  EXPECT_EQ(*m.find(Value(true)), Value("float"));
}

TEST(ValueMapTest, EraseKeepsOrderOfTheRest) {
  Value v = Value::map({{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_TRUE(v.mutable_map().erase("b"));
  EXPECT_FALSE(v.mutable_map().erase("b"));
  EXPECT_EQ(plain_text_form(v), "{'a': 1, 'c': 3}");
}

// Beyond a few entries lookups go through an index; it must stay exact
// through growth, replacement, erasure and copies.
TEST(ValueMapTest, LargeMappingLookups) {
  // 2000 entries push the mapping far past sixteen, so the index is built and then rebuilt several
  // times while it grows.
  ValueMap m;
  const int n = 1000;
  for (int i = 0; i < n; ++i) m.set("key" + std::to_string(i), i);
  // Integer keys never equal text keys, so these add 1000 entries.
  for (int i = 0; i < n; ++i) m.set(i, -i);
  // Replacing the even text keys updates values in place; the size stays 2000.
  for (int i = 0; i < n; i += 2) m.set("key" + std::to_string(i), i * 10);
  ASSERT_EQ(m.size(), 2u * n);
  for (int i = 0; i < n; ++i) {
    std::string key = "key" + std::to_string(i);
    const Value* v = m.find(key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(*v, Value(i % 2 == 0 ? i * 10 : i));
    EXPECT_EQ(*m.find(Value(key)), *v);
    // A double key finds the integer entry because an integral double hashes like the int64 it
    // equals.
    EXPECT_EQ(*m.find(Value(static_cast<double>(i))), Value(-i));
  }
  EXPECT_EQ(m.find("key1000"), nullptr);
  EXPECT_EQ(m.find(Value(true)), m.find(Value(1)));
  // Replacements leave the first entry where it was.
  EXPECT_EQ(m.at_index(0).first, Value("key0"));

  // The copy gets its own entries and index. Erasing every integer key from it rebuilds its index
  // on each erase and leaves m untouched, as the last check shows.
  ValueMap copy = m;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(copy.erase(Value(i)));
  EXPECT_EQ(copy.size(), static_cast<size_t>(n));
  EXPECT_EQ(copy.find(Value(5)), nullptr);
  EXPECT_EQ(*copy.find("key999"), Value(999));
  EXPECT_EQ(*m.find(Value(5)), Value(-5));
}

TEST(ValueMapTest, MutableFindChangesOnlyTheValue) {
  ValueMap m;
  m.set("a", 1);
  *m.mutable_find("a") = "x";
  // The earlier assignment went through a pointer into the entry, changing only its value; an
  // absent text key gives nullptr instead of inserting.
  EXPECT_EQ(m.mutable_find("b"), nullptr);
  EXPECT_EQ(*m.find("a"), Value("x"));
}

TEST(ValueTest, CopiesAreIndependentAfterMutation) {
  Value original = Value::map({{"list", Value::list({1, 2})}, {"n", 1}});
  // The copy shares the mapping until mutable_map finds it shared and copies it before set.
  Value copy = original;
  copy.mutable_map().set("n", 2);
  copy.mutable_map().set("new", true);
  EXPECT_EQ(original, Value::map({{"list", Value::list({1, 2})}, {"n", 1}}));
  EXPECT_EQ(copy.get("n"), Value(2));

  // list shares the inner list with both mappings, so mutable_list copies it first and original
  // keeps {1, 2}.
  Value list = original.get("list");
  list.mutable_list().push_back(3);
  EXPECT_EQ(original.get("list"), Value::list({1, 2}));
  EXPECT_EQ(list.as_list().size(), 3u);
}

TEST(ValueTest, LookupOnMappingsOnly) {
  Value m = Value::map({{"a", 1}, {1, "int key"}});
  EXPECT_EQ(*m.find("a"), Value(1));
  EXPECT_EQ(m.find("1"), nullptr);  // a text never finds an integer key
  EXPECT_TRUE(m.get("missing").is_none());
  // On non-mappings find and get report absence instead of aborting.
  EXPECT_EQ(Value("a").find("a"), nullptr);
  EXPECT_TRUE(Value(5).get("a").is_none());
}

TEST(ValueDeathTest, WrongAccessorAborts) {
  // The matched text is the accessor name that wrong_kind prints before aborting.
  EXPECT_DEATH(Value("x").as_int(), "as_int");
  EXPECT_DEATH(Value(1).mutable_list(), "mutable_list");
}

TEST(ValueTest, KindsAreDistinct) {
  EXPECT_TRUE(Value(true).is_bool());
  // A bool is not an integer kind, though it compares equal to 0 and 1; a 31-digit BigInt is one.
  EXPECT_FALSE(Value(true).is_integer());
  EXPECT_TRUE(Value(BigInt{"1" + std::string(30, '0')}).is_integer());
  EXPECT_TRUE(Value(Date{"2024-01-31"}).is_scalar());
  EXPECT_FALSE(Value::list({}).is_scalar());
  EXPECT_TRUE(Value(std::string_view("t")).is_text());
}

}  // namespace
}  // namespace korvane
