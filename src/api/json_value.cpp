#include "api/json_value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/page_release.h"
#include "core/unicode.h"

namespace korvane::http {
namespace {

using nlohmann::json;

// A number token that a double cannot hold, by its place among the number
// tokens of the text (the order in which the parser reports numbers).
struct Overflow {
  std::size_t index;
  std::string token;
};

// What an overflowing token reads as: an integer keeps its digits, any
// other number is the infinity of its sign.
Value overflow_value(std::string token) {
  if (token.find_first_of(".eE") == std::string::npos) {
    return Value(BigInt{std::move(token)});
  }
  const double inf = std::numeric_limits<double>::infinity();
  return Value(token.front() == '-' ? -inf : inf);
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' ||
         c == '+' || c == '-';
}

// Whether `t` is one number as JSON writes it:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
long hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int d = hex_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The code point of the escape "\u...." at `at` (a surrogate pair taken
// whole), with its length; nullopt when the parser would refuse it.
std::optional<std::pair<char32_t, std::size_t>> unicode_escape(
    std::string_view s, std::size_t at) {
  const long high = hex4(s, at + 2);
  if (high < 0 || (high >= 0xDC00 && high <= 0xDFFF)) return std::nullopt;
  if (high < 0xD800 || high > 0xDBFF) {
    return std::make_pair(static_cast<char32_t>(high), std::size_t{6});
  }
  if (s.substr(at + 6, 2) != "\\u") return std::nullopt;
  const long low = hex4(s, at + 8);
  if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
  const auto c =
      static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
  return std::make_pair(c, std::size_t{12});
}

// The value of one string token (quotes included), read as strictly as the
// parser reads strings; nullopt for a token the parser would refuse.
std::optional<std::string> decode_string(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    return std::nullopt;
  }
  const std::string_view body = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(body.size());  // escapes only shrink
  for (std::size_t i = 0; i < body.size();) {
    std::size_t run = i;
    while (run < body.size() && body[run] != '\\' && body[run] != '"' &&
           static_cast<unsigned char>(body[run]) >= 0x20) {
      ++run;
    }
    // Escapes are ASCII: a run never splits a character.
    const std::string_view plain = body.substr(i, run - i);
    if (!unicode::is_valid_utf8(plain)) return std::nullopt;
    out.append(plain);
    if (run == body.size()) break;
    if (body[run] != '\\' || run + 1 == body.size()) return std::nullopt;
    static constexpr std::string_view kFrom = "\"\\/bfnrt";
    static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
    const char e = body[run + 1];
    if (const std::size_t k = kFrom.find(e); k != std::string_view::npos) {
      out += kTo[k];
      i = run + 2;
    } else if (e != 'u') {
      return std::nullopt;
    } else if (auto cp = unicode_escape(body, run)) {
      unicode::append_utf8(out, cp->first);
      i = run + cp->second;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// What a look over the text found before the parse: number tokens beyond
// the double range, which the parser refuses though JSON allows them (long
// integers always, others when asked), and long strings, decoded: the parser's
// lexer keeps two growing copies of each token it reads, where this costs a
// string's length once. Each is found by its place among the tokens of its
// kind, the order in which the parser reports them; in a text that is valid
// JSON the tokens found here are exactly the parser's. Strings and malformed
// numbers are passed over, for the parse to judge.
struct Prescan {
  struct LongString {
    std::size_t index;       // among string tokens, member names included
    std::size_t begin, end;  // the token, quotes included
    std::optional<std::string> value;  // none: the parser would refuse it
  };
  std::vector<Overflow> overflows;
  std::vector<std::size_t> overflow_ends;  // where each token ends
  std::vector<std::size_t> overflow_begins;
  std::vector<LongString> strings;
};

bool is_number_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Looks over `text` for strings of at least `long_string` bytes and, with
// `numbers`, for overflowing numbers. Stops after a long string that the
// parser would refuse: the parse fails there.
Prescan prescan(std::string_view text, std::size_t long_string, bool numbers) {
  Prescan out;
  std::size_t number_count = 0;
  std::size_t string_count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i + 1;
    if (text[i] == '"') {
      while (end < text.size() && text[end] != '"') {
        end += text[end] == '\\' ? 2 : 1;
      }
      end = std::min(end + 1, text.size());
      if (end - i >= long_string) {
        out.strings.push_back(
            {string_count, i, end, decode_string(text.substr(i, end - i))});
        if (!out.strings.back().value) return out;
      }
      ++string_count;
    } else if (is_number_start(text[i])) {
      while (end < text.size() && is_number_char(text[end])) ++end;
      const std::string_view token = text.substr(i, end - i);
      // An integer of 310 digits or more lies beyond the double range; a
      // long one is read here, so the parser never makes its two copies.
      const bool long_integer =
          token.size() >= std::max<std::size_t>(long_string, 311) &&
          token.find_first_of(".eE") == std::string_view::npos &&
          is_json_number(token);
      if (long_integer ||
          (numbers && is_json_number(token) &&
           std::isinf(std::strtod(std::string(token).c_str(), nullptr)))) {
        out.overflows.push_back({number_count, std::string(token)});
        out.overflow_begins.push_back(i);
        out.overflow_ends.push_back(end);
      }
      ++number_count;
    }
    i = end;
  }
  return out;
}

// The text as the parser is to read it, without a copy: each long string
// found reads as "" and each overflowing number as 0 (the builder puts
// their values back).
class SubstitutedText {
 public:
  struct Piece {
    std::size_t begin, end;
    std::string_view with;
  };

  // A forward iterator over the characters.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    Iterator(const SubstitutedText* t, std::size_t pos, std::size_t piece)
        : t_(t), pos_(pos), piece_(piece) {}
    char operator*() const {
      return in_piece() ? t_->pieces_[piece_].with[offset_] : t_->text_[pos_];
    }
    Iterator& operator++() {
      if (!in_piece()) {
        ++pos_;
      } else if (++offset_ == t_->pieces_[piece_].with.size()) {
        pos_ = t_->pieces_[piece_++].end;
        offset_ = 0;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const {
      return pos_ == o.pos_ && offset_ == o.offset_;
    }

   private:
    bool in_piece() const {
      return piece_ < t_->pieces_.size() && pos_ == t_->pieces_[piece_].begin;
    }
    const SubstitutedText* t_;
    std::size_t pos_;
    std::size_t piece_;
    std::size_t offset_ = 0;
  };

  SubstitutedText(std::string_view text, const Prescan& found) : text_(text) {
    for (const auto& s : found.strings) {
      pieces_.push_back({s.begin, s.end, "\"\""});
    }
    for (std::size_t i = 0; i < found.overflows.size(); ++i) {
      pieces_.push_back(
          {found.overflow_begins[i], found.overflow_ends[i], "0"});
    }
    std::sort(pieces_.begin(), pieces_.end(),
              [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
  }
  Iterator begin() const { return Iterator(this, 0, 0); }
  Iterator end() const { return Iterator(this, text_.size(), pieces_.size()); }

 private:
  std::string_view text_;
  std::vector<Piece> pieces_;  // by position, never overlapping
};

// Builds a Value from the parser's events, with an explicit stack so that
// nesting costs no recursion.
class ValueBuilder : public nlohmann::json_sax<json> {
 public:
  // Reads at most `max_values` values. `found`: the values of the tokens
  // that the parsed text stands in for (see SubstitutedText); must outlive
  // the builder.
  explicit ValueBuilder(std::size_t max_values, Prescan* found = nullptr)
      : max_values_(max_values), found_(found) {}

  std::optional<Value> result() { return std::move(result_); }
  // Whether the parse failed on a number beyond the double range.
  bool overflowed() const { return overflowed_; }
  // Whether the parse stopped at the value past `max_values`.
  bool too_many_values() const { return too_many_values_; }

  bool null() override { return counted() && add(Value()); }
  bool boolean(bool v) override { return counted() && add(Value(v)); }
  bool number_integer(number_integer_t v) override {
    return number(Value(static_cast<int64_t>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      return number(Value(static_cast<int64_t>(v)));
    }
    return number(Value(BigInt{std::to_string(v)}));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    // An integer too long for 64 bits arrives here; keep its digits.
    if (text.find_first_of(".eE") == std::string::npos) {
      return number(Value(BigInt{text}));
    }
    return number(Value(static_cast<double>(v)));
  }
  bool string(string_t& v) override {
    // Refused before it counts, as the parser refuses such a string.
    return put_back_string(v) && counted() && add(Value(std::move(v)));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (!put_back_string(k)) return false;
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    overflowed_ = e.id == kNumberOverflow;
    return false;
  }

 private:
  struct Frame {
    bool is_map;
    ValueMap map;
    ValueList list;
    std::string key;
  };

  // The parser's error id for a number beyond the double range.
  static constexpr int kNumberOverflow = 406;

  // Counts one more value; false past the limit, which ends the parse.
  bool counted() {
    if (values_ < max_values_) {
      ++values_;
      return true;
    }
    too_many_values_ = true;
    return false;
  }
  // A long string decoded ahead takes the place of the "" read for it;
  // false for one the parser would have refused.
  bool put_back_string(string_t& v) {
    const std::size_t index = strings_++;
    if (found_ == nullptr || next_string_ >= found_->strings.size() ||
        found_->strings[next_string_].index != index) {
      return true;
    }
    std::optional<std::string>& value = found_->strings[next_string_++].value;
    if (!value) return false;
    v = std::move(*value);
    return true;
  }
  bool number(Value v) {
    if (!counted()) return false;
    if (found_ != nullptr && next_overflow_ < found_->overflows.size() &&
        found_->overflows[next_overflow_].index == numbers_) {
      v = overflow_value(std::move(found_->overflows[next_overflow_++].token));
    }
    ++numbers_;
    return add(std::move(v));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.is_map) {
      top.map.set(Value(std::move(top.key)), std::move(v));
      top.key.clear();
    } else {
      top.list.push_back(std::move(v));
    }
    return true;
  }
  bool open(bool is_map) {
    if (!counted() || stack_.size() >= kMaxJsonDepth) return false;
    stack_.push_back(Frame{is_map, {}, {}, {}});
    return true;
  }
  bool close() {
    Frame top = std::move(stack_.back());
    stack_.pop_back();
    return top.is_map ? add(Value(std::move(top.map)))
                      : add(Value(std::move(top.list)));
  }

  std::vector<Frame> stack_;
  std::optional<Value> result_;
  const std::size_t max_values_;
  std::size_t values_ = 0;
  bool too_many_values_ = false;
  Prescan* found_;
  std::size_t numbers_ = 0;
  std::size_t next_overflow_ = 0;
  std::size_t strings_ = 0;
  std::size_t next_string_ = 0;
  bool overflowed_ = false;
};

// One strict parse; nullopt when it fails.
template <typename Text>
std::optional<Value> parse_with(const Text& text, ValueBuilder& builder) {
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder,
                         json::input_format_t::json, true, false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.result();
}

// The characters of `text` (valid UTF-8) escaped into `out` as the JSON
// library writes them in ASCII, without the library's copies of a long
// text; no quotes.
void write_valid_characters(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape_unit = [&out](uint32_t unit) {
    const char code[6] = {'\\',
                          'u',
                          kHex[(unit >> 12) & 0xf],
                          kHex[(unit >> 8) & 0xf],
                          kHex[(unit >> 4) & 0xf],
                          kHex[unit & 0xf]};
    out.append(code, 6);
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      // A run of plain bytes goes in at once.
      size_t end = i + 1;
      while (end < text.size()) {
        const unsigned char d = static_cast<unsigned char>(text[end]);
        if (d < 0x20 || d >= 0x7f || d == '"' || d == '\\') break;
        ++end;
      }
      out.append(text.data() + i, end - i);
      i = end;
      continue;
    }
    const char* named = nullptr;
    switch (c) {
      case '"':
        named = "\\\"";
        break;
      case '\\':
        named = "\\\\";
        break;
      case '\b':
        named = "\\b";
        break;
      case '\t':
        named = "\\t";
        break;
      case '\n':
        named = "\\n";
        break;
      case '\f':
        named = "\\f";
        break;
      case '\r':
        named = "\\r";
        break;
      default:
        break;
    }
    if (named != nullptr) {
      out += named;
      ++i;
      continue;
    }
    uint32_t code = c;
    size_t len = 1;
    if (c >= 0xf0) {
      code = c & 0x07, len = 4;
    } else if (c >= 0xe0) {
      code = c & 0x0f, len = 3;
    } else if (c >= 0xc0) {
      code = c & 0x1f, len = 2;
    }
    for (size_t k = 1; k < len; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    i += len;
    if (code > 0xffff) {
      code -= 0x10000;
      escape_unit(0xd800 + (code >> 10));
      escape_unit(0xdc00 + (code & 0x3ff));
    } else {
      escape_unit(code);
    }
  }
}

void write_valid_text(std::string& out, std::string_view text) {
  out += '"';
  write_valid_characters(out, text);
  out += '"';
}

void write_text(std::string& out, std::string_view text) {
  if (unicode::is_valid_utf8(text)) {
    write_valid_text(out, text);
    return;
  }
  out += json(std::string(text))
             .dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string key_text(const Value& key) {
  if (key.is_none()) return "null";
  return text_form(key);
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNone:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::kBigInt:
      out += v.as_big_int().digits;
      return;
    case Value::Kind::kFloat:
      out += std::isfinite(v.as_float()) ? format_float(v.as_float()) : "null";
      return;
    case Value::Kind::kText:
      write_text(out, v.as_text());
      return;
    case Value::Kind::kDate:
      write_text(out, v.as_date().text);
      return;
    case Value::Kind::kList: {
      out += '[';
      const char* sep = "";
      for (const Value& item : v.as_list()) {
        out += sep;
        write_value(out, item);
        sep = ",";
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += '{';
      const char* sep = "";
      for (const auto& [key, item] : v.as_map()) {
        out += sep;
        write_text(out, key.is_text() ? key.as_text() : key_text(key));
        out += ':';
        write_value(out, item);
        sep = ",";
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::optional<Value> parse_json(std::string_view text) {
  return parse_json_bounded(text, std::numeric_limits<std::size_t>::max())
      .value;
}

BoundedJson parse_json_bounded(std::string_view text, std::size_t max_values,
                               std::size_t long_string) {
  Prescan found;
  if (text.size() >= long_string) found = prescan(text, long_string, false);
  {
    ValueBuilder builder(max_values, &found);
    std::optional<Value> value =
        found.strings.empty() && found.overflows.empty()
            ? parse_with(text, builder)
            : parse_with(SubstitutedText(text, found), builder);
    if (value || !builder.overflowed()) {
      return {std::move(value), builder.too_many_values()};
    }
  }
  // The parser refuses numbers beyond the double range, which the JSON
  // grammar allows: parse again with stand-ins for them too, whose values
  // are then put back.
  found = prescan(text, long_string, true);
  ValueBuilder builder(max_values, &found);
  std::optional<Value> value =
      parse_with(SubstitutedText(text, found), builder);
  return {std::move(value), builder.too_many_values()};
}

std::string to_json(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void append_json_text(std::string& out, std::string_view text) {
  write_text(out, text);
}

void append_json_text_giving_back(std::string& out, std::string& text) {
  if (!unicode::is_valid_utf8(text)) return write_text(out, text);
  // A step ends before a byte that starts a character, so that no
  // character is cut and the steps together write what one would.
  constexpr size_t kStep = size_t{1} << 20;
  out += '"';
  const char* given_back = text.data();
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.size(), at + kStep);
    while (end < text.size() &&
           (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
      ++end;
    }
    write_valid_characters(out, std::string_view(text).substr(at, end - at));
    given_back = give_back_pages(given_back, text.data() + end);
    at = end;
  }
  out += '"';
}

}  // namespace korvane::http
