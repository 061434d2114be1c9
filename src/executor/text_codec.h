// Text in the service's locale encoding: the output of a child is decoded
// strictly, output files with replacement, input files encoded strictly.
//
// The locale is taken from the environment once (setlocale(LC_CTYPE, ""));
// a C or POSIX locale counts as UTF-8, so a service started without LANG
// does not fail every run that prints a non-ASCII byte.
//
// Failures come back as core/result.h's Result; nothing here throws but
// std::bad_alloc. Thread-safe.

#ifndef KORVANE_EXECUTOR_TEXT_CODEC_H_
#define KORVANE_EXECUTOR_TEXT_CODEC_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvane::codec {

// Name of the encoding in use, e.g. "UTF-8".
const std::string& locale_encoding();

// Bytes to UTF-8 text; fails, saying where, when a sequence does not
// decode.
Result<std::string> decode_strict(std::string_view bytes);
// The same, taking `bytes` over unchanged (no copy) when they are already
// valid UTF-8 in a UTF-8 locale.
Result<std::string> decode_strict(std::string&& bytes);
// Bytes to UTF-8 text, undecodable sequences as U+FFFD.
std::string decode_replace(std::string_view bytes);
// The same, taking `bytes` over unchanged (no copy) when they are already
// valid UTF-8 in a UTF-8 locale.
std::string decode_replace(std::string&& bytes);
// What decode_replace(std::string&&) makes of `bytes` beside them.
struct ReplaceCost {
  // Bytes it allocates for the text; 0 when it takes `bytes` over
  // unchanged, so that they are the text.
  size_t allocated = 0;
  // The least the text holds: its size where the locale is UTF-8; 0 where
  // a conversion's result is not known before it runs.
  size_t text = 0;
};
// Found without making the text.
ReplaceCost replace_cost(std::string_view bytes);
// UTF-8 text to bytes of the locale encoding; fails, saying where, when a
// character cannot be represented.
Result<std::string> encode_strict(std::string_view text);
// CR LF and a lone CR become LF, in place.
std::string normalize_newlines(std::string text);

}  // namespace korvane::codec

#endif  // KORVANE_EXECUTOR_TEXT_CODEC_H_
