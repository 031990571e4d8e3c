// The confirmation dialog and the game-folder selection; contracts in
// app/upd_win.h.
#include "app/upd.h"
#include "app/upd_online.h"
#include "app/upd_win.h"
#include "kit/dlg.h"
#include "kit/sys.h"
#include "res/torvupd_res.h"

#include <atomic>
#include <cstring>

namespace {

// Set while the OK handler runs. The browser and the message box are owned
// by the main window, so the dialog stays enabled beneath them: a second OK
// would nest a second browser, and a Cancel would end the dialog while the
// first handler still goes on to run the update.
bool busy = false;
// The caption of the dialog and its message box: the package's own title,
// given as the dialog's creation parameter.
const char* title = UPD_WINDOW_TITLE;

// The update runs on a worker thread while this thread goes on taking the
// dialog's messages: a flush of a large file or the replace may hold a
// single call for seconds, and a player dragging the window keeps Windows
// in its own move loop for as long as the button is down; neither would
// leave a pumping loop a chance to answer. The archive table and the other
// process-wide state are the worker's alone until it has ended: this thread
// only sets texts meanwhile, and reads the outcome after the worker is done.
constexpr UINT WM_UPD_PROGRESS = WM_APP + 1;  // wparam stage, lparam percent
constexpr UINT WM_UPD_DONE = WM_APP + 2;
// A new figure is shown at most this often.
constexpr DWORD PROGRESS_INTERVAL_MS = 100;

struct Work {
  HWND dialog = nullptr;
  HANDLE thread = nullptr;
  std::atomic<bool> cancel{false};
  // The worker's own: what it last posted, and when.
  int32_t stage = -1;
  int32_t percent = -1;
  DWORD posted_at = 0;
};
Work work;
// The stage the dialog last showed; the dialog's thread alone uses it.
int32_t shown_stage = -1;

int32_t on_progress(void* context, int32_t stage, int64_t done, int64_t total) {
  auto* w = static_cast<Work*>(context);
  if (w->cancel.load()) return 1;
  int32_t percent = upd_progress_percent(done, total);
  DWORD now = GetTickCount();
  bool due = percent != w->percent && now - w->posted_at >= PROGRESS_INTERVAL_MS;
  if (stage != w->stage || due) {
    // A full queue only costs this figure: the next one comes soon.
    if (PostMessageA(w->dialog, WM_UPD_PROGRESS, static_cast<WPARAM>(stage),
                     static_cast<LPARAM>(percent))) {
      w->stage = stage;
      w->percent = percent;
      w->posted_at = now;
    }
  }
  return 0;
}

DWORD WINAPI run_update(LPVOID context) {
  auto* w = static_cast<Work*>(context);
  upd_run(on_progress, w);
  // Without this message the dialog would wait for ever: it is posted again
  // until the queue takes it.
  while (!PostMessageA(w->dialog, WM_UPD_DONE, 0, 0)) Sleep(10);
  return 0;
}

void show_progress(HWND dialog, int32_t stage, int32_t percent) {
  char line[64];
  if (upd_progress_text(stage, percent, line, sizeof line) == 0)
    (void)SetDlgItemTextA(dialog, UPD_RES_QUESTION, line);
}

// Starts the update on its worker thread, the OK button disabled; a thread
// that cannot be had runs it here instead. True when it runs on. The text
// line keeps the question until the worker reports a stage: the update may
// yet find itself applied before, and then nothing was written.
bool start_update(HWND dialog) {
  // OK holds the focus; disabled with it, it would leave the focus nowhere
  // and the dialog would no longer see Esc. The progress line takes it
  // first, not Cancel: a focused button is the one Enter presses, and a
  // second Enter from a player who confirmed would cancel the update.
  (void)SendMessageA(dialog, WM_NEXTDLGCTL,
                     reinterpret_cast<WPARAM>(GetDlgItem(dialog, UPD_RES_QUESTION)), TRUE);
  (void)EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
  work.dialog = dialog;
  work.cancel.store(false);
  work.stage = -1;
  work.percent = -1;
  work.posted_at = GetTickCount();
  work.thread = CreateThread(nullptr, 0, run_update, &work, 0, nullptr);
  if (work.thread) return true;
  upd_run(on_progress, &work);
  return false;
}

void centre_on_screen(HWND dialog) {
  RECT r{};
  (void)GetWindowRect(dialog, &r);
  int width = r.right - r.left;
  int height = r.bottom - r.top;
  int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  (void)SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
}

// The OK button: the game folder must hold the game before the update runs.
// True when the update has run here and the dialog can end; false when the
// player cancelled the browser (the dialog stays open) or the update runs
// on its worker, whose end closes the dialog.
bool confirm(HWND dialog) {
  if (!upd_game_exe_present(upd_game_folder())) {
    for (;;) {
      if (!dlg_browse_folder(upd_main_window(), upd_game_folder(), UPD_TEXT_BROWSE_TITLE))
        return false;
      if (upd_game_exe_present(upd_game_folder())) break;
      (void)MessageBoxA(upd_main_window(), UPD_TEXT_WRONG_FOLDER, title, MB_OK);
    }
  }
  if (start_update(dialog)) return false;  // the worker ends the dialog
  return true;
}

}  // namespace

