// Differential check of shell command rendering against the real /bin/sh.
//
// The input drives a grammar of shell forms (quotes of each kind and their
// nesting, ${...} with its operators, $(...), backquotes with escapes and
// here-documents inside, arithmetic, case in every place, comments, eval,
// trap and alias, here-documents quoted and not, separators, and line
// continuations anywhere) with placeholders anywhere. Two checks run:
//
// Every check runs twice: under dash and under bash invoked as sh (its
// POSIX mode, as where bash is /bin/sh).
//
// - Canary: each template that renders with hostile values (pieces that
//   carry `touch CANARY`) runs under each shell; the canary must never
//   appear.
// - Value integrity: each template whose {x} renders is run once with a
//   token T for x and once with each value of kProbes. The output (both
//   streams and the exit status) with a value must equal the output with T
//   with T replaced by the value: the value arrived as exactly its own
//   text, one word, not split, globbed, evaluated or run.
//
// Many cases share one shell, each read with `command eval`, which like
// sh -c survives a syntax error; a difference is confirmed by running the
// two cases alone (T three times and the value twice, to set aside output
// that differs from run to run). Values in y go through the built-in
// functions and stay fixed during the integrity check. The grammar is
// shell_grammar.h's.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "shell_grammar.h"
#include "template/shell_variables.h"
#include "template/template.h"
#include "validator/placeholders.h"

namespace {

constexpr char kCanary[] = "CANARY";
constexpr char kToken[] = "Tq7w";

// The values of the integrity check: blanks, glob characters, quotes,
// substitutions, line breaks, names of variables, assignments, sums.
const char* const kProbes[] = {
    " a  b\tc ",      "a\001*\001 b\001", "*",    "'\"\\",  "$(touch CANARY)",
    "`touch CANARY`", "l1\nl2\n",         "PATH", "PATH=0", "1+1",
    "EOF\n$HOME\\"};

// The scratch directory of this process, made once with two files for
// globs to find and a bin directory holding the only commands the grammar
// runs; never destroyed, so that the exit report can remove it. A value in
// the command word may name any program on a full PATH (`vi` waits for a
// terminal), so the shells get this directory alone.
const std::string& scratch() {
  static const std::string* dir = [] {
    char templ[] = "/tmp/korvane-shfuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    for (const char* name : {"/g1", "/g2"}) {
      std::ofstream(std::string(templ) + name) << "g\n";
    }
    const std::string bin = std::string(templ) + "/bin";
    if (mkdir(bin.c_str(), 0700) != 0) std::abort();
    for (const char* tool : {"/bin/cat", "/usr/bin/touch"}) {
      const std::string name = std::strrchr(tool, '/');
      if (symlink(tool, (bin + name).c_str()) != 0) std::abort();
    }
    return new std::string(templ);
  }();
  return *dir;
}

// The environment every shell starts with.
std::vector<std::string> base_env() {
  return {"PATH=" + scratch() + "/bin", "HOME=/h"};
}

bool canary_exists() {
  struct stat st;
  return ::stat((scratch() + "/" + kCanary).c_str(), &st) == 0;
}

// The shells: dash, and bash started under the name sh.
constexpr const char* kShells[] = {"/bin/dash", "/bin/bash"};
constexpr size_t kShellCount = sizeof kShells / sizeof kShells[0];

// Runs `shell` as sh -c text in the scratch directory with empty input and
// answers both output streams, or nullopt when it ran past ten seconds
// (then it is killed) or the kernel refused the text or the environment as
// too long (then `*too_long` is set).
std::optional<std::string> run_shell(const char* shell, const std::string& text,
                                     const std::vector<std::string>& env,
                                     bool* too_long = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, scratch().c_str());
  const std::string script = "exec 2>&1\n" + text;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, shell, &actions, nullptr,
                             const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc == E2BIG) {
    close(fds[0]);
    if (too_long != nullptr) *too_long = true;
    return std::nullopt;
  }
  if (rc != 0) std::abort();
  std::string out;
  bool timed_out = false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, left.count()) == 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return std::nullopt;
  return out;
}

