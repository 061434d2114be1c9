// Templates that dash and bash read in ways a load check can misjudge,
// through the real service, once with dash as /bin/sh and once with bash
// bound over /bin/sh for the service alone (a private mount namespace): each
// is refused at load, named with its alias and placeholder, or loads and
// hands a hostile value over intact, never run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kKey[] = "ReadingsKey-5e01b7";

struct Alias {
  const char* name;
  const char* command;
};

// Each ran a value as a command under dash or bash before it was refused.
const Alias kRefused[] = {
    {"d1", "cat <<EOF; y=$(\neval echo {x}\n)\nEOF"},
    {"d2", "msg=\"$(cat <<EOF)\"\ntrap {x} EXIT\nEOF"},
    {"d3", "cat <<EOF $(\neval echo {x}\nEOF\n)\nbody\nEOF"},
    {"d4", "cat <<A $(cat <<B)\na1\nA\ntrap {x} EXIT\nB"},
    {"d5", "set -- a\nfor v do eval echo {x}; done"},
    {"d6", "cat <<EOF\nEO\\\nF\n: <<X\nEOF\neval echo {x}\nX"},
    {"d7", "printf '[%s]\\n' \"cost: $\\{x}\""},
    {"d8", ". /dev/stdin <<EOF\necho {x}\nEOF"},
    {"d9", "eval 'alias e=eval'\ne echo {x}"},
    {"b1", "[[ {x} -eq 1 ]]"},
    {"b2", "(( {x} > 1 ))"},
    {"b3", "echo $[{x}+1]"},
    {"b4", "let n={x}+1"},
    {"b5", "declare -i n; n={x}"},
    {"b6", "a[{x}]=1"},
    {"b7", "printf -v {x} %s y"},
    {"b8", "read {x} <<EOF\nv\nEOF"},
    {"b9", "[[ -v {x} ]]"},
    {"b10", "for (( i={x}; i<2; i++ )); do :; done"},
    {"b11", "builtin eval echo {x}"},
    {"b12", "time eval echo {x}"},
    {"b13", "(( y = 1<<2 ))\neval echo {x}"},
    {"b14", "[ -v {x} ]"},
    {"b15", "PS4={x}\nset -x\n:"},
    // Not run, but split into words and globbed as cat's output.
    {"s1", "printf '[%s]' $(cat <<EOF\n{x}\nEOF\n)"},
    // bash writes both streams to a file the value names; dash refuses.
    {"c1", "echo hi >&{x}"},
    {"c2", "cat <&{x}"},
    {"c3", "echo hi {x}>&2"},
    // bash alone expands braces: eval{,} is `eval eval`.
    {"e1", "for i in {1..3}; do printf %s {x}; done"},
    {"e2", "mv -- dir/{x}.log{,.1}"},
    {"e3", "eval{,} {x}"},
    {"e4", "read{,} {x}"},
    {"e5", "printf %s {x}{,}"},
    // bash opens /dev/tcp/HOST/PORT as a connection.
    {"t1", "printf %s hi > {x}"},
    {"t2", "printf %s hi >/dev/tcp/{x}"},
    {"t3", "printf %s hi >\"/dev/\"{x}"},
    {"t4", "printf %s hi > \"$(printf %s {x})\""},
};

// Variables the shell or the loader act on take no placeholder in an
// alias's environment.
const Alias kRefusedEnvironment[] = {
    {"v1", "PS4: '+[{x}] '"},
    {"v2", "LD_PRELOAD: '{x}'"},
    {"v3", "BASH_ENV: '{x}'"},
    {"v4", "ENV: '{x}'"},
    {"v5", "IFS: '{x}'"},
    {"v6", "PATH: '/bin:{x}'"},
    {"v7", "'BASH_FUNC_f%%': '{x}'"},
};

struct Loaded {
  const char* name;
  const char* command;
  const char* prints = "@";  // what it prints, "@" standing for the value
};

