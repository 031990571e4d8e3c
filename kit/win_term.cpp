// The terminal stand-in for the window, dialog and shell calls of kit/win.h;
// contracts there. Windows are entries of a small table; a modal dialog or
// message box is a question on standard output answered by one line of
// standard input (kit/win_term_text.cpp), and a dialog at work waits for
// posted messages and input together. Threads, mutexes and the lock files
// live in kit/win_term_sys.cpp.
#include "kit/win.h"

#include "kit/win_term_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The controls a dialog keeps: its buttons, its text lines.
constexpr int WIN_TERM_CONTROL_COUNT = 8;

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
  } controls[WIN_TERM_CONTROL_COUNT];
  int control_count;
  // The control with the keyboard focus, 0 for none.
  int focus_id;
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

int com_depth = 0;
IMalloc task_allocator;

// Made-up screen and dialog sizes in pixels: the System font's 8 by 16
// cells, so a 187 by 85 dialog-unit dialog is 374 by 170 pixels.
constexpr int SCREEN_WIDTH = 1024;
constexpr int SCREEN_HEIGHT = 768;
constexpr int DIALOG_WIDTH = 374;
constexpr int DIALOG_HEIGHT = 170;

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

bool queue_not_empty() {
  std::lock_guard<std::mutex> hold(queue_lock);
  return queued != 0;
}

HWND__::Control* find_control(HWND dialog, int id) {
  for (int i = 0; i < dialog->control_count; ++i) {
    if (dialog->controls[i].id == id) return &dialog->controls[i];
  }
  return nullptr;
}

HWND__::Control* add_control(HWND dialog, int id) {
  HWND__::Control* c = find_control(dialog, id);
  if (c) return c;
  if (dialog->control_count == WIN_TERM_CONTROL_COUNT) return nullptr;
  c = &dialog->controls[dialog->control_count++];
  c->id = id;
  c->disabled = false;
  c->text[0] = '\0';
  return c;
}

// The dialog is at work while its IDOK is disabled.
bool at_work(HWND dialog) {
  const HWND__::Control* ok = find_control(dialog, IDOK);
  return ok && ok->disabled;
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

// The question of a dialog that is not at work: caption, text lines, the
// two buttons with their answers.
void ask(HWND d) {
  win_term_end_progress();
  win_term_put_heading(d->text);
  const char* ok = "OK";
  const char* cancel = "Cancel";
  for (int i = 0; i < d->control_count; ++i) {
    const HWND__::Control& c = d->controls[i];
    if (c.id == IDOK) {
      ok = c.text;
    } else if (c.id == IDCANCEL) {
      cancel = c.text;
    } else {
      win_term_put_gbk(c.text);
      std::fputc('\n', stdout);
    }
  }
  std::fputc('[', stdout);
  win_term_put_gbk(ok);
  std::fputs(": Enter or y]  [", stdout);
  win_term_put_gbk(cancel);
  std::fputs(": n]\n", stdout);
}

}  // namespace

// ---- windows ------------------------------------------------------------------------

HWND WINAPI FindWindowA(LPCSTR class_name, LPCSTR window_name) {
  if (!class_name || !window_name) return nullptr;
  for (HWND__& w : windows) {
    if (w.used && !w.dialog && std::strcmp(w.text, window_name) == 0) return &w;
  }
  char path[PATH_MAX];
  if (!win_term_window_lock_path(path, sizeof path, class_name, window_name)) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd == -1) return nullptr;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held ? &foreign_window : nullptr;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || class_count == CLASS_COUNT) return 0;
  WindowClass& c = classes[class_count];
  if (!win_term_copy(c.name, sizeof c.name, wc->lpszClassName)) return 0;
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
  if (window_name && !win_term_copy(w->text, sizeof w->text, window_name)) {
    w->used = false;
    return nullptr;
  }
  w->proc = found->proc;
  w->rect = RECT{x, y, x + width, y + height};
  char path[PATH_MAX];
  if (!parent && window_name && win_term_window_lock_path(path, sizeof path, class_name, window_name)) {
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
  // Ctrl-C in the dialog is the end of input: a Cancel, as the close box.
  win_term_take_interrupt();
  if (dialog_proc(d, WM_INITDIALOG, 0, init_param)) d->focus_id = IDOK;
  bool cancel_sent = false;
  while (!d->ended) {
    dispatch_posted();
    if (d->ended) break;
    if (at_work(d)) {
      // Lines typed ahead stay for the next question; only the end of
      // input, or Ctrl-C, says something now.
      bool input_ended = win_term_interrupted();
      if (!input_ended &&
          win_term_wait_for_event(!cancel_sent && !win_term_input_buffered(), queue_not_empty))
        input_ended = !win_term_fill_input();
      if (input_ended && !cancel_sent) {
        cancel_sent = true;
        (void)dialog_proc(d, WM_COMMAND, static_cast<WPARAM>(IDCANCEL), 0);
      }
      continue;
    }
    ask(d);
    WPARAM id = static_cast<WPARAM>(win_term_read_answer() ? IDOK : IDCANCEL);
    (void)dialog_proc(d, WM_COMMAND, id, 0);
  }
  win_term_end_progress();
  win_term_release_interrupt();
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
  return win_term_copy(window->text, sizeof window->text, text ? text : "") ? TRUE : FALSE;
}

BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  if (!live(dialog) || !dialog->dialog) return FALSE;
  HWND__::Control* c = add_control(dialog, id);
  if (!c) return FALSE;
  const char* t = text ? text : "";
  bool changed = std::strcmp(c->text, t) != 0;
  if (!win_term_copy(c->text, sizeof c->text, t)) return FALSE;
  if (changed && id != IDOK && id != IDCANCEL && at_work(dialog)) win_term_show_progress(c->text);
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
  if (!enable && window->parent->focus_id == window->control_id) window->parent->focus_id = 0;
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
  win_term_put_heading(caption ? caption : "");
  win_term_put_gbk(text ? text : "");
  std::fputc('\n', stdout);
  if ((type & MB_TYPEMASK) == MB_OKCANCEL) {
    std::fputs("[OK: Enter or y]  [Cancel: n]\n", stdout);
    return win_term_read_answer() ? IDOK : IDCANCEL;
  }
  std::fputs("[OK: Enter]\n", stdout);
  char line[WIN_TERM_LINE_SIZE];
  (void)win_term_read_line(line);
  return IDOK;
}

// ---- the message queue ---------------------------------------------------------------

BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (window && !live(window)) return FALSE;
  {
    std::lock_guard<std::mutex> hold(queue_lock);
    if (queued == QUEUE_SIZE) return FALSE;
    queue[queued++] = MSG{window, message, wparam, lparam, 0, POINT{0, 0}};
  }
  win_term_wake();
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

LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!live(window)) return 0;
  if (!window->dialog) return window->proc ? window->proc(window, message, wparam, lparam) : 0;
  INT_PTR handled = window->dialog_proc(window, message, wparam, lparam);
  if (handled || message != WM_NEXTDLGCTL || !lparam) return 0;
  // The control to focus, one of this dialog's and enabled.
  HWND control = reinterpret_cast<HWND>(wparam);
  bool own = false;
  for (HWND__& w : windows) own = own || (&w == control && w.used && w.parent == window);
  const HWND__::Control* c = own ? find_control(window, control->control_id) : nullptr;
  if (c && !c->disabled) window->focus_id = c->id;
  return 0;
}

HWND WINAPI GetFocus() {
  HWND focused = nullptr;
  for (HWND__& w : windows) {
    if (w.used && w.dialog && !w.ended && w.focus_id != 0) focused = &w;
  }
  return focused ? GetDlgItem(focused, focused->focus_id) : nullptr;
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
  win_term_put_heading(info->lpszTitle ? info->lpszTitle : "");
  std::fputs("Folder path (an empty line cancels):\n", stdout);
  char line[WIN_TERM_LINE_SIZE];
  int n = win_term_read_line(line);
  if (n == WIN_TERM_LINE_EOF || n == 0) return nullptr;
  auto* item = static_cast<ITEMIDLIST*>(std::calloc(1, sizeof(ITEMIDLIST)));
  if (!item) return nullptr;
  if (n == WIN_TERM_LINE_TOO_LONG) return item;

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
    item->has_path = win_term_copy(item->path, sizeof item->path, full);
  return item;
}

BOOL WINAPI SHGetPathFromIDListA(PCIDLIST_ABSOLUTE item, LPSTR path) {
  if (!item || !path || !item->has_path) return FALSE;
  std::memcpy(path, item->path, std::strlen(item->path) + 1);
  return TRUE;
}
