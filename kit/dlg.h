// Dialog utilities for programs with a window: the shell's folder browser,
// the open and save file dialogs, a message pump, and a 16-bit bitmap
// buffer. The folder browser runs on the window calls of kit/win.h (the
// system's on Windows, the terminal stand-in elsewhere); the bitmap buffer
// and the filter-extension helper are portable (dib.cpp, dlg.cpp); the file
// dialogs and the pump exist on Windows only (dlg_file.cpp), since the
// terminal build has no message queue and no file dialog. Owns the
// process-wide file buffers of the file dialogs. Builds on kit/sys.h.
#pragma once

#include <cstdint>

#include "kit/win.h"

// Kinds of dlg_file_dialog.
constexpr int32_t DLG_OPEN = 0;
constexpr int32_t DLG_SAVE = 1;
constexpr int32_t DLG_OPEN_MULTI = 2;

// The process-wide buffers of the file dialogs: the result, and the file title.
constexpr int32_t DLG_FILE_BUFFER_SIZE = 20480;
constexpr int32_t DLG_FILE_TITLE_SIZE = 256;

// The folder buffer of dlg_file_dialog holds this many bytes with the NUL.
constexpr int32_t DLG_FOLDER_SIZE = 260;

// Layout of the block made by dib_alloc_rgb565.
constexpr int32_t DIB_HEADER_SIZE = 40;     // BITMAPINFOHEADER
constexpr int32_t DIB_MASKS_OFFSET = 40;    // red, green, blue masks (32 bits each)
constexpr int32_t DIB_PIXELS_OFFSET = 1064; // after a 1024-byte colour-table area

// ---- folder browser -------------------------------------------------------

// Lets the user choose a folder in the shell's browser (owned by owner,
// starting at the desktop, file-system folders only, title shown inside it).
// Non-zero when path (at least 260 bytes) now holds the chosen folder's full
// path; 0, path untouched, when the user cancelled or the choice has no
// file-system path. COM must be initialised on the calling thread
// (apartment-threaded). The browser's item list is freed through the
// shell's task allocator.
int32_t dlg_browse_folder(HWND owner, char* path, const char* title);

// ---- owner ------------------------------------------------------------------

// The window that owns the file dialogs and gives them its instance (the
// program's main window); null (the start) shows them without an owner, with
// the program's own instance.
void dlg_set_main_window(HWND window);

// ---- file names and filters ------------------------------------------------

// When name holds no '.' anywhere (a dot in a folder part counts too),
// appends the extension named by the first description of filter: the bytes
// from the filter text's first '.' up to, not including, the next ')'
// ("Text (*.txt)" gives ".txt"), whichever filter the user picked. A filter
// without such a '.' and ')' appends nothing. filter is not changed.
// 0; -1 (name unchanged) when the result would not fit capacity bytes with
// the NUL.
int32_t dlg_append_filter_ext(char* name, int32_t capacity, const char* filter);

// ---- 16-bit bitmap buffer ---------------------------------------------------

// Allocates one block (sys_alloc) of DIB_PIXELS_OFFSET + width x height x 2
// bytes: a BITMAPINFOHEADER for a top-down (height stored negated) RGB565
// bitmap with BI_BITFIELDS, the three colour masks behind it, an unwritten
// rest of the colour-table area, then the pixels, all 0 (black). Rows are
// width x 2 bytes with no padding, so width must be even for them to be the
// four-byte multiple the header implies.
// 0, with the block, the pixels (block + 1064) and the masks (block + 40)
// stored in the places given (block and masks may be null; the caller frees
// the block with sys_free). -1 with nothing written when width is odd or
// either size is not positive, when the block would exceed 2^31-1 bytes, when
// pixels is null, or when the allocation fails.
[[nodiscard]] int32_t dib_alloc_rgb565(int32_t width, int32_t height, void** block,
                                       uint16_t** pixels, uint32_t** masks);

// Negates the height stored in the bitmap header at header (top-down and
// bottom-up swap); applying it twice restores the header.
void dib_flip_rows(void* header);

#ifdef _WIN32
// ---- Windows only ------------------------------------------------------------

// Dispatches the messages waiting in the calling thread's queue. Stops at a
// quit message, which it takes from the queue. Returns 0.
int32_t dlg_pump_messages();

// Shows the open or save dialog of kind (DLG_OPEN, DLG_SAVE, DLG_OPEN_MULTI)
// with title and filter (pairs of description and pattern, each
// NUL-terminated, ending with an empty string), starting in folder (null:
// the system's choice). template_name and hook, when not null, customise the
// dialog (explorer style).
//
// record (null, or record_size bytes) is the caller's name record: byte 0 a
// 1-based filter index, from byte 1 a NUL-terminated file name. On entry it
// preselects the filter and gives the initial name; a byte 0 of 0 empties the
// name and selects filter 1. folder (null, or DLG_FOLDER_SIZE bytes) is
// where the dialog starts.
//
// Success gives a pointer into the process-wide file buffer (valid until the
// next call):
// - DLG_OPEN, DLG_SAVE: the full path, with dlg_append_filter_ext applied;
//   folder receives its directory part (ending with the separator); record
//   receives the chosen filter index and the file part.
// - DLG_OPEN_MULTI: a list (path_next_in_list): the folder without its final
//   separator, then each chosen name, each NUL-terminated, then an empty
//   string; folder receives the folder with a backslash at the end, record the
//   filter index and the first name. A single chosen file is shaped the same
//   way, its extension added as above; several get no extension.
// Null when the user cancelled, the dialog failed, kind is none of the three,
// the buffers cannot be allocated, the record's name has no NUL within
// record_size, or the result does not fit folder or record (refused, never
// cut; then neither is written). After null, folder is as it was and record
// as on entry, except that a byte 0 of 0 has emptied its name.
// The messages waiting when the dialog ends are pumped (dlg_pump_messages).
char* dlg_file_dialog(const char* title, const char* filter, char* folder, char* record,
                      int32_t record_size, int32_t kind, const char* template_name,
                      LPOFNHOOKPROC hook);
#endif
