// The confirmation dialog and the game-folder selection; contracts in
// app/upd_win.h.
#include "app/upd.h"
#include "app/upd_win.h"
#include "kit/dlg.h"
#include "kit/sys.h"
#include "res/torvupd_res.h"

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
// False when the player cancelled the browser (the dialog stays open).
bool confirm() {
  if (!upd_game_exe_present(upd_game_folder())) {
    for (;;) {
      if (!dlg_browse_folder(upd_main_window(), upd_game_folder(), UPD_TEXT_BROWSE_TITLE))
        return false;
      if (upd_game_exe_present(upd_game_folder())) break;
      (void)MessageBoxA(upd_main_window(), UPD_TEXT_WRONG_FOLDER, title, MB_OK);
    }
  }
  upd_apply();
  return true;
}

}  // namespace

INT_PTR CALLBACK upd_confirm_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    title = lparam ? reinterpret_cast<const char*>(lparam) : UPD_WINDOW_TITLE;
    centre_on_screen(dialog);
    (void)SetWindowTextA(dialog, title);
    (void)SetDlgItemTextA(dialog, UPD_RES_QUESTION, UPD_TEXT_QUESTION);
    (void)SetDlgItemTextA(dialog, IDOK, UPD_TEXT_OK);
    (void)SetDlgItemTextA(dialog, IDCANCEL, UPD_TEXT_CANCEL);
    return TRUE;
  }
  if (message != WM_COMMAND || busy) return FALSE;
  // The whole parameter: a notification code in the upper half is no press.
  if (wparam == static_cast<WPARAM>(IDOK)) {
    busy = true;
    bool updated = confirm();
    busy = false;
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
