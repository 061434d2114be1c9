// The alias directory loader: YAML files of AliasDir, read in name order,
// each a mapping from alias name to definition.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "config/container.h"
#include "config/text_file.h"
#include "core/trusted_dir.h"
#include "core/unicode.h"
#include "core/util.h"
#include "core/yaml.h"
#include "jobnest/rules.h"
#include "logger/logger.h"
#include "validator/alias_keys.h"
#include "validator/definition.h"

namespace korvane {

namespace {

using Errors = std::vector<std::string>;

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_alias_file(std::string_view name) {
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

// The alias file names of `dir`, sorted; fails with the reason when the
// folder cannot be listed.
Result<std::vector<std::string>> list_alias_files(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return Error{errno_text(errno)};
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(handle);
    if (entry == nullptr) break;
    if (is_alias_file(entry->d_name)) names.emplace_back(entry->d_name);
  }
  int read_errno = errno;
  ::closedir(handle);
  if (read_errno != 0) return Error{errno_text(read_errno)};
  std::sort(names.begin(), names.end());  // bytes: code-point order
  return names;
}

// What one load reads of the settings, and what it builds.
struct LoadState {
  Value max_timeout;
  std::shared_ptr<AliasTable> table = std::make_shared<AliasTable>();
  ValueMap sources;  // accepted alias name -> file name
  Errors errors;
};

void load_entry(const std::string& file, const Value& name,
                const Value& definition, LoadState& state) {
  std::string shown = plain_text_form(name);
  if (!definition.is_map()) {
    state.errors.push_back(file + ": alias '" + shown + "' must be a mapping");
    return;
  }
  // A misspelt key is ignored like any unknown one; say so, or what it
  // meant to set (a validator, say) is dropped without a word.
  for (const std::string& key : unknown_alias_keys(definition)) {
    logger::warning(file + ": alias '" + shown + "': unknown key " +
                    quoted_form(Value(key)) + " is ignored");
  }
  // Accepted, but the operator may expect it to act.
  for (const std::string& why : container_ignored_keys(definition)) {
    logger::warning(file + ": alias '" + shown + "': " + why);
  }
  Value copy = definition;
  copy.mutable_map().set("name", name);
  if (const Value* first = state.sources.find(name)) {
    state.errors.push_back(file + ": duplicate alias name '" + shown +
                           "' (first defined in " + first->as_text() + ")");
    return;
  }
  auto alias = std::make_shared<AliasDefinition>();
  Errors problems =
      validate_alias_definition(copy, state.max_timeout, alias.get());
  if (!problems.empty()) {
    for (const std::string& problem : problems) {
      state.errors.push_back(file + ": alias '" + shown + "': " + problem);
    }
    return;
  }
  // Only a definition of the right shape can be asked about its run
  // directory; validation has named every fault of the others.
  if (std::string why = run_dir_warning(definition); !why.empty()) {
    logger::warning(file + ": alias '" + shown + "': " + why);
  }
  state.table->add(name, std::move(alias));
  state.sources.set(name, Value(file));
}

void load_file(const std::string& dir, const std::string& name,
               LoadState& state) {
  std::string file = unicode::sanitize_utf8(name);
  const Result<std::string> text = read_text_file(dir + "/" + name);
  if (!text) {
    state.errors.push_back(file + ": cannot read: " + text.error().message);
    return;
  }
  const Result<Value> parsed = parse_yaml(*text);
  if (!parsed.ok()) {
    state.errors.push_back(file + ": invalid YAML: " + parsed.error().message);
    return;
  }
  const Value* document = &parsed.value();
  if (!document->is_map()) {
    state.errors.push_back(file + ": top-level value must be a YAML mapping");
    return;
  }
  for (const auto& [key, definition] : document->as_map()) {
    load_entry(file, key, definition, state);
  }
}

// A container alias mounting a SharedDir-relative volume needs ExternalDir
// when the service itself runs in a container. Cheapest test first. The
// aliases that need it, in table order; empty when none does.
std::vector<std::string> lacking_external_dir(const Settings& settings,
                                              const AliasTable& table) {
  std::vector<std::string> names;
  const Value& external_dir = settings.get("ExternalDir");
  if (is_filled(external_dir)) return names;
  if (!is_running_in_container(settings.get("Container"))) return names;
  for (const AliasTable::Entry& entry : table.entries()) {
    if (needs_external_dir(entry.second->typed)) {
      names.push_back(quoted_form(entry.first));
    }
  }
  return names;
}

std::string external_dir_error(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += (list.empty() ? "" : ", ") + name;
  }
  return "ExternalDir is required: Korvane is running in a container and at "
         "least one alias mounts a SharedDir-relative volume, but ExternalDir "
         "is not set (" +
         std::string(names.size() == 1 ? "alias " : "aliases ") + list +
         "). Set ExternalDir to the folder that the Docker Engine's host "
         "sees at SharedDir; or, when Korvane is not in a container (the "
         "detection can be wrong, as on a host with /.dockerenv), set "
         "Container false";
}

}  // namespace

AliasLoad Config::load_aliases() const {
  std::shared_ptr<const Settings> settings = values_.load();
  std::string alias_dir = text_form(settings->get("AliasDir"));
  LoadState state;
  state.max_timeout = settings->get("MaxTimeout");
  if (!is_directory(alias_dir)) {
    return {state.table, {"AliasDir does not exist: " + alias_dir}};
  }
  // Whoever may add a file here may have the service run anything.
  const TrustedDir trusted = find_trusted_dir(alias_dir);
  if (trusted.error == EPERM || trusted.error == ELOOP) {
    return {state.table, {"AliasDir cannot be trusted: " + trusted.reason}};
  }
  const Result<std::vector<std::string>> names = list_alias_files(alias_dir);
  if (!names) {
    return {state.table,
            {alias_dir + ": cannot read: " + names.error().message}};
  }
  for (const std::string& name : *names) load_file(alias_dir, name, state);
  std::vector<std::string> lacking =
      lacking_external_dir(*settings, *state.table);
  if (!lacking.empty()) state.errors.push_back(external_dir_error(lacking));
  return {std::move(state.table), std::move(state.errors)};
}

}  // namespace korvane
