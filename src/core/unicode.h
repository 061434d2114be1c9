// Unicode and UTF-8 helpers on ICU.
//
// The system's messages, settings grammar and validators follow the text
// rules operators know from scripting languages: white space includes the
// information separators U+001C..U+001F and U+0085, lower-casing is the full
// Unicode mapping, decimal digits of any script have their value, and
// "printable" excludes the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and every Zs
// other than the ASCII space.
//
// All functions are pure and thread-safe.

#ifndef KORVANE_CORE_UNICODE_H_
#define KORVANE_CORE_UNICODE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::unicode {

// One code point read from UTF-8: the character and the bytes it took.
// An invalid one is U+FFFD with `valid` false; it covers one maximal
// invalid subpart (the lead byte and the continuation bytes that were
// still acceptable for it), so at least one byte.
struct CodePoint {
  char32_t c;
  size_t length;
  bool valid;
};

// Reads the code point that starts at byte `i` of `bytes`. Precondition:
// i < bytes.size().
CodePoint next_code_point(std::string_view bytes, size_t i);

// Decodes UTF-8, replacing each maximal invalid subpart by one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);
// UTF-8 to UTF-8 with invalid subparts replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// The size of sanitize_utf8(bytes), found without making it.
size_t sanitized_size(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The length of `text` as a JSON string in ASCII, quotes included: '"',
// '\\' and \b \f \n \r \t as two characters, other control characters,
// DEL and every non-ASCII character as \uXXXX (a surrogate pair beyond
// the BMP). Exact for valid UTF-8; an invalid subpart counts six per
// byte, never less than its replacement costs.
size_t json_quoted_size(std::string_view text);

// White space in the scripting-language sense (see above).
bool is_space(char32_t c);
// Removes white space from both ends.
std::string strip(std::string_view text);
// Full Unicode lower-casing (as str.lower(): "İ" becomes "i̇").
std::string to_lower(std::string_view text);
// The value 0..9 of a decimal digit of any script (category Nd), else
// nullopt.
std::optional<int> decimal_value(char32_t c);
// Printable in the sense above; the ASCII space is printable.
bool is_printable(char32_t c);

}  // namespace korvane::unicode

#endif  // KORVANE_CORE_UNICODE_H_
