// The terminal stand-in for the Windows calls of kit/win.h; contracts there.
// Windows are entries of a small table, a modal dialog or message box is a
// question on standard output (UTF-8, converted from GBK) answered by one
// line of standard input, read straight from its descriptor so that a dialog
// at work can wait for input and posted messages together. Builds on
// kit/sys.h for the Windows folder and on POSIX threads.
#include "kit/win.h"

#include "kit/con.h"
#include "kit/sys.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// A window of the stand-in: the program's own windows and dialogs, or the
// window of another process that the single-instance test found.
struct HWND__ {
  bool used;
  bool foreign;
  bool dialog;
  bool ended;
  INT_PTR result;
  WNDPROC proc;
  DLGPROC dialog_proc;
  RECT rect;
  char text[256];
  struct Control {
    int id;
    bool disabled;
    char text[256];
  } controls[8];
  int control_count;
  // A control as a window (GetDlgItem): its dialog and id.
  HWND__* parent;
  int control_id;
};

struct ITEMIDLIST {
  bool has_path;
  char path[MAX_PATH];
};

namespace {

constexpr int WINDOW_COUNT = 16;
HWND__ windows[WINDOW_COUNT];
HWND__ foreign_window;

constexpr int CLASS_COUNT = 8;
struct WindowClass {
  char name[64];
  WNDPROC proc;
};
WindowClass classes[CLASS_COUNT];
int class_count = 0;

constexpr int QUEUE_SIZE = 64;
MSG queue[QUEUE_SIZE];
int queued = 0;
// Guards the queue: a worker thread may post while the dialog's thread
// takes messages out.
std::mutex queue_lock;
// A byte is written for each posted message and for Ctrl-C, so that a wait
// for input wakes for them too.
int wake_fds[2] = {-1, -1};
std::once_flag wake_once;

// Standard input, read through a buffer of our own (stdio's would hide
// lines it has already taken from the descriptor from a poll).
char in_buf[4096];
size_t in_len = 0;
size_t in_pos = 0;
// Set by Ctrl-C while a dialog runs: from then on the input has ended.
volatile sig_atomic_t interrupted = 0;

// The progress line on standard error: whether a rewritten line is open,
// and the last text shown without its digits.
bool progress_open = false;
char progress_shape[256];

int com_depth = 0;
IMalloc task_allocator;

// Handles of CreateMutexA: the lock file's descriptor, -1 when free.
constexpr int MUTEX_COUNT = 8;
int mutex_fds[MUTEX_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1};
thread_local DWORD last_error = 0;

// Made-up screen and dialog sizes in pixels: the System font's 8 by 16
// cells, so a 187 by 85 dialog-unit dialog is 374 by 170 pixels.
constexpr int SCREEN_WIDTH = 1024;
constexpr int SCREEN_HEIGHT = 768;
constexpr int DIALOG_WIDTH = 374;
constexpr int DIALOG_HEIGHT = 170;

bool copy_bounded(char* dst, size_t capacity, const char* src) {
  size_t len = std::strlen(src);
  if (len >= capacity) return false;
  std::memcpy(dst, src, len + 1);
  return true;
}

HWND new_window() {
  for (HWND__& w : windows) {
    if (!w.used) {
      w = HWND__{};
      w.used = true;
      return &w;
    }
  }
  return nullptr;
}

bool live(HWND w) { return w && w != &foreign_window && w->used; }

// ---- terminal text ------------------------------------------------------------

// GBK text to out (standard output unless given) as UTF-8; a byte that does
// not convert is shown as \xNN.
void put_gbk(const char* text, FILE* out = stdout) {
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

void put_heading(const char* gbk) {
  std::fputs("== ", stdout);
  put_gbk(gbk);
  std::fputs(" ==\n", stdout);
}

constexpr int LINE_SIZE = 4096;
constexpr int LINE_EOF = -1;
constexpr int LINE_TOO_LONG = -2;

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

void wake() {
  // A full pipe wakes the waiter as well as one more byte would.
  if (wake_fds[1] != -1) (void)!write(wake_fds[1], "", 1);
}

void on_interrupt(int) {
  interrupted = 1;
  wake();
}

// Makes sure input is buffered: true when a byte is there, false at the end
// of input, after Ctrl-C, or when reading fails.
bool fill_input() {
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

int next_char() {
  if (!fill_input()) return EOF;
  return static_cast<unsigned char>(in_buf[in_pos++]);
}

bool queue_empty() {
  std::lock_guard<std::mutex> hold(queue_lock);
  return queued == 0;
}

// Waits until a message is posted, Ctrl-C is pressed, or (with
// watch_input) standard input can be read without waiting. True when the
// input can.
bool wait_for_event(bool watch_input) {
  std::call_once(wake_once, make_wake_pipe);
  pollfd fds[2] = {{wake_fds[0], POLLIN, 0}, {0, POLLIN, 0}};
  nfds_t count = watch_input ? 2 : 1;
  if (!queue_empty() || interrupted) return false;
  int r = poll(fds, count, -1);
  if (fds[0].revents & POLLIN) {
    char drain[64];
    while (read(wake_fds[0], drain, sizeof drain) > 0) {
    }
  }
  return r > 0 && watch_input && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The progress line: text on standard error.
void show_progress(const char* text) {
  if (isatty(2)) {
    std::fputs("\r\x1b[K", stderr);
    put_gbk(text, stderr);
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
    put_gbk(text, stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

void end_progress() {
  if (progress_open) std::fputc('\n', stderr);
  std::fflush(stderr);
  progress_open = false;
  progress_shape[0] = '\0';
}

HWND__::Control* find_control(HWND dialog, int id) {
  for (int i = 0; i < dialog->control_count; ++i) {
    if (dialog->controls[i].id == id) return &dialog->controls[i];
  }
  return nullptr;
}

// The dialog is at work while its IDOK is disabled.
bool at_work(HWND dialog) {
  const HWND__::Control* ok = find_control(dialog, IDOK);
  return ok && ok->disabled;
}

// One line of standard input without its line end: its length, LINE_EOF at
// the end of input (Ctrl-C in a dialog included), LINE_TOO_LONG (the rest
// of it skipped) when it does not fit LINE_SIZE bytes.
int read_line(char* line) {
  std::fflush(stdout);
  int len = 0;
  bool too_long = false;
  int c = next_char();
  if (c == EOF) return LINE_EOF;
  while (c != EOF && c != '\n') {
    if (len < LINE_SIZE - 1) line[len++] = static_cast<char>(c);
    else too_long = true;
    c = next_char();
  }
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == ' ')) --len;
  line[len] = '\0';
  return too_long ? LINE_TOO_LONG : len;
}

// A yes/no answer: 1 for OK (empty line, "y"), 0 for Cancel ("n", end of
// input); anything else is asked again.
int read_answer() {
  char line[LINE_SIZE];
  for (;;) {
    int n = read_line(line);
    if (n == LINE_EOF) return 0;
    if (n == 0 || std::strcmp(line, "y") == 0 || std::strcmp(line, "Y") == 0) return 1;
    if (std::strcmp(line, "n") == 0 || std::strcmp(line, "N") == 0) return 0;
    std::fputs("Answer with Enter or y (OK), or n (Cancel).\n", stdout);
  }
}

// Modal loops dispatch what was posted to the program's windows before they
// wait; the quit message stays queued for the program's own loop.
void dispatch_posted() {
  for (;;) {
    MSG m{};
    {
      std::lock_guard<std::mutex> hold(queue_lock);
      int i = 0;
      while (i < queued && queue[i].message == WM_QUIT) ++i;
      if (i == queued) return;
      m = queue[i];
      std::memmove(queue + i, queue + i + 1, static_cast<size_t>(queued - i - 1) * sizeof(MSG));
      --queued;
    }
    (void)DispatchMessageA(&m);
  }
}

// ---- the single-instance lock -------------------------------------------------------

// The user's runtime folder: $XDG_RUNTIME_DIR, else /tmp/torvane-UID made
// private to the user. False when there is none we can trust.
bool runtime_folder(char* dst, size_t capacity) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return copy_bounded(dst, capacity, xdg);
  int n = std::snprintf(dst, capacity, "/tmp/torvane-%u", static_cast<unsigned>(getuid()));
  if (n < 0 || static_cast<size_t>(n) >= capacity) return false;
  (void)mkdir(dst, 0700);
  struct stat st;
  // Someone else's folder, or a link planted in its place, is not ours.
  if (lstat(dst, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  return (st.st_mode & 077) == 0;
}

// dst receives RUNTIME/CLASS-TITLE.lock, the title in UTF-8 and any '/' of
// the name made '_'.
bool lock_path(char* dst, size_t capacity, const char* class_name, const char* title) {
  if (!runtime_folder(dst, capacity)) return false;
  char name[512];
  int n = std::snprintf(name, sizeof name, "%s-", class_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) return false;
  const size_t len = std::strlen(title);
  if (len > sizeof name) return false;
  int32_t taken = 0;
  const int32_t m = con_convert(CON_GBK_TO_UTF8, title, static_cast<int32_t>(len), name + n,
                                static_cast<int32_t>(sizeof name) - n - 1, &taken);
  // Only a title that converts whole gets a lock file of its own.
  if (m < 0 || taken != static_cast<int32_t>(len)) return false;
  name[n + m] = '\0';
  for (char* c = name; *c; ++c) {
    if (*c == '/') *c = '_';
  }
  size_t used = std::strlen(dst);
  n = std::snprintf(dst + used, capacity - used, "/%s.lock", name);
  return n >= 0 && static_cast<size_t>(n) < capacity - used;
}

// dst receives RUNTIME/NAME.mutex, any '/' of the name made '_'.
bool mutex_path(char* dst, size_t capacity, const char* name) {
  if (!runtime_folder(dst, capacity)) return false;
  size_t used = std::strlen(dst);
  int n = std::snprintf(dst + used, capacity - used, "/%s.mutex", name);
  if (n < 0 || static_cast<size_t>(n) >= capacity - used) return false;
  for (char* c = dst + used + 1; *c; ++c) {
    if (*c == '/') *c = '_';
  }
  return true;
}

}  // namespace

// ---- windows ------------------------------------------------------------------------

HWND WINAPI FindWindowA(LPCSTR class_name, LPCSTR window_name) {
  if (!class_name || !window_name) return nullptr;
  for (HWND__& w : windows) {
    if (w.used && !w.dialog && std::strcmp(w.text, window_name) == 0) return &w;
  }
  char path[PATH_MAX];
  if (!lock_path(path, sizeof path, class_name, window_name)) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd == -1) return nullptr;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held ? &foreign_window : nullptr;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || class_count == CLASS_COUNT) return 0;
  WindowClass& c = classes[class_count];
  if (!copy_bounded(c.name, sizeof c.name, wc->lpszClassName)) return 0;
  c.proc = wc->lpfnWndProc;
  ++class_count;
  return static_cast<ATOM>(0xC000 + class_count);
}

HICON WINAPI LoadIconA(HINSTANCE, LPCSTR) {
  static char icon;
  return reinterpret_cast<HICON>(&icon);
}

HCURSOR WINAPI LoadCursorA(HINSTANCE, LPCSTR) {
  static char cursor;
  return reinterpret_cast<HCURSOR>(&cursor);
}

HGDIOBJ WINAPI GetStockObject(int) {
  static char object;
  return &object;
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR class_name, LPCSTR window_name, DWORD, int x, int y,
                            int width, int height, HWND parent, HMENU, HINSTANCE,
                            LPVOID) {
  if (!class_name) return nullptr;
  const WindowClass* found = nullptr;
  for (int i = 0; i < class_count; ++i) {
    if (std::strcmp(classes[i].name, class_name) == 0) found = &classes[i];
  }
  if (!found) return nullptr;
  HWND w = new_window();
  if (!w) return nullptr;
  if (window_name && !copy_bounded(w->text, sizeof w->text, window_name)) {
    w->used = false;
    return nullptr;
  }
  w->proc = found->proc;
  w->rect = RECT{x, y, x + width, y + height};
  char path[PATH_MAX];
  if (!parent && window_name && lock_path(path, sizeof path, class_name, window_name)) {
    // Held, never closed, until the process ends: that is the window's life.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd != -1 && flock(fd, LOCK_EX | LOCK_NB) != 0) close(fd);
  }
  return w;
}

BOOL WINAPI ShowWindow(HWND, int) { return FALSE; }

LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

void WINAPI PostQuitMessage(int exit_code) {
  (void)PostMessageA(nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0);
}

// ---- dialogs and message boxes --------------------------------------------------------

INT_PTR WINAPI DialogBoxParamA(HINSTANCE, LPCSTR, HWND owner, DLGPROC dialog_proc,
                               LPARAM init_param) {
  if (!dialog_proc || (owner && !live(owner))) return -1;
  HWND d = new_window();
  if (!d) return -1;
  d->dialog = true;
  d->dialog_proc = dialog_proc;
  d->rect = RECT{0, 0, DIALOG_WIDTH, DIALOG_HEIGHT};
  std::call_once(wake_once, make_wake_pipe);
  // Ctrl-C in the dialog is the end of input: a Cancel, as the close box.
  struct sigaction take{};
  struct sigaction saved{};
  take.sa_handler = on_interrupt;
  sigemptyset(&take.sa_mask);
  (void)sigaction(SIGINT, &take, &saved);
  (void)dialog_proc(d, WM_INITDIALOG, 0, init_param);
  bool cancel_sent = false;
  while (!d->ended) {
    dispatch_posted();
    if (d->ended) break;
    if (at_work(d)) {
      // Lines typed ahead stay for the next question; only the end of
      // input, or Ctrl-C, says something now.
      bool input_ended = interrupted;
      if (!input_ended && wait_for_event(!cancel_sent && in_pos >= in_len)) input_ended = !fill_input();
      if (input_ended && !cancel_sent) {
        cancel_sent = true;
        (void)dialog_proc(d, WM_COMMAND, static_cast<WPARAM>(IDCANCEL), 0);
      }
      continue;
    }
    end_progress();
    put_heading(d->text);
    const char* ok = "OK";
    const char* cancel = "Cancel";
    for (int i = 0; i < d->control_count; ++i) {
      const HWND__::Control& c = d->controls[i];
      if (c.id == IDOK) {
        ok = c.text;
      } else if (c.id == IDCANCEL) {
        cancel = c.text;
      } else {
        put_gbk(c.text);
        std::fputc('\n', stdout);
      }
    }
    std::fputc('[', stdout);
    put_gbk(ok);
    std::fputs(": Enter or y]  [", stdout);
    put_gbk(cancel);
    std::fputs(": n]\n", stdout);
    WPARAM id = static_cast<WPARAM>(read_answer() ? IDOK : IDCANCEL);
    (void)dialog_proc(d, WM_COMMAND, id, 0);
  }
  end_progress();
  (void)sigaction(SIGINT, &saved, nullptr);
  INT_PTR result = d->result;
  for (HWND__& w : windows) {
    if (w.used && w.parent == d) w.used = false;
  }
  d->used = false;
  return result;
}

BOOL WINAPI EndDialog(HWND dialog, INT_PTR result) {
  if (!live(dialog) || !dialog->dialog) return FALSE;
  dialog->ended = true;
  dialog->result = result;
  return TRUE;
}

BOOL WINAPI SetWindowTextA(HWND window, LPCSTR text) {
  if (!live(window)) return FALSE;
  return copy_bounded(window->text, sizeof window->text, text ? text : "") ? TRUE : FALSE;
}

namespace {

HWND__::Control* add_control(HWND dialog, int id) {
  HWND__::Control* c = find_control(dialog, id);
  if (c) return c;
  if (dialog->control_count == 8) return nullptr;
  c = &dialog->controls[dialog->control_count++];
  c->id = id;
  c->disabled = false;
  c->text[0] = '\0';
  return c;
}

}  // namespace

BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  if (!live(dialog) || !dialog->dialog) return FALSE;
  HWND__::Control* c = add_control(dialog, id);
  if (!c) return FALSE;
  const char* t = text ? text : "";
  bool changed = std::strcmp(c->text, t) != 0;
  if (!copy_bounded(c->text, sizeof c->text, t)) return FALSE;
  if (changed && id != IDOK && id != IDCANCEL && at_work(dialog)) show_progress(c->text);
  return TRUE;
}

HWND WINAPI GetDlgItem(HWND dialog, int id) {
  if (!live(dialog) || !dialog->dialog) return nullptr;
  for (HWND__& w : windows) {
    if (w.used && w.parent == dialog && w.control_id == id) return &w;
  }
  if (!add_control(dialog, id)) return nullptr;
  HWND w = new_window();
  if (!w) return nullptr;
  w->parent = dialog;
  w->control_id = id;
  return w;
}

BOOL WINAPI EnableWindow(HWND window, BOOL enable) {
  if (!live(window) || !window->parent) return FALSE;
  HWND__::Control* c = find_control(window->parent, window->control_id);
  if (!c) return FALSE;
  bool was_disabled = c->disabled;
  c->disabled = !enable;
  return was_disabled ? TRUE : FALSE;
}

BOOL WINAPI GetWindowRect(HWND window, RECT* rect) {
  if (!live(window) || !rect) return FALSE;
  *rect = window->rect;
  return TRUE;
}

int WINAPI GetSystemMetrics(int index) {
  if (index == SM_CXSCREEN) return SCREEN_WIDTH;
  if (index == SM_CYSCREEN) return SCREEN_HEIGHT;
  return 0;
}

BOOL WINAPI SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
  if (!live(window)) return FALSE;
  RECT& r = window->rect;
  int width = (flags & SWP_NOSIZE) ? r.right - r.left : cx;
  int height = (flags & SWP_NOSIZE) ? r.bottom - r.top : cy;
  r = RECT{x, y, x + width, y + height};
  return TRUE;
}

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  if (owner && !live(owner)) return 0;
  dispatch_posted();
  put_heading(caption ? caption : "");
  put_gbk(text ? text : "");
  std::fputc('\n', stdout);
  if ((type & MB_TYPEMASK) == MB_OKCANCEL) {
    std::fputs("[OK: Enter or y]  [Cancel: n]\n", stdout);
    return read_answer() ? IDOK : IDCANCEL;
  }
  std::fputs("[OK: Enter]\n", stdout);
  char line[LINE_SIZE];
  (void)read_line(line);
  return IDOK;
}

