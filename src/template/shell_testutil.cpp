/*
 * Runs a command string under /bin/sh -c with extra environment variables and returns everything
 * it writes to standard output, discarding standard error. nested_backquotes builds a printf
 * template that puts the placeholder inside a given number of quoted backquote substitutions.
 */
#include "template/shell_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvane::tmpl {

std::string run_shell(
    const std::string& command,
    const std::vector<std::pair<std::string, std::string>>& variables) {
  // The strings are kept alive here because envp points into their buffers until the spawn.
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) {
    entries.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (const std::string& e : entries)
    envp.push_back(const_cast<char*>(e.c_str()));
  // The given variables come before the inherited environment.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr,
                        const_cast<char**>(argv), envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read returns 0 once the child exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  // The exit status is ignored; callers judge only by the output.
  waitpid(pid, &status, 0);
  return out;
}

// Depth 1 gives: printf %s "`printf %s {x}`".
std::string nested_backquotes(int depth) {
  std::string text = "printf %s ";
  for (int i = 0; i < depth; ++i) text += "\"`printf %s ";
  text += "{x}";
  for (int i = 0; i < depth; ++i) text += "`\"";
  return text;
}

}  // namespace korvane::tmpl
