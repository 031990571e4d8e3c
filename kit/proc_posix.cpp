// POSIX child processes through posix_spawnp and a pipe; contract in
// kit/proc.h.
#include "kit/proc.h"

#include "kit/scope.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;

int32_t proc_run(const char* const* argv, ProcSink sink, void* context, const char* err_path) {
  if (!argv || !argv[0]) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  bool write_open = true;
  auto close_fds = on_scope_exit([&] {
    close(fds[0]);
    if (write_open) close(fds[1]);
  });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto destroy = on_scope_exit([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (err_path)
    posix_spawn_file_actions_addopen(&actions, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  // posix_spawnp takes char* const[] for history's sake; it does not write there.
  char* const* args = const_cast<char* const*>(argv);
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, args, environ);
  if (spawned != 0) return spawned == ENOENT ? PROC_NOT_FOUND : -1;
  close(fds[1]);  // the pipe ends when the child's copies close
  write_open = false;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got > 0) sink(context, buf, static_cast<int32_t>(got));
    else if (got == 0 || errno != EINTR) break;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int32_t proc_set_env(const char* name, const char* value) {
  if (!value || !*value) return unsetenv(name) == 0 ? 0 : -1;
  return setenv(name, value, 1) == 0 ? 0 : -1;
}
