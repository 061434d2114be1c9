/*
 * Tests the effective-policy table through both effective_refresh_image overloads, that prefetch
 * reads its own key apart from refreshImage, and the printed order of the two value sets.
 */
#include "warmcache/policy.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ImagePolicyTest, EffectivePolicyTable) {
  struct Case {
    const char* label;
    Value alias;
    Value global_default;
    std::string expected;
  };
  // The cases cover each branch of own_image_policy: an absent key and none both fall to the
  // default, which is then read the same way, so "ON-START" gives "on-start" and an empty or none
  // default gives "no".
  const Case cases[] = {
      {"absent key takes the default", Value::map({{"image", "x"}}),
       "ON-START", "on-start"},
      {"none takes the default", Value::map({{"refreshImage", Value()}}),
       "always", "always"},
      {"false gives no", Value::map({{"refreshImage", false}}), "always",
       "no"},
      {"empty text gives no", Value::map({{"refreshImage", ""}}), "always",
       "no"},
      {"zero gives no", Value::map({{"refreshImage", 0}}), "always", "no"},
      {"mixed case lowered", Value::map({{"refreshImage", "Always"}}), "no",
       "always"},
      {"true is kept as true", Value::map({{"refreshImage", true}}), "no",
       "true"},
      {"empty default gives no", Value::map({}), "", "no"},
      {"none default gives no", Value::map({}), Value(), "no"},
  };
  // Each case must give the same answer from the mapping overload and from the optional overload
  // fed by own_image_policy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(effective_refresh_image(c.alias, c.global_default), c.expected);
    // The same from the alias's own value read ahead, as runs ask it.
    EXPECT_EQ(
        effective_refresh_image(own_image_policy(c.alias.get("refreshImage")),
                                c.global_default),
        c.expected);
  }
}

TEST(ImagePolicyTest, PrefetchReadsItsOwnKey) {
  const Value alias = Value::map(
      {{"refreshImage", "always"}, {"prefetchImage", "On-Config-Change"}});
  EXPECT_EQ(effective_prefetch_image(alias, "no"), "on-config-change");
  EXPECT_EQ(effective_refresh_image(alias, "no"), "always");
  // With no prefetchImage key the default is taken and lower-cased.
  EXPECT_EQ(effective_prefetch_image(Value::map({}), "on-start"), "on-start");
}

TEST(ImagePolicyTest, SetsAreSortedByCodePoint) {
  // The expected texts list the sets in ascending code-point order, so a value inserted out of
  // order fails here.
  EXPECT_EQ(allowed_values_text(REFRESH_IMAGE_VALUES),
            "['always', 'no', 'on-start']");
  EXPECT_EQ(allowed_values_text(PREFETCH_IMAGE_VALUES),
            "['no', 'on-config-change', 'on-start']");
}

}  // namespace
}  // namespace korvane