// ---- the message queue ---------------------------------------------------------------

BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (window && !live(window)) return FALSE;
  std::call_once(wake_once, make_wake_pipe);
  {
    std::lock_guard<std::mutex> hold(queue_lock);
    if (queued == QUEUE_SIZE) return FALSE;
    queue[queued++] = MSG{window, message, wparam, lparam, 0, POINT{0, 0}};
  }
  wake();
  return TRUE;
}

BOOL WINAPI PeekMessageA(MSG* msg, HWND window, UINT first, UINT last, UINT remove) {
  std::lock_guard<std::mutex> hold(queue_lock);
  for (int i = 0; i < queued; ++i) {
    const MSG& m = queue[i];
    if (window && m.hwnd != window) continue;
    if ((first || last) && (m.message < first || m.message > last)) continue;
    if (msg) *msg = m;
    if (remove & PM_REMOVE) {
      std::memmove(queue + i, queue + i + 1, static_cast<size_t>(queued - i - 1) * sizeof(MSG));
      --queued;
    }
    return TRUE;
  }
  return FALSE;
}

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  if (!msg || !live(msg->hwnd)) return 0;
  HWND w = msg->hwnd;
  if (w->dialog) return w->dialog_proc(w, msg->message, msg->wParam, msg->lParam);
  return w->proc(w, msg->message, msg->wParam, msg->lParam);
}

