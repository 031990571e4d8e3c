// The portable part of the dialog utilities: file-name extensions from a
// filter, and the record and result handling of the file dialogs. Contracts
// in dlg.h and dlg_internal.h.
#include "kit/dlg.h"

#include "kit/dlg_internal.h"
#include "kit/sys.h"

#include <cstring>

namespace {

HWND g_main_window = nullptr;

// The filter index travels in one byte of the record.
constexpr uint32_t MAX_RECORD_INDEX = 255;

// Length of s within its first limit bytes; limit when there is no NUL there.
size_t bounded_len(const char* s, size_t limit) {
  const void* nul = std::memchr(s, '\0', limit);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : limit;
}

bool record_fits(const char* name, uint32_t filter_index, int32_t record_size) {
  return filter_index <= MAX_RECORD_INDEX &&
         std::strlen(name) + 2 <= static_cast<size_t>(record_size);
}

void store_record(char* record, uint32_t filter_index, const char* name) {
  record[0] = static_cast<char>(filter_index);  // at most 255, checked by record_fits
  std::strcpy(record + 1, name);
}

}  // namespace

void dlg_set_main_window(HWND window) { g_main_window = window; }

HWND dlg_main_window() { return g_main_window; }

int32_t dlg_append_filter_ext(char* name, int32_t capacity, const char* filter) {
  if (std::strchr(name, '.')) return 0;
  const char* dot = std::strchr(filter, '.');
  if (!dot) return 0;
  const char* close = std::strchr(dot, ')');
  if (!close) return 0;
  size_t len = std::strlen(name);
  size_t ext = static_cast<size_t>(close - dot);
  if (capacity < 0 || len + ext + 1 > static_cast<size_t>(capacity)) return -1;
  std::memcpy(name + len, dot, ext);
  name[len + ext] = '\0';
  return 0;
}

int32_t dlg_start_record(char* file_buf, char* record, int32_t record_size,
                         uint32_t* filter_index) {
  // A stale tail from an earlier result would read as a multi-select list.
  std::memset(file_buf, 0, DLG_FILE_BUFFER_SIZE);
  *filter_index = 1;
  if (!record) return 0;
  if (record_size < 2) return -1;
  if (record[0] == 0) {
    record[1] = '\0';
    return 0;
  }
  size_t len = bounded_len(record + 1, static_cast<size_t>(record_size - 1));
  if (len == static_cast<size_t>(record_size - 1) || len >= DLG_FILE_BUFFER_SIZE) return -1;
  *filter_index = static_cast<uint8_t>(record[0]);
  std::memcpy(file_buf, record + 1, len);
  return 0;
}

int32_t dlg_shape_result(char* file_buf, int32_t kind, uint32_t filter_index, const char* filter,
                         char* folder, char* record, int32_t record_size) {
  size_t first_len = bounded_len(file_buf, DLG_FILE_BUFFER_SIZE);
  if (first_len + 1 >= DLG_FILE_BUFFER_SIZE) return -1;

  if (kind == DLG_OPEN_MULTI && file_buf[first_len + 1] != '\0') {
    // Several files: the system already gave folder, names and the end mark.
    const char* first_name = file_buf + first_len + 1;
    if (bounded_len(first_name, DLG_FILE_BUFFER_SIZE - first_len - 1) ==
        DLG_FILE_BUFFER_SIZE - first_len - 1)
      return -1;
    char dir[DLG_FOLDER_SIZE];
    if (first_len >= sizeof dir) return -1;
    std::memcpy(dir, file_buf, first_len + 1);
    if (path_add_backslash(dir, DLG_FOLDER_SIZE) != 0) return -1;
    if (record && !record_fits(first_name, filter_index, record_size)) return -1;
    if (folder) std::memcpy(folder, dir, std::strlen(dir) + 1);
    if (record) store_record(record, filter_index, first_name);
    return 0;
  }

  // One file. One byte stays free behind the NUL: it ends the list shape.
  if (dlg_append_filter_ext(file_buf, DLG_FILE_BUFFER_SIZE - 1, filter) != 0) return -1;
  int32_t name_at = path_file_offset(file_buf);
  const char* name = file_buf + name_at;
  if (folder && name_at + 1 > DLG_FOLDER_SIZE) return -1;
  if (record && !record_fits(name, filter_index, record_size)) return -1;
  if (kind == DLG_OPEN_MULTI && name_at == 0) return -1;
  if (folder) {
    std::memcpy(folder, file_buf, static_cast<size_t>(name_at));
    folder[name_at] = '\0';
  }
  if (record) store_record(record, filter_index, name);
  // Folder without its final separator, then the name: the multi-select shape.
  if (kind == DLG_OPEN_MULTI) file_buf[name_at - 1] = '\0';
  return 0;
}
