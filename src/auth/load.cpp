/*
 * Loads the auth directory into a Snapshot. First the folder must exist and pass find_trusted_dir.
 * Its entries are then listed in byte order, and each .yaml or .yml file is parsed and split into
 * user items and public-key items. _validate then checks the collected items across files, using
 * username and API-key digest maps. A Snapshot is built only when neither pass produced a message,
 * so an AuthLoad carries either errors or a snapshot. Messages keep the order in which they were
 * met: file problems first, then key formats, then users.
 */
#include "auth/load.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/trusted_dir.h"
#include "core/util.h"
#include "core/yaml.h"

namespace korvane::auth_internal {
namespace fs = std::filesystem;
namespace {

using Errors = std::vector<std::string>;

// Both lists are in collection order: files by sorted name, then items as they appear in each
// file.
struct Collected {
  std::vector<UserEntry> users;
  std::vector<KeyEntry> keys;
};

// The suffix test is case-sensitive, so "x.YAML" and "x.yaml.bak" are skipped.
bool is_auth_file(const std::string& name) {
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

// The entry names of `dir`, sorted by byte value; fails with the reason
// when the folder cannot be listed.
Result<std::vector<std::string>> list_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // increment(ec) reports errors instead of throwing. The first error ends the loop, and the whole
  // listing then fails.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error{ec.message()};
  // std::string comparison orders by byte value, so ".hidden.yml" comes before "B.yaml", which
  // comes before "a.yaml".
  std::sort(names.begin(), names.end());
  return names;
}

// The file's text, or nullopt after adding why it could not be read.
std::optional<std::string> read_auth_file(const std::string& dir,
                                          const std::string& name,
                                          Errors& errors) {
  Result<std::string> text = read_trusted_file(dir + "/" + name);
  if (!text.ok()) {
    // The message is the bare file name followed by whatever reason read_trusted_file gives.
    errors.push_back(name + ": cannot read file: " + text.error().message);
    return std::nullopt;
  }
  return std::move(text).value();
}

void collect_item(const std::string& name, const Value& item, Collected& c,
                  Errors& errors) {
  // public_key is tested before username, so an item with both is taken as a key only. A PEM that
  // fails to parse is kept with a null key and reported later by _validate.
  if (!item.is_map()) {
    errors.push_back(name + ": each item must be a mapping");
  } else if (const Value* pem = item.find("public_key")) {
    c.keys.push_back({name, *pem, parse_pem_public_key(*pem)});
  } else if (item.find("username") != nullptr) {
    c.users.push_back({name, item});
  } else {
    errors.push_back(name +
                     ": item is neither a user (missing 'username') nor a "
                     "JWT public key (missing 'public_key')");
  }
}

void collect_file(const std::string& dir, const std::string& name, Collected& c,
                  Errors& errors) {
  auto text = read_auth_file(dir, name, errors);
  if (!text) return;
  const Result<Value> parsed = parse_yaml(*text);
  // doc points into parsed, which stays alive until the items have been collected. An empty or
  // comment-only file is not a list and is reported as such.
  const Value* doc = parsed.ok() ? &parsed.value() : nullptr;
  if (doc == nullptr) {
    errors.push_back(name + ": invalid YAML: " + parsed.error().message);
  } else if (!doc->is_list()) {
    errors.push_back(name + ": expected a YAML list at top level");
  } else {
    for (const Value& item : doc->as_list()) {
      collect_item(name, item, c, errors);
    }
  }
}

// --- Cross-file checks ------------------------------------------------

// The username as messages show it: a text as written, else its plain
// text form.
std::string shown_name(const Value& username) {
  // Used only in messages. A non-text username such as 42 appears in its plain text form.
  return username.is_text() ? username.as_text() : plain_text_form(username);
}

void check_username(const UserEntry& u, const Value& username,
                    UserSources& sources, Errors& errors) {
  // A non-text username is never registered, so it cannot cause a duplicate message.
  if (!username.is_text()) {
    errors.push_back(u.file + ": username " + quoted_form(username) +
                     " is not a text");
    return;
  }
  // try_emplace keeps the first file for each username, so a later duplicate names that first
  // file.
  auto [it, inserted] = sources.try_emplace(username.as_text(), u.file);
  if (!inserted) {
    errors.push_back(u.file + ": duplicate username '" + username.as_text() +
                     "' (first defined in " + it->second + ")");
  }
}

void check_api_keys(const std::string& file, const std::string& user,
                    const Value& keys, KeySources& sources, Errors& errors) {
  // Keys are stored in the map by digest. A repeat is reported both across users and inside one
  // user's own list: for alice [k1, k2, k2] after an earlier [k1], both the k1 and the second k2
  // are reported.
  if (!is_filled(keys)) return;
  if (!keys.is_list()) {
    errors.push_back(file + ": user '" + user +
                     "' has api_keys that are not a list");
    return;
  }
  for (const Value& key : keys.as_list()) {
    if (!key.is_text()) {
      errors.push_back(file + ": user '" + user +
                       "' has an API key that is not a text");
      continue;
    }
    auto [it, inserted] =
        sources.try_emplace(digest_of(key.as_text()), KeySource{file, user});
    if (!inserted) {
      errors.push_back(file + ": API key duplicated for user '" + user +
                       "' (already used by '" + it->second.username + "' in " +
                       it->second.file + ")");
    }
  }
}

void check_aliases(const std::string& file, const std::string& user,
                   const Value& aliases, Errors& errors) {
  // A missing or unfilled alias list is an error. When the list exists, each non-text entry is
  // reported separately.
  if (!is_filled(aliases)) {
    errors.push_back(file + ": user '" + user + "' has no allowed aliases");
  } else if (!aliases.is_list()) {
    errors.push_back(file + ": user '" + user +
                     "' has aliases that are not a list");
  } else {
    for (const Value& alias : aliases.as_list()) {
      if (alias.is_text()) continue;
      errors.push_back(
          file + ": user '" + user +
          "' has an alias name that is not a text: " + quoted_form(alias));
    }
  }
}

// --- Installing ---------------------------------------------------------

UserRecord user_record(const Value& item) {
  // Calls as_text on every username, alias and key without checking, which relies on _validate
  // having passed. Aliases or keys that are not lists give empty vectors.
  UserRecord record;
  record.username = item.get("username").as_text();
  const Value& aliases = item.get("aliases");
  if (aliases.is_list()) {
    for (const Value& alias : aliases.as_list()) {
      record.aliases.push_back(alias.as_text());
    }
  }
  const Value& keys = item.get("api_keys");
  if (keys.is_list()) {
    for (const Value& key : keys.as_list()) {
      record.key_digests.push_back(digest_of(key.as_text()));
    }
  }
  return record;
}

// Precondition: the entries passed every check.
std::shared_ptr<const Snapshot> build_snapshot(const std::string& dir,
                                               Collected& c) {
  // records and users are appended in the same order, one pair per user entry.
  auto snapshot = std::make_shared<Snapshot>();
  std::vector<std::string> key_names;
  for (const UserEntry& u : c.users) {
    snapshot->records.push_back(user_record(u.item));
    // A file is named once, and only if some user in it has at least one key digest. A user with
    // api_keys: [] adds nothing.
    if (!snapshot->records.back().key_digests.empty() &&
        std::find(key_names.begin(), key_names.end(), u.file) ==
            key_names.end()) {
      key_names.push_back(u.file);
    }
    // The keys live on only as digests.
    ValueMap stored = u.item.as_map();
    // Removes api_keys from the stored copy, so the exposed user maps never hold the keys in
    // clear.
    stored.erase(Value("api_keys"));
    snapshot->users.emplace_back(std::move(stored));
  }
  for (KeyEntry& k : c.keys) {
    snapshot->public_keys.push_back(k.value.as_text());
    // The parsed key is moved out of the collection, which is why Collected is taken by non-const
    // reference.
    snapshot->keys.push_back(std::move(k.key));
  }
  // In the order the files were read: by the bytes of their names.
  std::sort(key_names.begin(), key_names.end());
  // Joins folder and name with exactly one slash: both "/x" and "/x/" give "/x/a.yml".
  const std::string folder = dir.ends_with('/') ? dir : dir + "/";
  for (const std::string& name : key_names) {
    snapshot->key_files.push_back(folder + name);
  }
  return snapshot;
}

}  // namespace

// Key-format messages come first. Each user then gets its checks in a fixed order: username,
// api_keys, aliases, and the no-key rule. any_key_item counts invalid key items too, so a user
// without api_keys passes this rule whenever any public_key item exists.
std::vector<std::string> _validate(const std::vector<UserEntry>& users,
                                   const std::vector<KeyEntry>& public_keys,
                                   UserSources& user_sources,
                                   KeySources& key_sources) {
  Errors errors;
  const bool any_key_item = !public_keys.empty();
  for (const KeyEntry& k : public_keys) {
    if (!k.key) errors.push_back(k.file + ": invalid JWT public key format");
  }
  for (const UserEntry& u : users) {
    const Value& username = u.item.get("username");
    const std::string user = shown_name(username);
    const Value& keys = u.item.get("api_keys");
    check_username(u, username, user_sources, errors);
    check_api_keys(u.file, user, keys, key_sources, errors);
    check_aliases(u.file, user, u.item.get("aliases"), errors);
    if (!is_filled(keys) && !any_key_item) {
      errors.push_back(u.file + ": user '" + user +
                       "' has no api_keys and no JWT public key is "
                       "configured");
    }
  }
  return errors;
}

AuthLoad read_auth_dir(const std::string& dir) {
  std::error_code ec;
  // The error_code overload never throws. An empty path or a plain file gets the same "does not
  // exist" message as a missing path.
  if (!fs::is_directory(dir, ec)) {
    return {{"AuthDir does not exist: " + dir}, nullptr};
  }
  // Whoever may add a file here may add a user.
  const TrustedDir trusted = find_trusted_dir(dir);
  // Only EPERM and ELOOP from find_trusted_dir stop the load here. Any other value goes on to
  // listing.
  if (trusted.error == EPERM || trusted.error == ELOOP) {
    return {{"AuthDir cannot be trusted: " + trusted.reason}, nullptr};
  }
  const Result<std::vector<std::string>> names = list_names(dir);
  if (!names) {
    return {{"AuthDir cannot be listed: " + dir + ": " + names.error().message},
            nullptr};
  }
  Collected c;
  Errors errors;
  for (const std::string& name : *names) {
    // Entries without the suffix are skipped without a message.
    if (is_auth_file(name)) collect_file(dir, name, c, errors);
  }
  UserSources user_sources;
  KeySources key_sources;
  // Runs even after file-level errors, so a parse error and a duplicate user are both reported in
  // one load.
  Errors checks = _validate(c.users, c.keys, user_sources, key_sources);
  errors.insert(errors.end(), checks.begin(), checks.end());
  // Any message at all leaves the snapshot null.
  if (!errors.empty()) return {std::move(errors), nullptr};
  return {{}, build_snapshot(dir, c)};
}

}  // namespace korvane::auth_internal
