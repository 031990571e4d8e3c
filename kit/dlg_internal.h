// Internals of the file dialogs shared by dlg.cpp and dlg_file.cpp: the
// record and result handling around the system dialog, portable so that the
// native tests check it without a dialog. Not for other modules.
#pragma once

#include <cstdint>

#include "kit/win.h"

// The window set by dlg_set_main_window, or null.
HWND dlg_main_window();

// Before the dialog: zeroes the file buffer (DLG_FILE_BUFFER_SIZE bytes),
// sets *filter_index and copies the record's name into the file buffer (see
// dlg_file_dialog for the record). 0; -1 when the record is shorter than two
// bytes or its name has no NUL within record_size.
int32_t dlg_start_record(char* file_buf, char* record, int32_t record_size,
                         uint32_t* filter_index);

// After a dialog of kind that returned a result in file_buf: shapes the result
// and fills folder and record as dlg_file_dialog describes. 0; -1 with
// folder and record untouched when the result does not fit them, or does not
// have the shape the kind gives.
int32_t dlg_shape_result(char* file_buf, int32_t kind, uint32_t filter_index, const char* filter,
                         char* folder, char* record, int32_t record_size);
