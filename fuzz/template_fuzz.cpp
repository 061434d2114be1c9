// Template rendering with request values, in both quoting modes.
//
// Input: one flags byte (bit 0: shell quoting, bit 1: a run directory),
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
  options.quoting = (flags & 1) != 0 ? korvane::tmpl::Quoting::kShell
                                     : korvane::tmpl::Quoting::kNone;
  if ((flags & 2) != 0) options.run_dir = "/var/run/korvane/run-1";
  std::string error;
  auto out = korvane::tmpl::render(text, params, options, &error);
  if (!out && error.empty()) std::abort();  // a failure always says why
  return 0;
}