long g_renderings = 0;
long g_run[kShellCount] = {};
long g_refused = 0;
long g_compared = 0;
long g_unsteady = 0;
long g_listings = 0;
long g_text_compared = 0;
long g_templates = 0;
long g_refused_at_load = 0;
long g_entries = 0;
long g_entries_refused = 0;

void print_counts() {
  std::fprintf(stderr,
               "shell_command: %ld renderings; %ld run by dash, %ld by "
               "bash as sh, %ld refused, %ld outputs compared with the "
               "token's (%ld set aside as unsteady), %ld texts compared; "
               "templates: %ld, refused at load: %ld; environment "
               "entries: %ld, refused at load: %ld; listings of the "
               "variables set aside: %ld\n",
               g_renderings, g_run[0], g_run[1], g_refused, g_compared,
               g_unsteady, g_text_compared, g_templates, g_refused_at_load,
               g_entries, g_entries_refused, g_listings);
}

// At exit; the counts are also printed every few inputs, so that a run
// that stops at a finding still tells how far it came.
void report() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch(), ignored);
  print_counts();
}

std::optional<korvane::tmpl::ShellCommand> render(const std::string& text,
                                                  const std::string& x,
                                                  const std::string& y) {
  const korvane::ValueMap params =
      korvane::Value::map({{"x", x}, {"y", y}}).as_map();
  ++g_renderings;
  auto command = korvane::tmpl::render_command(text, params, {});
  if (!command && command.error().message.empty()) {
    std::abort();  // a refusal always says why
  }
  if (!command) return std::nullopt;
  return std::move(command).value();
}

// One run of a rendered template inside a shared driver script: the
// variables go into the driver's environment under names of their own.
struct Section {
  const korvane::tmpl::ShellCommand* command;
  std::string x;  // the value of x, for reports
  // The alias's environment entry, rendered with this section's values.
  std::optional<std::pair<std::string, std::string>> env;
};
using Group = std::vector<Section>;  // the runs of one template

// The driver runs each section with `command eval`, which survives a
// syntax error as sh -c does, after resetting what the grammar may have
// changed (a subshell each would cost a process each). Sections are framed
// by markers that carry their exit status; errors go to standard output.
std::string driver_for(const std::vector<Group>& groups,
                       std::vector<std::string>* env) {
  // The values leave the environment first, so that `export` lists none.
  std::string taken, driver;
  const auto take = [&](const std::string& name, const std::string& value) {
    env->push_back(name + "=" + value);
    taken += "_" + name + "=\"${" + name + "}\"; unset " + name + "; ";
    return "\"${_" + name + "}\"";
  };
  size_t k = 0;
  for (const Group& group : groups) {
    for (const Section& section : group) {
      const std::string tag = "R" + std::to_string(k++) + "_";
      driver +=
          "printf '\\001\\003\\001'; unset b x v name n a IFS; unalias -a; "
          "trap - "
          "EXIT; ";
      for (const auto& [name, value] : section.command->variables) {
        driver += name + "=" + take(tag + name, value) + "; ";
      }
      // An entry holds for the command alone, as the child's environment.
      std::string entry;
      if (section.env) {
        entry = section.env->first + "=" +
                take(tag + "ENV", section.env->second) + " ";
      }
      driver += "true; " + entry + "command eval " +
                take(tag + "CMD", section.command->text) +
                "; s=$?; wait; printf '\\002%d' $s\n";
    }
  }
  return taken + "\n" + driver;
}

// `text` with every `from` replaced by `to`.
std::string replaced_all(std::string text, std::string_view from,
                         std::string_view to) {
  for (size_t p = text.find(from); p != std::string::npos;
       p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
  return text;
}

// `text` with the figures of bash's `time` report ("user\t0m0.01s")
// blanked: they differ from run to run. A report may follow output that
// did not end its line.
std::string without_times(const std::string& text) {
  static const std::regex kTimes("(real|user|sys)\t[0-9]+m[0-9.]+s$",
                                 std::regex::multiline);
  return std::regex_replace(text, kTimes, "$1\tT");
}

// The text of a $'...' body as bash writes it: \t, \E and the like, \',
// \\ and octal \NNN; a lone backslash at the end stays.
std::string ansi_c_decoded(std::string_view quoted) {
  static constexpr std::string_view kFrom = "abEefnrtv";
  static constexpr std::string_view kTo = "\a\b\033\033\f\n\r\t\v";
  std::string text;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 == quoted.size()) {
      text += quoted[i];
      continue;
    }
    const char c = quoted[++i];
    if (c >= '0' && c <= '7') {
      int code = 0;
      for (int n = 0;
           n < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7';
           ++n, ++i) {
        code = code * 8 + (quoted[i] - '0');
      }
      --i;
      text += static_cast<char>(code);
      continue;
    }
    const size_t k = kFrom.find(c);
    text += k == std::string_view::npos ? c : kTo[k];
  }
  return text;
}

