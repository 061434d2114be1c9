#include "executor/run_inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "executor/child_process.h"
#include "executor/run_paths.h"
#include "executor/text_codec.h"
#include "preserve/fsutil.h"
#include "template/template.h"

namespace korvane {

std::string render_text(const std::string& text, const ValueMap& params,
                        const std::optional<std::string>& run_dir,
                        bool no_nul) {
  std::string error;
  std::optional<std::string> out =
      tmpl::render(text, params, tmpl::RenderOptions{run_dir}, &error);
  if (!out) throw std::runtime_error(error);
  if (no_nul && out->find('\0') != std::string::npos) {
    throw std::runtime_error("rendered value contains a NUL byte");
  }
  return *out;
}

std::string _env_value(const Value& var_def) { return text_form(var_def); }

std::optional<std::vector<std::string>> _build_env(
    const Value& alias_cfg, const ValueMap& params,
    const std::optional<std::string>& run_dir) {
  const Value& environment = alias_cfg.get("environment");
  if (!environment.is_map() || environment.as_map().empty()) {
    return std::nullopt;
  }
  std::vector<std::string> env = service_environment();
  for (const auto& [key, definition] : environment.as_map()) {
    const std::string name = plain_text_form(key);
    if (name.starts_with(tmpl::kValueVariablePrefix)) {
      throw std::runtime_error("environment variable name " +
                               quoted_text(name) + " is reserved");
    }
    const std::string value =
        render_text(_env_value(definition), params, run_dir, true);
    const std::string prefix = name + "=";
    bool replaced = false;
    for (std::string& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

std::string confined_path(const std::string& run_dir,
                          const std::string& rendered,
                          const std::string& what) {
  if (rendered.find('\0') != std::string::npos) {
    throw std::runtime_error(what + " contains a NUL byte");
  }
  std::optional<std::string> rel = confine_to_run_dir(rendered);
  if (!rel || rel->empty()) {
    throw std::runtime_error(what + " " + quoted_text(rendered) +
                             " lies outside the run directory");
  }
  return join_run_path(run_dir, *rel);
}

void write_text_file(const std::string& path, const std::string& text) {
  std::string error;
  std::optional<std::string> bytes = codec::encode_strict(text, &error);
  if (!bytes) throw std::runtime_error(error);
  preserve_fs::UniqueFd fd(
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    throw std::runtime_error(preserve_fs::errno_description(errno, path));
  }
  if (int err = preserve_fs::write_all(fd.get(), *bytes)) {
    throw std::runtime_error(preserve_fs::errno_description(err, path));
  }
}

void _create_process_file(const Value& file_def, const ValueMap& params,
                          const std::string& run_dir) {
  if (!file_def.is_map()) throw std::runtime_error("file entry is no mapping");
  const Value& location = file_def.get("location");
  const Value& content = file_def.get("content");
  const std::string rendered_location =
      render_text(location.is_none() ? "" : plain_text_form(location), params,
                  std::nullopt, true);
  const std::string path =
      confined_path(run_dir, rendered_location, "file location");
  const std::string parent = preserve_fs::parent_of(path);
  if (!parent.empty()) {
    if (auto err = preserve_fs::make_dirs(parent)) {
      throw std::runtime_error(*err);
    }
  }
  const std::string text =
      render_text(content.is_none() ? "" : plain_text_form(content), params,
                  run_dir, false);
  write_text_file(path, text);
}

}  // namespace korvane
