// Windows backend of the primitives: each one is a thin wrapper over the ANSI
// file API, so the contract of sys.h is what Windows itself does. A HANDLE
// is carried in the 32-bit FileHandle (Windows keeps kernel handles within 32
// bits, also in 64-bit processes) and never lands in the packed-file range.
#include "kit/sys.h"

#include "kit/sys_backend.h"
#include "kit/sys_fault.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// GetModuleFileNameA is given one byte less than a full path buffer; a
// result that fills it may have been cut.
constexpr DWORD MODULE_PATH_BUF = 259;

// Room for the folder answers; longer ones are beyond what the kit carries.
constexpr DWORD SERVICE_PATH_BUF = 1024;

// The attribute bits sys_attributes passes on; Windows reports others too
// (content indexing, compression, reparse points) that no caller asks about.
constexpr DWORD REPORTED_ATTRS = SYS_FA_READONLY | SYS_FA_HIDDEN | SYS_FA_SYSTEM |
                                 SYS_FA_DIRECTORY | SYS_FA_ARCHIVE | SYS_FA_NORMAL;

// The real-folder search: one at a time, process-wide.
HANDLE g_find = INVALID_HANDLE_VALUE;
uint32_t g_find_filter = 0;
WIN32_FIND_DATAA g_find_entry;

HANDLE to_os(FileHandle h) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
}

// Truncation is safe: kernel handle values fit in 32 bits by Windows' rule.
FileHandle from_os(HANDLE h) {
  return static_cast<FileHandle>(reinterpret_cast<intptr_t>(h));
}

bool in_packed_range(HANDLE h) {
  intptr_t v = reinterpret_cast<intptr_t>(h);
  return v >= SYS_PACKED_FIRST && v <= SYS_PACKED_LAST;
}

// Negative values are never ours: -2 and -3 would name the thread and process
// pseudo handles, which CloseHandle would happily accept.
bool valid_handle(FileHandle h) {
  return h > 0 && !(h >= SYS_PACKED_FIRST && h <= SYS_PACKED_LAST);
}

// Moves a handle out of the packed-file range. Duplicates are taken while
// the in-range ones stay open, so each new one gets a new value; the range
// holds only three handle values (multiples of 4), so a few tries suffice.
// Returns the handle to keep or INVALID_HANDLE_VALUE (all others closed).
HANDLE out_of_packed_range(HANDLE h) {
  if (!in_packed_range(h)) return h;
  HANDLE held[4] = {h, nullptr, nullptr, nullptr};
  int32_t count = 1;
  HANDLE result = INVALID_HANDLE_VALUE;
  HANDLE self = GetCurrentProcess();
  while (count < 4) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(self, h, self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) break;
    if (!in_packed_range(dup)) {
      result = dup;
      break;
    }
    held[count++] = dup;
  }
  for (int32_t i = 0; i < count; ++i) CloseHandle(held[i]);
  return result;
}

FileHandle hand_out(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return -1;
  h = out_of_packed_range(h);
  if (h == INVALID_HANDLE_VALUE) return -1;
  sys_fault_count_handle(1);
  return from_os(h);
}

bool accepted(const WIN32_FIND_DATAA& entry) {
  return (entry.dwFileAttributes & g_find_filter) != 0;
}

// Copies the current entry's name (cFileName always holds its NUL).
void take_name(char* name) {
  std::memcpy(name, g_find_entry.cFileName, sizeof g_find_entry.cFileName);
  name[sizeof g_find_entry.cFileName - 1] = '\0';
}

void close_search() {
  if (g_find != INVALID_HANDLE_VALUE) FindClose(g_find);
  g_find = INVALID_HANDLE_VALUE;
}

// Windows refuses a writing open of a read-only file, and CREATE_ALWAYS over
// a read-only file or over a hidden or system one whose bits the new
// attributes do not repeat. The rules are checked here as well, so that
// hosts which emulate the file API less strictly (Wine run as root, which
// the permission bits do not stop) answer as Windows does.
bool read_only_file(const char* path) {
  DWORD old = GetFileAttributesA(path);
  return old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY) != 0;
}

