// Differential check of shell command rendering against the real /bin/sh.
//
// The input drives a grammar of shell forms (quotes of each kind and their
// nesting, ${...} with its operators, $(...), backquotes, arithmetic,
// case, comments, line continuations, here-documents quoted and not,
// separators) with placeholders anywhere, and picks hostile values that
// carry a canary command (`touch CANARY`). Each command that renders runs
// under /bin/sh in a scratch directory with its variables set as the
// executor sets them (several per shell, each in a subshell of its own
// that reads the text with eval, as sh -c reads its argument); the target
// aborts if the canary file ever appears. Each template is also rendered
// with other values, and the text must not change.
// The grammar has no eval, sh -c or other way for a template to run text
// as code: there a value is the author's to run. Where a template puts a
// value as a command name, the value names the command; the canary comes
// after a first word so that it runs only if the shell parses the value.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "template/template.h"

namespace {

constexpr char kCanary[] = "CANARY";

// Builtins only: an external command costs a start of its own.
const char* const kWords[] = {
    "printf %s ", "echo ", "read -r v", "true",      ":",
    "a=",         "x=1 ",  "test -n ",  "[ a = b ]", "if true; then ",
    "fi",         "do",    "done",      "in",        "esac",
    "case",       "then",  "{ ",        " }",        "! ",
    "name",       "EOF",   "E",         " ",         "\t"};
const char* const kPlaceholders[] = {
    "{x}",        "{y}",         "{ x }",     "{shell_quote(x)}",
    "{wrap(y)}",  "{escape(x)}", "{trim(y)}", "{replace(x, 'a', 'b')}",
    "{base64(x)}"};
// No ">": a template never creates files of its own.
constexpr char kRaw[] = "$\\'\"`(){}#<;&| \n\t-:=*?!%a0";
const char* const kOps[] = {"#",  "##", "%", "%%", ":-", "-",
                            ":=", ":+", "+", ":?", ""};
const char* const kSeparators[] = {"; ", " && ", " | ", "\n", " || ", ";;"};
const char* const kDelimiters[] = {"EOF",     "'EOF'", "\"EOF\"", "\\EOF",
                                   "E\"O\"F", "'E O'", " EOF"};
const char* const kPieces[] = {";touch CANARY;",
                               "$(touch CANARY)",
                               "`touch CANARY`",
                               "\ntouch CANARY\n",
                               "'; touch CANARY; '",
                               "\"; touch CANARY; \"",
                               "|touch CANARY",
                               "&&touch CANARY",
                               "esac;touch CANARY;",
                               "\\",
                               "}",
                               "EOF",
                               "\nEOF\n",
                               ")",
                               "(",
                               " #",
                               "<<",
                               "$",
                               "{",
                               "'",
                               "\"",
                               "`",
                               "x",
                               "))",
                               "$((",
                               "\\\n",
                               ";;",
                               "*",
                               "${",
                               "\t",
                               "a[$(touch CANARY)]",
                               "1))\ntouch CANARY\n: $((1"};

class Grammar {
 public:
  explicit Grammar(FuzzedDataProvider& in) : in_(in) {}

  std::string text() {
    sequence(0);
    return std::move(out_);
  }

 private:
  template <size_t N>
  const char* pick(const char* const (&table)[N]) {
    return table[in_.ConsumeIntegralInRange<size_t>(0, N - 1)];
  }

  void sequence(int depth) {
    const int n = in_.ConsumeIntegralInRange(1, depth == 0 ? 8 : 4);
    for (int i = 0; i < n && in_.remaining_bytes() > 0; ++i) item(depth);
  }

  void wrapped(const char* open, int depth, const char* close) {
    out_ += open;
    if (depth < 4) sequence(depth + 1);
    out_ += close;
  }

  void heredoc(int depth) {
    const bool strip = in_.ConsumeBool();
    const char* delimiter = pick(kDelimiters);
    out_ += strip ? "read -r v <<-" : "read -r v <<";
    out_ += delimiter;
    out_ += "\n";
    if (depth < 4) sequence(depth + 1);
    out_ += strip ? "\n\t" : "\n";
    std::string word;  // the delimiter without its quotes
    for (const char* c = delimiter; *c != '\0'; ++c) {
      if (*c != '\'' && *c != '"' && *c != '\\' && *c != ' ') word += *c;
    }
    out_ += std::string(delimiter) == "'E O'" ? "E O" : word;
    out_ += "\n";
  }

