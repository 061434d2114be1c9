/*
 * Checks Regex through its public calls: compile errors with offsets, whole-string matching,
 * searching with groups, budget outcomes and sharing across threads. Most cases run once as
 * written and once behind (*NO_JIT), PCRE2's option that turns off JIT compilation. The limit
 * tests reuse one compiled pattern several times, because its answer must not change as uses pass
 * from the interpreter to JIT code.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using Groups = std::vector<std::optional<std::string_view>>;

// The compiled pattern, or nullptr with the message in `*error` (when
// given).
std::shared_ptr<const Regex> compiled_or_null(const std::string& pattern,
                                              std::string* error = nullptr) {
  auto compiled = Regex::compile(pattern);
  if (compiled.ok()) return std::move(compiled).value();
  if (error != nullptr) *error = compiled.error().message;
  return nullptr;
}

std::shared_ptr<const Regex> must_compile(const std::string& pattern) {
  std::string error;
  auto regex = compiled_or_null(pattern, &error);
  // EXPECT rather than ASSERT, so the helper still returns nullptr and the caller's own ASSERT_NE
  // ends the test.
  EXPECT_NE(regex, nullptr) << pattern << ": " << error;
  return regex;
}

struct MatchCase {
  std::string pattern;
  std::string subject;
  bool expected;
};

// Each case runs on the JIT and, through (*NO_JIT), on the interpreter.
class FullMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FullMatchTest, MatchesWholeSubject) {
  const MatchCase& c = GetParam();
  for (const std::string prefix : {"", "(*NO_JIT)"}) {
    auto regex = must_compile(prefix + c.pattern);
    ASSERT_NE(regex, nullptr);
    EXPECT_EQ(regex->full_match(c.subject), c.expected)
        << prefix << c.pattern << " on \"" << c.subject << "\"";
  }
}

// "abc\n" fails ^abc$ because whole-string anchoring allows no trailing newline, and "a|ab" on
// "ab" holds only if the match may go on to the second branch.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullMatchTest,
    ::testing::Values(
        MatchCase{"^abc$", "abc", true}, MatchCase{"^abc$", "abc\n", false},
        MatchCase{"x$", "x\n", false}, MatchCase{"a", "a", true},
        MatchCase{"a", "ab", false}, MatchCase{"a", "ba", false},
        MatchCase{"a|ab", "ab", true}, MatchCase{"\\d+", "12", true},
        MatchCase{"\\d+", "\u0663\u0664", true},  // Arabic-Indic 3 and 4
        MatchCase{"\\d+", "12a", false}, MatchCase{"\\w+", "caf\u00e9", true},
        MatchCase{"\\w+", "a-b", false}, MatchCase{"\\s", "\u3000", true},
        MatchCase{"[a-z]+?", "abc", true},
        MatchCase{"(?=a)\\w+(?<!x)", "abc", true},
        MatchCase{"(?=a)\\w+(?<!x)", "abx", false},
        MatchCase{".*", "a\nb", false}, MatchCase{"", "", true},
        MatchCase{"", "x", false}, MatchCase{".", "\u00e9", true},
        // Subjects that are not valid UTF-8 never match.
        MatchCase{".*", "\xFF", false}, MatchCase{"a.", "a\xC3", false},
        MatchCase{"(?s).*", "a\xED\xA0\x80", false}));

TEST(RegexSearch, FindsAnywhereAndReportsGroups) {
  auto regex = must_compile("(?<=a)b");
  ASSERT_NE(regex, nullptr);
  Groups groups;
  EXPECT_TRUE(regex->search("cab", &groups));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], "b");
  // A failed search must clear groups even though they still held "b" from the call before.
  EXPECT_FALSE(regex->search("cb", &groups));
  EXPECT_TRUE(groups.empty());
  // False even though the valid "ab" after the bad byte would match on its own.
  EXPECT_FALSE(
      regex->search("\xFF"
                    "ab"));
}

TEST(RegexSearch, GroupsThatTookNoPartAreEmpty) {
  struct Case {
    std::string subject;
    Groups expected;
  };
  // Groups 1–2 come from the first branch and 3–4 from the second, so the branch not taken gives
  // nullopt; in "a=" group 2 is "", an empty capture, not nullopt.
  const std::vector<Case> cases = {
      {"key = some value", {"key = some value", "key", "some value", {}, {}}},
      {"key value", {"key value", {}, {}, "key", "value"}},
      {"a=", {"a=", "a", "", {}, {}}},
  };
  for (const std::string prefix : {"", "(*NO_JIT)"}) {
    auto regex =
        must_compile(prefix + "^(\\S+?)\\s*=\\s*(.*)$|^(\\S+)\\s+(.*)$");
    ASSERT_NE(regex, nullptr);
    for (const auto& c : cases) {
      Groups groups;
      EXPECT_TRUE(regex->search(c.subject, &groups)) << c.subject;
      EXPECT_EQ(groups, c.expected) << prefix << c.subject;
    }
    EXPECT_FALSE(regex->search("single", nullptr));
  }
}

TEST(RegexCompile, ReportsErrorsWithPosition) {
  // Each pattern is malformed in a different way; every message must carry PCRE2's offset after
  // its own text.
  for (const std::string pattern :
       {"(", "a)|(b", "[z-a]", "a{2,1}", "\\", "(?<=a+)b", "\xFF"}) {
    std::string error;
    EXPECT_EQ(compiled_or_null(pattern, &error), nullptr) << pattern;
    EXPECT_NE(error.find(" at position "), std::string::npos)
        << pattern << ": " << error;
    EXPECT_GT(error.find(" at position "), 0u) << pattern;
    EXPECT_EQ(compiled_or_null(pattern), nullptr) << pattern;
  }
  std::string error;
  compiled_or_null("(", &error);
  // For the one-byte pattern "(" the offset is 1, the end, where ')' was expected.
  EXPECT_EQ(error, "missing closing parenthesis at position 1");
}

TEST(RegexLimits, CatastrophicBacktrackingEndsAsNoMatch) {
  // The final 'b' (or the missing 'c') makes each pattern fail, but nested quantifiers give the
  // 5000 a's exponentially many splits to try first.
  const std::string subject = std::string(5000, 'a') + "b";
  for (const std::string prefix : {"", "(*NO_JIT)"}) {
    for (const std::string pattern : {"(a+)+$", "(a|aa)+$", "(a*)*c"}) {
      auto regex = must_compile(prefix + pattern);
      ASSERT_NE(regex, nullptr);
      // The first uses run in the interpreter, later ones in JIT code: the
      // outcome is the same on each.
      const MatchOutcome first = regex->full_match_outcome(subject);
      EXPECT_NE(first, MatchOutcome::kMatch) << prefix << pattern;
      if (pattern == "(a+)+$") {
        EXPECT_EQ(first, MatchOutcome::kMatchLimit);
      }
      // Three more uses carry the pattern past its interpreter uses; search must also answer false
      // when a budget runs out.
      for (int use = 1; use < 4; ++use) {
        EXPECT_EQ(regex->full_match_outcome(subject), first)
            << prefix << pattern << use;
        EXPECT_FALSE(regex->search(subject)) << prefix << pattern << use;
      }
    }
  }
  EXPECT_STREQ(limit_name(MatchOutcome::kMatchLimit), "match limit");
  EXPECT_STREQ(limit_name(MatchOutcome::kNoMatch), "");
}

// Appends whole units, then cuts back: repeated("ab", 5) gives "ababa"; the reserve covers the
// overshoot.
std::string repeated(const std::string& unit, size_t length) {
  std::string text;
  text.reserve(length + unit.size());
  while (text.size() < length) text += unit;
  text.resize(length);
  return text;
}

struct LongCase {
  std::string pattern;
  std::string value;
  MatchOutcome expected;
  // Which form decides: the interpreter for the first two uses and the JIT
  // code after them (true), or the JIT code on every use (false).
  bool both_forms_decide;
};

// Four uses of a fresh pattern: two in the interpreter, two as JIT code.
// Each gives the same outcome; a value too long for the interpreter's heap
// is decided by the JIT code on every use.
TEST(RegexLimits, LongValuesGetOneAnswerWhateverTheForm) {
  const size_t kib256 = 256 * 1024;
  const std::vector<LongCase> cases = {
      {"^(?:a|b)*$", repeated("ab", kib256), MatchOutcome::kMatch, true},
      {"^(?:\\w|-)+$", repeated("a-", kib256), MatchOutcome::kMatch, true},
      {"^(?:\\w|-)+$", repeated("\u00e9-", kib256 + 2) + "!",
       MatchOutcome::kNoMatch, true},
      {"^(?:a|b)*$", repeated("ab", 1024 * 1024), MatchOutcome::kMatch, false},
      // Beyond the JIT code's large stack: refused, named alike every time.
      {"^(?:a|b)*$", repeated("ab", 4 * 1024 * 1024),
       MatchOutcome::kJitStackLimit, false},
  };
  for (const LongCase& c : cases) {
    auto regex = must_compile(c.pattern);
    ASSERT_NE(regex, nullptr);
    for (int use = 0; use < 4; ++use) {
      bool by_jit = false;
      EXPECT_EQ(regex->full_match_outcome(c.value, &by_jit), c.expected)
          << c.pattern << " on " << c.value.size() << " bytes, use " << use;
      // With both_forms_decide, uses 0 and 1 expect the interpreter and uses 2 and 3 the JIT code;
      // otherwise every use expects JIT code.
      EXPECT_EQ(by_jit, use >= 2 || !c.both_forms_decide)
          << c.pattern << " on " << c.value.size() << " bytes, use " << use;
    }
  }
}

// Without JIT code the interpreter alone decides, and names its own limit.
TEST(RegexLimits, InterpreterAloneNamesItsLimit) {
  auto regex = must_compile("(*NO_JIT)^(?:a|b)*$");
  ASSERT_NE(regex, nullptr);
  // Starts true so the check below proves the call wrote false.
  bool by_jit = true;
  EXPECT_EQ(regex->full_match_outcome(repeated("ab", 256 * 1024), &by_jit),
            MatchOutcome::kMatch);
  EXPECT_FALSE(by_jit);
  // The 1 MiB value that JIT code matched on every use in the test above exhausts the
  // interpreter's heap limit when no JIT code can take over.
  EXPECT_EQ(regex->full_match_outcome(repeated("ab", 1024 * 1024)),
            MatchOutcome::kHeapLimit);
  EXPECT_STREQ(limit_name(MatchOutcome::kHeapLimit), "heap limit");
}

TEST(RegexThreads, SharedRegexFromEightThreads) {
  auto regex = must_compile("^(\\w+)-(\\d+)$");
  ASSERT_NE(regex, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads of 2000 subjects such as "w3-1999"; t is copied because the loop changes it,
    // while regex and failures outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string word = "w" + std::to_string(t);
        const std::string number = std::to_string(i);
        const std::string subject = word + "-" + number;
        Groups groups;
        const bool ok = regex->full_match(subject) &&
                        !regex->full_match(subject + "x") &&
                        regex->search(subject, &groups) && groups.size() == 3 &&
                        groups[1] == word && groups[2] == number;
        // Counted atomically and checked after the join instead of asserting inside the threads.
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace korvane
