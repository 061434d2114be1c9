/*
 * Runs a fixed set of named string functions for templates. call_function looks up the name's
 * argument count in kFunctions, rejects unknown names and wrong counts with an optional error
 * message, then dispatches by name to the quoting, escaping and encoding helpers defined here or
 * elsewhere.
 */
#include "template/functions.h"

#include <array>
#include <cstdio>
#include <utility>

#include "core/unicode.h"
#include "core/util.h"
#include "core/value.h"

namespace korvane::tmpl {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 8> kFunctions = {{
    {"escape", 1},
    {"wrap", 1},
    {"base64", 1},
    {"shell_quote", 1},
    {"replace", 3},
    {"trim", 1},
    {"json_escape", 1},
    {"url_encode", 1},
}};

}  // namespace

// Linear scan of kFunctions; the -1 for an unknown name is what call_function tests to reject it.
int function_arity(std::string_view name) {
  for (const auto& [fn, arity] : kFunctions) {
    if (fn == name) return arity;
  }
  return -1;
}

std::string replace_all(std::string_view s, std::string_view from,
                        std::string_view to) {
  // Without this early return, find would match the empty pattern at the same position forever.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Scanning resumes after the match, so replaced text is never rescanned: replacing "aa" with
    // "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string shell_quote(std::string_view s) {
  // Closes the quote, adds an escaped quote, and reopens it: it's becomes 'it'\''s'.
  return "'" + replace_all(s, "'", "'\\''") + "'";
}

std::string shell_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    // These four characters keep their special meaning inside double quotes, which is why "wrap"
    // pairs this with surrounding quotes.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte is the worst case, when every byte is percent-encoded.
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                      c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble then low nibble: a space (0x20) becomes %20.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::optional<std::string> call_function(std::string_view name,
                                         const std::vector<std::string>& args,
                                         std::string* error) {
  const int arity = function_arity(name);
  if (arity < 0) {
    if (error) *error = "unknown template function " + quoted_text(name);
    return std::nullopt;
  }
  // `error` is written only when non-null, here and for unknown names.
  if (static_cast<int>(args.size()) != arity) {
    if (error) {
      *error = "template function " + quoted_text(name) + " takes " +
               std::to_string(arity) + " argument" + (arity == 1 ? "" : "s") +
               ", got " + std::to_string(args.size());
    }
    return std::nullopt;
  }
  if (name == "escape") return shell_escape(args[0]);
  if (name == "wrap") return "\"" + shell_escape(args[0]) + "\"";
  if (name == "base64") return base64_encode(args[0]);
  if (name == "shell_quote") return shell_quote(args[0]);
  if (name == "replace") return replace_all(args[0], args[1], args[2]);
  if (name == "trim") return unicode::strip(args[0]);
  if (name == "json_escape") return json_escape(args[0]);
  // Reached for any listed name without a branch above, so a new kFunctions entry needs its own
  // branch.
  return url_encode(args[0]);
}

}  // namespace korvane::tmpl