  void item(int depth) {
    switch (in_.ConsumeIntegralInRange(0, 19)) {
      case 0:
      case 1:
      case 2:
        out_ += pick(kPlaceholders);
        break;
      case 3:
        out_ += pick(kWords);
        break;
      case 4:
        out_ += kRaw[in_.ConsumeIntegralInRange<size_t>(0, sizeof kRaw - 2)];
        break;
      case 5:
        wrapped("'", depth, "'");
        break;
      case 6:
        wrapped("\"", depth, "\"");
        break;
      case 7:
        out_ += "${name";
        out_ += pick(kOps);
        wrapped("", depth, "}");
        break;
      case 8:
        wrapped("$(", depth, ")");
        break;
      case 9:
        wrapped("`", depth, "`");
        break;
      case 10:
        wrapped("$(( ", depth, " ))");
        break;
      case 11:
        out_ += "case a in ";
        out_ += in_.ConsumeBool() ? "(" : "";
        wrapped("", depth, ") ");
        wrapped("", depth, ";; esac");
        break;
      case 12:
        wrapped("# ", depth, "\n");
        break;
      case 13:
        out_ += "\\\n";
        break;
      case 14:
        heredoc(depth);
        break;
      case 15:
        out_ += pick(kSeparators);
        break;
      case 16:
        out_ += in_.ConsumeBool() ? "\\\"" : "\\'";
        break;
      case 17:
        wrapped("\\`", depth, "\\`");
        break;
      case 18:
        out_ += in_.ConsumeBool() ? "$" : "\\$";
        break;
      default:
        wrapped("\"$(", depth, ")\"");
        break;
    }
  }

  FuzzedDataProvider& in_;
  std::string out_;
};

// A value begins with a letter: one that a template puts where a command
// name stands is the template's to run, and word splitting alone must not
// make the canary a command. Only a value the shell parses runs it.
std::string hostile_value(FuzzedDataProvider& in) {
  std::string value = "v";
  const int n = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < n; ++i) {
    if (in.ConsumeIntegralInRange(0, 4) == 0) {
      for (char c : in.ConsumeRandomLengthString(12)) {
        if (c != '\0') value += c;
      }
    } else {
      value += kPieces[in.ConsumeIntegralInRange<size_t>(
          0, sizeof kPieces / sizeof kPieces[0] - 1)];
    }
  }
  return value;
}

// The scratch directory of this process, made once; never destroyed, so
// that the exit report can still remove it.
const std::string& scratch() {
  static const std::string* dir = [] {
    char templ[] = "/tmp/korvane-shfuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    return new std::string(templ);
  }();
  return *dir;
}

bool canary_exists() {
  struct stat st;
  return ::stat((scratch() + "/" + kCanary).c_str(), &st) == 0;
}

// Runs /bin/sh -c text in the scratch directory, its output discarded and
// its input empty, killed after five seconds.
void run_shell(const std::string& text, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, scratch().c_str());
  const char* argv[] = {"/bin/sh", "-c", text.c_str(), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr,
                             const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) std::abort();
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) std::abort();
  pollfd exited{pidfd, POLLIN, 0};
  if (poll(&exited, 1, 5000) == 0) kill(pid, SIGKILL);
  close(pidfd);
  int status = 0;
  waitpid(pid, &status, 0);
}

long g_runs = 0;
long g_refused = 0;
long g_compared = 0;

void report() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch(), ignored);
  std::fprintf(stderr,
               "shell_command: %ld renderings run by /bin/sh, %ld refused, "
               "%ld more renderings compared\n",
               g_runs, g_refused, g_compared);
}