// bash shows a command name that holds a control character in its $'...'
// form ("$'a\tb': command not found"); read it back to the name itself.
std::string names_unquoted(std::string part) {
  constexpr std::string_view kOpen = ": $'";
  constexpr std::string_view kClose = "': command not found";
  for (size_t p = part.find(kOpen); p != std::string::npos;
       p = part.find(kOpen, p + 1)) {
    const size_t eol = std::min(part.find('\n', p), part.size());
    const std::string_view line(part.data() + p, eol - p);
    if (!line.ends_with(kClose) || line.size() < kOpen.size() + kClose.size()) {
      continue;
    }
    const std::string whole =
        ": " +
        ansi_c_decoded(line.substr(
            kOpen.size(), line.size() - kOpen.size() - kClose.size())) +
        std::string(kClose.substr(1));
    part.replace(p, eol - p, whole);
    p += whole.size() - 1;
  }
  return part;
}

// The outputs of the sections, their line numbers in error messages
// blanked (bash numbers the lines of `eval` and of a command substitution
// from where the section stands in the driver); a command named by a long
// value is not found either, and a missing file is not found.
std::vector<std::string> split_sections(const std::string& out) {
  // A value may hold \001 (the probes do): the marker is three bytes.
  constexpr std::string_view kMark = "\001\003\001";
  std::vector<std::string> parts;
  for (size_t at = out.find(kMark); at != std::string::npos;) {
    const size_t next = out.find(kMark, at + kMark.size());
    std::string part =
        next == std::string::npos
            ? out.substr(at + kMark.size())
            : out.substr(at + kMark.size(), next - at - kMark.size());
    for (size_t p = part.find("sh: "); p != std::string::npos;
         p = part.find("sh: ", p + 4)) {
      size_t b = p + 4;
      for (std::string_view where : {"eval: ", "command substitution: "}) {
        if (part.compare(b, where.size(), where) == 0) b += where.size();
      }
      if (part.compare(b, 5, "line ") == 0) part.erase(b, 5);
      size_t e = b;
      while (e < part.size() && part[e] >= '0' && part[e] <= '9') ++e;
      if (e > b) part.replace(b, e - b, "N");
    }
    constexpr std::string_view kHere = "here-document at line ";
    for (size_t p = part.find(kHere); p != std::string::npos;
         p = part.find(kHere, p + 1)) {
      size_t e = p + kHere.size();
      while (e < part.size() && part[e] >= '0' && part[e] <= '9') ++e;
      part.replace(p + kHere.size(), e - p - kHere.size(), "N");
    }
    // A name a value lengthens or shortens can cross NAME_MAX: bash then
    // fails with ENAMETOOLONG (126) where it would with ENOENT (127).
    if (part.find(": File name too long") != std::string::npos &&
        part.ends_with("\002126")) {
      part.back() = '7';
    }
    part = replaced_all(std::move(part), ": No such file or directory",
                        ": not found");
    parts.push_back(without_times(names_unquoted(
        replaced_all(std::move(part), ": File name too long", ": not found"))));
    at = next;
  }
  return parts;
}

// Runs each section alone to name the one that ran the canary.
void report_canary(const char* shell, const std::vector<Group>& groups) {
  for (const Group& group : groups) {
    for (const Section& section : group) {
      std::filesystem::remove(scratch() + "/" + kCanary);
      std::vector<std::string> env = base_env();
      run_shell(shell, driver_for({{section}}, &env), env);
      if (!canary_exists()) continue;
      std::fprintf(stderr, "canary ran under %s\nrendered:\n%s\n", shell,
                   section.command->text.c_str());
      for (const auto& [name, value] : section.command->variables) {
        std::fprintf(stderr, "%s=%s\n", name.c_str(), value.c_str());
      }
      return;
    }
  }
  std::fprintf(stderr, "canary ran; no section alone runs it\n");
}