// ---- threads and time -------------------------------------------------------------------

namespace {

struct Thread {
  pthread_t id;
  LPTHREAD_START_ROUTINE start;
  LPVOID param;
  bool joined;
};

void* thread_main(void* p) {
  auto* t = static_cast<Thread*>(p);
  (void)t->start(t->param);
  return nullptr;
}

}  // namespace

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                           LPVOID param, DWORD, LPDWORD) {
  if (!start) return nullptr;
  auto* t = static_cast<Thread*>(std::calloc(1, sizeof(Thread)));
  if (!t) return nullptr;
  t->start = start;
  t->param = param;
  if (pthread_create(&t->id, nullptr, thread_main, t) != 0) {
    std::free(t);
    return nullptr;
  }
  return t;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto* t = static_cast<Thread*>(handle);
  if (!t || t->joined || milliseconds != INFINITE) return WAIT_FAILED;
  if (pthread_join(t->id, nullptr) != 0) return WAIT_FAILED;
  t->joined = true;
  return WAIT_OBJECT_0;
}


DWORD WINAPI GetTickCount() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  auto ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

void WINAPI Sleep(DWORD milliseconds) {
  timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void WINAPI ExitProcess(UINT code) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // No destructors and no atexit work: another thread may be inside any of it.
  std::_Exit(static_cast<int>(code));
}

