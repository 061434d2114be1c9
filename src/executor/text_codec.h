// Text in the service's locale encoding: the output of a child is decoded
// strictly, output files with replacement, input files encoded strictly.
//
// The locale is taken from the environment once (setlocale(LC_CTYPE, ""));
// a C or POSIX locale counts as UTF-8, so a service started without LANG
// does not fail every run that prints a non-ASCII byte.
//
// Thread-safe.

#ifndef KORVANE_EXECUTOR_TEXT_CODEC_H_
#define KORVANE_EXECUTOR_TEXT_CODEC_H_

#include <optional>
#include <string>
#include <string_view>

namespace korvane::codec {

// Name of the encoding in use, e.g. "UTF-8".
const std::string& locale_encoding();

// Bytes to UTF-8 text; nullopt with `error` set when a sequence does not
// decode.
std::optional<std::string> decode_strict(std::string_view bytes,
                                         std::string* error);
// The same, taking `bytes` over unchanged (no copy) when they are already
// valid UTF-8 in a UTF-8 locale.
std::optional<std::string> decode_strict(std::string&& bytes,
                                         std::string* error);
// Bytes to UTF-8 text, undecodable sequences as U+FFFD.
std::string decode_replace(std::string_view bytes);
// The same, taking `bytes` over unchanged (no copy) when they are already
// valid UTF-8 in a UTF-8 locale.
std::string decode_replace(std::string&& bytes);
// UTF-8 text to bytes of the locale encoding; nullopt with `error` set when
// a character cannot be represented.
std::optional<std::string> encode_strict(std::string_view text,
                                         std::string* error);
// CR LF and a lone CR become LF, in place.
std::string normalize_newlines(std::string text);

}  // namespace korvane::codec

#endif  // KORVANE_EXECUTOR_TEXT_CODEC_H_
