/*
 * Reads an alias's exitCodeMap into a ParsedExitCodeMap and collects a message for each problem
 * instead of stopping. A value that is not a mapping is read as one shorthand status. In a
 * mapping, classify_key turns each key into a code range: the literal "0", "*", or one of four
 * digit forms checked by check_form. parse_status reads each value, and an entry is kept only if
 * both its key and its value pass, in source order and with its key text.
 * _warn_exit_code_map_overlaps then logs, without adding errors, the codes a later entry cannot
 * reach because an earlier entry already covers them.
 */
#include "validator/exit_code_map.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "core/regex.h"
#include "core/unicode.h"
#include "logger/logger.h"
#include "validator/value_order.h"

namespace korvane {

namespace {

// Key forms, matched from the start of the key text. As in the common
// scripting dialects, \d takes any decimal digit and "$" also accepts one
// final line feed.
const Regex& pattern(int which) {
  // Compiled on first use and shared by all callers afterwards. The array order must match the
  // enum below, which indexes it.
  static const std::shared_ptr<const Regex> kPatterns[] = {
      Regex::compile("^\\d+$").value(),           // EXIT_CODE_EXACT_RE
      Regex::compile("^(\\d+)-(\\d+)$").value(),  // EXIT_CODE_RANGE_RE
      Regex::compile("^(\\d+)-$").value(),        // EXIT_CODE_FROM_RE
      Regex::compile("^-(\\d+)$").value(),        // EXIT_CODE_TO_RE
  };
  return *kPatterns[which];
}
enum { kExact, kRange, kFrom, kTo };

// A code as written: its decimal text without leading zeros, and its value
// (anything above 255 reads as 256, which is all the checks need).
struct Code {
  std::string text;
  int value = 0;
};

// Reads the digits as Unicode code points, because \d can match any decimal digit, and skips
// leading zeros. For example, "007" gives text "7" and value 7, "000" gives "0", "300" gives 256
// through min, and "1000" has four digits and gives 256 without calling stoi.
Code read_code(std::string_view digits) {
  Code code;
  for (char32_t c : unicode::decode_utf8(digits)) {
    const int digit = unicode::decimal_value(c).value_or(0);
    if (code.text.empty() && digit == 0) continue;
    code.text.push_back(static_cast<char>('0' + digit));
  }
  if (code.text.empty()) code.text.push_back('0');
  code.value = code.text.size() > 3 ? 256 : std::min(std::stoi(code.text), 256);
  return code;
}

// A key's kind and its inclusive code range, lo to hi, within 0 to 255.
struct KeyRange {
  const char* kind;
  int lo;
  int hi;
};

using Groups = std::vector<std::optional<std::string_view>>;

// Applies the checks of the form found; answers the range or the message.
std::variant<KeyRange, std::string> check_form(int form, const Groups& g) {
  // The exact form has no capture group, so its number is the whole match (group 0); the other
  // forms take group 1. For example, "3-10" gives n 3 and m 10 and yields range 3 to 10, while
  // "10-3" yields "range start 10 is greater than end 3".
  const Code n = read_code(g.size() > 1 && g[1] ? *g[1] : *g[0]);
  const char* kStartZero =
      ": range cannot start at 0 (use \"0\" to target exit code 0)";
  switch (form) {
    // Reached for keys such as "00", which are not the literal "0": read_code gives 0 and the
    // message reports "exit code 0 out of range 1-255".
    case kExact:
      if (n.value < 1 || n.value > 255) {
        return ": exit code " + n.text + " out of range 1-255";
      }
      return KeyRange{"exact", n.value, n.value};
    case kRange: {
      const Code m = read_code(*g[2]);
      if (n.value == 0 || m.value == 0) return std::string(kStartZero);
      if (n.value > 255 || m.value > 255) {
        return std::string(": range bounds must be within 1-255");
      }
      if (n.value > m.value) {
        return ": range start " + n.text + " is greater than end " + m.text;
      }
      return KeyRange{"range", n.value, m.value};
    }
    case kFrom:
      if (n.value == 0) return std::string(kStartZero);
      if (n.value > 255) {
        return std::string(": range bound must be within 1-255");
      }
      return KeyRange{"from", n.value, 255};
    // The "-N" form, covering codes 1 to N; "-0" and "-300" both get the bound message.
    default:
      if (n.value == 0 || n.value > 255) {
        return std::string(": range bound must be within 1-255");
      }
      return KeyRange{"to", 1, n.value};
  }
}

// "exitCodeMap[<quoted key>]": how messages name an entry. Built only for
// a message.
std::string entry_label(const Value& key) {
  return "exitCodeMap[" + quoted_form(key) + "]";
}

// The range of a key, or nullopt after appending its message.
std::optional<KeyRange> classify_key(const Value& key,
                                     const std::string& key_text,
                                     std::vector<std::string>* errors) {
  // "0" and "*" are compared as exact text before the forms are tried, so only this spelling
  // targets code 0, and "*" covers 1 to 255.
  if (key_text == "0") return KeyRange{"zero", 0, 0};
  if (key_text == "*") return KeyRange{"wildcard", 1, 255};
  Groups groups;
  // The first form that matches decides the key, and its check either yields the range or adds the
  // one message for that key. The patterns are anchored, so at most one form fits a given text.
  for (int form : {kExact, kRange, kFrom, kTo}) {
    if (!pattern(form).search(key_text, &groups)) continue;
    auto checked = check_form(form, groups);
    if (auto* range = std::get_if<KeyRange>(&checked)) return *range;
    errors->push_back(entry_label(key) + std::get<std::string>(checked));
    return std::nullopt;
  }
  errors->push_back("exitCodeMap: invalid key " + quoted_form(key));
  return std::nullopt;
}

// Reads one status entry; see _parse_exit_code_map_value. `label()` gives
// the start of each message, so it is built only when there is one.
template <typename Label>
std::optional<ExitStatusValue> parse_status(const Value& value,
                                            const Label& label,
                                            std::vector<std::string>* errors) {
  // A bare value must be a valid status itself and carries no text.
  if (!value.is_map()) {
    if (_is_valid_exit_status(value)) {
      return ExitStatusValue{static_cast<int>(value.as_int()), std::nullopt};
    }
    errors->push_back(label() +
                      ": must be an integer status or a {status, text} "
                      "mapping, got " +
                      quoted_form(value));
    return std::nullopt;
  }
  std::vector<Value> extra;
  for (const auto& [key, unused] : value.as_map()) {
    const bool known =
        key.is_text() && (key.as_text() == "status" || key.as_text() == "text");
    if (!known) extra.push_back(key);
  }
  // Unknown keys are reported, but reading goes on, so an entry with a valid status is still kept.
  if (!extra.empty()) {
    sort_for_display(&extra);
    errors->push_back(label() + ": unexpected key(s) " +
                      plain_text_form(Value(std::move(extra))));
  }
  const Value& status = value.get("status");
  const Value& text = value.get("text");
  if (status.is_none()) {
    errors->push_back(label() + ": missing 'status'");
    return std::nullopt;
  }
  if (!text.is_none() && !text.is_text()) {
    errors->push_back(label() + ": 'text' must be a string");
    return std::nullopt;
  }
  if (!_is_valid_exit_status(status)) {
    errors->push_back(label() +
                      ": status must be a 3-digit 2xx/4xx/5xx HTTP status, "
                      "got " +
                      quoted_form(status));
    return std::nullopt;
  }
  return ExitStatusValue{static_cast<int>(status.as_int()),
                         text.is_text()
                             ? std::optional<std::string>(text.as_text())
                             : std::nullopt};
}

}  // namespace

bool _is_valid_exit_status(const Value& value) {
  // Same as matching the decimal text against ^[245][0-9]{2}$.
  if (!value.is_int()) return false;
  // Accepts 200-299 and 400-599 only: 200 and 599 pass, 300 and 600 fail.
  const int64_t status = value.as_int();
  return (status >= 200 && status <= 299) || (status >= 400 && status <= 599);
}

std::optional<ExitStatusValue> _parse_exit_code_map_value(
    const Value& value, std::string_view label,
    std::vector<std::string>* errors) {
  return parse_status(
      value, [label] { return std::string(label); }, errors);
}

std::optional<ParsedExitCodeMap> parse_exit_code_map(
    const Value& raw, const Value& alias_name,
    std::vector<std::string>* errors) {
  // An absent map is no error and yields no parsed map.
  if (raw.is_none()) return std::nullopt;
  ParsedExitCodeMap parsed;
  if (!raw.is_map()) {
    auto value = _parse_exit_code_map_value(raw, "exitCodeMap", errors);
    if (!value) return std::nullopt;
    parsed.tag = ParsedExitCodeMap::Tag::kShorthand;
    parsed.status = value->status;
    return parsed;
  }
  // An empty mapping yields a parsed map with no entries. Each bad key or value skips only its own
  // entry.
  for (const auto& entry : raw.as_map()) {
    const Value& key = entry.first;
    const Value& value = entry.second;
    const std::string key_text = plain_text_form(key);
    auto range = classify_key(key, key_text, errors);
    if (!range) continue;
    auto status = parse_status(
        value, [&key] { return entry_label(key); }, errors);
    if (!status) continue;
    parsed.entries.push_back({range->kind, range->lo, range->hi, status->status,
                              std::move(status->text), key_text});
  }
  // Runs even after errors, over the entries that were kept.
  _warn_exit_code_map_overlaps(alias_name, parsed.entries);
  return parsed;
}

void _warn_exit_code_map_overlaps(const Value& alias_name,
                                  const std::vector<ExitCodeEntry>& entries) {
  // Each later entry is compared with every earlier one, and each overlapping earlier entry gets
  // its own warning.
  for (size_t later = 1; later < entries.size(); ++later) {
    const ExitCodeEntry& e = entries[later];
    for (size_t earlier = 0; earlier < later; ++earlier) {
      const ExitCodeEntry& p = entries[earlier];
      if (e.lo > p.hi || p.lo > e.hi) continue;
      const bool later_inside = p.lo <= e.lo && e.hi <= p.hi;
      const bool earlier_inside = e.lo <= p.lo && p.hi <= e.hi;
      // An earlier range lying strictly inside the later one still leaves codes the later entry
      // can reach, so no warning. For example, '3' then '*' is quiet, but '*' then '3' warns for
      // 3, and '1-5' then '3-8' warns for 3-5. Equal ranges count as the later lying inside, so
      // they warn.
      if (earlier_inside && !later_inside) continue;
      const int from = std::max(e.lo, p.lo);
      const int to = std::min(e.hi, p.hi);
      const std::string codes =
          from == to ? std::to_string(from)
                     : std::to_string(from) + "-" + std::to_string(to);
      logger::warning(
          "Alias '" + plain_text_form(alias_name) + "': exitCodeMap entry '" +
          e.raw_key + "' is unreachable for exit code(s) " + codes +
          " \u2014 already matched by earlier entry '" + p.raw_key + "'");
    }
  }
}

}  // namespace korvane
