/*
 * Implements the settings table's helpers. Settings keeps one Value per PARAM_DEFS row, in table
 * order. get and set find the row by a linear search and use its offset in the table as the index.
 * coerce turns raw setting text into a boolean, an integer or text. Integers go through Unicode
 * stripping and decoding and then parse_decimal. The key naming functions, integer_range and
 * range_error, and the lazily built secret prefixes are used by the settings load. ConfigError
 * carries all error texts at once.
 */
#include "config/settings.h"

#include <algorithm>
#include <limits>

#include "core/unicode.h"

namespace korvane {

namespace {

// Joins with "\n" between lines and none after the last; an empty list gives "".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Decimal digits with single underscores between them, as integer literals
// are read from text; any script's decimal digits count.
std::optional<int64_t> parse_decimal(std::u32string_view text) {
  // An optional leading sign; a sign with nothing after it, or empty text, fails at the next
  // check.
  bool negative = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) {
    negative = text[i] == U'-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool after_digit = false;
  for (; i < text.size(); ++i) {
    if (text[i] == U'_') {
      // An underscore must follow a digit and must not be last. So "_1", "+_1", "1__0" and "1_"
      // all fail.
      if (!after_digit || i + 1 == text.size()) return std::nullopt;
      after_digit = false;
      continue;
    }
    std::optional<int> digit = unicode::decimal_value(text[i]);
    if (!digit) return std::nullopt;
    // Rejects a step that would go below kMin. Division truncates toward zero, which rounds these
    // negative quotients up. For "-9223372036854775808" the last step has value
    // -922337203685477580 and digit 8, and (kMin + 8) / 10 equals that value, so it is accepted
    // and reaches kMin exactly. With digit 9 the bound is -922337203685477579 and the step fails.
    if (value < (kMin + *digit) / 10) return std::nullopt;
    value = value * 10 - *digit;
    after_digit = true;
  }
  if (!negative) {
    // kMin has no positive counterpart, so "9223372036854775808" reaches kMin here and fails.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

// Maps each variant alternative to the matching Value; the empty alternative gives a none Value.
Value ParamDef::default_as_value() const {
  struct Visitor {
    Value operator()(std::monostate) const { return Value(); }
    Value operator()(bool b) const { return Value(b); }
    Value operator()(int64_t i) const { return Value(i); }
    Value operator()(std::string_view s) const { return Value(s); }
  };
  return std::visit(Visitor{}, default_value);
}

std::string setting_text(const Value& value) {
  if (value.is_none()) return "";
  return value.is_text() ? value.as_text() : text_form(value);
}

// Exact, case-sensitive linear search. The returned pointer points into PARAM_DEFS itself, so
// subtracting PARAM_DEFS.data() gives the row index.
const ParamDef* find_param(std::string_view key) {
  for (const ParamDef& def : PARAM_DEFS) {
    if (def.key == key) return &def;
  }
  return nullptr;
}

const std::array<std::pair<std::string_view, std::string_view>, 11>
    COMPAT_PATHS{{
        {"server.host", "ListenAddress"},
        {"server.port", "ListenPort"},
        {"server.ssl_enabled", "SslEnabled"},
        {"server.ssl_cert_file", "SslCert"},
        {"server.ssl_key_file", "SslKey"},
        {"logging.log_level", "LogLevel"},
        {"execution.temp_file_directory", "SharedDir"},
        {"aliases.alias_directory", "AliasDir"},
        {"aliases.reload_frequency", "AliasReload"},
        {"auth.auth_directory", "AuthDir"},
        {"auth.reload_frequency", "AuthReload"},
    }};

// Every slot starts at its row's default, so a fresh map is complete.
Settings::Settings() {
  for (size_t i = 0; i < PARAM_DEFS.size(); ++i) {
    values_[i] = PARAM_DEFS[i].default_as_value();
  }
}

const Value& Settings::get(std::string_view key) const {
  const ParamDef* def = find_param(key);
  if (def == nullptr) {
    throw std::out_of_range("Unknown configuration key: " + quoted_text(key));
  }
  return values_[def - PARAM_DEFS.data()];
}

void Settings::set(std::string_view key, Value value) {
  // The index is the row's offset in PARAM_DEFS. The result of find_param is used without a null
  // check, so this depends on the header's precondition that key is in the table.
  values_[find_param(key) - PARAM_DEFS.data()] = std::move(value);
}

Result<Value> coerce(std::string_view raw, ParamType type) {
  switch (type) {
    case ParamType::kBoolean: {
      // Booleans are lower-cased but not trimmed, so " true" fails while "TRUE" gives true.
      std::string lowered = unicode::to_lower(raw);
      if (lowered == "true" || lowered == "1") return Value(true);
      if (lowered == "false" || lowered == "0") return Value(false);
      return Error{"Invalid boolean value: " + quoted_text(raw) +
                   " (expected true/false/1/0)"};
    }
    case ParamType::kInteger: {
      std::u32string text = unicode::decode_utf8(unicode::strip(raw));
      std::optional<int64_t> number;
      // The raw bytes must be valid UTF-8 before any digits are parsed; otherwise number stays
      // empty and the error names the raw text.
      if (unicode::is_valid_utf8(raw)) number = parse_decimal(text);
      if (number) return Value(*number);
      return Error{"Invalid integer value: " + quoted_text(raw)};
    }
    case ParamType::kText:
      // Text falls through to the final return and is stored byte for byte, white space included.
      break;
  }
  return Value(raw);
}

std::string key_to_env(std::string_view key) {
  std::string out = "KORVANE_";
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // An underscore goes before every upper-case letter except the first character. "ABc" gives
    // KORVANE_A_BC.
    if (i > 0 && c >= 'A' && c <= 'Z') out += '_';
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string key_to_option(std::string_view key) {
  std::string out = "--";
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // The same split as key_to_env, but with hyphens and lower case: ListenPort gives
    // --listen-port.
    if (i > 0 && c >= 'A' && c <= 'Z') out += '-';
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

const IntegerRange* integer_range(std::string_view key) {
  // A year bounds the periods: beyond it a clock's arithmetic is near its
  // end, and no operator means it.
  constexpr int64_t kYear = 365 * 24 * 3600;
  static const std::array<std::pair<std::string_view, IntegerRange>, 4> ranges{{
      {"ListenPort", {0, 65535, "", ""}},
      {"AuthReload", {0, kYear, " seconds", "0 reloads only on SIGHUP"}},
      {"AliasReload", {0, kYear, " seconds", "0 reloads only on SIGHUP"}},
      {"MaxTimeout",
       {1, kYear, " seconds", "leave it unset for no service-wide limit"}},
  }};
  // Linear search over the four rows. The pointer returned refers to the static table and stays
  // valid for the whole program.
  for (const auto& [name, range] : ranges) {
    if (name == key) return &range;
  }
  return nullptr;
}

std::optional<std::string> range_error(std::string_view key,
                                       const Value& value) {
  const IntegerRange* range = integer_range(key);
  // Keys without a range and values that are not integers (none, text) always pass. This is how an
  // unset ListenPort or MaxTimeout passes.
  if (range == nullptr || !value.is_int()) return std::nullopt;
  const int64_t number = value.as_int();
  if (number >= range->min && number <= range->max) return std::nullopt;
  // AuthReload -1 gives "AuthReload -1 is out of range (0 to 31536000 seconds; 0 reloads only on
  // SIGHUP)". ListenPort 70000 gives "ListenPort 70000 is out of range (0 to 65535)", with no unit
  // or hint.
  std::string text = std::string(key) + " " + std::to_string(number) +
                     " is out of range (" + std::to_string(range->min) +
                     " to " + std::to_string(range->max) +
                     std::string(range->unit);
  if (!range->hint.empty()) text += "; " + std::string(range->hint);
  return text + ")";
}

bool is_secret_key(std::string_view key) {
  return std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) !=
         SECRET_KEYS.end();
}

const std::array<std::string, SECRET_KEYS.size()>& secret_env_prefixes() {
  // A function-local static is built once, on first call, and its initialisation is synchronised
  // by the language. Later calls only read it.
  static const std::array<std::string, SECRET_KEYS.size()> prefixes = [] {
    std::array<std::string, SECRET_KEYS.size()> out;
    for (size_t i = 0; i < SECRET_KEYS.size(); ++i) {
      out[i] = key_to_env(SECRET_KEYS[i]) + "=";
    }
    return out;
  }();
  return prefixes;
}

// The base class is initialised first, so join_lines reads the parameter before it is moved into
// the member.
ConfigError::ConfigError(std::vector<std::string> errors)
    : std::runtime_error(join_lines(errors)), errors(std::move(errors)) {}

}  // namespace korvane
