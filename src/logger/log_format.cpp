/*
 * Turns log events into single text lines in a plain or a JSON layout. escape_text is the common
 * guard: it rewrites control bytes, line separators and invalid UTF-8 so that no value can start a
 * new line. Times come from a per-thread cache of the local broken-down time. Audit records use
 * quoted-or-bare key=value pairs in plain form, and ordered JSON keys otherwise.
 */
#include "logger/log_format.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace korvane::logger {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// Lowercase hex, two digits per byte; for example 0x1B becomes \x1b.
void append_hex_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the
// byte there does not start one.
size_t utf8_length(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Lead bytes C0, C1 and F5 to FF are rejected outright. Narrowing the second byte's range rules
  // out overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4). For example,
  // ED A0 80 fails because A0 is above 9F.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid. This check also keeps the reads
  // at text[i+1] and beyond inside the view.
  if (i + length > text.size()) return 0;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void append_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      // Covers the C0 controls other than LF, CR and tab, plus DEL; for example 0x01 becomes \x01.
      if (c < 0x20 || c == 0x7F) {
        append_hex_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
  }
}

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime to_local(TimePoint time) {
  // localtime_r takes a global lock; most lines of a thread share a second.
  thread_local std::time_t cached_second = -1;
  thread_local std::tm cached_tm{};
  // floor rather than a plain cast keeps millis in 0..999 for times before the epoch too. Because
  // the cache is thread_local, threads share no state here.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  LocalTime local;
  local.millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds)
          .count());
  const std::time_t second = std::chrono::system_clock::to_time_t(seconds);
  if (second != cached_second) {
    localtime_r(&second, &cached_tm);
    cached_second = second;
  }
  local.tm = cached_tm;
  return local;
}

// Appends `value` with at least `width` digits; value >= 0.
void append_digits(std::string& out, int value, int width) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 12);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// Written out by hand: this runs for every log line and audit record.
std::string plain_time(TimePoint time) {
  const LocalTime t = to_local(time);
  std::string out;
  out.reserve(24);
  append_digits(out, t.tm.tm_year + 1900, 4);
  out += '-';
  append_digits(out, t.tm.tm_mon + 1, 2);
  out += '-';
  append_digits(out, t.tm.tm_mday, 2);
  out += ' ';
  append_digits(out, t.tm.tm_hour, 2);
  out += ':';
  append_digits(out, t.tm.tm_min, 2);
  out += ':';
  append_digits(out, t.tm.tm_sec, 2);
  out += ',';
  append_digits(out, t.millis, 3);
  return out;
}

std::string iso_time(TimePoint time) {
  const LocalTime t = to_local(time);
  // tm_gmtoff is seconds east of UTC. For example, -19800 gives "-05:30": the hours and minutes
  // come from the absolute value and the sign is printed separately.
  const long offset = t.tm.tm_gmtoff;
  const long offset_abs = offset < 0 ? -offset : offset;
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(),
                "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday,
                t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.millis,
                offset < 0 ? '-' : '+', offset_abs / 3600,
                (offset_abs % 3600) / 60);
  return buffer.data();
}

std::string dump(const Json& json) {
  // Texts are already escaped to valid UTF-8; replace guards the rest.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends a plain audit value: bare when it is unambiguous, else
// double-quoted.
void append_audit_value(std::string& out, std::string_view value) {
  // An empty value is never bare, so it is written as "" and stays distinct from the "-" used for
  // absent values.
  bool bare = !value.empty();
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '=') {
      bare = false;
      break;
    }
  }
  if (bare) {
    out.append(value);
    return;
  }
  // Quotes and backslashes are escaped before escape_text runs. Otherwise the backslash that
  // escape_text adds for a control byte would be doubled. For example, a"b\c becomes "a\"b\\c",
  // and a line feed becomes \n inside the quotes.
  std::string quoted;
  quoted.reserve(value.size() + 2);
  for (const char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  out += '"';
  out += escape_text(quoted);
  out += '"';
}

void append_audit_value(std::string& out, const std::string& value) {
  append_audit_value(out, std::string_view(value));
}

void append_audit_value(std::string& out, int64_t value) {
  out += std::to_string(value);
}

// An absent value is written as -.
template <typename T>
void append_audit_value(std::string& out, const std::optional<T>& value) {
  // A nested optional recurses, so both an absent outer value and an empty inner one print as -.
  if (value) {
    append_audit_value(out, *value);
  } else {
    out += '-';
  }
}

