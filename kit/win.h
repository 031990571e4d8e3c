// The Windows window, dialog and shell calls that the updater and the kit's
// folder browser make. On Windows this is the system's own header. Elsewhere it
// declares the same small subset, implemented by kit/win_term.cpp as a
// terminal stand-in: dialogs and message boxes print their texts as UTF-8
// (converted from GBK) and read the user's answers from standard input, so
// the same window code runs, and is tested, on both targets.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <shlobj.h>

#else

#include <cstddef>
#include <cstdint>

// ---- types ----------------------------------------------------------------

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using UINT = unsigned int;
using ULONG = uint32_t;
using ATOM = uint16_t;
using HRESULT = int32_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using HANDLE = void*;
using SIZE_T = size_t;
using LPDWORD = DWORD*;

// Handles are pointers to distinct incomplete types, as with the system's
// STRICT declarations, so one kind cannot be passed for another.
struct HWND__;
struct HINSTANCE__;
struct HICON__;
struct HBRUSH__;
struct HMENU__;
using HWND = HWND__*;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HICON = HICON__*;
using HCURSOR = HICON;
using HBRUSH = HBRUSH__*;
using HMENU = HMENU__*;
using HGDIOBJ = void*;

#define WINAPI
#define CALLBACK

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr UINT MAX_PATH = 260;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// ---- resources, windows, messages -------------------------------------------

inline LPSTR MAKEINTRESOURCEA(int id) {
  return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(static_cast<WORD>(id)));
}
#define IDC_ARROW MAKEINTRESOURCEA(32512)

constexpr int BLACK_BRUSH = 4;
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOACTIVATE = 0x0010;

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_NEXTDLGCTL = 0x0028;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_TYPEMASK = 0x000F;
constexpr UINT MB_TASKMODAL = 0x2000;

// The program's entry point: the stand-in's main() calls it with a made-up
// instance, no previous instance, the command line and SW_SHOWNORMAL.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show);

// The single-instance test: a window of this class and title exists while a
// process holds the lock file named after them in the user's runtime folder
// ($XDG_RUNTIME_DIR, else a private folder under /tmp). Such a window of
// another process answers to no message.
HWND WINAPI FindWindowA(LPCSTR class_name, LPCSTR window_name);
ATOM WINAPI RegisterClassA(const WNDCLASSA* wc);
HICON WINAPI LoadIconA(HINSTANCE instance, LPCSTR name);
HCURSOR WINAPI LoadCursorA(HINSTANCE instance, LPCSTR name);
HGDIOBJ WINAPI GetStockObject(int object);
// A top-level window with a title takes the lock that FindWindowA tests, and
// keeps it for the life of the process.
HWND WINAPI CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param);
BOOL WINAPI ShowWindow(HWND window, int show);
LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void WINAPI PostQuitMessage(int exit_code);

