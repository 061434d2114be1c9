/*
 * Parses an AppLog value and places a relative log path under the log directory. split_white_space
 * breaks the value into Unicode-white-space tokens. parse_app_log takes the first token as the
 * path and feeds each later token to one of two Slots, for level and format. Each Slot writes
 * straight into the result and remembers whether a key=value token set it. Every problem becomes
 * an error text instead of stopping the parse, so one value can yield several errors.
 */
#include "config/app_log.h"

#include <algorithm>

#include "core/unicode.h"
#include "core/value.h"

namespace korvane {

namespace {

// Linear search, which is enough for the small constant sets in app_log.h.
template <size_t N>
bool is_member(const std::array<std::string_view, N>& set,
               std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// One of the two settable parts (level or format) while parsing.
struct Slot {
  std::string_view name;  // "level" or "format"
  // Points into the AppLogSpec being built, so a set here is the parse result.
  std::optional<std::string>* value;
  // Lets a later bare token report a conflict with an explicit key= token instead of a plain
  // duplicate.
  bool from_key = false;
};

// The conflict test runs before the membership test, so a second key= token is reported as
// conflicting even when its value is unknown. For "json format=plain format=xml" both key= tokens
// give the same conflict error.
void set_by_key(Slot& slot, std::string_view raw, bool known,
                std::vector<std::string>& errors) {
  std::string name(slot.name);
  if (slot.value->has_value()) {
    errors.push_back("AppLog: conflicting " + name + " specifications");
  } else if (!known) {
    errors.push_back("AppLog: unknown " + name + " " + quoted_text(raw));
  } else {
    *slot.value = unicode::to_lower(raw);
    slot.from_key = true;
  }
}

// Only called with a token already found in a set, so it needs no unknown-value branch; the first
// setting wins and later ones only add errors.
void set_bare(Slot& slot, std::string_view token,
              std::vector<std::string>& errors) {
  std::string name(slot.name);
  if (!slot.value->has_value()) {
    *slot.value = unicode::to_lower(token);
  } else if (slot.from_key) {
    errors.push_back("AppLog: bare '" + std::string(token) +
                     "' conflicts with explicit " + name + "= specification");
  } else {
    errors.push_back("AppLog: duplicate " + name + " specification");
  }
}

}  // namespace

std::vector<std::string> split_white_space(std::string_view text,
                                           size_t max_splits) {
  // Decoding to code points lets is_space see multi-byte spaces such as U+00A0 and U+0085, which a
  // byte scan would miss.
  std::u32string chars = unicode::decode_utf8(text);
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    while (i < chars.size() && unicode::is_space(chars[i])) ++i;
    if (i == chars.size()) break;
    // With max_splits 1, "  a \t b  c  " pushes "a", then skips to 'b' and pushes "b  c  " whole;
    // for "a   " the skip reaches the end first, so only "a" comes back.
    if (parts.size() == max_splits) {
      parts.push_back(
          unicode::encode_utf8(std::u32string_view(chars).substr(i)));
      break;
    }
    size_t start = i;
    while (i < chars.size() && !unicode::is_space(chars[i])) ++i;
    parts.push_back(unicode::encode_utf8(
        std::u32string_view(chars).substr(start, i - start)));
  }
  return parts;
}

AppLogSpec parse_app_log(std::string_view value) {
  AppLogSpec parsed;
  // No limit here, so every token is split out.
  std::vector<std::string> tokens = split_white_space(value);
  if (tokens.empty()) {
    parsed.errors.push_back("AppLog: value is empty");
    return parsed;
  }
  // Taken before any '=' test, so "level=x.log" as the first token is a path, not a parameter.
  parsed.path = tokens[0];
  Slot level{"level", &parsed.level};
  Slot format{"format", &parsed.format};
  for (size_t i = 1; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    // Only the first '=' splits, so "level=a=b" has the raw value "a=b". The key is compared
    // case-sensitively while the value is lower-cased, which is why "Level=debug" is an unknown
    // key.
    size_t eq = token.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = token.substr(0, eq);
      std::string_view raw = token.substr(eq + 1);
      std::string lowered = unicode::to_lower(raw);
      if (key == "level") {
        set_by_key(level, raw, is_member(APP_LOG_LEVELS, lowered),
                   parsed.errors);
      } else if (key == "format") {
        set_by_key(format, raw, is_member(APP_LOG_FORMATS, lowered),
                   parsed.errors);
      } else {
        parsed.errors.push_back("AppLog: unknown parameter key '" +
                                std::string(key) + "'");
      }
      // Keeps a key=value token from also being tried as a bare token.
      continue;
    }
    std::string lowered = unicode::to_lower(token);
    if (is_member(APP_LOG_LEVELS, lowered)) {
      set_bare(level, token, parsed.errors);
    } else if (is_member(APP_LOG_FORMATS, lowered)) {
      set_bare(format, token, parsed.errors);
    } else {
      parsed.errors.push_back("AppLog: unrecognized token '" +
                              std::string(token) +
                              "' (expected level or format)");
    }
  }
  return parsed;
}

std::string resolve_relative_to_logdir(std::string_view path,
                                       std::string_view log_dir) {
  // The two device paths already start with '/', so the absolute-path test covers them as well.
  if (path == "/dev/stdout" || path == "/dev/stderr" ||
      (!path.empty() && path[0] == '/') || log_dir.empty()) {
    return std::string(path);
  }
  std::string out(log_dir);
  // out is never empty here, because an empty log_dir returned above; a trailing '/' is not
  // doubled, so "/srv/" and "/srv" give the same join.
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace korvane
