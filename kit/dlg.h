// The kit's dialogs for programs with a window: the shell's folder browser.
// Builds on the window calls of kit/win.h (the system's on Windows, the
// terminal stand-in elsewhere) and on kit/sys.h.
#pragma once

#include <cstdint>

#include "kit/win.h"

// ---- folder browser -------------------------------------------------------

// Lets the user choose a folder in the shell's browser (owned by owner,
// starting at the desktop, file-system folders only, title shown inside it).
// Non-zero when path (at least 260 bytes) now holds the chosen folder's full
// path; 0, path untouched, when the user cancelled or the choice has no
// file-system path. COM must be initialised on the calling thread
// (apartment-threaded). The browser's item list is freed through the
// shell's task allocator.
int32_t dlg_browse_folder(HWND owner, char* path, const char* title);