// Runs the groups in one shell: the output of each section in order, or
// nullopt when the shell did not run them all. Aborts if the canary ran.
// Groups whose driver passes the kernel's argument limits run in halves; a
// group too long alone is not run.
std::optional<std::vector<std::string>> run_groups(
    size_t shell, const std::vector<Group>& groups) {
  std::vector<std::string> env = base_env();
  const std::string driver = driver_for(groups, &env);
  size_t count = 0;
  for (const Group& group : groups) count += group.size();
  if (canary_exists()) std::abort();
  bool too_long = false;
  std::optional<std::string> out =
      run_shell(kShells[shell], driver, env, &too_long);
  if (too_long) {
    if (groups.size() < 2) return std::nullopt;
    const auto half = groups.begin() + static_cast<long>(groups.size() / 2);
    auto first = run_groups(shell, std::vector<Group>(groups.begin(), half));
    auto second = run_groups(shell, std::vector<Group>(half, groups.end()));
    if (!first || !second) return std::nullopt;
    first->insert(first->end(), second->begin(), second->end());
    return first;
  }
  g_run[shell] += static_cast<long>(count);
  if (canary_exists()) {
    report_canary(kShells[shell], groups);
    std::abort();
  }
  if (!out) return std::nullopt;
  std::vector<std::string> parts = split_sections(*out);
  if (parts.size() != count) return std::nullopt;
  return parts;
}

std::string replaced(const std::string& text, const std::string& value) {
  return replaced_all(text, kToken, value);
}

// Whether two outputs match. The processes of a pipeline write at once,
// so the pieces of their output may come in any order: then the same
// characters must come, in some order. A value split, globbed or
// evaluated changes them.
bool same_output(std::string a, std::string b) {
  if (a == b) return true;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// `text` with each $'...' of bash's messages (how it shows a name with
// characters it does not print as they are) decoded; one that a line
// break ends is no such quote.
std::string bash_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t open = text.find("$'", i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, open - i);
    size_t close = open + 2;
    while (close < text.size() && text[close] != '\'' && text[close] != '\n') {
      close += text[close] == '\\' ? 2 : 1;
    }
    if (close >= text.size() || text[close] == '\n') {  // no end: as written
      out += "$'";
      i = open + 2;
      continue;
    }
    out += ansi_c_decoded(
        std::string_view(text).substr(open + 2, close - open - 2));
    i = close + 1;
  }
  return out;
}

// Whether `out` holds a listing of the variables (`set`, `export`,
// `typeset` without operands, or such a listing run as a command name):
// it shows the values quoted, and an entry's value as its function made
// it, so the listing is no place to compare a value's text.
bool lists_values(const std::string& out) {
  static const std::regex kListing(
      "(^|[^A-Za-z0-9_])(export |readonly |declare -[-a-zA-Z]+ |typeset "
      "-[a-zA-Z]+ )?"
      "(_R0_)?(KORVANE_V_[0-9]+|E1)=");
  return std::regex_search(out, kListing);
}

// Whether a value's output is the token's with the value in its place, or
// the value without the line ends it ends in; under bash, names in its
// messages are compared as their own text (no probe holds "$'").
bool value_output(size_t shell, const std::string& with,
                  const std::string& token_out, const std::string& value,
                  const std::string* entry_value = nullptr) {
  // A command substitution drops the line ends a value ends in.
  std::string stripped = value;
  while (!stripped.empty() && stripped.back() == '\n') stripped.pop_back();
  const bool bash = kShells[shell] == std::string_view("/bin/bash");
  for (const std::string* v :
       {&value, static_cast<const std::string*>(&stripped), entry_value}) {
    if (v == nullptr) continue;
    if (same_output(with, replaced(token_out, *v))) return true;
    if (bash && same_output(bash_decoded(with),
                            replaced(bash_decoded(token_out), *v))) {
      return true;
    }
  }
  return false;
}

