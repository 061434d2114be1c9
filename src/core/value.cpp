/*
 * Implements the Value accessors, copy-on-write access to containers, equality between numeric
 * kinds with a hash that agrees with it, and ValueMap's ordered storage. Numbers of the four
 * numeric kinds are compared in one of two normal forms. Integers that fit in 64 bits are compared
 * as int64. Larger integral values are compared as decimal digit strings from split_digits. So a
 * BigInt, an int64 and an integral double that denote one integer compare equal and hash alike.
 * ValueMap keeps entries in a vector in insertion order; past sixteen entries it adds an
 * open-addressing index of key hashes, which set extends and erase rebuilds or drops, so
 * Value::hash must stay consistent with ==.
 */
#include "core/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace korvane {
namespace {

// The accessor's name goes to stderr before the abort, so a failed kind check, and the death test,
// names the call that misused the Value.
[[noreturn]] void wrong_kind(const char* accessor) {
  std::fprintf(stderr, "korvane: Value::%s on a value of another kind\n",
               accessor);
  std::abort();
}

// get_if yields nullptr whenever another alternative is held, so a wrong kind always ends in
// wrong_kind and never in an exception.
template <typename T, typename Variant>
const T& checked_get(const Variant& data, const char* accessor) {
  const T* p = std::get_if<T>(&data);
  if (p == nullptr) wrong_kind(accessor);
  return *p;
}

// An integer as sign and decimal magnitude without leading zeros ("0" for
// zero, never negative).
struct Digits {
  bool negative = false;
  std::string_view magnitude;
  bool operator==(const Digits&) const = default;
};

// Strips one leading sign and all leading zeros: "+0123" gives {false, "123"} and "-000" gives
// {false, "0"}, so equal integers written differently compare equal as Digits.
Digits split_digits(std::string_view text) {
  Digits d;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    d.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  size_t first = text.find_first_not_of('0');
  d.magnitude = first == std::string_view::npos ? std::string_view("0")
                                                : text.substr(first);
  // Clearing the sign for zero makes "-0" match the digits of int 0 and of the double -0.0.
  if (d.magnitude == "0") d.negative = false;
  return d;
}

// The BigInt as int64 when its digits happen to fit.
std::optional<int64_t> big_to_int(const BigInt& b) {
  std::string_view text = b.digits;
  // from_chars takes a leading '-' but not '+', so a '+' is dropped first; "+0042" then reads as
  // 42.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A magnitude beyond int64 (result_out_of_range) or any trailing character sends the value to
  // the digit-string paths instead.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return out;
}

// 2^63 is exactly representable as a double, so the int64 range as doubles is [-2^63, 2^63).
constexpr double kTwo63 = 9223372036854775808.0;

bool is_integral(double d) { return std::isfinite(d) && std::trunc(d) == d; }
// The upper bound is exclusive because 2^63 exceeds INT64_MAX, while -2^63 is INT64_MIN; within
// this range casting an integral double to int64_t is exact.
bool fits_int64(double d) { return d >= -kTwo63 && d < kTwo63; }

// Exact decimal digits of an integral double (beyond int64 as well).
std::string_view exact_digits(double d, char (&buf)[400]) {
  auto res =
      std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 0);
  return std::string_view(buf, res.ptr - buf);
}

// Xor-shift and multiply rounds spread every input bit over the whole result, so nearby integers
// land in distant index slots.
size_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

size_t hash_int(int64_t i) { return mix(static_cast<uint64_t>(i)); }

// BigInts and out-of-range integral doubles both reach this through split_digits, so equal values
// hash alike whatever their kind.
size_t hash_digits(const Digits& d) {
  return mix(std::hash<std::string_view>()(d.magnitude) ^
             (d.negative ? 0x9e3779b97f4a7c15ULL : 0));
}

size_t hash_text(std::string_view s) {
  return std::hash<std::string_view>()(s);
}

// NaN never equals anything, so its fixed hash is arbitrary. Integral doubles within int64 hash
// like that integer (-0.0 like 0, 1.0 like 1 and true). Larger integral doubles hash like their
// decimal digits, and the rest, infinities included, use the double hash.
size_t hash_float(double d) {
  if (std::isnan(d)) return 0x7ff8;
  if (is_integral(d)) {
    if (fits_int64(d)) return hash_int(static_cast<int64_t>(d));
    char buf[400];
    return hash_digits(split_digits(exact_digits(d, buf)));
  }
  return mix(std::hash<double>()(d));
}

