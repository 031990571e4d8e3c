// The terminal stand-in's text side: questions and texts on standard output
// (UTF-8, converted from GBK), the progress line on standard error, and
// standard input read straight from its descriptor, so that a dialog at work
// can wait for input, posted messages and Ctrl-C together. Contracts in
// kit/win_term_internal.h. Builds on kit/con.h for the conversion.
#include "kit/win_term_internal.h"

#include "kit/con.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Standard input, read through a buffer of our own (stdio's would hide
// lines it has already taken from the descriptor from a poll).
char in_buf[4096];
size_t in_len = 0;
size_t in_pos = 0;

// Set by Ctrl-C while a dialog runs: from then on the input has ended.
volatile sig_atomic_t interrupted = 0;
// Dialogs may nest: the outermost one takes SIGINT and gives it back.
int interrupt_depth = 0;
struct sigaction saved_interrupt{};

// A byte is written for each posted message and for Ctrl-C, so that a wait
// for input wakes for them too.
int wake_fds[2] = {-1, -1};
std::once_flag wake_once;

// The progress line on standard error: whether a rewritten line is open,
// and the last text shown without its digits.
bool progress_open = false;
char progress_shape[256];

void make_wake_pipe() {
  if (pipe(wake_fds) != 0) {
    wake_fds[0] = wake_fds[1] = -1;
    return;
  }
  for (int fd : wake_fds) {
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

void write_wake_byte() {
  // A full pipe wakes the waiter as well as one more byte would.
  if (wake_fds[1] != -1) (void)!write(wake_fds[1], "", 1);
}

void on_interrupt(int) {
  interrupted = 1;
  write_wake_byte();
}

int next_char() {
  if (!win_term_fill_input()) return EOF;
  return static_cast<unsigned char>(in_buf[in_pos++]);
}

}  // namespace

bool win_term_copy(char* dst, size_t capacity, const char* src) {
  size_t len = std::strlen(src);
  if (len >= capacity) return false;
  std::memcpy(dst, src, len + 1);
  return true;
}

void win_term_put_gbk(const char* text, FILE* out) {
  const size_t len = std::strlen(text);
  if (len > (INT32_MAX - 1) / 4) return;
  const int32_t capacity = static_cast<int32_t>(len) * 4 + 1;
  // Not sys_alloc: what the stand-in shows stays out of the fault seam's count.
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(capacity)));
  if (!buf) return;
  const int32_t n = con_for_display(CON_GBK_TO_UTF8, text, static_cast<int32_t>(len), buf, capacity);
  if (n > 0) std::fwrite(buf, 1, static_cast<size_t>(n), out);
  std::free(buf);
}

void win_term_put_heading(const char* gbk) {
  std::fputs("== ", stdout);
  win_term_put_gbk(gbk);
  std::fputs(" ==\n", stdout);
}

bool win_term_fill_input() {
  if (in_pos < in_len) return true;
  for (;;) {
    if (interrupted) return false;
    ssize_t n = read(0, in_buf, sizeof in_buf);
    if (n > 0) {
      in_pos = 0;
      in_len = static_cast<size_t>(n);
      return true;
    }
    if (n == 0 || errno != EINTR) return false;
  }
}

bool win_term_input_buffered() { return in_pos < in_len; }

int win_term_read_line(char* line) {
  std::fflush(stdout);
  int len = 0;
  bool too_long = false;
  int c = next_char();
  if (c == EOF) return WIN_TERM_LINE_EOF;
  while (c != EOF && c != '\n') {
    if (len < WIN_TERM_LINE_SIZE - 1) line[len++] = static_cast<char>(c);
    else too_long = true;
    c = next_char();
  }
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == ' ')) --len;
  line[len] = '\0';
  return too_long ? WIN_TERM_LINE_TOO_LONG : len;
}

int win_term_read_answer() {
  char line[WIN_TERM_LINE_SIZE];
  for (;;) {
    int n = win_term_read_line(line);
    if (n == WIN_TERM_LINE_EOF) return 0;
    if (n == 0 || std::strcmp(line, "y") == 0 || std::strcmp(line, "Y") == 0) return 1;
    if (std::strcmp(line, "n") == 0 || std::strcmp(line, "N") == 0) return 0;
    std::fputs("Answer with Enter or y (OK), or n (Cancel).\n", stdout);
  }
}

void win_term_take_interrupt() {
  std::call_once(wake_once, make_wake_pipe);
  if (interrupt_depth++ > 0) return;
  struct sigaction take{};
  take.sa_handler = on_interrupt;
  sigemptyset(&take.sa_mask);
  (void)sigaction(SIGINT, &take, &saved_interrupt);
}

void win_term_release_interrupt() {
  if (interrupt_depth > 0 && --interrupt_depth == 0) (void)sigaction(SIGINT, &saved_interrupt, nullptr);
}

bool win_term_interrupted() { return interrupted != 0; }

void win_term_wake() {
  std::call_once(wake_once, make_wake_pipe);
  write_wake_byte();
}

bool win_term_wait_for_event(bool watch_input, bool (*ready)()) {
  std::call_once(wake_once, make_wake_pipe);
  pollfd fds[2] = {{wake_fds[0], POLLIN, 0}, {0, POLLIN, 0}};
  nfds_t count = watch_input ? 2 : 1;
  if (ready() || interrupted) return false;
  int r = poll(fds, count, -1);
  if (fds[0].revents & POLLIN) {
    char drain[64];
    while (read(wake_fds[0], drain, sizeof drain) > 0) {
    }
  }
  return r > 0 && watch_input && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void win_term_show_progress(const char* text) {
  if (isatty(2)) {
    std::fputs("\r\x1b[K", stderr);
    win_term_put_gbk(text, stderr);
    progress_open = true;
  } else {
    // Without a terminal to rewrite a line in, a new line comes only for a
    // new step, not for each figure.
    char shape[sizeof progress_shape];
    size_t n = 0;
    for (const char* c = text; *c && n + 1 < sizeof shape; ++c) {
      if (*c < '0' || *c > '9') shape[n++] = *c;
    }
    shape[n] = '\0';
    if (std::strcmp(shape, progress_shape) == 0) return;
    std::memcpy(progress_shape, shape, n + 1);
    win_term_put_gbk(text, stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

void win_term_end_progress() {
  if (progress_open) std::fputc('\n', stderr);
  std::fflush(stderr);
  progress_open = false;
  progress_shape[0] = '\0';
}
