/*
 * Decides what a YAML scalar means. resolve_plain types a plain untagged scalar as null, bool,
 * float, integer, date or text, in that order; construct_tagged applies an explicit standard tag;
 * and collection_tag_error checks a tag on a mapping or sequence. The form checks (is_int_form,
 * is_float_form, parse_stamp, bool_value) only recognize text, and separate converters then build
 * the value: integers are built digit by digit in a base 10^9 Magnitude and kept as int64 when
 * they fit, else as BigInt. Timestamps are parsed into a Stamp, range-checked and kept as a Date
 * of their original text. Each failure goes back as a Result error for the caller to place.
 */
#include "core/yaml_types.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvane::yaml_types {
namespace {

// Standard tags arrive in this long form; tag_name strips it, and any other tag maps to an empty
// name.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// Converting more digits than this costs quadratic time; the common
// loaders refuse such integers too.
constexpr size_t kMaxIntegerDigits = 4300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }

// Any non-hex character yields 99, which fails every base check below.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

template <typename Pred>
size_t skip(std::string_view s, size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// One base-60 group after a ':' ([0-5]?[0-9]); answers the end or npos.
size_t sexagesimal_group(std::string_view s, size_t i) {
  if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && is_digit(s[i + 1])) {
    return i + 2;
  }
  return i < s.size() && is_digit(s[i]) ? i + 1 : std::string_view::npos;
}

// One or more ":NN" groups from `i`; answers the end or npos.
size_t sexagesimal_groups(std::string_view s, size_t i) {
  // The first ':' is required, so a plain digit run is not taken for base 60.
  if (i >= s.size() || s[i] != ':') return std::string_view::npos;
  while (i < s.size() && s[i] == ':') {
    i = sexagesimal_group(s, i + 1);
    if (i == std::string_view::npos) return i;
  }
  return i;
}

