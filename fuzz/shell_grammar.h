// The template grammar of the shell fuzz target: /bin/sh command texts
// with placeholders anywhere, and hostile values for them.

#ifndef KORVANE_FUZZ_SHELL_GRAMMAR_H_
#define KORVANE_FUZZ_SHELL_GRAMMAR_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <string>

namespace korvane::fuzz {

// A command template drawn from `in`: quotes of each kind and their
// nesting, ${...} with its operators, $(...), backquotes with escapes and
// here-documents inside, arithmetic, case in every place, comments, eval,
// trap and alias, here-documents quoted and not, opened inside, beside and
// across $(...) and with continued delimiter lines, for NAME do, . and
// source, builtin and time, bash's arithmetic and name contexts and its
// other syntax, IFS assignments (\x01 and other bytes), brace expansion,
// descriptor copies, case patterns with {x} beside other text, separators,
// and line continuations anywhere.
// Placeholders: {x} plain, y also through the built-in functions.
//
// It has no sh -c or other nested shell: there a value is the author's to
// run. It names no variable that a value may reach, prints with
// printf '%s', so that what it prints is the value's own text, and
// discards the output of unquoted substitutions, which the shell splits by
// the author's choice.
std::string shell_template(FuzzedDataProvider& in);

// An `environment` entry of the alias: a name (some that the shell or the
// loader act on) and its value template.
struct EnvironmentEntry {
  std::string name;
  std::string value;
};
EnvironmentEntry environment_entry(FuzzedDataProvider& in);

// A value that carries `touch CANARY` in pieces of shell syntax.
std::string hostile_value(FuzzedDataProvider& in);

// The pieces hostile values are made of.
size_t hostile_piece_count();
const char* hostile_piece(size_t i);

}  // namespace korvane::fuzz

#endif  // KORVANE_FUZZ_SHELL_GRAMMAR_H_
