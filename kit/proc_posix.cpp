// POSIX child processes through posix_spawnp and a pipe; contract in
// kit/proc.h.
#include "kit/proc.h"

#include "kit/scope.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;

namespace {

// The descriptors the child gets, opened here so that a file that cannot be
// opened is told apart from a program that is not there (posix_spawnp
// reports both as ENOENT).
struct ChildFiles {
  int in = -1;
  int out = -1;
  int err = -1;
  int folder = -1;
  int pipe_read = -1;
  int pipe_write = -1;
};

void close_all(ChildFiles* f) {
  for (int* fd : {&f->in, &f->out, &f->err, &f->folder, &f->pipe_read, &f->pipe_write}) {
    if (*fd != -1) close(*fd);
    *fd = -1;
  }
}

// Opens where one output stream goes: *child_fd is the descriptor the
// child gets (a file kept in *owned, or the pipe's write end), -1 to leave
// it this process's own. false when it cannot be opened.
bool open_output(int32_t to, const char* path, int* owned, ChildFiles* f, int* child_fd) {
  *child_fd = -1;
  switch (to) {
    case PROC_TO_FILE:
      if (!path) return false;
      *owned = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      *child_fd = *owned;
      return *owned != -1;
    case PROC_TO_NOTHING:
      *owned = open("/dev/null", O_WRONLY | O_CLOEXEC);
      *child_fd = *owned;
      return *owned != -1;
    case PROC_TO_PARENT: return true;
    default:
      if (f->pipe_write == -1) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        f->pipe_read = fds[0];
        f->pipe_write = fds[1];
      }
      *child_fd = f->pipe_write;
      return true;
  }
}

int64_t micros(const timeval& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000 + static_cast<int64_t>(t.tv_usec);
}

}  // namespace

int32_t proc_run_with(const char* const* argv, const ProcOptions* options, ProcUsage* usage) {
  if (usage) *usage = {-1, -1, -1};
  if (!argv || !argv[0] || !options) return -1;
  ChildFiles f;
  auto close_files = on_scope_exit([&] { close_all(&f); });
  f.in = open(options->in_path ? options->in_path : "/dev/null", O_RDONLY | O_CLOEXEC);
  if (f.in == -1) return -1;
  if (options->folder) {
    f.folder = open(options->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.folder == -1) return -1;
  }
  int out_fd = -1;
  int err_fd = -1;
  if (!open_output(options->out_to, options->out_path, &f.out, &f, &out_fd)) return -1;
  if (!open_output(options->err_to, options->err_path, &f.err, &f, &err_fd)) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  auto destroy = on_scope_exit([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_adddup2(&actions, f.in, 0);
  if (out_fd != -1) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd != -1) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (f.folder != -1) posix_spawn_file_actions_addfchdir_np(&actions, f.folder);
  pid_t pid = 0;
  // posix_spawnp takes char* const[] for history's sake; it does not write there.
  char* const* args = const_cast<char* const*>(argv);
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, args, environ);
  if (spawned != 0) return spawned == ENOENT ? PROC_NOT_FOUND : -1;
  if (f.pipe_write != -1) {
    close(f.pipe_write);  // the pipe ends when the child's copies close
    f.pipe_write = -1;
    char buf[4096];
    for (;;) {
      const ssize_t got = read(f.pipe_read, buf, sizeof buf);
      if (got > 0) {
        if (options->sink) options->sink(options->context, buf, static_cast<int32_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
  }
  int status = 0;
  rusage use = {};
  while (wait4(pid, &status, 0, &use) == -1)
    if (errno != EINTR) return -1;
  if (usage) {
    usage->wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    usage->cpu_us = micros(use.ru_utime) + micros(use.ru_stime);
    usage->peak_kib = use.ru_maxrss;  // KiB on Linux
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int32_t proc_set_env(const char* name, const char* value) {
  if (!value || !*value) return unsetenv(name) == 0 ? 0 : -1;
  return setenv(name, value, 1) == 0 ? 0 : -1;
}