bool create_refused(const char* path, DWORD file_attrs) {
  DWORD old = GetFileAttributesA(path);
  if (old == INVALID_FILE_ATTRIBUTES) return false;
  if (old & FILE_ATTRIBUTE_READONLY) return true;
  DWORD guarded = old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  return (file_attrs & guarded) != guarded;
}

bool ascii_equal_ignoring_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
    if (x != y) return false;
    if (!x) return true;
  }
}

// A new spelling of the same name goes through a temporary name beside it:
// Windows renames in one step, but hosts that look the new name up without
// case (Wine) find the old entry and leave its spelling as it was.
int32_t respell(const char* old_path, const char* new_path) {
  size_t len = std::strlen(old_path);
  char tmp[SYS_MAX_PATH];
  if (len + 5 > sizeof tmp) return -1;
  std::memcpy(tmp, old_path, len);
  for (char c = '0'; c <= '9'; ++c) {
    std::memcpy(tmp + len, ".~t", 3);
    tmp[len + 3] = c;
    tmp[len + 4] = '\0';
    if (!MoveFileA(old_path, tmp)) {
      DWORD err = GetLastError();
      if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) continue;
      return -1;
    }
    if (MoveFileA(tmp, new_path)) return 0;
    (void)MoveFileA(tmp, old_path);  // put it back; the move failed
    return -1;
  }
  return -1;
}

// Whether some handle holds the file at path. An open that shares nothing
// fails while any other handle may read or write the file, whatever sharing
// that handle grants, and so does MoveFileEx over a target that is open at
// all, also with FILE_SHARE_DELETE (which an open for DELETE access with
// full sharing would let pass). A running program's image, mapped without
// a handle, passes; its replace then fails on its own.
bool held_by_a_handle(const char* path) {
  HANDLE probe = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
  if (probe == INVALID_HANDLE_VALUE) return true;
  CloseHandle(probe);
  return false;
}

// Copies a platform answer of len bytes (buf holds its NUL) with the Windows
// rule for a short buffer.
int32_t give_path(const char* buf, DWORD len, char* dst, int32_t capacity) {
  if (!dst || capacity <= 0 || static_cast<DWORD>(capacity) <= len)
    return static_cast<int32_t>(len + 1);
  std::memcpy(dst, buf, len + 1);
  return static_cast<int32_t>(len);
}

}  // namespace

#ifdef TORV_FAULT_SEAM
// The crash seam's power-cut mode only kills here: tests of lost writes run
// on the POSIX backend.
void sys_fault_power_cut(bool) {}
#endif