// The safe forms beside them: each prints exactly the value.
const Loaded kLoaded[] = {
    {"subst_heredoc", "v=$(cat <<EOF\n{x}\nEOF\n)\nprintf %s \"$v\""},
    {"two_heredocs",
     "cat <<A >/dev/null; cat <<'B'; printf %s {x}\n{x}\nA\n"
     "{x}\nB",
     "@\n@"},
    {"for_do", "set -- a\nfor v do printf %s {x}; done"},
    {"named", "export V={x}\nprintf %s \"$V\""},
    {"after_subst", "ts=$(echo t)\nprintf %s {x}"},
    {"escaped", "printf %s \\{x}"},
    {"quoted_subst", "printf %s \"$(cat <<EOF\n{x}\nEOF\n)\""},
    // bash marks quoted bytes with \x01: an IFS holding it split values.
    {"ifs_x01", "IFS=$(printf '\\001'); printf '<%s>' {x} \"x{x}\" '{x}'",
     "<@><x@><@>"},
    {"ifs_many",
     "IFS=$(printf '\\001 *\\t'); for v in a{x}; do printf %s \"$v\"; done",
     "a@"},
    // Case patterns beside other text, the empty value included.
    {"case_prefix", "case {x}a in {x}*) printf %s {x};; *) printf no;; esac"},
    {"case_suffix", "case X{x} in X{x}) printf %s {x};; *) printf no;; esac"},
    {"case_star", "case a{x} in *{x}) printf %s {x};; *) printf no;; esac"},
    {"case_pair", "case {x}{x} in {x}{x}) printf %s {x};; *) printf no;; esac"},
    {"case_literal", "case zz in {x}) printf no;; *) printf %s {x};; esac"},
    // The subject a plain variable: bash lost an empty value in the pattern.
    {"case_var_prefix",
     "f={x}Y; case \"$f\" in {x}*) printf %s {x};; *) printf no;; esac"},
    {"case_var_suffix",
     "f=X{x}; case \"$f\" in X{x}) printf %s {x};; *) printf no;; esac"},
    {"case_var_star",
     "f=X{x}; case \"$f\" in *{x}) printf %s {x};; *) printf no;; esac"},
    {"case_var_pair",
     "f={x}{x}; case \"$f\" in {x}{x}) printf %s {x};; *) printf no;; "
     "esac"},
    // A redirection's source is a file, not a name read takes.
    {"read_source", "read -r v < /nonexistent/{x} 2>/dev/null\nprintf %s {x}"},
    {"fd_fixed", "printf %s {x} 3>&1 >&3"},
};

// The service under /bin/sh as it is (dash) or with bash bound over it.
enum class Shell { kDash, kBash };

