/*
 * Works out which images the container aliases need at start-up and pulls each once, in order.
 * due_images keeps container aliases with a filled image and gives each image a mode. That mode is
 * "prefetch" when the effective prefetch policy is "on-start" or "on-config-change", otherwise
 * "refresh" when the effective refresh policy is "on-start". startup_pull then gets a client only
 * if something is due, checks local presence for refresh images, pulls, logs each success, and
 * returns failure texts without logging them.
 */
#include "warmcache/startup.h"

#include <unordered_map>
#include <utility>

#include "logger/logger.h"
#include "warmcache/client.h"
#include "warmcache/policy.h"

namespace korvane {

namespace {

struct DueImage {
  std::string reference;
  Value image;  // as the first alias wrote it, for messages
  // Either "prefetch" or "refresh"; it is used in the messages as well as to choose the presence
  // check.
  std::string mode;
};

// Images due at start-up in the order they first got a mode.
std::vector<DueImage> due_images(const std::vector<Value>& aliases,
                                 const Value& refresh_default,
                                 const Value& prefetch_default) {
  std::vector<DueImage> due;
  std::unordered_map<std::string, size_t> index;
  for (const Value& alias : aliases) {
    const Value& type = alias.get("type");
    const Value& image = alias.get("image");
    if (!type.is_text() || type.as_text() != "container") continue;
    if (!is_filled(image)) continue;
    std::string prefetch = effective_prefetch_image(alias, prefetch_default);
    std::string refresh = effective_refresh_image(alias, refresh_default);
    std::string mode;
    // On a single alias, prefetch wins over refresh.
    if (prefetch == "on-start" || prefetch == "on-config-change") {
      mode = "prefetch";
    } else if (refresh == "on-start") {
      mode = "refresh";
    } else {
      continue;
    }
    std::string reference =
        image.is_text() ? image.as_text() : plain_text_form(image);
    // A repeated reference can only raise refresh to prefetch and keeps its first place; e.g.
    // A(refresh), B(prefetch), A(prefetch) give [A prefetch, B prefetch].
    auto [it, fresh] = index.emplace(reference, due.size());
    if (fresh) {
      due.push_back({reference, image, mode});
    } else if (mode == "prefetch") {
      due[it->second].mode = mode;
    }
  }
  return due;
}

std::string failure(const DueImage& due, const std::string& error) {
  return "Failed to " + due.mode + " image " + quoted_form(due.image) +
         " at startup: " + error;
}

}  // namespace

std::vector<std::string> startup_pull(const std::vector<Value>& aliases,
                                      const Value& refresh_default,
                                      const Value& prefetch_default,
                                      std::shared_ptr<docker::Client> client) {
  std::vector<DueImage> due =
      due_images(aliases, refresh_default, prefetch_default);
  if (due.empty()) return {};
  if (!client) {
    auto own = get_client();
    // A missing client yields that single error for all images, and it is not logged here.
    if (!own.ok()) {
      return {"Cannot reach Docker to refresh/prefetch images at startup: " +
              own.error().message};
    }
    client = own.value();
  }
  std::vector<std::string> errors;
  for (const DueImage& image : due) {
    if (image.mode == "refresh") {
      // Refresh updates only an image already present: a failed check is reported, and an absent
      // image is skipped with no pull and no error.
      auto present = _image_exists_locally(*client, image.reference);
      if (!present.ok()) {
        errors.push_back(failure(image, present.error().message));
        continue;
      }
      if (!present.value()) continue;
    }
    docker::Status pulled = client->image_pull(image.reference);
    if (pulled.ok()) {
      logger::info("Pulled image " + quoted_form(image.image) +
                   " at startup (" + image.mode + ")");
    } else {
      // One failure does not stop the images after it.
      errors.push_back(failure(image, pulled.error().message));
    }
  }
  return errors;
}

}  // namespace korvane