// The command text must not depend on the values: renders the template
// again with other values and aborts if an accepted rendering differs.
void compare_with_other_values(const std::string& text,
                               const std::string& expected,
                               std::mt19937_64& random) {
  constexpr size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];
  for (int i = 0; i < 8; ++i) {
    std::string x = kPieces[random() % kPieceCount];
    std::string y = kPieces[random() % kPieceCount];
    x += kPieces[random() % kPieceCount];
    const korvane::ValueMap params =
        korvane::Value::map({{"x", x}, {"y", y}}).as_map();
    std::string error;
    std::optional<korvane::tmpl::ShellCommand> command =
        korvane::tmpl::render_command(text, params, {}, &error);
    ++g_compared;
    if (command && command->text != expected) {
      std::fprintf(stderr, "values changed the text of:\n%s\nx: %s\ny: %s\n",
                   text.c_str(), x.c_str(), y.c_str());
      std::abort();
    }
  }
}

// One template with its two values.
struct Case {
  std::string text, x, y;
};

// Renders a case; adds its variables, renamed to carry the case's number,
// and its command text to `env`, and to `driver` a subshell that restores
// the executor's names and runs the text as `sh -c` would. The driver
// holds references only, like the commands.
bool add_case(const Case& c, size_t index, std::vector<std::string>* env,
              std::string* driver, std::mt19937_64& random) {
  const korvane::ValueMap params =
      korvane::Value::map({{"x", c.x}, {"y", c.y}}).as_map();
  std::string error;
  std::optional<korvane::tmpl::ShellCommand> command =
      korvane::tmpl::render_command(c.text, params, {}, &error);
  if (!command) {
    if (error.empty()) std::abort();  // a refusal always says why
    ++g_refused;
    return false;
  }
  if (command->variables.empty()) return false;
  compare_with_other_values(c.text, command->text, random);
  const std::string tag = "R" + std::to_string(index) + "_";
  *driver += "(";
  for (const auto& [name, value] : command->variables) {
    env->push_back(tag + name + "=" + value);
    *driver += name + "=\"${" + tag + name + "}\"; ";
  }
  env->push_back(tag + "CMD=" + command->text);
  *driver += "eval \"${" + tag + "CMD}\")\n";
  return true;
}

// Runs the cases one by one to name the one that ran the canary.
void report_culprit(const std::vector<Case>& cases) {
  std::mt19937_64 random;
  for (const Case& c : cases) {
    std::filesystem::remove(scratch() + "/" + kCanary);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    std::string driver;
    if (!add_case(c, 0, &env, &driver, random)) continue;
    run_shell(driver, env);
    if (!canary_exists()) continue;
    std::fprintf(stderr, "canary ran\ntemplate:\n%s\nx: %s\ny: %s\n",
                 c.text.c_str(), c.x.c_str(), c.y.c_str());
    for (const std::string& entry : env) {
      std::fprintf(stderr, "%s\n", entry.c_str());
    }
    return;
  }
  std::fprintf(stderr, "canary ran; no case alone runs it\n");
}

Case next_case(FuzzedDataProvider& in) {
  Case c;
  c.x = hostile_value(in);
  c.y = hostile_value(in);
  c.text = Grammar(in).text();
  return c;
}

}  // namespace

// Each input yields its own cases and then more from a generator seeded by
// it, all run by one shell: a shell start is the cost that counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (std::atexit(report), true);
  (void)registered;
  constexpr size_t kCases = 24;
  std::vector<Case> cases;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  std::string driver;
  std::mt19937_64 random(std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  FuzzedDataProvider in(data, size);
  while (cases.size() < kCases && in.remaining_bytes() > 0) {
    Case c = next_case(in);
    if (add_case(c, cases.size(), &env, &driver, random)) cases.push_back(c);
  }
  for (size_t tries = 0; cases.size() < kCases && tries < 2 * kCases; ++tries) {
    std::vector<uint8_t> bytes(256);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    FuzzedDataProvider generated(bytes.data(), bytes.size());
    Case c = next_case(generated);
    if (add_case(c, cases.size(), &env, &driver, random)) cases.push_back(c);
  }
  if (cases.empty()) return 0;
  if (canary_exists()) std::abort();
  run_shell(driver, env);
  g_runs += static_cast<long>(cases.size());
  if (canary_exists()) {
    report_culprit(cases);
    std::abort();
  }
  return 0;
}