size_t skip_sign(std::string_view s) {
  return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Underscores may follow a prefix or the first digit anywhere, even at the end. "0b" or "0x" with
// nothing after is not a prefixed form; any other leading 0 means octal, so "010" qualifies and
// "08" does not. A decimal head may end in base-60 groups.
bool is_int_form(std::string_view s) {
  std::string_view r = s.substr(skip_sign(s));
  if (r.empty()) return false;
  if (r.starts_with("0b") && r.size() > 2) {
    return all_of(r.substr(2),
                  [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  if (r.starts_with("0x") && r.size() > 2) {
    return all_of(r.substr(2),
                  [](char c) { return c == '_' || digit_value(c) < 16; });
  }
  if (r[0] == '0') {
    return all_of(r.substr(1),
                  [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (!is_digit(r[0])) return false;
  size_t i = skip(r, 1, is_digit_or_underscore);
  return i == r.size() || sexagesimal_groups(r, i) == r.size();
}

// Optional [eE][-+][0-9]+ at `i`; answers the end or npos.
size_t skip_exponent(std::string_view s, size_t i) {
  // In the implicit forms an 'e' must be followed by a sign and at least one digit, so "1.0e3" is
  // no float while "1.0e+3" is; with no 'e', `i` comes back unchanged.
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return i;
  if (i + 1 >= s.size() || (s[i + 1] != '-' && s[i + 1] != '+')) {
    return std::string_view::npos;
  }
  size_t end = skip(s, i + 2, is_digit);
  return end == i + 2 ? std::string_view::npos : end;
}

// Recognizes .nan and leading-dot decimals like ".5" (both unsigned), a signed .inf, digits with a
// dot fraction, and base-60 groups followed by a dot fraction such as "1:30.5". Without a dot, "1"
// and "1:30" are left to the int check.
bool is_float_form(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (s.size() >= 2 && s[0] == '.' && is_digit(s[1])) {
    return skip_exponent(s, skip(s, 2, is_digit_or_underscore)) == s.size();
  }
  std::string_view r = s.substr(skip_sign(s));
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (r.empty() || !is_digit(r[0])) return false;
  size_t i = skip(r, 1, is_digit_or_underscore);
  if (i < r.size() && r[i] == '.') {
    return skip_exponent(r, skip(r, i + 1, is_digit_or_underscore)) == r.size();
  }
  i = sexagesimal_groups(r, i);
  if (i >= r.size() || r[i] != '.') return false;
  return skip(r, i + 1, is_digit_or_underscore) == r.size();
}

// The plain decimal float syntax a tagged float may use besides the forms
// above (1, 1e3, inf); `s` is lower case, without sign and "_".
bool is_decimal_float_syntax(std::string_view s) {
  if (s == "inf" || s == "infinity" || s == "nan") return true;
  size_t i = skip(s, 0, is_digit);
  bool digits = i > 0;
  if (i < s.size() && s[i] == '.') {
    size_t end = skip(s, i + 1, is_digit);
    digits = digits || end > i + 1;
    i = end;
  }
  if (!digits) return false;
  if (i < s.size() && s[i] == 'e') {
    size_t j = i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '+') ? i + 2
                                                                        : i + 1;
    size_t end = skip(s, j, is_digit);
    if (end == j) return false;
    i = end;
  }
  return i == s.size();
}

// What a tagged float may hold (`s` as above): the implicit forms, plain
// decimals, or base-60 groups of plain decimals (1:30 is 90.0).
bool is_tagged_float_syntax(std::string_view s) {
  // Otherwise each colon-separated part must be a plain decimal, so "1:30" passes with the parts
  // "1" and "30".
  if (is_float_form(s)) return true;
  size_t begin = 0;
  while (true) {
    size_t colon = s.find(':', begin);
    if (!is_decimal_float_syntax(s.substr(begin, colon - begin))) return false;
    if (colon == std::string_view::npos) return true;
    begin = colon + 1;
  }
}

double parse_double(const std::string& s) {
  // strtod_l with the C locale reads '.' as the decimal point whatever the process locale is; the
  // locale is created once, on first use.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// `s` is lower case without "_" and sign, and passed one of the checks.
double unsigned_float_value(const std::string& s) {
  if (s == ".inf") return std::numeric_limits<double>::infinity();
  if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (s.find(':') == std::string::npos) return parse_double(s);
  // Least significant group first, as the common loaders add them up.
  double value = 0, base = 1;
  size_t end = s.size();
  while (true) {
    size_t colon = s.rfind(':', end - 1);
    size_t begin = colon == std::string::npos ? 0 : colon + 1;
    value += parse_double(s.substr(begin, end - begin)) * base;
    base *= 60;
    if (colon == std::string::npos) return value;
    end = colon;
  }
}

// Answers nullopt when the text is no float.
std::optional<double> float_value(std::string_view text, bool tagged) {
  // Underscores and case are dropped before any check, so "1_000.5" and ".INF" become "1000.5" and
  // ".inf"; the sign is removed and put back on the result, except for NaN. Untagged text has
  // already passed is_float_form, so only tagged text is checked here.
  std::string s = without_underscores(text);
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  bool negative = !s.empty() && s[0] == '-';
  s.erase(0, skip_sign(s));
  if (tagged && !is_tagged_float_syntax(s)) return std::nullopt;
  if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
  double value = unsigned_float_value(s);
  return negative ? -value : value;
}

// An unsigned integer in base 10^9 limbs, least significant first.
class Magnitude {
 public:
  // Computes value*factor + addend in place; limbs below 10^9 keep limb*factor + carry within 64
  // bits for the factors used here (2, 8, 10, 16, 60). With no limbs, a non-zero addend becomes
  // the first limb and zero stays an empty vector.
  void mul_add(uint32_t factor, uint32_t addend) {
    uint64_t carry = addend;
    for (uint32_t& limb : limbs_) {
      uint64_t x = uint64_t{limb} * factor + carry;
      limb = static_cast<uint32_t>(x % kLimbBase);
      carry = x / kLimbBase;
    }
    if (carry != 0) limbs_.push_back(static_cast<uint32_t>(carry));
  }

  // Lower limbs are zero-padded to nine digits: limbs {5, 12} print as "12000000005".
  std::string decimal() const {
    if (limbs_.empty()) return "0";
    std::string out = std::to_string(limbs_.back());
    for (size_t i = limbs_.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr uint64_t kLimbBase = 1'000'000'000;
  std::vector<uint32_t> limbs_;
};

// Goes through the decimal text: from_chars takes it as int64 when it fits, including
// -9223372036854775808, else the text becomes a BigInt; a negative zero is written "0".
Value integer_value(bool negative, const Magnitude& m) {
  std::string text = m.decimal();
  if (negative && text != "0") text.insert(0, "-");
  int64_t i = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && ptr == text.data() + text.size()) return Value(i);
  return Value(BigInt{std::move(text)});
}

// Digits in `base`, or base-60 groups ("1:30") after a decimal head.
Magnitude magnitude_of(std::string_view digits, uint32_t base) {
  // Before the first ':' the digits are taken in `base`; after it, each group is read in decimal
  // and folded in with factor 60: "1:2:3" gives 1, then 62, then 3723.
  Magnitude m;
  uint32_t group = 0;
  bool sexagesimal = false;
  for (char c : digits) {
    if (c == ':') {
      if (sexagesimal) m.mul_add(60, group);
      sexagesimal = true;
      group = 0;
    } else if (sexagesimal) {
      group = group * 10 + static_cast<uint32_t>(c - '0');
    } else {
      m.mul_add(base, static_cast<uint32_t>(digit_value(c)));
    }
  }
  if (sexagesimal) m.mul_add(60, group);
  return m;
}

// `s` passed is_int_form; fails when it holds no digits after its prefix
// or too many of them.
Result<Value> integer_from_form(std::string_view text) {
  // "0b_" and "-0x_" lose their underscores, leaving a bare prefix that fails as invalid; a lone
  // "0" stays base 10. The digit limit counts only digits, not colons, and is checked before any
  // conversion.
  std::string s = without_underscores(text);
  bool negative = !s.empty() && s[0] == '-';
  std::string_view r = std::string_view(s).substr(skip_sign(s));
  uint32_t base = 10;
  if (r.starts_with("0b") || r.starts_with("0x")) {
    base = r[1] == 'b' ? 2 : 16;
    r.remove_prefix(2);
  } else if (r.size() > 1 && r[0] == '0') {
    base = 8;
  }
  if (r.empty()) return Error{"invalid integer"};
  if (r.size() - static_cast<size_t>(std::count(r.begin(), r.end(), ':')) >
      kMaxIntegerDigits) {
    return Error{"integer has more than " + std::to_string(kMaxIntegerDigits) +
                 " digits"};
  }
  return integer_value(negative, magnitude_of(r, base));
}

struct Stamp {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  int offset_minutes = 0;
};

// Reads `min`..`max` digits at `*i` into `*out`.
bool read_number(std::string_view s, size_t* i, size_t min, size_t max,
                 int* out) {
  // Stops after max digits even if more follow, leaving them for the next check; with fewer than
  // min it fails without moving *i.
  size_t end = *i;
  while (end < s.size() && end - *i < max && is_digit(s[end])) ++end;
  if (end - *i < min) return false;
  *out = 0;
  for (size_t k = *i; k < end; ++k) *out = *out * 10 + (s[k] - '0');
  *i = end;
  return true;
}

bool read_char(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool read_zone(std::string_view s, size_t i, Stamp* st) {
  // Optional blanks, then 'Z' or a sign with one or two hour digits and an optional ":MM", with
  // nothing after. "+24" reads as 1440 minutes and is refused later by stamp_error.
  i = skip(s, i, is_blank);
  if (i >= s.size()) return false;
  if (read_char(s, &i, 'Z')) return i == s.size();
  int sign = s[i] == '-' ? -1 : 1;
  if (!read_char(s, &i, '-') && !read_char(s, &i, '+')) return false;
  int hours = 0, minutes = 0;
  if (!read_number(s, &i, 1, 2, &hours)) return false;
  if (read_char(s, &i, ':') && !read_number(s, &i, 2, 2, &minutes)) {
    return false;
  }
  st->offset_minutes = sign * (hours * 60 + minutes);
  return i == s.size();
}

// The timestamp forms; a tagged timestamp may also write 2024-1-5.
bool parse_stamp(std::string_view s, bool tagged, Stamp* st) {
  // The year is exactly four digits, month and day one or two. A bare date is accepted untagged
  // only at ten characters, so "2024-1-5" stays text unless tagged. A time needs blanks, 'T' or
  // 't' before it, then H or HH and :MM:SS; a fraction is skipped, and the zone is optional.
  size_t i = 0;
  if (!read_number(s, &i, 4, 4, &st->year) || !read_char(s, &i, '-') ||
      !read_number(s, &i, 1, 2, &st->month) || !read_char(s, &i, '-') ||
      !read_number(s, &i, 1, 2, &st->day)) {
    return false;
  }
  if (i == s.size()) return tagged || s.size() == 10;
  st->has_time = true;
  size_t after = skip(s, i, is_blank);
  if (after == i && !read_char(s, &after, 'T') && !read_char(s, &after, 't')) {
    return false;
  }
  i = after;
  if (!read_number(s, &i, 1, 2, &st->hour) || !read_char(s, &i, ':') ||
      !read_number(s, &i, 2, 2, &st->minute) || !read_char(s, &i, ':') ||
      !read_number(s, &i, 2, 2, &st->second)) {
    return false;
  }
  if (read_char(s, &i, '.')) i = skip(s, i, is_digit);
  return i == s.size() || read_zone(s, i, st);
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2024 gives February 29 days, so 2024-02-30 fails. The month must already
  // be in 1..12, which stamp_error checks first.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Empty when the stamp names a real moment, else why not.
std::string stamp_error(const Stamp& st) {
  // Fields are checked in order, and the first failure names the message; hours, minutes and
  // seconds cannot be negative because they are read from digits only.
  if (st.year < 1) return "year 0 is out of range";
  if (st.month < 1 || st.month > 12) return "month must be in 1..12";
  if (st.day < 1 || st.day > days_in_month(st.year, st.month)) {
    return "day is out of range for month";
  }
  if (st.hour > 23) return "hour must be in 0..23";
  if (st.minute > 59) return "minute must be in 0..59";
  if (st.second > 59) return "second must be in 0..59";
  if (std::abs(st.offset_minutes) >= 24 * 60) {
    return "time zone offset must be less than 24 hours";
  }
  return "";
}

Result<Value> date_value(std::string_view text, const Stamp& st) {
  std::string why = stamp_error(st);
  if (!why.empty()) return Error{"invalid timestamp: " + why};
  // The Date keeps the text as written, not a normalized form.
  return Value(Date{std::string(text)});
}

std::optional<bool> bool_value(std::string_view s, bool any_case) {
  static constexpr std::array<std::string_view, 3> kTrue = {"yes", "true",
                                                            "on"};
  static constexpr std::array<std::string_view, 3> kFalse = {"no", "false",
                                                             "off"};
  // Nothing longer than five characters ("false") can match. Untagged text must be all lower,
  // Title or all UPPER case, so "tRue" stays text; with any_case, as for !!bool, it is true.
  if (s.size() > 5) return std::nullopt;
  std::string lower(s), title(s), upper(s);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  // Title case is the first character upper and the rest lower.
  for (size_t k = 1; k < title.size(); ++k) title[k] = lower[k];
  if (!title.empty()) title[0] = upper[0];
  bool known_case = s == lower || s == title || s == upper;
  if (!any_case && !known_case) return std::nullopt;
  for (std::string_view t : kTrue) {
    if (lower == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (lower == f) return false;
  }
  return std::nullopt;
}

std::string tag_name(std::string_view tag) {
  return tag.starts_with(kTagPrefix)
             ? std::string(tag.substr(kTagPrefix.size()))
             : std::string();
}

bool is_scalar_tag(const std::string& name) {
  return name == "str" || name == "null" || name == "bool" || name == "int" ||
         name == "float" || name == "timestamp" || name == "binary";
}

std::string unknown_tag(std::string_view tag) {
  std::string name = tag_name(tag);
  // binary, omap, pairs and set are standard tags this reader does not build, and the message says
  // so; any other tag, standard or not, has no constructor.
  if (name == "binary" || name == "omap" || name == "pairs" || name == "set") {
    return "the tag " + quoted_text(tag) + " is not supported";
  }
  return "could not determine a constructor for the tag " + quoted_text(tag);
}

Error invalid_for_tag(std::string_view tag) {
  return Error{"invalid value for the tag " + quoted_text(tag)};
}

}  // namespace

Result<Value> resolve_plain(std::string_view text) {
  // The checks run in order: null words, then booleans, then floats before ints so "1.5" and
  // "1:30.5" are floats, then dates, else text. The date check looks at text[0] only once empty
  // text has returned.
  if (text.empty() || text == "~" || text == "null" || text == "Null" ||
      text == "NULL") {
    return Value();
  }
  if (auto b = bool_value(text, false)) return Value(*b);
  // is_float_form already accepted the text, so float_value returns a number here.
  if (is_float_form(text)) return Value(*float_value(text, false));
  if (is_int_form(text)) return integer_from_form(text);
  Stamp st;
  if (is_digit(text[0]) && parse_stamp(text, false, &st)) {
    return date_value(text, st);
  }
  return Value(text);
}

Result<Value> construct_tagged(std::string_view tag, std::string_view text) {
  // The tag decides the kind whatever the quoting: !!str keeps any text, !!null ignores it, !!int
  // takes the implicit integer forms, and !!float also takes plain decimals like "1", "1e3" or
  // "inf". A collection tag on a scalar is a kind mismatch, and anything else goes to unknown_tag.
  std::string name = tag_name(tag);
  if (name == "str") return Value(text);
  if (name == "null") return Value();
  if (name == "bool") {
    if (auto b = bool_value(text, true)) return Value(*b);
    return invalid_for_tag(tag);
  }
  if (name == "int") {
    if (is_int_form(text)) return integer_from_form(text);
    return invalid_for_tag(tag);
  }
  if (name == "float") {
    if (auto d = float_value(text, true)) return Value(*d);
    return invalid_for_tag(tag);
  }
  if (name == "timestamp") {
    Stamp st;
    if (parse_stamp(text, true, &st)) return date_value(text, st);
    return invalid_for_tag(tag);
  }
  if (name == "seq" || name == "map") {
    return Error{std::string("expected a ") +
                 (name == "seq" ? "sequence" : "mapping") +
                 " node, but found scalar"};
  }
  return Error{unknown_tag(tag)};
}

std::string collection_tag_error(std::string_view tag, bool is_map) {
  // An empty answer means the tag fits: !!seq on a sequence or !!map on a mapping. Scalar tags
  // other than binary give a kind mismatch; binary, set and unknown tags go to unknown_tag.
  std::string found = is_map ? "mapping" : "sequence";
  if (tag == kSeqTag) {
    return is_map ? "expected a sequence node, but found " + found : "";
  }
  if (tag == kMapTag) {
    return is_map ? "" : "expected a mapping node, but found " + found;
  }
  if (is_scalar_tag(tag_name(tag)) && tag_name(tag) != "binary") {
    return "expected a scalar node, but found " + found;
  }
  return unknown_tag(tag);
}

}  // namespace korvane::yaml_types
