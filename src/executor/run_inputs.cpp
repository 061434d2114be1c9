/*
 * Prepares what a run needs before its child starts: the child's environment and its input files
 * below the run directory. An input file's location is rendered, checked with confined_rel and
 * refused when its last component names a folder; only then is its content rendered and handed to
 * write_text_file_beneath. That function encodes the text first, then has make_run_dirs open the
 * run directory and make the folders on the way, and creates the file in the last one. Each
 * failure comes back as an Error carrying a message.
 */
#include "executor/run_inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/beneath.h"
#include "core/run_paths.h"
#include "executor/child_process.h"
#include "executor/text_codec.h"
#include "preserve/fsutil.h"
#include "template/template.h"

namespace korvane {

Result<std::string> render_text(const std::string& text, const ValueMap& params,
                                const std::optional<std::string>& run_dir,
                                bool no_nul) {
  // The run directory reaches the renderer only through RenderOptions; a file location is rendered
  // with nullopt here while its content gets the run directory.
  auto out = tmpl::render(text, params, tmpl::RenderOptions{run_dir});
  if (!out) return Error{out.error().message};
  if (no_nul && out.value().find('\0') != std::string::npos) {
    return Error{"rendered value contains a NUL byte"};
  }
  return std::move(out).value();
}

Result<std::optional<std::vector<std::string>>> _build_env(
    const std::vector<EnvironmentEntry>& environment, const ValueMap& params,
    const std::optional<std::string>& run_dir) {
  // With no entries the answer is nullopt, and the service's environment is never copied.
  if (environment.empty()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> env = service_environment();
  for (const EnvironmentEntry& entry : environment) {
    const std::string& name = entry.name;
    // A reserved name is refused before its value is rendered, so it fails even when its value
    // would not render.
    if (name.starts_with(tmpl::kValueVariablePrefix)) {
      return Error{"environment variable name " + quoted_text(name) +
                   " is reserved"};
    }
    Result<std::string> value =
        render_text(entry.value_template, params, run_dir, true);
    if (!value) return value.error();
    const std::string prefix = name + "=";
    bool replaced = false;
    for (std::string& item : env) {
      // The "NAME=" prefix keeps "HOME" from matching "HOMEDIR=/y" while matching "HOME=/x"; every
      // matching item is replaced, not just the first.
      if (item.compare(0, prefix.size(), prefix) == 0) {
        item = prefix + *value;
        replaced = true;
      }
    }
    // New names go at the end; a later entry with the same name overwrites the value an earlier
    // one set.
    if (!replaced) env.push_back(prefix + *value);
  }
  return std::optional<std::vector<std::string>>(std::move(env));
}

Result<std::string> confined_rel(const std::string& rendered,
                                 const std::string& what) {
  if (rendered.find('\0') != std::string::npos) {
    return Error{what + " contains a NUL byte"};
  }
  std::optional<std::string> rel = confine_to_run_dir(rendered);
  // An empty answer (the run directory itself, as "." gives) is refused with the same message as a
  // path leading out.
  if (!rel || rel->empty()) {
    return Error{what + " " + quoted_text(rendered) +
                 " lies outside the run directory"};
  }
  return std::move(*rel);
}

Result<beneath::UniqueFd> make_run_dirs(const std::string& run_dir,
                                        const std::string& rel,
                                        std::string* name, mode_t mode) {
  auto made = beneath::open_root(run_dir);
  std::string_view folder = rel;
  if (name != nullptr) {
    // For "in/data.txt" the folder is "in" and the name "data.txt"; for "data.txt" the folder is
    // empty; for "in/" the name is empty.
    const size_t slash = rel.rfind('/');
    folder = slash == std::string::npos
                 ? std::string_view()
                 : std::string_view(rel).substr(0, slash);
    *name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  // When the run directory cannot be opened, no folder is attempted and its error code is reported
  // with the full path.
  if (made.ok()) {
    made = beneath::make_dirs_as_written(made.value().get(), folder, mode);
  }
  if (!made.ok()) {
    return Error{preserve_fs::errno_description(made.error().code,
                                                join_run_path(run_dir, rel))};
  }
  return std::move(made).value();
}

Result<void> write_text_file_beneath(const std::string& run_dir,
                                     const std::string& rel,
                                     const std::string& text, mode_t mode) {
  // Encoding comes before any folder is made, so text that cannot be encoded leaves nothing
  // behind.
  const Result<std::string> bytes = codec::encode_strict(text);
  if (!bytes.ok()) return bytes.error();
  const std::string path = join_run_path(run_dir, rel);
  auto fail = [&path](int err) {
    return Error{preserve_fs::errno_description(err, path)};
  };
  std::string name;
  const Result<beneath::UniqueFd> dir = make_run_dirs(run_dir, rel, &name);
  if (!dir) return dir.error();
  // An empty or otherwise unusable last name is reported as EISDIR against the full path.
  if (!preserve_fs::is_single_name(name)) return fail(EISDIR);
  const auto fd = beneath::create_file_at(dir->get(), name.c_str(), mode);
  if (!fd.ok()) return fail(fd.error().code);
  const std::string& encoded = bytes.value();
  if (int err = preserve_fs::write_all(fd.value().get(), encoded)) {
    return fail(err);
  }
  return {};
}

Result<void> _create_process_file(const FileEntry& file, const ValueMap& params,
                                  const std::string& run_dir) {
  if (!file.is_map) return Error{"file entry is no mapping"};
  const Result<std::string> location =
      render_text(file.location, params, std::nullopt, true);
  if (!location) return location.error();
  const std::string& rendered_location = *location;
  // The confined form only checks the path; the location as written is passed on, so "a/../f"
  // makes folder a before writing f.
  if (Result<std::string> rel =
          confined_rel(rendered_location, "file location");
      !rel) {
    return rel.error();
  }
  // The path is used as written: "in/." and "in/x/.." name folders.
  const std::string_view last = preserve_fs::base_name(rendered_location);
  if (last.empty() || last == "." || last == "..") {
    return Error{"file location " + quoted_text(rendered_location) +
                 " names a folder, not a file"};
  }
  // Content is rendered with no_nul false, so a NUL byte may reach the file.
  const Result<std::string> text =
      render_text(file.content, params, run_dir, false);
  if (!text) return text.error();
  return write_text_file_beneath(run_dir, rendered_location, *text);
}

}  // namespace korvane
