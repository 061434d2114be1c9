/*
 * Decides which images a reloaded alias table must pull before it is installed, pulls them, and
 * returns the failures that should block the reload. changed_images matches the new table against
 * the previous one by alias name. It keeps new or altered container aliases that have a filled
 * image and whose effective prefetch mode is "on-config-change", and groups them by image
 * reference. reload_pull gets a client only when some group exists, pulls each group's reference
 * once in order, and logs every outcome. It returns only the failure texts of groups in which some
 * alias is new or changed its image.
 */
#include "warmcache/reload.h"

#include <string_view>
#include <unordered_map>

#include "logger/logger.h"
#include "warmcache/client.h"
#include "warmcache/policy.h"

namespace korvane {

namespace {

// One pull target: the reference text that is both the grouping key and the pulled name, the alias
// names sharing it in table order, and whether any of them is new or changed its image, which
// decides whether a failure blocks.
struct ImageGroup {
  std::string reference;
  Value image;  // as the first changed alias wrote it, for messages
  std::vector<std::string> names;
  bool image_changed = false;
};

// Only the exact text "container" counts, so "Container" or a non-text type is skipped.
bool is_container(const Value& alias) {
  const Value& type = alias.get("type");
  return type.is_text() && type.as_text() == "container";
}

// Changed aliases that want a prefetch, grouped by image in the order of
// each image's first change.
std::vector<ImageGroup> changed_images(const AliasMappings& previous_aliases,
                                       const AliasMappings& new_aliases,
                                       const Value& prefetch_default) {
  // The string_views and pointers point into previous_aliases, which must outlive this map; on a
  // duplicate name emplace keeps the first entry.
  std::unordered_map<std::string_view, const Value*> previous;
  for (const auto& [name, alias] : previous_aliases) {
    previous.emplace(name, &alias);
  }
  std::vector<ImageGroup> groups;
  std::unordered_map<std::string, size_t> index;
  for (const auto& [name, alias] : new_aliases) {
    const Value& image = alias.get("image");
    if (!is_container(alias) || !is_filled(image)) continue;
    if (effective_prefetch_image(alias, prefetch_default) !=
        "on-config-change") {
      continue;
    }
    auto old = previous.find(name);
    const Value* before = old == previous.end() ? nullptr : old->second;
    // An alias equal to its previous mapping is skipped, so it neither pulls nor blocks.
    if (before != nullptr && *before == alias) continue;
    // A new alias counts as an image change, so a failed pull for it blocks.
    bool image_changed = before == nullptr || before->get("image") != image;
    std::string reference =
        image.is_text() ? image.as_text() : plain_text_form(image);
    // emplace inserts only for a first-seen reference, and the new group lands at the stored
    // index; e.g. new aliases a:X, b:Y, c:X give groups X{a, c}, Y{b}.
    auto [it, fresh] = index.emplace(reference, groups.size());
    if (fresh) groups.push_back({reference, image, {}, false});
    ImageGroup& group = groups[it->second];
    group.names.push_back(name);
    // Once any alias in the group changed its image, the flag stays set.
    group.image_changed = group.image_changed || image_changed;
  }
  return groups;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

std::vector<std::string> reload_pull(const AliasMappings& previous_aliases,
                                     const AliasMappings& new_aliases,
                                     const Value& prefetch_default,
                                     std::shared_ptr<docker::Client> client) {
  std::vector<ImageGroup> groups =
      changed_images(previous_aliases, new_aliases, prefetch_default);
  // Returning before get_client keeps an unchanged table from touching the engine.
  if (groups.empty()) return {};
  std::vector<std::string> blocking;
  if (!client) {
    auto own = get_client();
    if (!own.ok()) {
      std::string text =
          "Cannot reach Docker to prefetch changed alias images: " +
          own.error().message;
      logger::error(text);
      for (const ImageGroup& group : groups) {
        // The unreachable error is logged once and blocks only if some group changed its image;
        // otherwise the reload goes ahead.
        if (group.image_changed) return {text};
      }
      return {};
    }
    client = own.value();
  }
  for (const ImageGroup& group : groups) {
    std::string names = joined(group.names);
    docker::Status pulled = client->image_pull(group.reference);
    if (pulled.ok()) {
      logger::info("Prefetched image " + quoted_form(group.image) +
                   " for alias(es) " + names + " after configuration change");
      continue;
    }
    std::string text = "Failed to prefetch image " + quoted_form(group.image) +
                       " for alias(es) " + names + ": " +
                       pulled.error().message;
    logger::error(text);
    // A group whose aliases changed only other settings is logged but does not block.
    if (group.image_changed) blocking.push_back(std::move(text));
  }
  return blocking;
}

}  // namespace korvane