UINT WINAPI GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  if (size > static_cast<UINT>(INT32_MAX)) size = INT32_MAX;
  return static_cast<UINT>(sys_windows_dir(buffer, static_cast<int32_t>(size)));
}

// ---- named mutexes -------------------------------------------------------------------

HANDLE WINAPI CreateMutexA(LPVOID, BOOL, LPCSTR name) {
  last_error = 0;
  int slot = 0;
  while (slot < MUTEX_COUNT && mutex_fds[slot] != -1) ++slot;
  char path[PATH_MAX];
  if (!name || slot == MUTEX_COUNT || !mutex_path(path, sizeof path, name)) return nullptr;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd == -1) return nullptr;
  // The lock is taken per open file, so a second handle of this process
  // finds the name taken too, as on Windows.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      close(fd);
      return nullptr;
    }
    last_error = ERROR_ALREADY_EXISTS;
  }
  mutex_fds[slot] = fd;
  return &mutex_fds[slot];
}

DWORD WINAPI GetLastError() { return last_error; }

// A handle is a mutex when it points into mutex_fds, else a thread of
// CreateThread.
BOOL WINAPI CloseHandle(HANDLE handle) {
  if (!handle) return FALSE;
  for (int& fd : mutex_fds) {
    if (handle != &fd) continue;
    if (fd == -1) return FALSE;
    close(fd);
    fd = -1;
    return TRUE;
  }
  auto* t = static_cast<Thread*>(handle);
  if (!t->joined) (void)pthread_detach(t->id);
  std::free(t);
  return TRUE;
}

