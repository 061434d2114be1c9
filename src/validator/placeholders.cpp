/*
 * Finds the parameter names that alias templates refer to, and lists which alias fields are
 * templates. Callers locate "{...}" blocks on the raw bytes, decode each block to code points, and
 * pass it to scan_block. scan_block keeps a block that is one trimmed identifier as a whole;
 * otherwise it collects each identifier that is neither called nor a built-in name.
 * literal_block_naming uses the same block walk but skips blocks the renderer reads as a name or
 * call, and reports the first remaining block that holds one of the given names.
 * _placeholder_fields picks template fields by the alias type and labels each for messages.
 */
#include "validator/placeholders.h"

#include <algorithm>

#include "core/unicode.h"

namespace korvane {

// Must stay in ascending order: is_builtin_function searches it with std::binary_search, so a name
// added out of order may never be found.
const std::vector<std::string> BUILTIN_FUNCTIONS = {
    "base64",      "escape", "json_escape", "replace",
    "shell_quote", "trim",   "url_encode",  "wrap"};

bool is_builtin_function(std::string_view name) {
  return std::binary_search(BUILTIN_FUNCTIONS.begin(), BUILTIN_FUNCTIONS.end(),
                            name);
}

namespace {

// Only ASCII letters qualify, so a non-ASCII letter ends an identifier: "{café}" yields "caf".
bool is_ident_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_ident_char(char32_t c) {
  return is_ident_start(c) || (c >= '0' && c <= '9');
}

// Identifiers are ASCII, so narrowing each code point is exact.
std::string ascii(std::u32string_view text) {
  return std::string(text.begin(), text.end());
}

bool is_identifier(std::u32string_view text) {
  // A digit cannot start an identifier: "1abc" is not one as a whole.
  if (text.empty() || !is_ident_start(text[0])) return false;
  return std::all_of(text.begin(), text.end(), is_ident_char);
}

// The whole-block check comes first, so a lone built-in name such as "{trim}" still counts as a
// parameter. Inside a larger block ("{a + trim}") the built-in name is dropped.
void scan_block(std::string_view content, std::set<std::string>* refs) {
  const std::u32string decoded = unicode::decode_utf8(content);
  std::u32string_view text(decoded);
  while (!text.empty() && unicode::is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && unicode::is_space(text.back())) text.remove_suffix(1);
  if (is_identifier(text)) {
    refs->insert(ascii(text));
    return;
  }
  size_t i = 0;
  while (i < text.size()) {
    // Characters that cannot start an identifier are skipped one at a time. In "1abc" the 1 is
    // passed over and "abc" is read.
    if (!is_ident_start(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && is_ident_char(text[i])) ++i;
    const std::string name = ascii(text.substr(start, i - start));
    size_t next = i;
    while (next < text.size() && unicode::is_space(text[next])) ++next;
    const bool called = next < text.size() && text[next] == U'(';
    // A called name is dropped whether or not it is built in: "upper(name)" yields only name.
    if (!called && !is_builtin_function(name)) refs->insert(name);
  }
}

// A block the renderer reads: one name, or a call f(...).
bool is_placeholder_or_call(std::string_view content) {
  const std::u32string decoded = unicode::decode_utf8(content);
  std::u32string_view text(decoded);
  while (!text.empty() && unicode::is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && unicode::is_space(text.back())) text.remove_suffix(1);
  if (is_identifier(text)) return true;
  // Unlike scan_block, only spaces and tabs may separate the name from "(" here, so "f\n(x)" is
  // not read as a call.
  size_t end = 0;
  while (end < text.size() && is_ident_char(text[end])) ++end;
  // The first-character test is needed because digits are identifier characters: "9f(x)" would
  // otherwise pass as a call.
  if (end == 0 || !is_ident_start(text[0])) return false;
  while (end < text.size() && (text[end] == U' ' || text[end] == U'\t')) ++end;
  return end < text.size() && text[end] == U'(';
}

}  // namespace

std::set<std::string> extract_param_refs(std::string_view text) {
  std::set<std::string> refs;
  // Braces are ASCII, so blocks can be found on the bytes.
  size_t pos = 0;
  while (pos < text.size()) {
    // A block runs from a "{" to the first "}" after it, so "{{x}}" gives the content "{x", which
    // yields x. A "{" with no later "}" ends the walk.
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    // For an empty "{}" the walk resumes just past the "{", so in "{}{x}" the next search starts
    // at the "}" and finds the "{" of "{x}".
    if (close == open + 1) {
      pos = open + 1;
      continue;
    }
    scan_block(text.substr(open + 1, close - open - 1), &refs);
    pos = close + 1;
  }
  return refs;
}

std::string literal_block_naming(std::string_view text,
                                 const std::set<std::string>& names) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    // pos advances before the content is inspected, so each continue moves on to the next block.
    pos = close == open + 1 ? open + 1 : close + 1;
    const std::string_view content = text.substr(open + 1, close - open - 1);
    // Blocks the renderer reads as a name or a call are never reported, even when they hold a
    // wanted name.
    if (is_placeholder_or_call(content)) continue;
    std::set<std::string> refs;
    scan_block(content, &refs);
    for (const std::string& name : refs) {
      if (names.contains(name)) {
        // The whole block is returned with its braces, for the message.
        return std::string(text.substr(open, close - open + 1));
      }
    }
  }
  return {};
}

