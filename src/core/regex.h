// Regular expressions for operator-written validators and fixed patterns.
//
// PCRE2 in UTF mode with Unicode properties: \d, \w and \s take their
// Unicode sense, lookaround and lazy quantifiers work. A whole-string match
// uses PCRE2's anchoring options, never a rewritten pattern, so a pattern
// that does not compile on its own never compiles here either.
//
// Every match runs within budgets (PCRE2's match, depth and heap limits,
// and the JIT stack), so a hostile pattern/value pair cannot stall a request
// or take the memory. A pattern runs in PCRE2's interpreter for its first
// uses and as JIT code after that; the two count their budgets differently,
// so when one of them runs out the other one is asked, and a match is given
// up only when neither can decide. The answer for a value therefore never
// depends on how often the pattern was used before. Linear patterns such as
// ^(?:a|b)*$ decide values of 256 KiB and more in either form.
//
// Thread safety: a compiled Regex is immutable and may be used from any
// number of threads at once (match data is per call).

#ifndef KORVANE_CORE_REGEX_H_
#define KORVANE_CORE_REGEX_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane {

// How a match ended: a match, no match, or a budget ran out before either
// form of the pattern could decide.
enum class MatchOutcome {
  kMatch,
  kNoMatch,
  kMatchLimit,     // backtracking steps
  kDepthLimit,     // nested backtracking points (interpreter)
  kHeapLimit,      // memory for backtracking points (interpreter)
  kJitStackLimit,  // the JIT code's stack
  kNoMemory,       // an allocation failed
};

// The budget an outcome names ("match limit", "depth limit", "heap limit",
// "JIT stack limit", "memory"); "" for kMatch and kNoMatch.
const char* limit_name(MatchOutcome outcome);

class Regex {
 public:
  // Compiles `pattern` (never null on success). On failure answers PCRE2's
  // message (with the offset). Never throws.
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }

  // How matching the whole subject ended. A subject that is not valid
  // UTF-8 never matches. `by_jit`, when given, tells whether the JIT code
  // gave the outcome (else the interpreter did).
  MatchOutcome full_match_outcome(std::string_view subject,
                                  bool* by_jit = nullptr) const;

  // True when the whole subject matches; a budget that ran out counts as
  // no match.
  bool full_match(std::string_view subject) const {
    return full_match_outcome(subject) == MatchOutcome::kMatch;
  }

  // Searches for the first match anywhere in the subject. On a match, fills
  // `groups` (when given) with the whole match at index 0 and each capture
  // group after it; a group that took no part is nullopt. The views point
  // into `subject`. Without a match `groups` is left empty. A subject that
  // is not valid UTF-8 never matches, nor does one whose budgets ran out.
  bool search(
      std::string_view subject,
      std::vector<std::optional<std::string_view>>* groups = nullptr) const;

 private:
  struct Impl;
  explicit Regex(std::string pattern, std::unique_ptr<Impl> impl);
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane

#endif  // KORVANE_CORE_REGEX_H_
