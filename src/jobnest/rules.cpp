/*
 * Decides from a typed alias which folders a run needs. collected_output_sources and
 * has_file_output_sources look at the same sources, the single one (only in kSingle) and then
 * every member; the second looks in place and stops early. needs_external_dir and needs_auto_dir
 * look only at container volumes, and needs_run_dir combines these answers per kind.
 */
#include "jobnest/rules.h"

#include <algorithm>

namespace korvane {

// Members are looked at in every form, because the model keeps them even when `single_value` is
// chosen; unfilled ("") sources are dropped.
std::vector<std::string> collected_output_sources(const OutputSection& output) {
  std::vector<std::string> sources;
  if (output.form == OutputSection::Form::kSingle &&
      !output.single.source.empty()) {
    sources.push_back(output.single.source);
  }
  for (const OutputMember& member : output.members) {
    if (!member.source.empty()) sources.push_back(member.source);
  }
  return sources;
}

bool has_file_output_sources(const TypedAlias& alias) {
  // Filled and not special; walked in place, as it is asked before every
  // run.
  const auto names_file = [](const std::string& source) {
    // "" is unfilled and a leading '%' marks a special source such as "%stdOut"; anything else,
    // such as "result.txt" or "out/", names a run-directory entry.
    return !source.empty() && source.front() != '%';
  };
  const OutputSection& output = alias.output;
  if (output.form == OutputSection::Form::kSingle &&
      names_file(output.single.source)) {
    return true;
  }
  return std::any_of(
      output.members.begin(), output.members.end(),
      [&](const OutputMember& member) { return names_file(member.source); });
}

bool needs_external_dir(const TypedAlias& alias) {
  if (alias.kind != AliasKind::kContainer) return false;
  for (const AliasVolume& volume : alias.volumes) {
    if (!volume.is_map) continue;
    // The first mapped volume whose source is missing, "" or relative (such as "data/in.txt")
    // settles it; "/srv/data" does not.
    if (!volume.source || !volume.source->starts_with('/')) return true;
  }
  return false;
}

bool needs_auto_dir(const TypedAlias& alias) {
  if (alias.kind != AliasKind::kContainer) return false;
  for (const AliasVolume& volume : alias.volumes) {
    // Only a missing source counts here: "" is a present relative source, so it needs the external
    // directory but no "auto" folder.
    if (volume.is_map && !volume.source) return true;
  }
  return false;
}

bool needs_run_dir(const TypedAlias& alias) {
  switch (alias.kind) {
    case AliasKind::kProcess:
      // A `files` list with any entry counts, even an entry that is no mapping.
      return !alias.files.empty() || has_file_output_sources(alias);
    case AliasKind::kContainer:
      return needs_external_dir(alias) || has_file_output_sources(alias);
    // Falls out to false even when outputs name files, so a mistyped kind such as "Container"
    // never gets a run directory.
    case AliasKind::kOther:
      break;
  }
  return false;
}

}  // namespace korvane
