// Value forms: filled, plain text form, text form, quoted form.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>
#include <string>

#include "core/unicode.h"
#include "core/value.h"

namespace korvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes a backslash, `prefix` and exactly `digits` lowercase hex digits, most significant first;
// for example c=0x1f with digits=2 gives "\x1f".
void append_hex(std::string& out, char prefix, uint32_t c, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(c >> shift) & 0xf];
  }
}

// The quote a text is shown in: single unless only a single quote occurs.
char quote_for(std::string_view text) {
  // For `it's` this picks '"' so nothing needs escaping. If the text holds both kinds of quote, it
  // falls back to single quotes and each single quote is escaped.
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  return has_single && !has_double ? '"' : '\'';
}

// Appends the escaped form of one code point inside a `quote`-quoted text.
void append_escaped(std::string& out, char32_t c, char quote) {
  if (c == static_cast<char32_t>(quote) || c == U'\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == U'\t') {
    out += "\\t";
  } else if (c == U'\n') {
    out += "\\n";
  } else if (c == U'\r') {
    out += "\\r";
  } else if (c < 0x80) {
    // C0 control characters other than tab, newline and carriage return, and DEL (0x7f), become
    // two-digit \x escapes; for example 0x01 gives "\x01".
    if (c < 0x20 || c == 0x7f) {
      append_hex(out, 'x', c, 2);
    } else {
      out += static_cast<char>(c);
    }
  } else if (unicode::is_printable(c)) {
    unicode::append_utf8(out, c);
  } else if (c <= 0xff) {
    append_hex(out, 'x', c, 2);
  } else if (c <= 0xffff) {
    append_hex(out, 'u', c, 4);
  } else {
    append_hex(out, 'U', c, 8);
  }
}

// Declared ahead because append_plain and append_quoted call each other for nested lists and maps.
void append_plain(std::string& out, const Value& v);

// Text inside a list or map is quoted; every other kind looks the same quoted or plain.
void append_quoted(std::string& out, const Value& v) {
  if (v.is_text()) {
    append_quoted_text(out, v.as_text());
  } else {
    append_plain(out, v);
  }
}

void append_float(std::string& out, double d);

void append_plain(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNone:
      out += "None";
      break;
    case Value::Kind::kBool:
      // Capitalised here, including inside lists and maps. Only a bare top-level bool is lowered
      // by text_form.
      out += v.as_bool() ? "True" : "False";
      break;
    case Value::Kind::kInt: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof(buf), v.as_int());
      out.append(buf, res.ptr);
      break;
    }
    case Value::Kind::kBigInt:
      out += v.as_big_int().digits;
      break;
    case Value::Kind::kFloat:
      append_float(out, v.as_float());
      break;
    case Value::Kind::kText:
      out += v.as_text();
      break;
    case Value::Kind::kDate:
      out += v.as_date().text;
      break;
    case Value::Kind::kList: {
      out += '[';
      const char* sep = "";
      for (const Value& item : v.as_list()) {
        out += sep;
        append_quoted(out, item);
        sep = ", ";
      }
      out += ']';
      break;
    }
    case Value::Kind::kMap: {
      out += '{';
      const char* sep = "";
      for (const auto& [key, value] : v.as_map()) {
        out += sep;
        append_quoted(out, key);
        out += ": ";
        append_quoted(out, value);
        sep = ", ";
      }
      out += '}';
      break;
    }
  }
}

// Shortest round-trip digits in the float style of scripting languages:
// positional between 1e-4 and 1e16 (with ".0" on integral values),
// exponent form with a signed two-digit exponent outside.
void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[32];
  // Scientific format with no precision gives the shortest digits that round-trip, for example
  // "1.2345e+02".
  auto res =
      std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // [-]D[.DDD]e(+|-)XX
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Outside the positional range the mantissa is kept and the exponent gets at least two digits;
  // for example 1.5e-5 gives "1.5e-05" and 1e16 gives "1e+16".
  if (exponent < -4 || exponent >= 16) {
    out += mantissa;
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return;
  }
  // Drops the decimal point from the mantissa, so "1.235" becomes "1235".
  std::string digits;
  digits += mantissa.front();
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  // For 0.0015 the exponent is -3 and digits are "15": "0." plus two zeros plus "15" gives
  // "0.0015".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // For 100 the digits are "1" and int_len is 3, which gives "100.0". For 123.5 the digits are
  // "1235", which splits as "123.5". Negative zero comes out as "-0.0".
  size_t int_len = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

}  // namespace

// Truthiness in the scripting-language sense. Dates are always filled, and a big integer counts as
// empty only when it compares equal to Value(0).
bool is_filled(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNone:
      return false;
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kInt:
      return v.as_int() != 0;
    case Value::Kind::kBigInt:
      return !(v == Value(0));
    case Value::Kind::kFloat:
      return v.as_float() != 0.0;  // NaN is filled
    case Value::Kind::kText:
      return !v.as_text().empty();
    case Value::Kind::kDate:
      return true;
    case Value::Kind::kList:
      return !v.as_list().empty();
    case Value::Kind::kMap:
      return !v.as_map().empty();
  }
  return false;
}

// Top-level text comes back exactly as stored, while text nested in a list or map is quoted.
std::string plain_text_form(const Value& v) {
  if (v.is_text()) return v.as_text();
  std::string out;
  append_plain(out, v);
  return out;
}

std::string text_form(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  return plain_text_form(v);
}

std::string quoted_form(const Value& v) {
  std::string out;
  append_quoted(out, v);
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out;
  append_quoted_text(out, text);
  return out;
}

std::string quoted_bytes(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return quoted_text(bytes);
  const char quote = quote_for(bytes);
  std::string out(1, quote);
  for (size_t i = 0; i < bytes.size();) {
    const unicode::CodePoint next = unicode::next_code_point(bytes, i);
    if (next.valid) {
      append_escaped(out, next.c, quote);
      i += next.length;
    } else {
      // Byte by byte: each shows as its own surrogate escape.
      append_escaped(out, 0xDC00 + static_cast<unsigned char>(bytes[i]), quote);
      ++i;
    }
  }
  out += quote;
  return out;
}

void append_quoted_text(std::string& out, std::string_view text) {
  const char quote = quote_for(text);
  // Pure ASCII is escaped byte by byte, with no UTF-8 decoding pass.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  // Reserves room for the text and both quotes; escapes may still grow the string past this.
  out.reserve(out.size() + text.size() + 2);
  out += quote;
  if (ascii) {
    for (char c : text) append_escaped(out, static_cast<char32_t>(c), quote);
  } else {
    for (char32_t c : unicode::decode_utf8(text)) {
      append_escaped(out, c, quote);
    }
  }
  out += quote;
}

// Streams the quoted form, so text appears in quotes with escapes, as in lists.
std::ostream& operator<<(std::ostream& os, const Value& v) {
  return os << quoted_form(v);
}

std::string format_float(double d) {
  std::string out;
  append_float(out, d);
  return out;
}

std::string allowed_values_text(const std::vector<std::string>& members) {
  // Byte order of UTF-8 is code-point order.
  std::vector<std::string_view> sorted(members.begin(), members.end());
  // Sorting and then removing duplicates turns {"b", "a", "b"} into ['a', 'b'].
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out = "[";
  const char* sep = "";
  for (std::string_view m : sorted) {
    out += sep;
    append_quoted_text(out, m);
    sep = ", ";
  }
  out += ']';
  return out;
}

}  // namespace korvane