std::set<std::string> extract_param_refs(const Value& text) {
  if (!is_filled(text)) return {};
  if (text.is_text())
    return extract_param_refs(std::string_view(text.as_text()));
  // Non-text values are read in their plain text form: a number has no braces and gives nothing,
  // while a list's text form keeps "{a}" from its items.
  return extract_param_refs(std::string_view(plain_text_form(text)));
}

namespace {

// A filled mapping or list of the expected kind, else nullptr.
const Value* filled_map(const Value& owner, std::string_view key) {
  const Value* value = owner.find(key);
  // An empty mapping counts as absent, the same as a missing key or one of another kind.
  return value != nullptr && value->is_map() && !value->as_map().empty()
             ? value
             : nullptr;
}

const Value* filled_list(const Value& owner, std::string_view key) {
  const Value* value = owner.find(key);
  return value != nullptr && value->is_list() && !value->as_list().empty()
             ? value
             : nullptr;
}

// The content fields of `files` or `volumes` items.
void add_contents(const Value& config, std::string_view key,
                  std::vector<PlaceholderField>* fields) {
  const Value* items = filled_list(config, key);
  if (items == nullptr) return;
  const ValueList& list = items->as_list();
  for (size_t i = 0; i < list.size(); ++i) {
    const Value* content = list[i].find("content");
    if (!list[i].is_map() || !is_filled(content)) continue;
    // Content is read in its plain text form, so a non-text content is still scanned. The label
    // keeps the item's index, e.g. "files[1].content" when item 0 has no content.
    fields->push_back({std::string(key) + "[" + std::to_string(i) + "].content",
                       plain_text_form(*content)});
  }
}

// A source worth scanning: a filled text that is no special "%" source.
bool is_template_source(const Value* source) {
  // A source starting with "%" (such as "%stdErr") is not scanned. Non-text sources are skipped
  // rather than read in text form.
  return source != nullptr && source->is_text() && !source->as_text().empty() &&
         source->as_text()[0] != '%';
}

void add_output_sources(const Value& config,
                        std::vector<PlaceholderField>* fields) {
  const Value* output = filled_map(config, "output");
  if (output == nullptr) return;
  if (const Value* single = filled_map(*output, "single_value")) {
    const Value* source = single->find("source");
    if (is_template_source(source)) {
      fields->push_back({"output.single_value.source", source->as_text()});
    }
  }
  const Value* multiple = filled_list(*output, "multiple_values");
  if (multiple == nullptr) return;
  const ValueList& items = multiple->as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value* source = items[i].find("source");
    if (!items[i].is_map() || !is_template_source(source)) continue;
    fields->push_back(
        {"output.multiple_values[" + std::to_string(i) + "].source",
         source->as_text()});
  }
}

}  // namespace

std::vector<PlaceholderField> _placeholder_fields(const Value& alias_config) {
  std::vector<PlaceholderField> fields;
  const Value& type = alias_config.get("type");
  // type is compared exactly: "Process" is neither, and such an alias contributes only its
  // environment and output fields.
  const bool process = type.is_text() && type.as_text() == "process";
  const bool container = type.is_text() && type.as_text() == "container";
  if (process) {
    const Value* command = alias_config.find("command");
    if (is_filled(command)) {
      fields.push_back({"command", plain_text_form(*command)});
    }
    add_contents(alias_config, "files", &fields);
  }
  // Environment values are read whatever the type. Nested mappings are skipped, while any other
  // value, even '' or 0, becomes a field in its plain text form.
  if (const Value* environment = filled_map(alias_config, "environment")) {
    for (const auto& [name, value] : environment->as_map()) {
      if (value.is_map()) continue;
      fields.push_back(
          {"environment." + plain_text_form(name), plain_text_form(value)});
    }
  }
  // volumes is read after environment so the field order matches the declared order of labels.
  if (container) add_contents(alias_config, "volumes", &fields);
  add_output_sources(alias_config, &fields);
  return fields;
}

}  // namespace korvane
