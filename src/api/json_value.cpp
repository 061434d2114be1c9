#include "api/json_value.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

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
Value overflow_value(const std::string& token) {
  if (token.find_first_of(".eE") == std::string::npos) {
    return Value(BigInt{token});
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

// Copies `text` with every well-formed number token beyond the double range
// replaced by 0 and lists those tokens. Strings are copied unread, and so
// is a malformed token, which the parse that follows then refuses. In a
// text that is valid JSON apart from such numbers the tokens found here
// are exactly the parser's.
std::string replace_overflows(std::string_view text,
                              std::vector<Overflow>& found) {
  std::string out;
  out.reserve(text.size());
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i + 1;
    if (text[i] == '"') {
      while (end < text.size() && text[end] != '"') {
        end += text[end] == '\\' ? 2 : 1;
      }
      end = std::min(end + 1, text.size());
    } else if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
      while (end < text.size() && is_number_char(text[end])) ++end;
      std::string token(text.substr(i, end - i));
      if (is_json_number(token) &&
          std::isinf(std::strtod(token.c_str(), nullptr))) {
        found.push_back({numbers, std::move(token)});
        out += '0';
        i = end;
        ++numbers;
        continue;
      }
      ++numbers;
    }
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Builds a Value from the parser's events, with an explicit stack so that
// nesting costs no recursion.
class ValueBuilder : public nlohmann::json_sax<json> {
 public:
  // Reads at most `max_values` values. `overflows`: numbers that stand for
  // the tokens replaced in the text parsed (see replace_overflows); must
  // outlive the builder.
  explicit ValueBuilder(std::size_t max_values,
                        const std::vector<Overflow>* overflows = nullptr)
      : max_values_(max_values), overflows_(overflows) {}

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
    return counted() && add(Value(std::move(v)));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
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
  bool number(Value v) {
    if (!counted()) return false;
    if (overflows_ != nullptr && next_overflow_ < overflows_->size() &&
        (*overflows_)[next_overflow_].index == numbers_) {
      v = overflow_value((*overflows_)[next_overflow_++].token);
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
  const std::vector<Overflow>* overflows_;
  std::size_t numbers_ = 0;
  std::size_t next_overflow_ = 0;
  bool overflowed_ = false;
};

// One strict parse; nullopt when it fails.
std::optional<Value> parse_with(std::string_view text, ValueBuilder& builder) {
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

void write_text(std::string& out, std::string_view text) {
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

BoundedJson parse_json_bounded(std::string_view text, std::size_t max_values) {
  ValueBuilder builder(max_values);
  std::optional<Value> value = parse_with(text, builder);
  if (value || !builder.overflowed()) {
    return {std::move(value), builder.too_many_values()};
  }
  // The parser refuses numbers beyond the double range, which the JSON
  // grammar allows: parse again with them replaced, then put them back.
  std::vector<Overflow> overflows;
  const std::string replaced = replace_overflows(text, overflows);
  ValueBuilder again(max_values, &overflows);
  value = parse_with(replaced, again);
  return {std::move(value), again.too_many_values()};
}

std::string to_json(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace korvane::http
