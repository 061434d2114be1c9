/*
 * Checks the UTF-8 and character helpers against tables of expected results. A single decode table
 * drives four functions, so decoding, validation, sanitizing and encoding have to agree on what
 * each maximal invalid subpart becomes. json_quoted_size is compared with what nlohmann's writer
 * really emits, both on fixed texts and on random bytes from a fixed seed.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace korvane::unicode {
namespace {

// One row of the decode table; name labels a failing check.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u32string expected;
};

// Short name for U+FFFD so that the expected rows stay readable.
constexpr char32_t R = 0xFFFD;

TEST(DecodeUtf8, ReplacesEachMaximalInvalidSubpart) {
  // Overlong, surrogate and above-range forms fail on their second byte, so every byte becomes its
  // own U+FFFD, while a truncated sequence fails at the end of text and becomes a single U+FFFD
  // for its whole prefix.
  const std::vector<DecodeCase> cases = {
      {"ascii", "abc", U"abc"},
      {"two bytes", "\xC3\xA9", U"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", U"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", U"\U0001F600"},
      {"last scalar", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"before surrogates", "\xED\x9F\xBF", U"\uD7FF"},
      {"truncated three", "\xE2\x82", {R}},
      {"truncated four", "\xF0\x9F\x98", {R}},
      {"truncated then ascii", std::string("\xE2\x82") + "a", {R, U'a'}},
      {"overlong two", "\xC0\xAF", {R, R}},
      {"overlong three", "\xE0\x80\xAF", {R, R, R}},
      {"overlong four", "\xF0\x80\x80\x80", {R, R, R, R}},
      {"surrogate", "\xED\xA0\x80", {R, R, R}},
      {"above max", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"lone continuations", "\x80\x80\x80", {R, R, R}},
      {"five-byte form", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
      {"invalid in text",
       "a\xFF"
       "b",
       {U'a', R, U'b'}},
      {"empty", "", U""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.bytes), c.expected) << c.name;
    // A row counts as valid input exactly when its expectation holds no U+FFFD, so no row may
    // contain a real U+FFFD.
    const bool clean = c.expected.find(R) == std::u32string::npos;
    EXPECT_EQ(is_valid_utf8(c.bytes), clean) << c.name;
    // Sanitizing must equal decoding followed by re-encoding, so both replacement paths have to
    // cut subparts the same way.
    EXPECT_EQ(sanitize_utf8(c.bytes), encode_utf8(c.expected)) << c.name;
    if (clean) {
      // Only valid rows round-trip; an invalid row re-encodes to replacements, not to its input.
      EXPECT_EQ(encode_utf8(c.expected), c.bytes) << c.name;
    }
  }
}

TEST(NextCodePoint, ReadsOneCharacterOrOneInvalidSubpart) {
  // Each row gives the byte offset to read from and the exact CodePoint expected there.
  const struct {
    std::string bytes;
    size_t at;
    char32_t c;
    size_t length;
    bool valid;
  } cases[] = {
      {"a\xc3\xa9", 0, U'a', 1, true},
      {"a\xc3\xa9", 1, 0xE9, 2, true},
      {"\xf0\x9f\x98\x80", 0, 0x1F600, 4, true},
      {"\xe2\x82", 0, 0xFFFD, 2, false},      // cut short
      {"\xe0\x80\x80", 0, 0xFFFD, 1, false},  // overlong
      {"\xed\xa0\x80", 0, 0xFFFD, 1, false},  // surrogate
      {"\xf4\x90\x80\x80", 0, 0xFFFD, 1, false},
      {"\xff", 0, 0xFFFD, 1, false},
      {"\xe2\x82x", 0, 0xFFFD, 2, false},
  };
  for (const auto& c : cases) {
    // For invalid rows the length is how far a caller skips: E0 80 80 fails on its second byte
    // with length 1, and E2 82 x gives length 2 because x is read and rejected.
    const CodePoint next = next_code_point(c.bytes, c.at);
    EXPECT_EQ(next.c, c.c) << c.bytes;
    EXPECT_EQ(next.length, c.length) << c.bytes;
    EXPECT_EQ(next.valid, c.valid) << c.bytes;
  }
}

TEST(EncodeUtf8, ReplacesValuesWithoutUtf8Form) {
  // A surrogate and a value past U+10FFFF each become the three bytes of U+FFFD, and the letter
  // between them is left as it is.
  EXPECT_EQ(encode_utf8(std::u32string{0xD800, U'a', 0x110000}),
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
}

TEST(IsSpace, FollowsScriptingLanguageWhiteSpace) {
  // Includes 0x1C..0x1F and U+0085, which is_space accepts by their bidi class rather than by
  // category Zs.
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,
                                        0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                                        0x85,   0xA0,   0x1680, 0x2000, 0x200A,
                                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces)
    EXPECT_TRUE(is_space(c)) << "U+" << std::hex << static_cast<uint32_t>(c);
  // Zero-width and format characters are not white space, and 0x110000 checks the range guard.
  const std::vector<char32_t> others = {0x00,   0x08,   0x0E,   U'a',    0x180E,
                                        0x200B, 0x2060, 0xFEFF, 0x110000};
  for (char32_t c : others)
    EXPECT_FALSE(is_space(c)) << "U+" << std::hex << static_cast<uint32_t>(c);
}

TEST(Strip, RemovesWhiteSpaceAtBothEnds) {
  // Rows cover Unicode spaces at both ends, a leading format character that must be kept, an
  // all-space text and an empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"},
      {"\t\n\x1c"
       "a"
       "\xC2\x85",
       "a"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip(in), out) << in;
}

TEST(ToLower, UsesFullMapping) {
  // The two sigma rows lower the same capital differently by position, so the mapping has to see
  // the whole string and not one character at a time.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC def", "abc def"},
      {"\xC4\xB0", "i\xCC\x87"},                 // İ
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ -> σα
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},  // ΑΣ -> ας
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ -> ß
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"A\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
  // Growth past the first buffer guess.
  std::string dotted;
  std::string expected;
  // 64 dotted capitals are 64 UTF-16 units, so the first buffer holds 80, but the result needs 128
  // and forces the retry in to_lower.
  for (int i = 0; i < 64; ++i) {
    dotted += "\xC4\xB0";
    expected += "i\xCC\x87";
  }
  EXPECT_EQ(to_lower(dotted), expected);
}

TEST(DecimalValue, AnyScriptDigit) {
  // Digits of several scripts give their value; superscript two and Roman numeral four are numeric
  // but not category Nd, so they give nullopt.
  const std::vector<std::pair<char32_t, std::optional<int>>> cases = {
      {U'0', 0},
      {U'9', 9},
      {0x0663, 3} /* ٣ */,
      {0x0969, 3},
      {0xFF17, 7},
      {0x1D7D8, 0},
      {U'a', {}},
      {0x00B2, {}} /* ² */,
      {0x2163, {}} /* Ⅳ */,
      {0x0F33, {}},
      {0x110000, {}},
  };
  for (const auto& [c, v] : cases) {
    EXPECT_EQ(decimal_value(c), v)
        << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(IsPrintable, ExcludesControlFormatSeparatorsAndUnassigned) {
  // No-break space and ideographic space are Zs and so not printable, unlike the ASCII space;
  // U+E000 is private use and U+0378 unassigned.
  const std::vector<std::pair<char32_t, bool>> cases = {
      {U' ', true},    {U'a', true},    {0xE9, true},      {0x4E2D, true},
      {0x1F600, true}, {0x0A, false},   {0x7F, false},     {0x85, false},
      {0xA0, false},   {0x3000, false}, {0xAD, false},     {0x200B, false},
      {0xFEFF, false}, {0xD800, false}, {0xE000, false},   {0x2028, false},
      {0x2029, false}, {0x0378, false}, {0x110000, false},
  };
  for (const auto& [c, printable] : cases) {
    EXPECT_EQ(is_printable(c), printable)
        << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

// The answer bound counts with this size, so it must be what the JSON
// writer (nlohmann, ASCII only, invalid UTF-8 replaced) really writes.
size_t written_size(const std::string& text) {
  // ensure_ascii makes every non-ASCII character an escape, and the replace handler writes U+FFFD
  // for invalid UTF-8 instead of throwing.
  return nlohmann::json(text)
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
      .size();
}

TEST(JsonQuotedSize, IsWhatTheJsonWriterWrites) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  // Fixed texts cover every ASCII value, characters of each UTF-8 length, NUL bytes and DEL.
  for (const std::string& text :
       {std::string(), std::string("plain"), every_ascii,
        std::string("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbd"),
        std::string(3, '\0'), std::string("\x7f\xc2\x80\xed\x9f\xbf")}) {
    EXPECT_EQ(json_quoted_size(text), written_size(text)) << text;
  }
  // A fixed seed gives the same random texts on every run.
  std::mt19937 random(24);
  for (int round = 0; round < 200; ++round) {
    // Up to 39 random bytes, so most texts contain invalid subparts.
    std::string bytes(random() % 40, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const std::string valid = sanitize_utf8(bytes);
    // Exact for the sanitized copy; for the raw bytes it is only an upper bound, as each invalid
    // byte counts six.
    EXPECT_EQ(json_quoted_size(valid), written_size(valid));
    EXPECT_GE(json_quoted_size(bytes), written_size(bytes));
  }
}

}  // namespace
}  // namespace korvane::unicode
