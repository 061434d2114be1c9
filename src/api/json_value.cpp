#include "api/json_value.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace korvane::http {
namespace {

using nlohmann::json;

// Builds a Value from the parser's events, with an explicit stack so that
// nesting costs no recursion.
class ValueBuilder : public nlohmann::json_sax<json> {
 public:
  std::optional<Value> result() { return std::move(result_); }

  bool null() override { return add(Value()); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override {
    return add(Value(static_cast<int64_t>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      return add(Value(static_cast<int64_t>(v)));
    }
    return add(Value(BigInt{std::to_string(v)}));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    // An integer too long for 64 bits arrives here; keep its digits.
    if (text.find_first_of(".eE") == std::string::npos) {
      return add(Value(BigInt{text}));
    }
    return add(Value(static_cast<double>(v)));
  }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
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
                   const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    bool is_map;
    ValueMap map;
    ValueList list;
    std::string key;
  };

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
    if (stack_.size() >= kMaxJsonDepth) return false;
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
};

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
  ValueBuilder builder;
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

std::string to_json(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace korvane::http
