// Template rendering with request values, as plain text and as a shell
// command.
//
// Input: one flags byte (bit 0: a shell command, bit 1: a run directory),
// then the template text, then the texts of the parameters a, b, c, name
// and x, each after a 0xFF byte. Parameters of the other kinds are fixed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/value.h"
#include "template/template.h"

namespace {

using korvane::Value;

korvane::ValueMap fixed_params() {
  return Value::map({{"n", 42},
                     {"t", true},
                     {"f", 1.5},
                     {"none", Value()},
                     {"l", Value::list({1, "x y", Value()})},
                     {"m", Value::map({{"k", "v'\""}})}})
      .as_map();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const korvane::ValueMap kFixed = fixed_params();
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = rest.find('\xff');
  std::string_view text = rest.substr(0, cut);

  korvane::ValueMap params = kFixed;
  for (const char* name : {"a", "b", "c", "name", "x"}) {
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
    cut = rest.find('\xff');
    params.set(Value(name), Value(rest.substr(0, cut)));
  }

  korvane::tmpl::RenderOptions options;
  if ((flags & 2) != 0) options.run_dir = "/var/run/korvane/run-1";
  if ((flags & 1) != 0) {
    auto command = korvane::tmpl::render_command(text, params, options);
    // A failure always says why.
    if (!command && command.error().message.empty()) std::abort();
    // The text holds references only: other values give the same text.
    static const korvane::ValueMap kOther = fixed_params();
    auto other = korvane::tmpl::render_command(text, kOther, options);
    if (command && other && command.value().text != other.value().text) {
      std::abort();
    }
    // What load refuses, a run refuses too.
    if (command && !korvane::tmpl::command_problems(text).empty()) std::abort();
    return 0;
  }
  auto out = korvane::tmpl::render(text, params, options);
  if (!out && out.error().message.empty()) std::abort();  // always says why
  return 0;
}
