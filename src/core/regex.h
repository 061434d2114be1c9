// Regular expressions for operator-written validators and fixed patterns.
//
// PCRE2 in UTF mode with Unicode properties: \d, \w and \s take their
// Unicode sense, lookaround and lazy quantifiers work. A whole-string match
// uses PCRE2's anchoring options, never a rewritten pattern, so a pattern
// that does not compile on its own never compiles here either.
//
// A match that runs into PCRE2's match or depth limit counts as no match,
// so a hostile pattern/value pair cannot stall a request.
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

namespace korvane {

class Regex {
 public:
  // Compiles `pattern`. On failure answers nullptr and, when `error` is
  // given, stores PCRE2's message (with the offset) in it. Never throws.
  static std::shared_ptr<const Regex> compile(std::string_view pattern,
                                              std::string* error = nullptr);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }

  // True when the whole subject matches. A subject that is not valid UTF-8
  // never matches.
  bool full_match(std::string_view subject) const;

  // Searches for the first match anywhere in the subject. On a match, fills
  // `groups` (when given) with the whole match at index 0 and each capture
  // group after it; a group that took no part is nullopt. The views point
  // into `subject`. Without a match `groups` is left empty. A subject that
  // is not valid UTF-8 never matches.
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