size_t hash_big(const BigInt& b) {
  // A BigInt that fits int64 hashes like the integer: BigInt{"-9223372036854775808"} matches the
  // double -2^63, which also takes the int64 path in hash_float.
  if (auto i = big_to_int(b)) return hash_int(*i);
  return hash_digits(split_digits(b.digits));
}

bool int_equals_float(int64_t i, double d) {
  // 9223372036854775807.0 rounds to 2^63, fails fits_int64 and so is unequal to INT64_MAX.
  return is_integral(d) && fits_int64(d) && static_cast<int64_t>(d) == i;
}

bool big_equals_int(const BigInt& b, int64_t i) {
  // 24 bytes hold the 20 characters of INT64_MIN.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), i);
  return split_digits(b.digits) ==
         split_digits(std::string_view(buf, res.ptr - buf));
}

bool big_equals_float(const BigInt& b, double d) {
  // Non-integral doubles, infinities and NaN never equal an integer.
  if (!is_integral(d)) return false;
  char buf[400];
  return split_digits(b.digits) == split_digits(exact_digits(d, buf));
}

bool is_number(Value::Kind k) {
  return k == Value::Kind::kBool || k == Value::Kind::kInt ||
         k == Value::Kind::kBigInt || k == Value::Kind::kFloat;
}

// Booleans take part in numeric comparison as 0 and 1.
int64_t small_int(const Value& v) {
  return v.is_bool() ? static_cast<int64_t>(v.as_bool()) : v.as_int();
}

bool numbers_equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  const Value* x = &a;
  const Value* y = &b;
  // Order the pair so that x's kind <= y's kind: bool < int < big < float.
  if (x->kind() > y->kind()) std::swap(x, y);
  K kx = x->kind();
  K ky = y->kind();
  // After ordering, the smaller kind picks the path: a bool or int is compared as int64 against
  // the other side, and a BigInt is compared by normalized digits against another BigInt or
  // against a float's exact digits.
  if (kx == K::kBool || kx == K::kInt) {
    int64_t i = small_int(*x);
    if (ky == K::kBool || ky == K::kInt) return i == small_int(*y);
    if (ky == K::kBigInt) return big_equals_int(y->as_big_int(), i);
    return int_equals_float(i, y->as_float());
  }
  if (kx == K::kBigInt) {
    if (ky == K::kBigInt) {
      return split_digits(x->as_big_int().digits) ==
             split_digits(y->as_big_int().digits);
    }
    return big_equals_float(x->as_big_int(), y->as_float());
  }
  // Only floats remain; IEEE comparison makes NaN unequal to itself and -0.0 equal to 0.0.
  return x->as_float() == y->as_float();
}

}  // namespace

// --- Value ----------------------------------------------------------------

Value::Value(ValueList list)
    : data_(std::make_shared<ValueList>(std::move(list))) {}
Value::Value(ValueMap map)
    : data_(std::make_shared<ValueMap>(std::move(map))) {}

Value Value::list(std::initializer_list<Value> items) {
  return Value(ValueList(items));
}

// Pairs go through set, so a repeated key by Value equality (1 then 1.0) keeps its first position
// and takes the last value.
Value Value::map(std::initializer_list<std::pair<Value, Value>> pairs) {
  ValueMap m;
  m.reserve(pairs.size());
  for (const auto& [k, v] : pairs) m.set(k, v);
  return Value(std::move(m));
}

bool Value::as_bool() const { return checked_get<bool>(data_, "as_bool"); }
int64_t Value::as_int() const { return checked_get<int64_t>(data_, "as_int"); }
const BigInt& Value::as_big_int() const {
  return checked_get<BigInt>(data_, "as_big_int");
}
double Value::as_float() const {
  return checked_get<double>(data_, "as_float");
}
const std::string& Value::as_text() const {
  return checked_get<std::string>(data_, "as_text");
}
const Date& Value::as_date() const {
  return checked_get<Date>(data_, "as_date");
}
const ValueList& Value::as_list() const {
  return *checked_get<ListPtr>(data_, "as_list");
}
const ValueMap& Value::as_map() const {
  return *checked_get<MapPtr>(data_, "as_map");
}

