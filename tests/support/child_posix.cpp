// The interactive child process of the terminal tests: pipes, a pseudo
// terminal and poll; contract in tests/support/child.h.
#include "tests/support/child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// The process's own environment, which child_environment copies before applying the test's
// changes.
extern char** environ;

namespace {

// The inherited environment with how.env applied.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  // The text before the first '=', or the whole entry when it has none, so a bare "NAME" matches
  // an inherited "NAME=value".
  auto name_of = [](const std::string& v) { return v.substr(0, v.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool changed = false;
    // Any inherited entry named in changes is dropped; only changes holding '=' are added back, so
    // {"TORVANE_WINDIR"} removes the variable and "TORVANE_WINDIR=/w" replaces it.
    for (const std::string& c : changes) changed = changed || name_of(c) == name_of(v);
    if (!changed) env.push_back(v);
  }
  for (const std::string& c : changes)
    if (c.find('=') != std::string::npos) env.push_back(c);
  return env;
}

// Resetting to -1 makes a second close of the same descriptor a no-op.
void close_fd(int* fd) {
  if (*fd != -1) close(*fd);
  *fd = -1;
}

}  // namespace

Child child_start(const ChildStart& how) {
  // Answers written to a program that has already ended must not end the test.
  signal(SIGPIPE, SIG_IGN);
  Child c;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // O_CLOEXEC keeps the test's pipe ends out of the child; the dup2 actions below give it its own
  // copies as 0 and 1.
  if (pipe2(in, O_CLOEXEC) != 0) return c;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return c;
  }
  std::string terminal_name;
  int terminal = -1;
  if (how.err_terminal) {
    // The child opens the terminal's other side by name as its standard error; O_NOCTTY keeps that
    // terminal from becoming anyone's controlling terminal.
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal != -1 && grantpt(terminal) == 0 && unlockpt(terminal) == 0 && ptsname(terminal))
      terminal_name = ptsname(terminal);
  }
  std::vector<std::string> env = child_environment(how.env);
  std::vector<char*> envp;
  // envp points into env's strings, so env must outlive posix_spawn.
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = how.program;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (how.err_terminal)
    posix_spawn_file_actions_addopen(&actions, 2, terminal_name.c_str(), O_WRONLY | O_NOCTTY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 2, how.err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!how.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, how.folder.c_str());
  pid_t pid = -1;
  // When a terminal was asked for but has no name, the spawn is skipped and -1 takes the failure
  // path.
  const bool ready = !how.err_terminal || !terminal_name.empty();
  const int spawned =
      ready ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) : -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's pipe ends so that closing c.in gives the child end of input and
  // its exit gives the test end of output.
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close_fd(&terminal);
    return c;
  }
  c.pid = pid;
  c.in = in[1];
  c.out = out[0];
  c.err = terminal;
  return c;
}

bool child_write(Child& c, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(c.in, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool child_read_until(const Child& c, std::string* out, const std::string& what, int timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (out->find(what) == std::string::npos) {
    pollfd fd{c.out, POLLIN, 0};
    // Waiting at most one second at a time lets the deadline be checked even when the child is
    // silent.
    if (poll(&fd, 1, 1000) < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // POLLHUP is read too, so the output's end comes back as a read of 0 and returns false.
    if (!(fd.revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    const ssize_t n = read(c.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

ChildEnd child_finish(Child& c, const std::string& out_so_far) {
  ChildEnd end;
  end.out = out_so_far;
  close_fd(&c.in);
  if (c.out != -1) (void)child_read_until(c, &end.out, std::string(1, '\0'));  // to the end
  close_fd(&c.out);
  if (c.pid != -1) {
    int status = 0;
    while (waitpid(c.pid, &status, 0) == -1 && errno == EINTR) {
    }
    // A child ended by SIGTERM (15) gives 128 + 15 = 143.
    end.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    c.pid = -1;
  }
  if (c.err != -1) {
    // The program has ended: what its terminal holds is all there is.
    (void)fcntl(c.err, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(c.err, buf, sizeof buf)) > 0) end.err.append(buf, static_cast<size_t>(n));
    close_fd(&c.err);
  }
  return end;
}
