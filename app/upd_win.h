// The updater as the player sees it: the entry point with its main window,
// settings and outcome report, and the confirmation dialog with the
// game-folder selection. Owns the main window handle. Builds on the update
// procedure (app/upd.h), the configuration reader, the kit's primitives and
// dialogs, and the window calls of kit/win.h.
#pragma once

#include <cstdint>

#include "kit/win.h"

// ---- start-up and report (upd_main.cpp) --------------------------------------

// WinMain (declared by kit/win.h) first reads its package's settings
// (upd_read_own_package_settings; the defaults when they cannot be read).
// It ends at once, returning 0 with nothing shown, when another updater's
// main window with that title exists, or when any updater holds the mutex
// UPD_INSTANCE_MUTEX, whatever its title; otherwise it holds the mutex,
// creates the main window with the package's title, reads the settings,
// runs dialog 101 and shows the report of the outcome bits in one message
// box with that title as caption. It always returns 0.

// The updater's one-pixel main window: owner of the dialog, the folder
// browser and its message box; null before WinMain created it.
HWND upd_main_window();

// WM_DESTROY posts the quit message (code 0) and gives 0; every other
// message goes to DefWindowProcA.
LRESULT CALLBACK upd_main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Reads GAMEDIR of section INI from TORVANE.INI in the Windows folder into
// the game folder. Leaves the game folder as it was when the Windows folder
// does not fit 128 bytes with a backslash, the file does not load, or the
// section or key is missing, or the value does not fit 259 bytes.
void upd_read_settings();

// ---- the confirmation dialog (upd_dialog.cpp) ---------------------------------

// Dialog procedure of dialog 101. WM_INITDIALOG centres the dialog on the
// screen and sets its Simplified Chinese texts; its parameter is the window
// title (const char*, kept until the next WM_INITDIALOG) for the caption and
// the wrong-folder message, or 0 for UPD_WINDOW_TITLE. IDOK makes sure the game
// folder holds TORVANE.EXE (browsing for the folder, as often as needed,
// until it does or the browser is cancelled), then gives the focus to
// control 1000 (so Esc still reaches the dialog), disables OK and runs
// upd_apply on a worker thread, which posts its progress (WM_APP + 1,
// shown in control 1000 at most ten times a second, from the first stage
// the update reports: one that finds itself applied before shows none) and
// its end (WM_APP + 2, which ends the dialog). IDCANCEL (the button, Esc or
// the close box) ends the dialog without an update; during the update it
// cancels it (a cancel leaves no outcome bit, so no report) unless the
// replaces have begun. While the browser or its message
// box is open further IDOK and IDCANCEL are ignored, and IDOK during the
// update too. A thread that cannot be started runs the update in the OK
// handler itself.
INT_PTR CALLBACK upd_confirm_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// 1 when folder\TORVANE.EXE (a backslash added unless folder ends with one)
// opens for reading; 0 otherwise, also when that path does not fit 259 bytes.
int32_t upd_game_exe_present(const char* folder);

// 1 when the real file at path opens for reading (never an archive), else 0.
int32_t upd_file_exists(const char* path);
