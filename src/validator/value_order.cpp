/*
 * Orders numeric values across booleans, 64-bit integers, big integers held as decimal digits with
 * an optional leading '-', and floats; compare_numbers gives -1, 0 or 1. sort_for_display uses it
 * to put numbers first, then texts in byte order, then all other values by their plain text form.
 * Equal values keep their input order.
 */
#include "validator/value_order.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace korvane {

namespace {

// Sign and magnitude of a big integer's digits ("-123..." or "123...").
int compare_big(const BigInt& a, const BigInt& b) {
  // The digit count decides magnitude only when no leading zeros are held. For example, "-123"
  // against "-45": both are negative, 4 characters beat 3, and magnitude 1 turns to -1.
  const bool a_neg = !a.digits.empty() && a.digits[0] == '-';
  const bool b_neg = !b.digits.empty() && b.digits[0] == '-';
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  int magnitude = 0;
  if (a.digits.size() != b.digits.size()) {
    magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
  } else {
    const int c = a.digits.compare(b.digits);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return a_neg ? -magnitude : magnitude;
}

bool is_negative_big(const BigInt& b) {
  return !b.digits.empty() && b.digits[0] == '-';
}

long double as_long_double(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.as_bool() ? 1 : 0;
    case Value::Kind::kInt:
      return static_cast<long double>(v.as_int());
    case Value::Kind::kBigInt:
      return std::strtold(v.as_big_int().digits.c_str(), nullptr);
    default:
      return v.as_float();
  }
}

template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

bool is_number(const Value& value) {
  return value.is_bool() || value.is_integer() || value.is_float();
}

int compare_numbers(const Value& a, const Value& b) {
  const bool a_nan = a.is_float() && std::isnan(a.as_float());
  const bool b_nan = b.is_float() && std::isnan(b.as_float());
  // NaN ranks above every other number and equal to NaN: a NaN against 5 gives three_way(true,
  // false), which is 1.
  if (a_nan || b_nan) return three_way<int>(a_nan, b_nan);
  if (a.is_big_int() && b.is_big_int()) {
    return compare_big(a.as_big_int(), b.as_big_int());
  }
  // A big integer lies outside the 64-bit range, so its sign decides
  // against any 64-bit integer or boolean.
  if (a.is_big_int() && !b.is_float()) {
    return is_negative_big(a.as_big_int()) ? -1 : 1;
  }
  // In either order, a big integer against a float falls through to the long double comparison
  // below.
  if (b.is_big_int() && !a.is_float()) {
    return is_negative_big(b.as_big_int()) ? 1 : -1;
  }
  // Booleans compare as 0 and 1 in exact 64-bit arithmetic.
  if (!a.is_float() && !b.is_float()) {
    auto as_int = [](const Value& v) -> int64_t {
      return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int();
    };
    return three_way(as_int(a), as_int(b));
  }
  // long double holds every 64-bit integer exactly.
  return three_way(as_long_double(a), as_long_double(b));
}

void sort_for_display(std::vector<Value>* values) {
  auto rank = [](const Value& v) {
    return is_number(v) ? 0 : (v.is_text() ? 1 : 2);
  };
  // Stable, so equal values keep their order. For example, ["b", 2, true, [x]] sorts to [true, 2,
  // "b", [x]], as true counts 1.
  std::stable_sort(values->begin(), values->end(),
                   [&](const Value& a, const Value& b) {
                     const int ra = rank(a);
                     const int rb = rank(b);
                     if (ra != rb) return ra < rb;
                     if (ra == 0) return compare_numbers(a, b) < 0;
                     if (ra == 1) return a.as_text() < b.as_text();
                     return plain_text_form(a) < plain_text_form(b);
                   });
}

}  // namespace korvane
