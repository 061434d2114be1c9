/*
 * Turns an alias definition into its typed reading, whatever its shape, without failing.
 * read_typed_alias looks up each known top-level key, reading a missing key as a none value, and
 * passes it to a reader. That reader keeps what has the expected shape and otherwise falls back to
 * empty, absent or a default. Volume and file items that are no mapping still yield an entry
 * flagged as such, so list positions stay. Parameters are read from the whole definition with the
 * compiled validators, and a refused preserveStreams reads as an empty list.
 */
#include "validator/typed_alias.h"

#include <limits>
#include <stdexcept>

#include "preserve/streams.h"
#include "preserve/values.h"
#include "validator/parameters.h"
#include "warmcache/policy.h"

namespace korvane {
namespace {

// None reads as empty; any other value, text or not, reads in its plain text form, so 7 reads as
// "7".
std::string text_or_empty(const Value& v) {
  return v.is_none() ? std::string() : plain_text_form(v);
}

// Keeps absent apart from empty: none gives nullopt, while '' gives an empty string.
std::optional<std::string> text_or_none(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return plain_text_form(v);
}

// Text members of an output section; what is no text reads as `fallback`.
std::string text_member(const Value& map, std::string_view key,
                        std::string_view fallback) {
  const Value* v = map.find(key);
  // Unlike text_or_empty, a number here gives the fallback: {source: 5, content-type: 5} reads as
  // "" and "text/plain".
  if (v == nullptr || !v->is_text()) return std::string(fallback);
  return v->as_text();
}

OutputSection read_output(const Value& output) {
  OutputSection section;
  if (const Value* single = output.find("single_value")) {
    section.form = OutputSection::Form::kSingle;
    section.single.source = text_member(*single, "source", "");
    section.content_type = text_member(*single, "content-type", "text/plain");
  }
  const Value* multiple = output.find("multiple_values");
  if (multiple == nullptr) return section;
  // When single_value is also present the form stays single, yet the members below are still read.
  if (section.form != OutputSection::Form::kSingle) {
    section.form = OutputSection::Form::kMultiple;
  }
  // A multiple_values that is no list still sets the multiple form, with no members.
  if (!multiple->is_list()) return section;
  for (const Value& item : multiple->as_list()) {
    // parameter_name goes through text_form, so 1 reads as "1"; a source that is no text reads as
    // "".
    section.members.push_back({text_form(item.get("parameter_name")),
                               text_member(item, "source", "")});
  }
  return section;
}

std::vector<StreamCopy> read_streams(const Value& streams) {
  try {
    return read_stream_copies(expand_preserve_streams(streams));
  } catch (const std::invalid_argument&) {
    return {};  // refused at validation; never installed
  }
}

// Exact, case-sensitive match, so "Process" or a list reads as other.
AliasKind kind_of(const Value& type) {
  if (!type.is_text()) return AliasKind::kOther;
  if (type.as_text() == "process") return AliasKind::kProcess;
  if (type.as_text() == "container") return AliasKind::kContainer;
  return AliasKind::kOther;
}

// Starts at 60 and a nonzero integer replaces it, so 0 keeps 60 and -7 stays -7. True gives 1,
// while false, none and a text such as '30' keep 60.
int64_t own_timeout(const Value& own) {
  int64_t limit = 60;
  if (own.is_int() && own.as_int() != 0) limit = own.as_int();
  // Beyond 64 bits: the largest limit there is, which no clock reaches.
  if (own.is_big_int()) {
    const bool negative = own.as_big_int().digits.starts_with('-');
    limit = negative ? std::numeric_limits<int64_t>::min()
                     : std::numeric_limits<int64_t>::max();
  }
  if (own.is_bool() && own.as_bool()) limit = 1;
  return limit;
}

}  // namespace

AliasVolume read_volume(const Value& volume) {
  AliasVolume read;
  // An item that is no mapping keeps only is_map false; every other field stays at its default.
  if (!volume.is_map()) {
    read.is_map = false;
    return read;
  }
  read.source = text_or_none(volume.get("source"));
  read.location = text_or_empty(volume.get("location"));
  read.mode = text_or_empty(volume.get("mode"));
  read.content = text_or_empty(volume.get("content"));
  const Value& preserve = volume.get("preserve");
  // Preserve is set only when enabled, and in normalized form, so "Flatten" reads as "flatten" and
  // none leaves it nullopt.
  if (is_preserve_enabled(preserve)) {
    read.preserve = normalize_preserve(preserve);
  }
  read.preserve_prefix = text_or_none(volume.get("preservePrefix"));
  return read;
}

FileEntry read_file_entry(const Value& file_def) {
  // A missing location or content reads as "", so {} gives {true, "", ""}.
  if (!file_def.is_map()) return {false, "", ""};
  const Value* location = file_def.find("location");
  const Value* content = file_def.find("content");
  return {true, location ? text_or_empty(*location) : std::string(),
          content ? text_or_empty(*content) : std::string()};
}

TypedAlias read_typed_alias(const Value& config,
                            const CompiledValidators& compiled) {
  TypedAlias typed;
  if (!config.is_map()) return typed;
  const ValueMap& map = config.as_map();
  // member returns a reference, so a missing key needs a none value that outlives each call; this
  // static one serves every call.
  static const Value kNone;
  auto member = [&map](std::string_view key) -> const Value& {
    const Value* v = map.find(key);
    return v != nullptr ? *v : kNone;
  };
  typed.kind = kind_of(member("type"));
  typed.command = text_or_empty(member("command"));
  typed.image = text_or_empty(member("image"));
  typed.image_shown = quoted_form(member("image"));
  // user is set only when is_filled holds, so '' leaves it absent.
  if (is_filled(member("user"))) typed.user = plain_text_form(member("user"));
  typed.refresh_image = own_image_policy(member("refreshImage"));
  typed.timeout = own_timeout(member("timeout"));
  if (const Value& environment = member("environment"); environment.is_map()) {
    // Entries follow the mapping's own order, and definitions go through text_form, so 7 and true
    // read as "7" and "true".
    for (const auto& [name, definition] : environment.as_map()) {
      typed.environment.push_back(
          {plain_text_form(name), text_form(definition)});
    }
  }
  if (const Value& files = member("files"); files.is_list()) {
    for (const Value& file : files.as_list()) {
      typed.files.push_back(read_file_entry(file));
    }
  }
  if (const Value& volumes = member("volumes"); volumes.is_list()) {
    for (const Value& volume : volumes.as_list()) {
      typed.volumes.push_back(read_volume(volume));
    }
  }
  typed.parameters = read_parameters(config, compiled);
  typed.output = read_output(member("output"));
  typed.preserve_streams = read_streams(member("preserveStreams"));
  return typed;
}

}  // namespace korvane
