/*
 * Decodes, checks, repairs and re-encodes UTF-8, and answers Unicode questions about single
 * characters through ICU. Every routine that walks UTF-8 steps with next_code_point and advances
 * by its length, so each maximal invalid subpart is handled the same way by decoding, validation,
 * sanitizing, sizing, stripping and the UTF-16 conversion. append_utf8 is the single encoder and
 * turns values with no UTF-8 form into U+FFFD. Lower-casing goes to UTF-16 for ICU's full case
 * mapping and back, while the character tests read ICU's general category and bidi class.
 */
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>

namespace korvane::unicode {

namespace {

// U+FFFD, produced for every invalid sequence read and for every value that append_utf8 cannot
// encode.
constexpr char32_t kReplacement = 0xFFFD;

// True only for scalar values: at most U+10FFFF and outside the surrogate range U+D800..U+DFFF.
bool is_encodable(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// UTF-16 for ICU's string functions; invalid input is replaced first.
std::u16string to_utf16(std::string_view bytes) {
  std::u16string out;
  // One unit per byte is an upper bound: every UTF-8 form has at least as many bytes as its UTF-16
  // form has units.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const CodePoint step = next_code_point(bytes, i);
    i += step.length;
    // Split into a surrogate pair; U+1F600 gives v = 0xF600, high 0xD800 + 0x3D = 0xD83D, low
    // 0xDC00 + 0x200 = 0xDE00.
    if (step.c >= 0x10000) {
      const char32_t v = step.c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(step.c));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Only a high surrogate followed directly by a low one is combined; an unpaired surrogate
    // reaches append_utf8 alone and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // Skips the low surrogate just consumed.
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

CodePoint next_code_point(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t c;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, so they take
  // the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // The mask keeps the payload bits of the lead byte: 5, 4 or 3 of them for two-, three- or
    // four-byte forms.
    need = 1, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Not a lead byte (a stray continuation byte, 0xC0, 0xC1 or 0xF5 and above): replaced alone
    // with length 1.
    return {kReplacement, 1, false};
  }
  size_t n = 1;
  for (; n <= need; ++n) {
    // Cut short by the end of text: the lead and the n - 1 continuation bytes read so far form the
    // subpart, so E2 82 gives length 2.
    if (i + n >= s.size()) return {kReplacement, n, false};
    const auto b = static_cast<unsigned char>(s[i + n]);
    // Only the second byte uses the narrowed range; later continuation bytes may be any of
    // 0x80..0xBF.
    const unsigned char min = n == 1 ? lo : 0x80;
    const unsigned char max = n == 1 ? hi : 0xBF;
    // The bad byte is not consumed, so the next call starts on it; E0 80 80 stops at the first
    // 0x80 with length 1, and the two continuation bytes then become two more replacements.
    if (b < min || b > max) return {kReplacement, n, false};
    // Example C3 A9: c starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  // The loop ends with n = need + 1, the full length of the sequence.
  return {c, n, true};
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // A code point takes at least one byte, so this reserve is always enough.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const CodePoint step = next_code_point(bytes, i);
    out.push_back(step.c);
    i += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if (!is_encodable(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Example U+20AC: E0 | 0x2, 80 | 0x02 and 80 | 0x2C give E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  // One byte per code point is only a lower bound; longer characters make the string grow.
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

size_t json_quoted_size(std::string_view text) {
  // Starts at 2 for the enclosing quotes.
  size_t size = 2;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const bool short_escape = b == '"' || b == '\\' || b == '\b' ||
                                b == '\f' || b == '\n' || b == '\r' ||
                                b == '\t';
      size += short_escape ? 2 : (b < 0x20 || b == 0x7F) ? 6 : 1;
      ++i;
      continue;
    }
    const CodePoint step = next_code_point(text, i);
    i += step.length;
    // An invalid subpart of k bytes counts 6k, which is never less than the 6 of the single U+FFFD
    // written for it, so for invalid input the result is an upper bound; "é" gives 2 + 6 = 8.
    size += !step.valid ? 6 * step.length : step.c >= 0x10000 ? 12 : 6;
  }
  return size;
}

size_t sanitized_size(std::string_view bytes) {
  // U+FFFD, three bytes, for each undecodable sequence.
  size_t size = 0;
  for (size_t i = 0; i < bytes.size();) {
    const CodePoint step = next_code_point(bytes, i);
    // Valid sequences are copied byte for byte, so they keep their length.
    size += step.valid ? step.length : 3;
    i += step.length;
  }
  return size;
}

std::string sanitize_utf8(std::string_view bytes) {
  // Valid input is returned as a copy, skipping the sizing pass.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // Sized first: a replacement takes up to three times the bytes it
  // replaces, and a large text grown as it goes would be copied each time.
  std::string out;
  out.reserve(sanitized_size(bytes));
  for (size_t i = 0; i < bytes.size();) {
    const CodePoint step = next_code_point(bytes, i);
    if (step.valid) {
      // Valid bytes are copied as they are, not re-encoded.
      out.append(bytes.substr(i, step.length));
    } else {
      append_utf8(out, kReplacement);
    }
    i += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // ASCII fast path.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const CodePoint step = next_code_point(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

bool is_space(char32_t c) {
  // Values past U+10FFFF are rejected before the cast to UChar32.
  if (c > 0x10FFFF) return false;
  const auto uc = static_cast<UChar32>(c);
  // Bidi classes WS, B and S count as space, which takes in separators such as U+001C..U+001F and
  // U+0085 that are not Zs; any other character counts only if its category is Zs.
  switch (u_charDirection(uc)) {
    case U_WHITE_SPACE_NEUTRAL:
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR:
      return true;
    default:
      return u_charType(uc) == U_SPACE_SEPARATOR;
  }
}

std::string strip(std::string_view text) {
  // begin = size means no non-space character has been seen yet; it is set once, at the first one,
  // while end moves past each later one.
  size_t begin = text.size();
  size_t end = 0;
  // Keeps the bytes between the first and last non-space character as they
  // are; invalid sequences count as non-space.
  for (size_t i = 0; i < text.size();) {
    const CodePoint step = next_code_point(text, i);
    if (!step.valid || !is_space(step.c)) {
      if (begin == text.size()) begin = i;
      end = i + step.length;
    }
    i += step.length;
  }
  // Empty or all-space input leaves begin = size and end = 0, so the result is empty.
  if (begin >= end) return std::string();
  return std::string(text.substr(begin, end - begin));
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  // A single byte at or above 0x80 sends the whole text through ICU; pure ASCII is lower-cased in
  // place.
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  // Invalid bytes are already U+FFFD here, so "A\xFF" comes back as "a" followed by U+FFFD.
  const std::u16string src = to_utf16(text);
  const auto src_len = static_cast<int32_t>(src.size());
  // Full lower-casing can grow the text (U+0130 becomes two code points);
  // on overflow ICU reports the length it needs.
  std::u16string dest(src.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale string selects ICU's root rules, so no language-specific mapping applies.
  int32_t n = u_strToLower(dest.data(), static_cast<int32_t>(dest.size()),
                           src.data(), src_len, "", &status);
  // n is the length needed; the retry uses a buffer of exactly n units, such as 128 for 64 copies
  // of U+0130.
  if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    dest.assign(static_cast<size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(dest.data(), n, src.data(), src_len, "", &status);
  }
  // On any other failure the text is returned with only its invalid bytes replaced and not
  // lower-cased.
  if (U_FAILURE(status) || n < 0 || static_cast<size_t>(n) > dest.size()) {
    return sanitize_utf8(text);
  }
  // Trims the unused tail of the buffer.
  dest.resize(static_cast<size_t>(n));
  return from_utf16(dest);
}

std::optional<int> decimal_value(char32_t c) {
  if (c > 0x10FFFF) return std::nullopt;
  const auto uc = static_cast<UChar32>(c);
  // Only category Nd counts, so numeric characters of other categories, such as superscripts, give
  // nullopt.
  if (u_charType(uc) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
  const int32_t v = u_charDigitValue(uc);
  // Values outside 0..9 are refused, even though the category already matched.
  if (v < 0 || v > 9) return std::nullopt;
  return static_cast<int>(v);
}

bool is_printable(char32_t c) {
  // Checked first because the ASCII space is Zs, which the switch refuses.
  if (c == U' ') return true;
  if (c > 0x10FFFF) return false;
  // Refused: the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace korvane::unicode
