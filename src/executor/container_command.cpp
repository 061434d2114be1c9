#include "executor/container_command.h"

#include <optional>
#include <string_view>

#include "docker/command.h"
#include "executor/run_inputs.h"
#include "template/template.h"

namespace korvane {
namespace {

// A control byte that the template does not hold: it marks where a
// placeholder was taken out while the text is split. Word splitting treats
// it as an ordinary character.
std::optional<char> free_marker(std::string_view text) {
  for (char c = '\x01'; c < '\x20'; ++c) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (text.find(c) == std::string_view::npos) return c;
  }
  return std::nullopt;
}

// Whether the block `{...}` is a placeholder: the template component keeps
// every other block as written.
bool is_placeholder(std::string_view block) {
  static const ValueMap kNoParams;
  const auto alone = tmpl::render(block, kNoParams, tmpl::RenderOptions{});
  return !alone || alone.value() != block;
}

// The template with each placeholder replaced by marker, index, marker;
// the placeholders themselves go to `blocks`.
std::string mask_placeholders(std::string_view text, char marker,
                              std::vector<std::string>* blocks) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = text.find('{', i)) != std::string_view::npos) {
    const size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos || close == i + 1) {
      ++i;
      continue;
    }
    const std::string_view block = text.substr(i, close - i + 1);
    if (is_placeholder(block)) {
      out.append(text.substr(copied, i - copied));
      out.push_back(marker);
      out.append(std::to_string(blocks->size()));
      out.push_back(marker);
      blocks->emplace_back(block);
      copied = close + 1;
    }
    i = close + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string unmask(const std::string& word, char marker,
                   const std::vector<std::string>& blocks) {
  std::string out;
  size_t i = 0;
  while (i < word.size()) {
    const size_t open = word.find(marker, i);
    if (open == std::string::npos) break;
    const size_t close = word.find(marker, open + 1);
    out.append(word, i, open - i);
    out.append(blocks.at(std::stoul(word.substr(open + 1, close - open - 1))));
    i = close + 1;
  }
  if (i < word.size()) out.append(word, i, std::string::npos);
  return out;
}

}  // namespace

Result<std::vector<std::string>> render_container_command(
    const std::string& command_template, const ValueMap& params) {
  const std::optional<char> marker = free_marker(command_template);
  if (!marker) {
    return Error{
        "container command holds too many control "
        "characters to be split"};
  }
  std::vector<std::string> blocks;
  const std::string masked =
      mask_placeholders(command_template, *marker, &blocks);
  docker::Result<std::vector<std::string>> words =
      docker::split_command(masked);
  if (!words.ok()) {
    return Error{"container command " + quoted_text(command_template) + ": " +
                 words.error().message};
  }
  std::vector<std::string> argv;
  argv.reserve(words.value().size());
  for (const std::string& word : words.value()) {
    Result<std::string> rendered =
        render_text(unmask(word, *marker, blocks), params, std::nullopt, true);
    if (!rendered) return rendered.error();
    argv.push_back(std::move(rendered).value());
  }
  return argv;
}

}  // namespace korvane