// None is null; the placeholder "-" stays a text.
Json optional_json(const std::optional<std::optional<int64_t>>& value) {
  // Absent gives null, an empty inner value gives "-", and a number stays a number; for example,
  // -9 gives -9.
  if (!value) return Json(nullptr);
  return *value ? Json(**value) : Json("-");
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(escape_text(*value)) : Json(nullptr);
}

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  // Only ASCII letters are lowered, and matching is exact, so " info" or "fatal" yields nullopt.
  // "warn" and "warning" both map to kWarning.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::kTrace},      {"debug", Level::kDebug},
      {"info", Level::kInfo},        {"warn", Level::kWarning},
      {"warning", Level::kWarning},  {"error", Level::kError},
      {"critical", Level::kCritical}};
  for (const auto& [text, level] : kNames) {
    if (lower == text) return level;
  }
  return std::nullopt;
}

std::optional<Format> parse_format(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "plain") return Format::kPlain;
  if (lower == "json") return Format::kJson;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
    case Level::kCritical:
      return "CRITICAL";
  }
  // Reached only for a value outside the enumerators, which is then shown as INFO.
  return "INFO";
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_ascii(out, c);
      ++i;
      continue;
    }
    // A zero length escapes just this one byte and moves on by one. For example, a truncated E2 80
    // becomes \xe2, and then the lone 80 becomes \x80.
    const size_t length = utf8_length(text, i);
    if (length == 0) {
      append_hex_escape(out, c);
      ++i;
      continue;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    // C2 followed by 80 to 9F encodes U+0080 to U+009F. Only the second byte is shown, so U+0085
    // becomes \x85.
    if (c == 0xC2 && second <= 0x9F) {  // C1 control U+0080..U+009F
      append_hex_escape(out, second);
    } else if (c == 0xE2 && second == 0x80 &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string format_line(Format format, TimePoint time, Level level,
                        std::string_view correlation_id,
                        std::string_view escaped_text) {
  if (format == Format::kJson) {
    std::string level_text(level_name(level));
    // This lowercasing works because every name from level_name is uppercase ASCII letters only.
    for (char& c : level_text) c = static_cast<char>(c - 'A' + 'a');
    Json json;
    json["time"] = iso_time(time);
    json["level"] = level_text;
    json["correlation_id"] = correlation_id.empty()
                                 ? Json(nullptr)
                                 : Json(std::string(correlation_id));
    json["message"] = std::string(escaped_text);
    return dump(json);
  }
  // Gives, for example, "2026-12-14 17:00:00,123 INFO [c-1] text".
  std::string line = plain_time(time);
  line += ' ';
  line += level_name(level);
  line += " [";
  line += correlation_id.empty() ? std::string_view("-") : correlation_id;
  line += "] ";
  line += escaped_text;
  return line;
}

std::string audit_fields(const AuditRecord& record) {
  std::string line;
  line.reserve(256);
  auto field = [&line](std::string_view name, const auto& value) {
    line += name;
    append_audit_value(line, value);
  };
  field("source=", record.source);
  field(" user=", record.user);
  field(" alias=", record.alias);
  field(" duration_ms=", record.duration_ms);
  // status is widened to int64_t so that it takes the integer overload and prints as digits.
  field(" status=", int64_t{record.status});
  field(" app_code=", record.app_code);
  field(" correlation_id=", record.correlation_id);
  field(" exit_code=", record.exit_code);
  field(" pid=", record.pid);
  field(" container_id=", record.container_id);
  field(" image_id=", record.image_id);
  return line;
}

std::string format_audit(Format format, TimePoint time,
                         const AuditRecord& record) {
  // The plain layout is just the time before the audit fields. In JSON, every text field is
  // escaped first and absent values become null.
  if (format == Format::kPlain) {
    std::string line = plain_time(time);
    line += ' ';
    line += audit_fields(record);
    return line;
  }
  Json json;
  json["time"] = iso_time(time);
  json["source"] = escape_text(record.source);
  json["user"] = escape_text(record.user);
  json["alias"] = escape_text(record.alias);
  json["duration_ms"] = record.duration_ms;
  json["status"] = record.status;
  json["app_code"] = escape_text(record.app_code);
  json["correlation_id"] = escape_text(record.correlation_id);
  json["exit_code"] = optional_json(record.exit_code);
  json["pid"] = optional_json(record.pid);
  json["container_id"] = optional_json(record.container_id);
  json["image_id"] = optional_json(record.image_id);
  return dump(json);
}

}  // namespace korvane::logger
