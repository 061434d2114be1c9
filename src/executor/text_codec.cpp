/*
 * Converts between bytes and UTF-8 text in the locale's encoding, fixed once from the environment
 * on first use. Where that encoding counts as UTF-8, core/unicode validates and sanitizes;
 * elsewhere iconv converts. The rvalue overloads hand valid input back without a copy, and
 * replace_cost predicts what decode_replace allocates without running it.
 */
#include "executor/text_codec.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <memory>
#include <utility>

#include "core/unicode.h"

namespace korvane::codec {
namespace {

bool is_utf8_name(const std::string& name) {
  // An empty name, as when nl_langinfo yields nothing, also counts as UTF-8.
  return name == "UTF-8" || name == "utf8" || name == "UTF8" ||
         name == "ANSI_X3.4-1968" || name == "ASCII" || name.empty();
}

const std::string& encoding_name() {
  // A function-local static is initialized once even across threads; the setlocale call changes
  // the whole process's LC_CTYPE.
  static const std::string name = [] {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    std::string n = codeset ? codeset : "";
    return is_utf8_name(n) ? std::string("UTF-8") : n;
  }();
  return name;
}

bool locale_is_utf8() { return encoding_name() == "UTF-8"; }

// Room for a conversion of `bytes`: no encoding here takes more than four
// bytes a character, nor less than one.
size_t initial_buffer(size_t bytes) { return bytes * 4 + 16; }

// Converts with iconv; fails on the first sequence that does not convert.
Result<std::string> convert(const std::string& to, const std::string& from,
                            std::string_view input) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error{"unsupported encoding " + from + " -> " + to};
  }
  // Closes the descriptor on every return below.
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
  std::string out;
  out.resize(initial_buffer(input.size()));
  // iconv takes char** for its input but does not write through it.
  char* in_ptr = const_cast<char*>(input.data());
  size_t in_left = input.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) ==
        static_cast<size_t>(-1)) {
      // Out of room: double the buffer and rebase the pointer, since resize may move the data.
      // Example: 10 input bytes give 56; with 50 used it becomes 112, writing resumes at 50 with
      // 62 left.
      if (errno == E2BIG) {
        size_t used = out.size() - out_left;
        out.resize(out.size() * 2);
        out_ptr = out.data() + used;
        out_left = out.size() - used;
        continue;
      }
      // Any other error is an unconvertible or truncated sequence; the position is how many input
      // bytes were consumed.
      return Error{"'" + from + "' codec can't convert byte at position " +
                   std::to_string(input.size() - in_left) + " to " + to};
    }
  }
  // Trims the unused tail of the buffer.
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

const std::string& locale_encoding() { return encoding_name(); }

Result<std::string> decode_strict(std::string_view bytes) {
  if (!locale_is_utf8()) return convert("UTF-8", encoding_name(), bytes);
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  // Grow the valid prefix sequence by sequence to name the first bad byte.
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t len = 1;
    // Tries lengths 1 to 4 until the prefix at pos is valid. Example "a\xffb": pos 0 takes "a"; at
    // pos 1, "\xff" and "\xffb" fail and length 3 runs past the end, so the loop stops with pos 1.
    while (len <= 4 && pos + len <= bytes.size() &&
           !unicode::is_valid_utf8(bytes.substr(pos, len))) {
      ++len;
    }
    if (len > 4 || pos + len > bytes.size()) break;
    pos += len;
  }
  return Error{
      "'utf-8' codec can't decode output: invalid byte sequence at "
      "position " +
      std::to_string(pos)};
}

Result<std::string> decode_strict(std::string&& bytes) {
  if (locale_is_utf8() && unicode::is_valid_utf8(bytes)) {
    return std::move(bytes);
  }
  return decode_strict(std::string_view(bytes));
}

std::string decode_replace(std::string_view bytes) {
  if (!locale_is_utf8()) {
    Result<std::string> out =
        convert("UTF-8//TRANSLIT", encoding_name(), bytes);
    if (out.ok()) return std::move(out).value();
  }
  return unicode::sanitize_utf8(bytes);
}

std::string decode_replace(std::string&& bytes) {
  if (locale_is_utf8() && unicode::is_valid_utf8(bytes))
    return std::move(bytes);
  return decode_replace(std::string_view(bytes));
}

ReplaceCost replace_cost(std::string_view bytes) {
  if (locale_is_utf8()) {
    // Valid UTF-8 is taken over unchanged and costs nothing.
    if (unicode::is_valid_utf8(bytes)) return {};
    const size_t text = unicode::sanitized_size(bytes);
    // The sanitized copy is the only allocation, and its size is known in advance.
    return {text, text};
  }
  // The conversion's first buffer; its fallback is smaller and made after
  // that buffer is freed.
  return {initial_buffer(bytes.size()), 0};
}

Result<std::string> encode_strict(std::string_view text) {
  if (!locale_is_utf8()) return convert(encoding_name(), "UTF-8", text);
  if (unicode::is_valid_utf8(text)) return std::string(text);
  return Error{"'utf-8' codec can't encode text: invalid character"};
}

std::string normalize_newlines(std::string text) {
  size_t from = text.find('\r');
  // Without a CR the text is returned as it came.
  if (from == std::string::npos) return text;
  // Never longer than before: written over itself.
  size_t to = from;
  for (; from < text.size(); ++from) {
    if (text[from] == '\r') {
      text[to++] = '\n';
      // A CR followed by LF writes one LF and skips the LF. Example: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (from + 1 < text.size() && text[from + 1] == '\n') ++from;
    } else {
      text[to++] = text[from];
    }
  }
  text.resize(to);
  return text;
}

}  // namespace korvane::codec