// A list held by another Value too (use count above one) is copied into a fresh shared_ptr first,
// so the other holders keep the old contents. The copy is one level deep: nested containers stay
// shared until they are mutated in turn.
ValueList& Value::mutable_list() {
  ListPtr* p = std::get_if<ListPtr>(&data_);
  if (p == nullptr) wrong_kind("mutable_list");
  if (p->use_count() != 1) *p = std::make_shared<ValueList>(**p);
  return **p;
}

// The same copy-on-write step as mutable_list; copying a ValueMap copies its index too.
ValueMap& Value::mutable_map() {
  MapPtr* p = std::get_if<MapPtr>(&data_);
  if (p == nullptr) wrong_kind("mutable_map");
  if (p->use_count() != 1) *p = std::make_shared<ValueMap>(**p);
  return **p;
}

// Any non-mapping kind answers nullptr here instead of aborting as the accessors do.
const Value* Value::find(std::string_view key) const {
  const MapPtr* p = std::get_if<MapPtr>(&data_);
  return p == nullptr ? nullptr : (*p)->find(key);
}

const Value& Value::get(std::string_view key) const {
  // The function-local static lives for the whole program, so the reference returned for an absent
  // key never dangles.
  static const Value kNone;
  const Value* v = find(key);
  return v == nullptr ? kNone : *v;
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  K ka = a.kind();
  K kb = b.kind();
  // Numeric kinds are compared across kinds before the kind test, so 1, 1.0 and true are equal
  // while 1 and "1" fail on differing kinds.
  if (is_number(ka) && is_number(kb)) return numbers_equal(a, b);
  if (ka != kb) return false;
  switch (ka) {
    case K::kText:
      return a.as_text() == b.as_text();
    case K::kDate:
      return a.as_date() == b.as_date();
    case K::kList: {
      const ValueList& x = a.as_list();
      const ValueList& y = b.as_list();
      // Two Values sharing one list compare equal without visiting items, so such a pair is equal
      // even when it holds NaN.
      return &x == &y || x == y;
    }
    case K::kMap: {
      const ValueMap& x = a.as_map();
      const ValueMap& y = b.as_map();
      return &x == &y || x == y;
    }
    // Only none reaches here; bools and numbers returned above.
    default:
      return true;  // none
  }
}

size_t Value::hash() const {
  switch (kind()) {
    case Kind::kNone:
      return 0x6e6f6e65;
    case Kind::kBool:
      return hash_int(as_bool() ? 1 : 0);
    case Kind::kInt:
      return hash_int(as_int());
    case Kind::kBigInt:
      return hash_big(as_big_int());
    case Kind::kFloat:
      return hash_float(as_float());
    case Kind::kText:
      return hash_text(as_text());
    case Kind::kDate:
      // The added constant keeps a date's hash apart from that of a text with the same characters.
      return mix(hash_text(as_date().text) + 0xda7e);
    case Kind::kList: {
      size_t h = 0x4c495354;
      // Each step multiplies the running hash before adding, so the fold depends on order, as list
      // equality does.
      for (const Value& item : as_list()) h = mix(h * 31 + item.hash());
      return h;
    }
    case Kind::kMap: {
      // Order-insensitive: a sum of per-entry hashes.
      size_t h = mix(as_map().size() + 0x4d4150);
      // Addition commutes, so entry order does not change the sum, matching mapping equality.
      for (const auto& [k, v] : as_map()) h += mix(k.hash() * 31 + v.hash());
      return h;
    }
  }
  // Reached only if data_ held an index outside Kind.
  return 0;
}

// --- ValueMap ---------------------------------------------------------------

namespace {
// Mappings up to this size are searched linearly; beyond it an index of
// key hashes keeps lookups constant-time.
constexpr size_t kIndexThreshold = 16;
// No entry position can reach size_t max, so it can mark an empty slot.
constexpr size_t kEmptySlot = std::numeric_limits<size_t>::max();
}  // namespace

// Open-addressing table of (key hash, entry position), linear probing,
// at most half full.
struct ValueMap::Index {
  struct Slot {
    size_t hash = 0;
    size_t pos = kEmptySlot;
  };
  // The slot count is always a power of two (see rebuild_index), which mask relies on.
  std::vector<Slot> slots;
  size_t used = 0;

