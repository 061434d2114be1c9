#include "executor/run_inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/beneath.h"
#include "core/run_paths.h"
#include "executor/child_process.h"
#include "executor/text_codec.h"
#include "preserve/fsutil.h"
#include "template/template.h"

namespace korvane {

std::string render_text(const std::string& text, const ValueMap& params,
                        const std::optional<std::string>& run_dir,
                        bool no_nul) {
  auto out = tmpl::render(text, params, tmpl::RenderOptions{run_dir});
  if (!out) throw std::runtime_error(out.error().message);
  if (no_nul && out.value().find('\0') != std::string::npos) {
    throw std::runtime_error("rendered value contains a NUL byte");
  }
  return std::move(out).value();
}

std::optional<std::vector<std::string>> _build_env(
    const std::vector<EnvironmentEntry>& environment, const ValueMap& params,
    const std::optional<std::string>& run_dir) {
  if (environment.empty()) return std::nullopt;
  std::vector<std::string> env = service_environment();
  for (const EnvironmentEntry& entry : environment) {
    const std::string& name = entry.name;
    if (name.starts_with(tmpl::kValueVariablePrefix)) {
      throw std::runtime_error("environment variable name " +
                               quoted_text(name) + " is reserved");
    }
    const std::string value =
        render_text(entry.value_template, params, run_dir, true);
    const std::string prefix = name + "=";
    bool replaced = false;
    for (std::string& item : env) {
      if (item.compare(0, prefix.size(), prefix) == 0) {
        item = prefix + value;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

std::string confined_rel(const std::string& rendered, const std::string& what) {
  if (rendered.find('\0') != std::string::npos) {
    throw std::runtime_error(what + " contains a NUL byte");
  }
  std::optional<std::string> rel = confine_to_run_dir(rendered);
  if (!rel || rel->empty()) {
    throw std::runtime_error(what + " " + quoted_text(rendered) +
                             " lies outside the run directory");
  }
  return *rel;
}

beneath::UniqueFd make_run_dirs(const std::string& run_dir,
                                const std::string& rel, std::string* name,
                                mode_t mode) {
  auto made = beneath::open_root(run_dir);
  std::string_view folder = rel;
  if (name != nullptr) {
    const size_t slash = rel.rfind('/');
    folder = slash == std::string::npos
                 ? std::string_view()
                 : std::string_view(rel).substr(0, slash);
    *name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  if (made.ok()) {
    made = beneath::make_dirs_as_written(made.value().get(), folder, mode);
  }
  if (!made.ok()) {
    throw std::runtime_error(preserve_fs::errno_description(
        made.error().code, join_run_path(run_dir, rel)));
  }
  return std::move(made).value();
}

void write_text_file_beneath(const std::string& run_dir, const std::string& rel,
                             const std::string& text, mode_t mode) {
  const Result<std::string> bytes = codec::encode_strict(text);
  if (!bytes.ok()) throw std::runtime_error(bytes.error().message);
  const std::string path = join_run_path(run_dir, rel);
  auto fail = [&path](int err) {
    throw std::runtime_error(preserve_fs::errno_description(err, path));
  };
  std::string name;
  const beneath::UniqueFd dir = make_run_dirs(run_dir, rel, &name);
  if (!preserve_fs::is_single_name(name)) fail(EISDIR);
  const auto fd = beneath::create_file_at(dir.get(), name.c_str(), mode);
  if (!fd.ok()) fail(fd.error().code);
  const std::string& encoded = bytes.value();
  if (int err = preserve_fs::write_all(fd.value().get(), encoded)) fail(err);
}

void _create_process_file(const FileEntry& file, const ValueMap& params,
                          const std::string& run_dir) {
  if (!file.is_map) throw std::runtime_error("file entry is no mapping");
  const std::string rendered_location =
      render_text(file.location, params, std::nullopt, true);
  confined_rel(rendered_location, "file location");
  // The path is used as written: "in/." and "in/x/.." name folders.
  const std::string_view last = preserve_fs::base_name(rendered_location);
  if (last.empty() || last == "." || last == "..") {
    throw std::runtime_error("file location " + quoted_text(rendered_location) +
                             " names a folder, not a file");
  }
  const std::string text = render_text(file.content, params, run_dir, false);
  write_text_file_beneath(run_dir, rendered_location, text);
}

}  // namespace korvane
