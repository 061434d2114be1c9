/*
 * Reads the settings file. parse_ini fetches the text and turns a read failure into a single error
 * entry. parse_ini_text cuts the text into physical lines numbered from 1. parse_line strips each
 * line and skips blank and "#" lines. It splits the rest into key and value with split_line, looks
 * the key up in the settings table and coerces the value to the key's type. Each failure adds a
 * "<path>:<n>: " error and sets nothing. Each success goes through store, which replaces an
 * earlier value of the same key in place.
 */
#include "config/settings_file.h"

#include <optional>

#include "config/settings.h"
#include "config/text_file.h"
#include "core/unicode.h"

namespace korvane {

namespace {

struct KeyValue {
  std::u32string key;
  std::u32string value;
};

// Splits a stripped, non-comment line. The key is the first token up to
// its first "=" after the first character; else the whole first token when
// white space and "=" or white space and more text follow it. White space
// is Unicode's, which the regex engine's classes do not match exactly.
std::optional<KeyValue> split_line(std::u32string_view line) {
  size_t token_end = 0;
  while (token_end < line.size() && !unicode::is_space(line[token_end])) {
    ++token_end;
  }
  size_t key_end = line.size();
  // The search starts at index 1, so a leading "=" is never a separator. "==x" gives key "=" and
  // value "x", while "=x" has no separator and fails.
  for (size_t k = 1; k < token_end; ++k) {
    if (line[k] == U'=') {
      key_end = k;
      break;
    }
  }
  size_t after = token_end;
  while (after < line.size() && unicode::is_space(line[after])) ++after;
  size_t value_start;
  if (key_end != line.size()) {
    value_start = key_end + 1;
  } else if (after < line.size() && line[after] == U'=') {
    key_end = token_end;
    value_start = after + 1;
  } else if (after > token_end && after < line.size()) {
    key_end = token_end;
    value_start = after;
  } else {
    return std::nullopt;
  }
  size_t value_end = line.size();
  // Trims the value at both ends; "ExternalDir =" leaves an empty value.
  while (value_start < value_end && unicode::is_space(line[value_start])) {
    ++value_start;
  }
  while (value_end > value_start && unicode::is_space(line[value_end - 1])) {
    --value_end;
  }
  return KeyValue{
      std::u32string(line.substr(0, key_end)),
      std::u32string(line.substr(value_start, value_end - value_start))};
}

void store(IniResult& result, const std::string& key, Value value,
           size_t line_number) {
  // Linear search. A repeated key keeps its first position but takes the later value and line
  // number.
  for (size_t i = 0; i < result.values.size(); ++i) {
    if (result.values[i].first == key) {
      result.values[i].second = std::move(value);
      result.value_lines[i] = line_number;
      return;
    }
  }
  result.values.emplace_back(key, std::move(value));
  result.value_lines.push_back(line_number);
}

void parse_line(const std::string& path, size_t line_number,
                std::string_view raw_line, IniResult& result) {
  const std::string prefix = path + ":" + std::to_string(line_number) + ": ";
  std::u32string line = unicode::decode_utf8(unicode::strip(raw_line));
  // The line is stripped before the "#" test, so an indented "#" also marks a comment. A "#" after
  // a key is part of the value.
  if (line.empty() || line[0] == U'#') return;
  std::optional<KeyValue> kv = split_line(line);
  if (!kv) {
    result.errors.push_back(
        prefix + "invalid line (expected Key Value, Key=Value or Key = Value)");
    return;
  }
  std::string key = unicode::encode_utf8(kv->key);
  const ParamDef* def = find_param(key);
  if (def == nullptr) {
    result.errors.push_back(prefix + "unknown parameter '" + key + "'");
    return;
  }
  Result<Value> value = coerce(unicode::encode_utf8(kv->value), def->type);
  if (!value) {
    result.errors.push_back(prefix + value.error().message);
    return;
  }
  // Only lines that parse and convert reach here, so a bad later line for a key leaves the earlier
  // good value in place.
  store(result, key, std::move(value).value(), line_number);
}

}  // namespace

IniResult parse_ini_text(const std::string& path, std::string_view text) {
  IniResult result;
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    ++line_number;
    parse_line(path, line_number, text.substr(pos, end - pos), result);
    // A line ends at LF, CR LF or a lone CR.
    pos = end;
    if (pos < text.size()) {
      bool crlf =
          text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n';
      pos += crlf ? 2 : 1;
    }
  }
  return result;
}

IniResult parse_ini(const std::string& path) {
  const Result<std::string> text = read_text_file(path);
  // A read failure yields only the one error, with no values and no line numbers.
  if (!text) {
    IniResult result;
    result.errors.push_back(path + ": cannot read: " + text.error().message);
    return result;
  }
  return parse_ini_text(path, *text);
}

}  // namespace korvane