FileHandle sys_open(const char* path, int32_t mode) {
  if (sys_fault_hit(SYS_OP_OPEN)) return -1;
  if (!path) return -1;
  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ;
  switch (mode & 0xF) {
    case SYS_WRITE: access = GENERIC_WRITE; share = 0; break;
    case SYS_READWRITE: access = GENERIC_READ | GENERIC_WRITE; share = 0; break;
    default: break;
  }
  if ((access & GENERIC_WRITE) && read_only_file(path)) return -1;
  return hand_out(CreateFileA(path, access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle sys_create(const char* path, int32_t attrs) {
  if (sys_fault_hit(SYS_OP_CREATE)) return -1;
  if (!path) return -1;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD file_attrs = FILE_ATTRIBUTE_NORMAL;
  if (attrs != 0) {
    // Exactly the low three bits, even when that leaves none.
    file_attrs = static_cast<DWORD>(attrs) & (SYS_ATTR_READONLY | SYS_ATTR_HIDDEN | SYS_ATTR_SYSTEM);
    if (attrs & (SYS_ATTR_READONLY | SYS_ATTR_SYSTEM)) access = GENERIC_READ;
  }
  if (create_refused(path, file_attrs)) return -1;
  return hand_out(CreateFileA(path, access, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              file_attrs, nullptr));
}

int32_t sys_read(FileHandle h, void* buf, int32_t count) {
  if (sys_fault_hit(SYS_OP_READ)) return 0;
  if (count <= 0 || !valid_handle(h) || !buf) return 0;
  DWORD done = 0;
  if (!ReadFile(to_os(h), buf, static_cast<DWORD>(count), &done, nullptr)) return 0;
  return static_cast<int32_t>(done);  // done <= count
}

int32_t sys_read_at(FileHandle h, void* buf, int32_t count, int32_t offset) {
  if (sys_fault_hit(SYS_OP_READ)) return 0;
  if (count <= 0 || offset < 0 || !valid_handle(h) || !buf) return 0;
  // On a handle opened without FILE_FLAG_OVERLAPPED the offset makes this a
  // synchronous read there; past the end it fails with ERROR_HANDLE_EOF.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  DWORD done = 0;
  if (!ReadFile(to_os(h), buf, static_cast<DWORD>(count), &done, &at)) return 0;
  return static_cast<int32_t>(done);  // done <= count
}

int32_t sys_write(FileHandle h, const void* buf, int32_t count) {
  if (sys_fault_hit(SYS_OP_WRITE)) return 0;
  if (count <= 0 || !valid_handle(h) || !buf) return 0;
  DWORD done = 0;
  if (!WriteFile(to_os(h), buf, static_cast<DWORD>(count), &done, nullptr)) return 0;
  return static_cast<int32_t>(done);  // done <= count
}

int32_t sys_close(FileHandle h) {
  // CloseHandle(-1) would "close" the current-process pseudo handle and succeed.
  if (!valid_handle(h)) return -1;
  if (!CloseHandle(to_os(h))) return -1;
  sys_fault_count_handle(-1);
  return 0;
}

int32_t sys_seek(FileHandle h, int32_t offset, int32_t origin) {
  if (sys_fault_hit(SYS_OP_SEEK)) return -1;
  if (!valid_handle(h)) return -1;
  HANDLE os = to_os(h);
  // The target is worked out in 64 bits first, so a position outside
  // 0..2^31-1 is refused before the file pointer moves.
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: {
      LONG high = 0;
      SetLastError(NO_ERROR);
      DWORD low = SetFilePointer(os, 0, &high, FILE_CURRENT);
      if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
      base = (static_cast<int64_t>(high) << 32) | low;
      break;
    }
    case 2: {
      DWORD high = 0;
      SetLastError(NO_ERROR);
      DWORD low = GetFileSize(os, &high);
      if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return -1;
      base = (static_cast<int64_t>(high) << 32) | low;
      break;
    }
    default: return -1;
  }
  int64_t target = base + offset;
  if (target < 0 || target > INT32_MAX) return -1;
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(os, static_cast<LONG>(target), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
  return static_cast<int32_t>(target);
}

int32_t sys_size(FileHandle h) {
  if (!valid_handle(h)) return -1;
  DWORD high = 0;
  SetLastError(NO_ERROR);
  DWORD low = GetFileSize(to_os(h), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return -1;
  if (high != 0 || low > static_cast<DWORD>(INT32_MAX)) return -1;
  return static_cast<int32_t>(low);
}

int32_t sys_truncate(FileHandle h, int32_t size) {
  if (!valid_handle(h) || size < 0) return -1;
  const int32_t now = sys_size(h);
  if (now < 0 || size > now) return -1;
  if (SetFilePointer(to_os(h), size, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return -1;
  return SetEndOfFile(to_os(h)) ? 0 : -1;
}

int32_t sys_delete(const char* path) {
  if (sys_fault_hit(SYS_OP_DELETE)) return -1;
  if (!path) return -1;
  return DeleteFileA(path) ? 0 : -1;
}

int32_t sys_force_delete(const char* path) {
  if (!path) return -1;
  (void)SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);  // the delete decides
  return sys_delete(path);
}

void sys_copy_mode(const char* from, const char* to) {
  (void)from;
  (void)to;
}

int32_t sys_move(const char* old_path, const char* new_path) {
  if (sys_fault_hit(SYS_OP_MOVE)) return -1;
  if (!old_path || !new_path) return -1;
  if (std::strcmp(old_path, new_path) != 0 && ascii_equal_ignoring_case(old_path, new_path))
    return respell(old_path, new_path);
  return MoveFileA(old_path, new_path) ? 0 : -1;
}


// Windows has no unnamed files: the file takes the temporary name until it
// is complete.
FileHandle sys_create_unnamed(const char* path, const char* temp_path) {
  if (!path) return -1;
  return sys_create(temp_path, 0);
}

int32_t sys_publish(FileHandle h, const char* path, const char* temp_path) {
  if (!valid_handle(h) || !path || !temp_path) return -1;
  // A failed close may have lost written bytes: such a file never gets the
  // name. No write-through: the publish promises no durability, and a flush
  // of the folder per file made extracting over existing files many times
  // slower.
  if (sys_close(h) == 0) return sys_put_in_place(temp_path, path, false);
  (void)sys_force_delete(temp_path);
  return -1;
}

int32_t sys_flush_start(FileHandle h) { return valid_handle(h) ? 0 : -1; }

int32_t sys_flush(FileHandle h) {
  if (sys_fault_hit(SYS_OP_FLUSH)) return -1;
  if (!valid_handle(h)) return -1;
  return FlushFileBuffers(to_os(h)) ? 0 : -1;
}

int32_t sys_backend_replace(const char* new_path, const char* path, bool durable) {
  if (sys_fault_hit(SYS_OP_REPLACE)) return -1;
  if (!new_path || !path) return -1;
  DWORD from_attrs = GetFileAttributesA(new_path);
  if (from_attrs == INVALID_FILE_ATTRIBUTES || (from_attrs & FILE_ATTRIBUTE_DIRECTORY)) return -1;
  DWORD old = GetFileAttributesA(path);
  if (old != INVALID_FILE_ATTRIBUTES) {
    // A file that any handle holds (a running game holds its executable)
    // stays as it is. Windows would refuse the replace anyway; asking first
    // keeps hosts that emulate the file API less strictly to the same rule.
    if ((old & FILE_ATTRIBUTE_DIRECTORY) || held_by_a_handle(path)) return -1;
  }
  const DWORD guarded = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const bool cleared = old != INVALID_FILE_ATTRIBUTES && (old & guarded) != 0;
  if (cleared) (void)SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  const DWORD write_through = durable ? MOVEFILE_WRITE_THROUGH : 0;
  if (MoveFileExA(new_path, path, MOVEFILE_REPLACE_EXISTING | write_through)) return 0;
  if (cleared) (void)SetFileAttributesA(path, old);
  return -1;
}

int32_t sys_can_replace(const char* path) {
  if (sys_fault_hit(SYS_OP_OPEN)) return -1;
  if (!path) return -1;
  DWORD attrs = GetFileAttributesA(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return 0;  // a new name for the replace
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) || held_by_a_handle(path) ? -1 : 0;
}

int32_t sys_free_space(const char* folder, int64_t* bytes) {
  if (!folder || !bytes) return -1;
  if (int64_t forced = sys_fault_free_space_set(); forced >= 0) {
    *bytes = forced;
    return 0;
  }
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExA(folder, &available, nullptr, nullptr)) return -1;
  *bytes = available.QuadPart > static_cast<ULONGLONG>(INT64_MAX)
               ? INT64_MAX
               : static_cast<int64_t>(available.QuadPart);
  return 0;
}

int32_t sys_mkdir(const char* path) {
  if (!path) return -1;
  return CreateDirectoryA(path, nullptr) ? 0 : -1;
}

int32_t sys_rmdir(const char* path) {
  if (!path) return -1;
  return RemoveDirectoryA(path) ? 0 : -1;
}

int32_t sys_attributes(const char* path) {
  if (!path) return -1;
  DWORD attrs = GetFileAttributesA(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return -1;
  return static_cast<int32_t>(attrs & REPORTED_ATTRS);
}

namespace {

// The identity of the file at path: 0, or -1 with err set to why not.
int32_t file_identity(const char* path, BY_HANDLE_FILE_INFORMATION* info, DWORD* err) {
  // Opening for no access reads the identity even of a file another
  // program holds without sharing.
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = GetLastError();
    return -1;
  }
  BOOL ok = GetFileInformationByHandle(h, info);
  *err = ok ? 0 : GetLastError();
  CloseHandle(h);
  return ok ? 0 : -1;
}

}  // namespace

int32_t sys_same_file(const char* a, const char* b) {
  if (!a || !b) return -1;
  BY_HANDLE_FILE_INFORMATION ia{};
  BY_HANDLE_FILE_INFORMATION ib{};
  DWORD err = 0;
  if (file_identity(a, &ia, &err) != 0) return -1;
  if (file_identity(b, &ib, &err) != 0)
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : -1;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                 ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow
             ? 1
             : 0;
}

int32_t sys_find_first(const char* pattern, uint32_t filter, char* name) {
  if (!name) return -1;
  name[0] = '\0';
  // Releasing an abandoned search keeps search handles from piling up.
  close_search();
  if (!pattern) return -1;
  g_find_filter = filter == SYS_FA_NORMAL ? (SYS_FA_NORMAL | SYS_FA_ARCHIVE) : filter;
  g_find = FindFirstFileA(pattern, &g_find_entry);
  if (g_find == INVALID_HANDLE_VALUE) return -1;
  if (accepted(g_find_entry)) {
    take_name(name);
    return 0;
  }
  return sys_find_next(name);
}

int32_t sys_find_next(char* name) {
  if (!name) return -1;
  name[0] = '\0';
  if (g_find == INVALID_HANDLE_VALUE) return -1;
  while (FindNextFileA(g_find, &g_find_entry)) {
    if (accepted(g_find_entry)) {
      take_name(name);
      return 0;
    }
  }
  close_search();
  return -1;
}

int32_t sys_module_path(char* dst, int32_t capacity) {
  char buf[MODULE_PATH_BUF + 1];
  DWORD n = GetModuleFileNameA(nullptr, buf, MODULE_PATH_BUF);
  // A name that fills the buffer may have been cut: no answer beats a wrong one.
  if (n == 0 || n >= MODULE_PATH_BUF) return 0;
  buf[n] = '\0';
  return give_path(buf, n, dst, capacity);
}

int32_t sys_current_dir(char* dst, int32_t capacity) {
  char buf[SERVICE_PATH_BUF];
  DWORD n = GetCurrentDirectoryA(SERVICE_PATH_BUF, buf);
  if (n == 0 || n >= SERVICE_PATH_BUF) return 0;
  return give_path(buf, n, dst, capacity);
}

int32_t sys_windows_dir(char* dst, int32_t capacity) {
  char buf[SERVICE_PATH_BUF];
  UINT n = GetWindowsDirectoryA(buf, SERVICE_PATH_BUF);
  if (n == 0 || n >= SERVICE_PATH_BUF) return 0;
  return give_path(buf, n, dst, capacity);
}

int32_t sys_last_error() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return SYS_ERR_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return SYS_ERR_DENIED;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return SYS_ERR_NO_SPACE;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return SYS_ERR_BUSY;
    default: return SYS_ERR_OTHER;
  }
}

char sys_native_separator() { return '\\'; }

int32_t sys_is_lead_byte(char c) { return IsDBCSLeadByte(static_cast<BYTE>(c)) ? 1 : 0; }
