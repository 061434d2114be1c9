#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "core/unicode.h"

namespace korvane {

namespace {

constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP;
// Budgets per match; past one the match cannot decide. The interpreter
// keeps about 1.5 backtracking points of ~128 bytes per character for
// ^(?:a|b)*$, so its heap limit, not the depth, is what caps it (at about
// 340,000 characters); the match limit stops catastrophic backtracking.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
constexpr uint32_t kHeapLimitKib = 64 * 1024;
// The JIT code takes ~24 bytes of stack per character for such patterns.
// Each thread keeps a small stack; a match that outgrows it runs again on
// a large one made for that call, whose pages are given back right after.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;
constexpr size_t kJitStackLarge = 64 * 1024 * 1024;

// Per-thread resources reused across matches, so a match allocates nothing.
class ThreadScratch {
 public:
  ~ThreadScratch() {
    if (data_ != nullptr) pcre2_match_data_free(data_);
    if (jit_stack_ != nullptr) pcre2_jit_stack_free(jit_stack_);
  }

  // Match data with room for at least `pairs` offset pairs, or nullptr when
  // memory is short.
  pcre2_match_data* match_data(uint32_t pairs) {
    if (data_ == nullptr || pairs_ < pairs) {
      if (data_ != nullptr) pcre2_match_data_free(data_);
      pairs_ = pairs < 16 ? 16 : pairs;
      data_ = pcre2_match_data_create(pairs_, nullptr);
    }
    return data_;
  }

  pcre2_jit_stack* jit_stack() {
    if (large_ != nullptr) return large_;
    if (jit_stack_ == nullptr) {
      jit_stack_ =
          pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    }
    return jit_stack_;
  }

  // While set, JIT matches of this thread use `stack` (owned by the caller).
  void use_large_stack(pcre2_jit_stack* stack) { large_ = stack; }

 private:
  pcre2_match_data* data_ = nullptr;
  uint32_t pairs_ = 0;
  pcre2_jit_stack* jit_stack_ = nullptr;
  pcre2_jit_stack* large_ = nullptr;
};

thread_local ThreadScratch t_scratch;

// A null answer makes PCRE2 use its small default stack on the machine stack.
pcre2_jit_stack* thread_jit_stack(void*) { return t_scratch.jit_stack(); }

// One match context for every Regex; it is never changed after creation, so
// sharing it between threads is safe.
pcre2_match_context* shared_match_context() {
  static pcre2_match_context* const context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c != nullptr) {
      pcre2_set_match_limit(c, kMatchLimit);
      pcre2_set_depth_limit(c, kDepthLimit);
      pcre2_set_heap_limit(c, kHeapLimitKib);
      pcre2_jit_stack_assign(c, thread_jit_stack, nullptr);
    }
    return c;
  }();
  return context;
}

std::string error_text(int code, PCRE2_SIZE offset) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
  std::string text = n > 0 ? std::string(reinterpret_cast<char*>(buffer),
                                         static_cast<size_t>(n))
                           : "error " + std::to_string(code);
  return text + " at position " + std::to_string(offset);
}

MatchOutcome outcome_of(int rc) {
  if (rc >= 0) return MatchOutcome::kMatch;
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
      return MatchOutcome::kMatchLimit;
    case PCRE2_ERROR_DEPTHLIMIT:
      return MatchOutcome::kDepthLimit;
    case PCRE2_ERROR_HEAPLIMIT:
      return MatchOutcome::kHeapLimit;
    case PCRE2_ERROR_JIT_STACKLIMIT:
      return MatchOutcome::kJitStackLimit;
    case PCRE2_ERROR_NOMEMORY:
      return MatchOutcome::kNoMemory;
    default:
      return MatchOutcome::kNoMatch;
  }
}

bool undecided(MatchOutcome outcome) {
  return outcome != MatchOutcome::kMatch && outcome != MatchOutcome::kNoMatch;
}

bool jit_enabled() {
  static const bool enabled = [] {
    uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit == 1;
  }();
  return enabled;
}

// The compiled code and whether its JIT form exists.
struct Compiled {
  pcre2_code* code = nullptr;
  bool jit = false;
};

// Whether PCRE2 made JIT code for `code`. It falls back to the interpreter
// when the JIT declines the pattern; a pattern can also opt out with
// (*NO_JIT), hence the size check.
bool jit_compile(pcre2_code* code) {
  size_t jit_size = 0;
  return pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0 &&
         pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 &&
         jit_size > 0;
}