// Runs a modal dialog in the terminal: WM_INITDIALOG (TRUE from it puts the
// focus on IDOK, the first tab stop of the dialogs the stand-in shows), then
// until EndDialog:
// the caption, every control text other than the two buttons, the texts of
// IDOK and IDCANCEL with their answers; an empty line or "y" sends
// WM_COMMAND IDOK, "n" or the end of input IDCANCEL. Messages posted to the
// program's windows are dispatched before each answer is read. The template
// is not loaded: the dialog shows the texts its procedure sets.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR template_name, HWND owner,
                               DLGPROC dialog_proc, LPARAM init_param);
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result);
// A control of a dialog as a window of its own, for EnableWindow; null when
// the dialog is no live dialog or has no room for another control.
HWND WINAPI GetDlgItem(HWND dialog, int id);
// Enables or disables a control from GetDlgItem. Nonzero when it was
// disabled before. While a dialog's IDOK is disabled the dialog is at work:
// its loop asks nothing, keeps what is typed for the next question, and
// takes the end of input or Ctrl-C (SIGINT, for the whole dialog) as
// IDCANCEL, once; the text controls that change meanwhile are shown on
// standard error, on one line rewritten in place (carriage return) when it
// is a terminal, else a line each time a text changes other than in its
// digits.
// Disabling the control that has the focus leaves the focus nowhere, as on
// Windows, where the dialog then no longer sees Esc.
BOOL WINAPI EnableWindow(HWND window, BOOL enable);
// The control of a running dialog that has the keyboard focus, or null.
HWND WINAPI GetFocus();
BOOL WINAPI SetWindowTextA(HWND window, LPCSTR text);
BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
BOOL WINAPI GetWindowRect(HWND window, RECT* rect);
int WINAPI GetSystemMetrics(int index);
BOOL WINAPI SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
// Prints caption and text and waits for one line. MB_OK gives IDOK for any
// line and at the end of input; MB_OKCANCEL reads its answer as the dialog does.
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// The message queue of the program's windows: what PostMessageA and
// PostQuitMessage put in, PeekMessageA takes out, and DispatchMessageA hands
// to the window's procedure. The modal loops above dispatch what is posted
// to the program's windows, as Windows' own do. Any thread may post; the
// others belong to the thread that runs the dialogs.
BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL WINAPI PeekMessageA(MSG* msg, HWND window, UINT first, UINT last, UINT remove);
LRESULT WINAPI DispatchMessageA(const MSG* msg);
// Hands the message to the window's procedure at once and gives its result.
// A dialog answers WM_NEXTDLGCTL itself unless its procedure does (returns
// TRUE): with lparam nonzero, wparam is the control (GetDlgItem) to give the
// focus to.
LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// ---- threads and time --------------------------------------------------------------

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Starts start(param) on a new thread (attributes, stack size, flags and id
// are ignored; pass null and 0). The thread's handle, or null.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                           LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags, LPDWORD id);
// Waits for a thread of CreateThread to end; only INFINITE is supported.
// WAIT_OBJECT_0, or WAIT_FAILED for another wait or a handle waited on before.
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Lets go of a thread handle (the thread runs on if it has not ended) or of
// a mutex of CreateMutexA (see there). FALSE, and nothing let go, for a
// handle that is not live: null, closed before, or never made here.
BOOL WINAPI CloseHandle(HANDLE handle);
// Milliseconds of a steady clock, wrapping at 2^32.
DWORD WINAPI GetTickCount();
// Suspends the calling thread for about that many milliseconds.
void WINAPI Sleep(DWORD milliseconds);
// Ends the process at once with code, whatever its other threads are doing;
// the terminal's text written so far is flushed first.
[[noreturn]] void WINAPI ExitProcess(UINT code);

// The Windows folder: the folder named by TORVANE_WINDIR (0 when unset); a
// buffer too small gets nothing and the size needed is returned.
UINT WINAPI GetWindowsDirectoryA(LPSTR buffer, UINT size);

// ---- named mutexes: the single-instance check whatever the title ---------------

constexpr DWORD ERROR_ALREADY_EXISTS = 183;

// A named mutex is a lock file named after it in the user's runtime folder
// (as for FindWindowA), locked while its first handle is open. The handle
// comes back also when another holder, in this process or another, has the
// name; GetLastError then gives ERROR_ALREADY_EXISTS, 0 otherwise. Null when
// there is no name, no runtime folder, the lock file cannot be opened or
// every handle is in use. The security attributes and the initial owner
// are not looked at.
HANDLE WINAPI CreateMutexA(LPVOID security, BOOL initial_owner, LPCSTR name);
// The result of the last CreateMutexA on this thread.
DWORD WINAPI GetLastError();
// CloseHandle of a mutex gives up its lock.

// ---- COM and the shell's folder browser --------------------------------------

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD MEMCTX_TASK = 1;
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD flags);
void WINAPI CoUninitialize();

// The shell's task allocator, as far as the stand-in needs it.
struct IMalloc {
  void Free(void* block);
  ULONG Release();
};
HRESULT WINAPI CoGetMalloc(DWORD context, IMalloc** malloc);

struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
using BFFCALLBACK = int (*)(HWND, UINT, LPARAM, LPARAM);

struct BROWSEINFOA {
  HWND hwndOwner;
  PCIDLIST_ABSOLUTE pidlRoot;
  LPSTR pszDisplayName;
  LPCSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
};
constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;

// Prints the title and reads a folder path (an empty line or the end of
// input cancels: null). Fails (null) unless COM is initialised on the
// thread, as the shell's browser may. The chosen item's display name (the
// last part of what was typed) goes to pszDisplayName. A path that is no
// existing folder, or whose full path does not fit MAX_PATH, gives an item
// without a file-system path. The item is freed through CoGetMalloc.
PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderA(BROWSEINFOA* info);
// The item's full path into path (MAX_PATH bytes); FALSE, path untouched,
// for an item without one.
BOOL WINAPI SHGetPathFromIDListA(PCIDLIST_ABSOLUTE item, LPSTR path);
#endif
