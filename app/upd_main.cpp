// The updater's entry point, main window, settings and outcome report;
// contracts in app/upd_win.h.
#include "app/upd.h"
#include "app/upd_win.h"
#include "cfg/cfg.h"
#include "kit/dlg.h"
#include "kit/scope.h"
#include "kit/sys.h"
#include "res/torvupd_res.h"

#include <cstring>

namespace {

HWND main_window = nullptr;

// The Windows folder is asked for with this much room, backslash included.
constexpr UINT WINDOWS_DIR_SIZE = 128;

}  // namespace

HWND upd_main_window() { return main_window; }

LRESULT CALLBACK upd_main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

void upd_read_settings() {
  char dir[WINDOWS_DIR_SIZE];
  UINT len = GetWindowsDirectoryA(dir, WINDOWS_DIR_SIZE);
  // A folder that does not fit comes back as the size it needs, with nothing
  // written: the settings are skipped rather than read from a cut path.
  if (len == 0 || len >= WINDOWS_DIR_SIZE) return;
  if (path_add_backslash(dir, WINDOWS_DIR_SIZE) != 0) return;
  char settings[SYS_MAX_PATH];
  size_t dir_len = std::strlen(dir);
  if (dir_len + sizeof UPD_SETTINGS_FILE > sizeof settings) return;
  std::memcpy(settings, dir, dir_len);
  std::memcpy(settings + dir_len, UPD_SETTINGS_FILE, sizeof UPD_SETTINGS_FILE);

  if (!cfg_load(settings)) return;
  auto release = on_scope_exit([] { cfg_free(); });
  int32_t section = cfg_find_section(UPD_SETTINGS_SECTION, 1);
  // A value that does not fit the game folder is a miss: the folder stays
  // as it was and the player is asked to browse for it.
  if (section != 0)
    (void)cfg_get_text(UPD_SETTINGS_KEY, 1, section, upd_game_folder(), UPD_GAME_FOLDER_SIZE);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  // The package's own title comes first: the single-instance test looks for
  // it. A package whose settings cannot be read keeps the default title, and
  // its update reports it damaged.
  UpdPackageSettings settings;
  (void)upd_read_own_package_settings(&settings);
  if (FindWindowA(UPD_WINDOW_CLASS, settings.title)) return 0;
  // Updates of a series have titles of their own, yet both would write the
  // same game folder. A mutex that cannot be made at all leaves the test
  // above as the guard.
  HANDLE running = CreateMutexA(nullptr, FALSE, UPD_INSTANCE_MUTEX);
  auto close_running = on_scope_exit([running] {
    if (running) (void)CloseHandle(running);
  });
  if (running && GetLastError() == ERROR_ALREADY_EXISTS) return 0;

  WNDCLASSA wc{};
  wc.style = 0;
  wc.lpfnWndProc = upd_main_window_proc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = instance;
  wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(UPD_RES_ICON));
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszMenuName = nullptr;
  wc.lpszClassName = UPD_WINDOW_CLASS;
  if (!RegisterClassA(&wc)) return 0;

  main_window = CreateWindowExA(0, UPD_WINDOW_CLASS, settings.title, WS_POPUP, 0, 0, 1, 1,
                                nullptr, nullptr, instance, nullptr);
  if (!main_window) return 0;
  (void)ShowWindow(main_window, show);
  // The kit's file dialogs are owned by the main window too.
  dlg_set_main_window(main_window);

  upd_read_settings();
  upd_set_outcome(0);

  // The folder browser is a shell object: this thread joins a single-threaded
  // apartment before the dialog can open it, and leaves it at the end.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto leave_com = on_scope_exit([com] {
    if (SUCCEEDED(com)) CoUninitialize();
  });
  (void)DialogBoxParamA(instance, MAKEINTRESOURCEA(UPD_RES_DIALOG), main_window,
                        upd_confirm_dialog_proc, reinterpret_cast<LPARAM>(settings.title));

  const char* report = upd_report_text(upd_outcome());
  if (report) (void)MessageBoxA(nullptr, report, settings.title, MB_OK | MB_TASKMODAL);
  return 0;
}