// One compiled form, interpreted for its first uses and JIT-compiled once
// it is used again: loading many aliases matches each validator once or
// twice, where the JIT would cost more than it saves. The JIT code is made
// on a copy and published whole, so a thread matching meanwhile never sees
// it half made.
class Tiered {
 public:
  Compiled plain;  // set before the Tiered is shared, read-only after

  ~Tiered() {
    if (plain.code != nullptr) pcre2_code_free(plain.code);
    if (jit_owned_.code != nullptr) pcre2_code_free(jit_owned_.code);
  }

  const Compiled& for_match() const {
    if (const Compiled* jit = jit_.load(std::memory_order_acquire)) return *jit;
    if (uses_.fetch_add(1, std::memory_order_relaxed) + 1 >= kJitAfterUses) {
      if (const Compiled* jit = jit_now()) return *jit;
    }
    return plain;
  }

  // The JIT form, made now if it is not yet; nullptr when there is none.
  const Compiled* jit_now() const {
    std::call_once(jit_once_, [this] { make_jit(); });
    return jit_.load(std::memory_order_acquire);
  }

 private:
  static constexpr uint32_t kJitAfterUses = 3;

  void make_jit() const {
    if (plain.code == nullptr || !jit_enabled()) return;
    pcre2_code* copy = pcre2_code_copy(plain.code);
    if (copy == nullptr) return;
    if (!jit_compile(copy)) {
      pcre2_code_free(copy);
      return;
    }
    jit_owned_ = Compiled{copy, true};
    jit_.store(&jit_owned_, std::memory_order_release);
  }

  mutable std::atomic<uint32_t> uses_{0};
  mutable std::once_flag jit_once_;
  mutable Compiled jit_owned_;  // written once, inside jit_once_
  mutable std::atomic<const Compiled*> jit_{nullptr};
};

Compiled compile_code(std::string_view pattern, uint32_t options, int* error,
                      PCRE2_SIZE* offset) {
  Compiled out;
  out.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                           pattern.size(), options, error, offset, nullptr);
  return out;
}

}  // namespace

struct Regex::Impl {
  // `search` is the pattern as written. `whole` is the same pattern compiled
  // with PCRE2's anchoring options at both ends: giving those options at
  // match time instead would turn the JIT off. `whole` is made on first use.
  std::string pattern;
  Tiered search;
  mutable Tiered whole;
  mutable std::once_flag whole_once;
  uint32_t pairs = 1;

  // `whole`, compiled on first use; nullptr when it does not compile.
  const Tiered* whole_tiered() const {
    std::call_once(whole_once, [this] {
      int code = 0;
      PCRE2_SIZE offset = 0;
      whole.plain = compile_code(
          pattern, kCompileOptions | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &code,
          &offset);
    });
    return whole.plain.code != nullptr ? &whole : nullptr;
  }