  size_t mask() const { return slots.size() - 1; }
  // Probes forward to the first empty slot. The table never fills, because set inserts only while
  // it stays at most half full. Slots are never removed, so probe chains stay unbroken.
  void insert(size_t hash, size_t pos) {
    size_t i = hash & mask();
    while (slots[i].pos != kEmptySlot) i = (i + 1) & mask();
    slots[i] = Slot{hash, pos};
    ++used;
  }
  template <typename Match>
  size_t lookup(size_t hash, const Match& match) const {
    for (size_t i = hash & mask(); slots[i].pos != kEmptySlot;
         i = (i + 1) & mask()) {
      if (slots[i].hash == hash && match(slots[i].pos)) return slots[i].pos;
    }
    return kEmptySlot;
  }
};

ValueMap::ValueMap(const ValueMap& other) : entries_(other.entries_) {
  // unique_ptr cannot be copied, so the index is rebuilt as a copy; its positions stay valid
  // because entries_ is copied in the same order.
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

ValueMap& ValueMap::operator=(const ValueMap& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}

ValueMap::ValueMap() noexcept = default;
ValueMap::ValueMap(ValueMap&&) noexcept = default;
ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
ValueMap::~ValueMap() = default;

// Absent keys yield entries_.size(), which set then uses as the position of the appended entry.
size_t ValueMap::position(const Value& key) const {
  // A text equals only the same text: compare texts, not Values.
  if (key.is_text()) return text_position(key.as_text());
  if (index_) {
    size_t pos = index_->lookup(
        key.hash(), [&](size_t p) { return entries_[p].first == key; });
    return pos == kEmptySlot ? entries_.size() : pos;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return i;
  }
  return entries_.size();
}

const Value* ValueMap::find(const Value& key) const {
  size_t pos = position(key);
  return pos < entries_.size() ? &entries_[pos].second : nullptr;
}

// hash_text must equal Value::hash of a text key, since set and rebuild_index stored text keys
// under that hash.
size_t ValueMap::text_position(std::string_view key) const {
  auto matches = [&](size_t p) {
    const Value& k = entries_[p].first;
    // The is_text test keeps a text from matching a key of another kind.
    return k.is_text() && k.as_text() == key;
  };
  if (index_) {
    size_t pos = index_->lookup(hash_text(key), matches);
    return pos == kEmptySlot ? entries_.size() : pos;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (matches(i)) return i;
  }
  return entries_.size();
}

const Value* ValueMap::find(std::string_view key) const {
  size_t pos = text_position(key);
  return pos < entries_.size() ? &entries_[pos].second : nullptr;
}

Value* ValueMap::mutable_find(std::string_view key) {
  // Casting away const is sound because *this is non-const here and the entry lives in entries_.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

void ValueMap::set(Value key, Value value) {
  size_t pos = position(key);
  if (pos < entries_.size()) {
    entries_[pos].second = std::move(value);
    return;
  }
  // The hash is taken before key is moved from, and only when an index exists to receive it.
  size_t hash = index_ ? key.hash() : 0;
  entries_.emplace_back(std::move(key), std::move(value));
  // With the 17th entry no index exists yet, so one is built with 128 slots (the first power of
  // two from 64 that is at least 68). Inserts then continue until the 65th entry would pass half
  // (65*2 > 128), which triggers a rebuild to 512 slots.
  if (index_ && (index_->used + 1) * 2 <= index_->slots.size()) {
    index_->insert(hash, pos);
  } else if (entries_.size() > kIndexThreshold) {
    rebuild_index();
  }
}

bool ValueMap::erase(const Value& key) {
  size_t pos = position(key);
  if (pos == entries_.size()) return false;
  // Erasing shifts later entries down one place, invalidating every stored position. Hence the
  // full rebuild, or dropping the index once 16 or fewer entries remain.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (entries_.size() > kIndexThreshold) {
    rebuild_index();
  } else {
    index_.reset();
  }
  return true;
}

void ValueMap::rebuild_index() {
  // The capacity is a power of two, at least 64 and at least four times the entry count, so a
  // rebuilt table starts at most a quarter full.
  size_t capacity = 64;
  while (capacity < entries_.size() * 4) capacity *= 2;
  auto index = std::make_unique<Index>();
  index->slots.resize(capacity);
  for (size_t i = 0; i < entries_.size(); ++i) {
    index->insert(entries_[i].first.hash(), i);
  }
  index_ = std::move(index);
}

// Keys within one mapping are distinct by Value equality, so equal sizes plus every entry of a
// being found in b with an equal value suffice; order is ignored.
bool operator==(const ValueMap& a, const ValueMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* other = b.find(k);
    if (other == nullptr || !(*other == v)) return false;
  }
  return true;
}

}  // namespace korvane