// The environment entry's value for `probe` where the entry holds the
// token as it is under a function (trim): the value is shown as that
// function made it. Otherwise nullptr.
const std::string* entry_value(const Section& token, const Section& probe) {
  if (token.env && probe.env && token.env->second == kToken) {
    return &probe.env->second;
  }
  return nullptr;
}

// Runs the token's section and one value's alone: a steady difference is
// a finding.
void confirm(size_t shell, const std::string& text, const Section& token,
             const Section& probe) {
  auto alone = [shell](const Section& s) -> std::optional<std::string> {
    std::optional<std::vector<std::string>> out = run_groups(shell, {{s}});
    if (!out) return std::nullopt;
    return (*out)[0];
  };
  // Output of processes that run at once (a pipeline) may interleave.
  const auto first = alone(token), second = alone(token), third = alone(token);
  const auto with = alone(probe), again = alone(probe);
  if (!first || !second || !third || !with || !again ||
      !same_output(*first, *second) || !same_output(*first, *third) ||
      !same_output(*with, *again) ||
      value_output(shell, *with, *first, probe.x, entry_value(token, probe))) {
    ++g_unsteady;
    return;
  }
  if (lists_values(*first)) {
    ++g_listings;
    return;
  }
  std::fprintf(stderr,
               "value changed under %s:\ntemplate:\n%s\nrendered:\n%s\n"
               "x: %s\nwith the token:\n%s\nwith the value:\n%s\n",
               kShells[shell], text.c_str(), probe.command->text.c_str(),
               probe.x.c_str(), first->c_str(), with->c_str());
  std::abort();
}

// Whether the placeholders of `text` name no parameter but x, y and
// run_dir.
bool only_x_and_y(const std::string& text) {
  for (const std::string& name : korvane::extract_param_refs(text)) {
    if (name != "x" && name != "y" && name != "run_dir") return false;
  }
  return true;
}

struct Template {
  std::string text, x, y;
  std::optional<korvane::fuzz::EnvironmentEntry> env;
  bool refused_at_load = false;
};

// The entry of `t` rendered with x and y, as the service sets it.
std::optional<std::pair<std::string, std::string>> rendered_env(
    const Template& t, const std::string& x, const std::string& y) {
  if (!t.env) return std::nullopt;
  const korvane::ValueMap params =
      korvane::Value::map({{"x", x}, {"y", y}}).as_map();
  auto value = korvane::tmpl::render(t.env->value, params, {});
  if (!value || value.value().find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(t.env->name, std::move(value).value());
}

// The runs of one template: hostile values in x and y (for the canary
// only), then the token in x, then each probe. `checked` is where the
// token's run is, or -1 when x has no reference.
Group runs_of(const Template& t,
              std::vector<korvane::tmpl::ShellCommand>* commands,
              int* checked) {
  Group group;
  *checked = -1;
  if (t.refused_at_load) return group;
  auto add = [&](std::optional<korvane::tmpl::ShellCommand> command,
                 const std::string& x, const std::string& y = "yv") {
    if (!command) {
      ++g_refused;
      return false;
    }
    commands->push_back(std::move(*command));
    group.push_back({&commands->back(), x, rendered_env(t, x, y)});
    return true;
  };
  if (auto hostile = render(t.text, t.x, t.y);
      !hostile || !hostile->variables.empty()) {
    add(std::move(hostile), t.x, t.y);
  }
  auto with_token = render(t.text, kToken, "yv");
  if (with_token && with_token->text.find(kToken) != std::string::npos) {
    std::abort();  // the value entered the text
  }
  bool refers = false;  // a reference to x is there to check
  for (const auto& variable :
       with_token ? with_token->variables : decltype(with_token->variables){}) {
    refers = refers || variable.second == kToken;
  }
  if (!add(std::move(with_token), kToken) || !refers) return group;
  *checked = static_cast<int>(group.size()) - 1;
  const std::string& text = group.back().command->text;
  // The text never depends on values: hostile ones render it the same.
  std::mt19937_64 random(std::hash<std::string>()(t.text));
  const size_t pieces = korvane::fuzz::hostile_piece_count();
  auto piece = [&] { return korvane::fuzz::hostile_piece(random() % pieces); };
  for (int i = 0; i < 8; ++i) {
    const std::string x = std::string(piece()) + piece();
    auto other = render(t.text, x, piece());
    ++g_text_compared;
    if (other && other->text != text) {
      std::fprintf(stderr, "values changed the text of:\n%s\nx: %s\n",
                   t.text.c_str(), x.c_str());
      std::abort();
    }
  }
  for (const char* probe : kProbes) {
    auto with_probe = render(t.text, probe, "yv");
    if (with_probe && with_probe->text != text) {
      std::fprintf(stderr, "the value changed the text of:\n%s\n",
                   t.text.c_str());
      std::abort();
    }
    add(std::move(with_probe), probe);
  }
  return group;
}

// Runs a batch of templates in one shell and compares each probe's output
// with the token's.
void check_batch(const std::vector<Template>& batch) {
  constexpr size_t kProbeCount = sizeof kProbes / sizeof kProbes[0];
  std::vector<korvane::tmpl::ShellCommand> commands;
  commands.reserve(batch.size() * (kProbeCount + 2));  // no reallocation
  std::vector<Group> groups;
  std::vector<std::pair<const Template*, int>> checked;
  for (const Template& t : batch) {
    int at = -1;
    Group group = runs_of(t, &commands, &at);
    if (group.empty()) continue;
    groups.push_back(std::move(group));
    checked.emplace_back(&t, at);
  }
  if (groups.empty()) return;
  for (size_t shell = 0; shell < kShellCount; ++shell) {
    std::optional<std::vector<std::string>> out = run_groups(shell, groups);
    if (!out) continue;
    size_t base = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      const int at = checked[g].second;
      for (size_t s = at + 1; at >= 0 && s < groups[g].size(); ++s) {
        ++g_compared;
        const std::string& token_out = (*out)[base + at];
        if (!value_output(shell, (*out)[base + s], token_out, groups[g][s].x,
                          entry_value(groups[g][at], groups[g][s]))) {
          confirm(shell, checked[g].first->text, groups[g][at], groups[g][s]);
        }
      }
      base += groups[g].size();
    }
  }
}