  // Runs one match in one form. On a match fills `groups` (when given).
  MatchOutcome attempt(
      const Compiled& compiled, std::string_view subject, uint32_t options,
      std::vector<std::optional<std::string_view>>* groups) const {
    // The interpreter keeps its backtracking points in the match data, which
    // should not stay with the thread: it gets match data of its own.
    pcre2_match_data* own = nullptr;
    if (!compiled.jit) {
      own = pcre2_match_data_create(pairs, nullptr);
      if (own == nullptr) return MatchOutcome::kNoMemory;
    }
    pcre2_match_data* data = own != nullptr ? own : t_scratch.match_data(pairs);
    if (data == nullptr) return MatchOutcome::kNoMemory;
    int rc = run(compiled, subject, options, data);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) [[unlikely]] {
      rc = run_on_large_stack(compiled, subject, options, data);
    }
    MatchOutcome outcome = outcome_of(rc);
    if (outcome == MatchOutcome::kMatch && groups != nullptr) {
      collect(data, subject, groups);
    }
    if (own != nullptr) pcre2_match_data_free(own);
    return outcome;
  }

  // Runs the JIT code again on a stack made for this call; answers the
  // first run's limit when that stack cannot be made.
  [[gnu::noinline]] int run_on_large_stack(const Compiled& compiled,
                                           std::string_view subject,
                                           uint32_t options,
                                           pcre2_match_data* data) const {
    pcre2_jit_stack* large =
        pcre2_jit_stack_create(kJitStackStart, kJitStackLarge, nullptr);
    if (large == nullptr) return PCRE2_ERROR_JIT_STACKLIMIT;
    t_scratch.use_large_stack(large);
    int rc = run(compiled, subject, options, data);
    t_scratch.use_large_stack(nullptr);
    pcre2_jit_stack_free(large);
    return rc;
  }

  int run(const Compiled& compiled, std::string_view subject, uint32_t options,
          pcre2_match_data* data) const {
    return pcre2_match(compiled.code,
                       reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, options | PCRE2_NO_UTF_CHECK, data,
                       shared_match_context());
  }

  // Matches in the form `tiered` is in now; when that form runs out of a
  // budget, the other form (which counts differently) is asked. When
  // neither decides, the JIT's outcome is the one reported, whichever form
  // ran first.
  MatchOutcome decide(const Tiered& tiered, std::string_view subject,
                      uint32_t options,
                      std::vector<std::optional<std::string_view>>* groups,
                      bool* by_jit) const {
    const Compiled& first = tiered.for_match();
    MatchOutcome outcome = attempt(first, subject, options, groups);
    if (undecided(outcome)) [[unlikely]] {
      return ask_other(tiered, first, outcome, subject, options, groups,
                       by_jit);
    }
    if (by_jit != nullptr) *by_jit = first.jit;
    return outcome;
  }

  // The part of decide() after `first` ran out of a budget.
  [[gnu::noinline]] MatchOutcome ask_other(
      const Tiered& tiered, const Compiled& first, MatchOutcome outcome,
      std::string_view subject, uint32_t options,
      std::vector<std::optional<std::string_view>>* groups,
      bool* by_jit) const {
    bool jit = first.jit;
    const Compiled* other = first.jit ? &tiered.plain : tiered.jit_now();
    if (other != nullptr) {
      MatchOutcome second = attempt(*other, subject, options, groups);
      if (!undecided(second) || other->jit) {
        outcome = second;
        jit = other->jit;
      }
    }
    if (by_jit != nullptr) *by_jit = jit;
    return outcome;
  }

  void collect(pcre2_match_data* data, std::string_view subject,
               std::vector<std::optional<std::string_view>>* groups) const {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    groups->assign(pairs, std::nullopt);
    for (uint32_t i = 0; i < pairs; ++i) {
      const PCRE2_SIZE start = ovector[2 * i];
      const PCRE2_SIZE end = ovector[2 * i + 1];
      if (start == PCRE2_UNSET || start > end || end > subject.size()) {
        continue;
      }
      (*groups)[i] = subject.substr(start, end - start);
    }
  }
};

Regex::Regex(std::string pattern, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), impl_(std::move(impl)) {}

Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  try {
    auto impl = std::make_unique<Impl>();
    int code = 0;
    PCRE2_SIZE offset = 0;
    impl->search.plain = compile_code(pattern, kCompileOptions, &code, &offset);
    if (impl->search.plain.code == nullptr) {
      return Error{error_text(code, offset)};
    }
    uint32_t captures = 0;
    pcre2_pattern_info(impl->search.plain.code, PCRE2_INFO_CAPTURECOUNT,
                       &captures);
    impl->pairs = captures + 1;
    impl->pattern = std::string(pattern);
    return std::shared_ptr<const Regex>(
        new Regex(std::string(pattern), std::move(impl)));
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

MatchOutcome Regex::full_match_outcome(std::string_view subject,
                                       bool* by_jit) const {
  if (by_jit != nullptr) *by_jit = false;
  if (!unicode::is_valid_utf8(subject)) return MatchOutcome::kNoMatch;
  const Impl& impl = *impl_;
  if (const Tiered* whole = impl.whole_tiered()) {
    return impl.decide(*whole, subject, 0, nullptr, by_jit);
  }
  // Without it, anchoring falls back to match-time options.
  return impl.decide(impl.search, subject, PCRE2_ANCHORED | PCRE2_ENDANCHORED,
                     nullptr, by_jit);
}

bool Regex::search(std::string_view subject,
                   std::vector<std::optional<std::string_view>>* groups) const {
  if (groups != nullptr) groups->clear();
  if (!unicode::is_valid_utf8(subject)) return false;
  return impl_->decide(impl_->search, subject, 0, groups, nullptr) ==
         MatchOutcome::kMatch;
}

const char* limit_name(MatchOutcome outcome) {
  switch (outcome) {
    case MatchOutcome::kMatchLimit:
      return "match limit";
    case MatchOutcome::kDepthLimit:
      return "depth limit";
    case MatchOutcome::kHeapLimit:
      return "heap limit";
    case MatchOutcome::kJitStackLimit:
      return "JIT stack limit";
    case MatchOutcome::kNoMemory:
      return "memory";
    case MatchOutcome::kMatch:
    case MatchOutcome::kNoMatch:
      break;
  }
  return "";
}

}  // namespace korvane