INT_PTR CALLBACK upd_confirm_dialog_proc(HWND dialog, UINT message, WPARAM wparam,
                                         LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    title = lparam ? reinterpret_cast<const char*>(lparam) : UPD_WINDOW_TITLE;
    centre_on_screen(dialog);
    (void)SetWindowTextA(dialog, title);
    (void)SetDlgItemTextA(dialog, UPD_RES_QUESTION, UPD_TEXT_QUESTION);
    (void)SetDlgItemTextA(dialog, IDOK, UPD_TEXT_OK);
    (void)SetDlgItemTextA(dialog, IDCANCEL, UPD_TEXT_CANCEL);
    return TRUE;
  }
  if (message == WM_UPD_PROGRESS) {
    shown_stage = static_cast<int32_t>(wparam);
    if (work.thread)
      show_progress(dialog, static_cast<int32_t>(wparam), static_cast<int32_t>(lparam));
    return TRUE;
  }
  if (message == WM_UPD_DONE) {
    if (!work.thread) return TRUE;
    (void)WaitForSingleObject(work.thread, INFINITE);
    (void)CloseHandle(work.thread);
    work.thread = nullptr;
    busy = false;
    (void)EndDialog(dialog, 1);
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  // Cancel, Esc or the close box while the update runs: it stops at its next
  // piece, or finishes if its replaces have begun; its end closes the dialog.
  if (work.thread && wparam == static_cast<WPARAM>(IDCANCEL)) {
    // A stalled connection may hold the worker in a read that nothing can
    // interrupt: a download ends with the process, its .part kept, each file
    // beside the game whole at every instant.
    if (shown_stage == UPD_STAGE_DOWNLOAD) ExitProcess(0);
    work.cancel.store(true);
    return TRUE;
  }
  if (busy) return FALSE;
  // The whole parameter: a notification code in the upper half is no press.
  if (wparam == static_cast<WPARAM>(IDOK)) {
    busy = true;
    bool updated = confirm(dialog);
    if (!work.thread) busy = false;
    if (updated) (void)EndDialog(dialog, 1);
    return FALSE;
  }
  if (wparam == static_cast<WPARAM>(IDCANCEL)) {
    (void)EndDialog(dialog, 1);
    return TRUE;
  }
  return FALSE;
}

int32_t upd_game_exe_present(const char* folder) {
  char path[SYS_MAX_PATH];
  size_t len = std::strlen(folder);
  if (len >= sizeof path) return 0;
  std::memcpy(path, folder, len + 1);
  // A path that does not fit counts as absent, never as a cut path.
  if (path_add_backslash(path, SYS_MAX_PATH) != 0) return 0;
  len = std::strlen(path);
  if (len + sizeof UPD_GAME_EXE_MARK > sizeof path) return 0;
  std::memcpy(path + len, UPD_GAME_EXE_MARK, sizeof UPD_GAME_EXE_MARK);
  return upd_file_exists(path);
}

int32_t upd_file_exists(const char* path) {
  FileHandle h = sys_open(path, SYS_READ);
  if (h == -1) return 0;
  (void)sys_close(h);
  return 1;
}