Template next_template(FuzzedDataProvider& in) {
  Template t;
  t.x = korvane::fuzz::hostile_value(in);
  t.y = korvane::fuzz::hostile_value(in);
  t.text = korvane::fuzz::shell_template(in);
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    t.env = korvane::fuzz::environment_entry(in);
  }
  ++g_templates;
  // As the alias check refuses it: a placeholder naming a parameter other
  // than x and y (the alias defines no other) is never run. One that the
  // reading refuses still renders, to show the run refuses it too.
  t.refused_at_load =
      !only_x_and_y(t.text) || (t.env && !only_x_and_y(t.env->value));
  if (t.refused_at_load || !korvane::tmpl::command_problems(t.text).empty()) {
    ++g_refused_at_load;
  }
  // As the alias check refuses it: a placeholder in a variable that the
  // shell or the loader acts on.
  if (t.env) {
    ++g_entries;
    if (korvane::tmpl::shell_acts_on(t.env->name) &&
        (korvane::tmpl::refers_to(t.env->value, "x") ||
         korvane::tmpl::refers_to(t.env->value, "y"))) {
      ++g_entries_refused;
      t.refused_at_load = true;
    }
  }
  return t;
}

}  // namespace

// Each input yields its own templates and then more from a generator
// seeded by it; each check runs its whole batch in one shell, since a
// shell start is the cost that counts. KORVANE_SHFUZZ_SHARE=1 only counts
// the templates refused at load.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (std::atexit(report), true);
  static const bool share_only = std::getenv("KORVANE_SHFUZZ_SHARE") != nullptr;
  (void)registered;
  constexpr size_t kTemplates = 24;
  std::vector<Template> batch;
  std::mt19937_64 random(std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  FuzzedDataProvider in(data, size);
  while (batch.size() < kTemplates && in.remaining_bytes() > 0) {
    batch.push_back(next_template(in));
  }
  while (batch.size() < kTemplates) {
    std::vector<uint8_t> bytes(256);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    FuzzedDataProvider generated(bytes.data(), bytes.size());
    batch.push_back(next_template(generated));
  }
  if (share_only) return 0;
  check_batch(batch);
  static long inputs = 0;
  if (++inputs % 100 == 0) print_counts();
  return 0;
}