// ---- COM and the folder browser ---------------------------------------------------------

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD) { return com_depth++ == 0 ? S_OK : S_FALSE; }

void WINAPI CoUninitialize() {
  if (com_depth > 0) --com_depth;
}

void IMalloc::Free(void* block) { std::free(block); }

ULONG IMalloc::Release() { return 1; }

HRESULT WINAPI CoGetMalloc(DWORD context, IMalloc** malloc) {
  if (!malloc || context != MEMCTX_TASK) return E_FAIL;
  *malloc = &task_allocator;
  return S_OK;
}

PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderA(BROWSEINFOA* info) {
  if (!info || com_depth == 0) return nullptr;
  dispatch_posted();
  put_heading(info->lpszTitle ? info->lpszTitle : "");
  std::fputs("Folder path (an empty line cancels):\n", stdout);
  char line[LINE_SIZE];
  int n = read_line(line);
  if (n == LINE_EOF || n == 0) return nullptr;
  auto* item = static_cast<ITEMIDLIST*>(std::calloc(1, sizeof(ITEMIDLIST)));
  if (!item) return nullptr;
  if (n == LINE_TOO_LONG) return item;

  // The display name is the last part of what was typed.
  int end = n;
  while (end > 1 && line[end - 1] == '/') --end;
  int start = end;
  while (start > 0 && line[start - 1] != '/') --start;
  if (info->pszDisplayName) {
    int len = end - start;
    if (len >= static_cast<int>(MAX_PATH)) len = MAX_PATH - 1;
    std::memcpy(info->pszDisplayName, line + start, static_cast<size_t>(len));
    info->pszDisplayName[len] = '\0';
  }

  char full[PATH_MAX];
  struct stat st;
  if (realpath(line, full) && stat(full, &st) == 0 && S_ISDIR(st.st_mode))
    item->has_path = copy_bounded(item->path, sizeof item->path, full);
  return item;
}

BOOL WINAPI SHGetPathFromIDListA(PCIDLIST_ABSOLUTE item, LPSTR path) {
  if (!item || !path || !item->has_path) return FALSE;
  std::memcpy(path, item->path, std::strlen(item->path) + 1);
  return TRUE;
}
