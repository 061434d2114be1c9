// The value model shared by every module.
//
// Operator files (aliases, auth entries) and request parameters arrive as
// loosely typed trees: none, booleans, integers, floats, texts, lists and
// insertion-ordered mappings. `Value` holds one such tree. Equality follows
// the rules operators know from YAML tools and scripting languages:
// 1 == 1.0 == true, NaN is unequal to itself, a text never equals a number.
//
// Lists and mappings are held by shared ownership, so copying a Value is
// cheap and a YAML anchor used many times is shared rather than copied.
// The mutable accessors copy a shared container first (copy on write), so a
// Value handed to another thread is never changed behind its back.
//
// Thread safety: a Value that no thread mutates may be read from any number
// of threads at once; mutation needs exclusive access to that Value object.

#ifndef KORVANE_CORE_VALUE_H_
#define KORVANE_CORE_VALUE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane {

class Value;
class ValueMap;
using ValueList = std::vector<Value>;

// An integer that does not fit in 64 bits; keeps its decimal digits (with a
// leading "-" when negative) for display and comparison.
struct BigInt {
  std::string digits;
  bool operator==(const BigInt&) const = default;
};

// A YAML timestamp scalar (2024-01-31, 2024-01-31 10:00:00Z ...), kept as it
// was written. It is a kind of its own: never a text, never a number.
struct Date {
  std::string text;
  bool operator==(const Date&) const = default;
};

class Value {
 public:
  enum class Kind {
    kNone,
    kBool,
    kInt,
    kBigInt,
    kFloat,
    kText,
    kDate,
    kList,
    kMap
  };

  Value() = default;  // none
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(BigInt b) : data_(std::move(b)) {}
  Value(Date d) : data_(std::move(d)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(ValueList list);
  Value(ValueMap map);

  // Builds a list from its items: Value::list({1, "a", true}).
  static Value list(std::initializer_list<Value> items);
  // Builds a mapping from pairs in order: Value::map({{"k", 1}, {"j", 2}}).
  static Value map(std::initializer_list<std::pair<Value, Value>> pairs);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_none() const { return kind() == Kind::kNone; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_big_int() const { return kind() == Kind::kBigInt; }
  // Integer of any size (not bool).
  bool is_integer() const { return is_int() || is_big_int(); }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_text() const { return kind() == Kind::kText; }
  bool is_date() const { return kind() == Kind::kDate; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  // None, bool, integer, float, text or date.
  bool is_scalar() const { return !is_list() && !is_map(); }

  // Accessors. Precondition: the value is of that kind (checked; a wrong
  // kind is a programming error and aborts).
  bool as_bool() const;
  int64_t as_int() const;
  const BigInt& as_big_int() const;
  double as_float() const;
  const std::string& as_text() const;
  const Date& as_date() const;
  const ValueList& as_list() const;
  const ValueMap& as_map() const;

  // Mutable access to a list or mapping; copies a shared container first.
  ValueList& mutable_list();
  ValueMap& mutable_map();

  // Mapping lookup by text key. Answers nullptr when this is not a mapping
  // or the key is absent.
  const Value* find(std::string_view key) const;
  // Mapping lookup; answers none when absent or not a mapping.
  const Value& get(std::string_view key) const;

  // Equality in the sense described at the top of this file. Lists and
  // mappings compare item by item; mappings ignore order.
  friend bool operator==(const Value& a, const Value& b);
  // Hash consistent with ==: 1, 1.0 and true hash alike.
  size_t hash() const;

 private:
  using ListPtr = std::shared_ptr<ValueList>;
  using MapPtr = std::shared_ptr<ValueMap>;
  std::variant<std::monostate, bool, int64_t, BigInt, double, std::string, Date,
               ListPtr, MapPtr>
      data_;
};

// An insertion-ordered mapping whose keys are Values. Setting an existing
// key (by Value equality) keeps the key's first position and replaces the
// value. Lookups by text key are fast for large mappings.
class ValueMap {
 public:
  using Entry = std::pair<Value, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap() noexcept;
  ValueMap(const ValueMap& other);
  ValueMap& operator=(const ValueMap& other);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& at_index(size_t i) const { return entries_[i]; }

  // Lookup by Value equality (so 1, 1.0 and true find one another);
  // nullptr when absent. The pointer lives until the next set or erase.
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  const Value* find(const std::string& key) const {
    return find(std::string_view(key));
  }
  const Value* find(const char* key) const {
    return find(std::string_view(key));
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Mutable access to the value at an existing text key; nullptr when
  // absent. Changing the value never moves or re-keys the entry.
  Value* mutable_find(std::string_view key);

  // Inserts or replaces (keeping the first position of an existing key).
  void set(Value key, Value value);
  // Removes the key; answers whether it was present. Later entries keep
  // their order.
  bool erase(const Value& key);
  void reserve(size_t n) { entries_.reserve(n); }

  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  struct Index;
  size_t position(const Value& key) const;           // size() when absent
  size_t text_position(std::string_view key) const;  // the same, text keys
  void rebuild_index();

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;  // built once the mapping grows large
};

// --- Value forms ----------------------------------------------------------

// Present and none of: none, false, numeric zero, empty text/list/mapping.
bool is_filled(const Value& v);
inline bool is_filled(const Value* v) { return v != nullptr && is_filled(*v); }

// Plain text form: texts unchanged, True/False/None, integers in decimal,
// floats as the shortest round-trip decimal ("123.0", "1e-05", "1e+16",
// "inf", "nan"), lists and mappings with quoted items: [1, 'a', True].
std::string plain_text_form(const Value& v);

// Text form: like the plain text form but booleans give "true"/"false".
std::string text_form(const Value& v);

// Quoted form, used wherever a message shows an offending value: texts are
// quoted ('it' or "it's") with escapes for backslash, the quote, \t \n \r
// and non-printable characters (\xNN, \uNNNN, \UNNNNNNNN); other values
// show in their plain text form.
// Invalid UTF-8 in a text shows as U+FFFD.
std::string quoted_form(const Value& v);
std::string quoted_text(std::string_view text);
// The quoted form of a byte string such as a file name: like quoted_text,
// but each byte that is not part of valid UTF-8 shows as \udcXX (its
// surrogate escape), so that different names never print alike.
std::string quoted_bytes(std::string_view bytes);
// Appends the quoted form of `text` to `out` (no temporary string).
void append_quoted_text(std::string& out, std::string_view text);

// Writes the quoted form (so test failures and debug output show values).
std::ostream& operator<<(std::ostream& os, const Value& v);

// Shortest decimal that reads back as `d`, in the float style above.
std::string format_float(double d);

// A set of allowed values as shown in messages: the plain text form of the
// list of its members sorted by code point, e.g. "['always', 'no']".
std::string allowed_values_text(const std::vector<std::string>& members);

}  // namespace korvane

template <>
struct std::hash<korvane::Value> {
  size_t operator()(const korvane::Value& v) const { return v.hash(); }
};

#endif  // KORVANE_CORE_VALUE_H_
