/*
 * Tests reload_pull over a table of cases against a live engine, and against an unreachable host
 * where no engine may be contacted. Each case gives the previous and new tables, the exact info
 * lines expected, and prefixes for the error lines and blocking results, because engine error text
 * varies. kGood is expected to pull and kBad to fail as a missing tag, so the outcome of each case
 * shows which aliases were pulled, which were grouped together and which failures blocked.
 */
#include "warmcache/reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/test_engine.h"
#include "warmcache/pull_testutil.h"

namespace korvane {
namespace {

using logger::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::lines;
using testutil::ScopedDockerHost;

constexpr char kGood[] = "127.0.0.1:5000/korvane-test/busybox:latest";
constexpr char kBad[] = "127.0.0.1:5000/korvane-test/busybox:no-such-tag";

// Lets two aliases differ only in "_exit_code_map", as exit_map(3) against the default
// exit_map(0).
Value exit_map(int status) { return Value::list({"shorthand", status}); }

// A container alias as the loader installs it.
Value alias(const char* name, const char* image,
            std::initializer_list<std::pair<Value, Value>> extra = {}) {
  // Each alias sets its own prefetchImage "on-config-change", so it qualifies under the case
  // default "no" unless a case overrides that key.
  Value mapping = Value::map({{"name", name},
                              {"type", "container"},
                              {"image", image},
                              {"prefetchImage", "on-config-change"},
                              {"timeout", 30},
                              {"_exit_code_map", exit_map(0)}});
  // Extra entries replace or add keys; e.g. {"timeout", 60} replaces 30 but keeps the image,
  // making the alias changed without an image change.
  for (const auto& [key, value] : extra) mapping.mutable_map().set(key, value);
  return mapping;
}

std::string pulled(const std::string& image, const std::string& names) {
  return "Prefetched image '" + image + "' for alias(es) " + names +
         " after configuration change";
}

std::string failed(const std::string& image, const std::string& names) {
  return "Failed to prefetch image '" + image + "' for alias(es) " + names +
         ": ";
}

// Fields are filled positionally and omitted ones stay empty; prefetch_default is "no" unless a
// case sets it, and the last case passes "On-Config-Change" and expects a pull.
struct ReloadCase {
  const char* label;
  AliasMappings previous;
  AliasMappings fresh;
  std::vector<std::string> infos;     // exact lines
  std::vector<std::string> errors;    // line prefixes
  std::vector<std::string> blocking;  // result prefixes
  Value prefetch_default = "no";
};

void expect_prefixes(const std::vector<std::string>& texts,
                     const std::vector<std::string>& prefixes) {
  // ASSERT stops this helper on a count mismatch, printing the actual texts, before any index is
  // read.
  ASSERT_EQ(texts.size(), prefixes.size()) << ::testing::PrintToString(texts);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_THAT(texts[i], StartsWith(prefixes[i]));
  }
}

std::vector<ReloadCase> engine_cases() {
  // Same keys and values as alias("a", kBad) in another order; its case expects no pull, so order
  // must not make the mapping count as changed.
  Value reordered = Value::map({{"_exit_code_map", exit_map(0)},
                                {"timeout", 30},
                                {"prefetchImage", "on-config-change"},
                                {"image", kBad},
                                {"type", "container"},
                                {"name", "a"}});
  // A non-container alias under the same name, so turning it into a container alias counts as an
  // image change.
  Value process =
      Value::map({{"name", "a"}, {"type", "process"}, {"command", "true"}});
  // In "shared image, only b changed its image", a keeps kBad with a new timeout and b moves from
  // kGood to kBad, giving one group kBad {a, b}. That group is pulled once, fails, and blocks
  // because b changed its image.
  return {
      {"unchanged", {{"a", alias("a", kBad)}}, {{"a", alias("a", kBad)}}},
      {"reordered keys", {{"a", alias("a", kBad)}}, {{"a", reordered}}},
      {"timeout only, failure does not block",
       {{"a", alias("a", kBad)}},
       {{"a", alias("a", kBad, {{"timeout", 60}})}},
       {},
       {failed(kBad, "a")}},
      {"timeout only, pulled",
       {{"a", alias("a", kGood)}},
       {{"a", alias("a", kGood, {{"timeout", 60}})}},
       {pulled(kGood, "a")}},
      {"exit-code map only",
       {{"a", alias("a", kBad)}},
       {{"a", alias("a", kBad, {{"_exit_code_map", exit_map(3)}})}},
       {},
       {failed(kBad, "a")}},
      {"image changed, failure blocks",
       {{"a", alias("a", kGood)}},
       {{"a", alias("a", kBad)}},
       {},
       {failed(kBad, "a")},
       {failed(kBad, "a")}},
      {"new alias, failure blocks",
       {},
       {{"a", alias("a", kBad)}},
       {},
       {failed(kBad, "a")},
       {failed(kBad, "a")}},
      {"shared image, one pull naming both",
       {{"a", alias("a", kGood)}, {"b", alias("b", kBad)}},
       {{"a", alias("a", kGood, {{"timeout", 5}})}, {"b", alias("b", kGood)}},
       {pulled(kGood, "a, b")}},
      {"shared image, only b changed its image, failure blocks",
       {{"a", alias("a", kBad)}, {"b", alias("b", kGood)}},
       {{"a", alias("a", kBad, {{"timeout", 5}})}, {"b", alias("b", kBad)}},
       {},
       {failed(kBad, "a, b")},
       {failed(kBad, "a, b")}},
      {"process alias turned container",
       {{"a", process}},
       {{"a", alias("a", kBad)}},
       {},
       {failed(kBad, "a")},
       {failed(kBad, "a")}},
      {"prefetch switched on",
       {{"a", alias("a", kGood, {{"prefetchImage", "no"}})}},
       {{"a", alias("a", kGood)}},
       {pulled(kGood, "a")}},
      {"prefetch switched to no or on-start",
       {{"a", alias("a", kBad)}, {"b", alias("b", kBad)}},
       {{"a", alias("a", kBad, {{"prefetchImage", "no"}})},
        {"b", alias("b", kBad, {{"prefetchImage", "on-start"}})}}},
      {"removed alias",
       {{"a", alias("a", kBad)}, {"b", alias("b", kBad)}},
       {{"a", alias("a", kBad)}}},
      {"global default applies when the alias has none",
       {},
       {{"a", alias("a", kGood, {{"prefetchImage", Value()}})}},
       {pulled(kGood, "a")},
       {},
       {},
       "On-Config-Change"},
  };
}

// One client serves every case; each case gets its own sink so its log lines are checked alone.
TEST(ReloadPullTest, Cases) {
  std::shared_ptr<docker::Client> client;
  KORVANE_REQUIRE_ENGINE(client);
  for (const ReloadCase& c : engine_cases()) {
    SCOPED_TRACE(c.label);
    logger::CaptureSink sink;
    std::vector<std::string> blocking =
        reload_pull(c.previous, c.fresh, c.prefetch_default, client);
    expect_prefixes(blocking, c.blocking);
    EXPECT_EQ(lines(sink, Level::kInfo), c.infos);
    expect_prefixes(lines(sink, Level::kError), c.errors);
  }
}

// The host is unreachable, so empty results and no log lines show that no client was requested.
// That holds for an identical table and for empty tables even when the global default is on.
TEST(ReloadPullTest, UnchangedTableContactsNoEngine) {
  ScopedDockerHost host(ScopedDockerHost::unreachable());
  logger::CaptureSink sink;
  AliasMappings table = {{"a", alias("a", kBad)}, {"b", alias("b", kGood)}};
  EXPECT_THAT(reload_pull(table, table, "no"), IsEmpty());
  EXPECT_THAT(reload_pull({}, {}, "on-config-change"), IsEmpty());
  EXPECT_THAT(sink.lines(), IsEmpty());
}

// Alias a changes only its timeout, so the missing engine is logged but not returned. Adding new
// alias b then makes the same text blocking, equal to the logged error and naming the host.
TEST(ReloadPullTest, NoClientBlocksOnlyForChangedImages) {
  std::string nowhere = ScopedDockerHost::unreachable();
  ScopedDockerHost host(nowhere);
  const std::string text =
      "Cannot reach Docker to prefetch changed alias images: ";
  AliasMappings previous = {{"a", alias("a", kGood)}};

  logger::CaptureSink sink;
  AliasMappings kept = {{"a", alias("a", kGood, {{"timeout", 9}})}};
  EXPECT_THAT(reload_pull(previous, kept, "no"), IsEmpty());
  expect_prefixes(lines(sink, Level::kError), {text});

  sink.clear();
  AliasMappings changed = {{"a", alias("a", kGood, {{"timeout", 9}})},
                           {"b", alias("b", kBad)}};
  std::vector<std::string> blocking = reload_pull(previous, changed, "no");
  expect_prefixes(blocking, {text});
  ASSERT_EQ(lines(sink, Level::kError), blocking);
  EXPECT_NE(blocking[0].find(nowhere), std::string::npos);
}

}  // namespace
}  // namespace korvane