// unshare(1), or "" where it is missing.
std::string unshare_tool() {
  for (const char* path : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Whether this machine lets a test give one process bash as /bin/sh (root
// in a private mount namespace).
bool can_bind_bash() {
  const std::string unshare = unshare_tool();
  return !unshare.empty() && ::access("/bin/bash", X_OK) == 0 &&
         run_to_end(std::make_unique<Process>(std::vector<std::string>{
                        unshare, "-m", "/bin/sh", "-c",
                        "mount --bind /bin/bash /bin/sh 2>/dev/null && "
                        "/bin/sh -c '[ -n \"$BASH_VERSION\" ]'"}))
                 .status == 0;
}

std::unique_ptr<Process> start(const ServiceDir& s, Shell shell) {
  if (shell == Shell::kDash) return s.start();
  return s.start_wrapped({unshare_tool(), "-m", "/bin/sh", "-c",
                          "mount --bind /bin/bash /bin/sh && exec \"$@\"",
                          "sh"});
}

template <typename Each>
std::string aliases_of(const Each* begin, const Each* end, std::string* names) {
  std::string aliases;
  for (const Each* a = begin; a != end; ++a) {
    aliases += literal_alias(a->name, {"x"}, a->command);
    *names += std::string(names->empty() ? "" : ", ") + a->name;
  }
  return aliases;
}

std::string printed(std::string_view prints, const std::string& value) {
  std::string out;
  for (char c : prints) {
    if (c == '@') {
      out += value;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class ShellReadingsTest : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    if (GetParam() == Shell::kBash && !can_bind_bash()) {
      GTEST_SKIP() << "no private mount namespace to bind bash over /bin/sh";
    }
  }
};

TEST_P(ShellReadingsTest, EachIsRefusedAtLoadNamedWithItsPlaceholder) {
  ServiceDir s;
  std::string names;
  std::string aliases =
      aliases_of(std::begin(kRefused), std::end(kRefused), &names);
  for (const Alias& a : kRefusedEnvironment) {
    aliases +=
        literal_alias(a.name, {"x"}, "true",
                      std::string("  environment: {") + a.command + "}\n");
    names += std::string(", ") + a.name;
  }
  s.dir.write("aliases/a.yaml", aliases);
  s.dir.write("auth/users.yaml", user_file("ann", "[" + names + "]", kKey));
  Finished f = run_to_end(start(s, GetParam()));
  EXPECT_EQ(f.status, 1);
  for (const Alias& a : kRefused) {
    EXPECT_THAT(f.err,
                HasSubstr(std::string("ERROR: a.yaml: alias '") + a.name +
                          "': 'command' placeholder '{x}' cannot "
                          "stand "));
  }
  for (const Alias& a : kRefusedEnvironment) {
    EXPECT_THAT(f.err, HasSubstr(std::string("ERROR: a.yaml: alias '") +
                                 a.name + "': environment variable '"));
    EXPECT_THAT(f.err, HasSubstr("' cannot take the placeholder '{x}'"));
  }
}

TEST_P(ShellReadingsTest, TheSafeFormsLoadAndKeepTheValue) {
  ServiceDir s;
  std::string names;
  std::string aliases =
      aliases_of(std::begin(kLoaded), std::end(kLoaded), &names);
  aliases +=
      literal_alias("which", {"x"}, "test -z \"$BASH_VERSION\" || printf b");
  s.dir.write("aliases/a.yaml", aliases);
  s.dir.write("auth/users.yaml",
              user_file("ann", "[" + names + ", which]", kKey));
  std::unique_ptr<Process> service = start(s, GetParam());
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  const auto call = [&](const std::string& alias, const std::string& x) {
    return http(
        "POST", s.url("/v1/" + alias),
        {"Content-Type: application/json", std::string("X-API-Key: ") + kKey},
        nlohmann::json{{"x", x}}.dump());
  };
  // The shell the service's runs get is the one this case is about.
  EXPECT_EQ(call("which", "").body, GetParam() == Shell::kBash ? "b" : "");
  const std::string m = s.dir.file("PWNED");
  const std::string values[] = {"a[$(touch " + m + ")]",
                                "x; touch " + m,
                                "`touch " + m + "` *",
                                "EOF\nA\nB\n)",
                                "$\\{x} '\"\\",
                                "-v",
                                "",
                                "\x01*\x01 a\x01",
                                "a  b\t* $(touch " + m + ")",
                                "/dev/tcp/127.0.0.1/9"};
  for (const Loaded& a : kLoaded) {
    for (const std::string& value : values) {
      SCOPED_TRACE(std::string(a.name) + " with " + value);
      HttpResult r = call(a.name, value);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, printed(a.prints, value));
      EXPECT_FALSE(std::filesystem::exists(m));
      std::filesystem::remove(m);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellReadingsTest,
                         ::testing::Values(Shell::kDash, Shell::kBash),
                         [](const auto& info) {
                           return info.param == Shell::kDash ? "Dash"
                                                             : "BashAsSh";
                         });

}  // namespace
}  // namespace korvane::e2e
