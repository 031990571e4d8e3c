// File, heap and path primitives: the floor every other module stands on.
// Owns the real-folder search state. Paths are Windows-form ANSI byte strings
// (at most 260 bytes with the NUL); sys_win32.cpp and sys_posix.cpp both keep
// the Windows contract written here.
#pragma once

#include <cstdint>

using FileHandle = int32_t;

constexpr int32_t SYS_MAX_PATH = 260;

// Open modes of sys_open: only the low four bits count; 0 and 3..15 are SYS_READ.
constexpr int32_t SYS_READ = 0;       // read, others may read too
constexpr int32_t SYS_WRITE = 1;      // write, no sharing
constexpr int32_t SYS_READWRITE = 2;  // read and write, no sharing

// Create attributes of sys_create (a bit set; 0 = normal, read and write).
constexpr int32_t SYS_ATTR_READONLY = 1;  // handle is read-only
constexpr int32_t SYS_ATTR_HIDDEN = 2;    // handle keeps write access
constexpr int32_t SYS_ATTR_SYSTEM = 4;    // handle is read-only

// Attribute bits as the file system reports them (search filters, sys_attributes).
constexpr uint32_t SYS_FA_READONLY = 0x01;
constexpr uint32_t SYS_FA_HIDDEN = 0x02;
constexpr uint32_t SYS_FA_SYSTEM = 0x04;
constexpr uint32_t SYS_FA_DIRECTORY = 0x10;
constexpr uint32_t SYS_FA_ARCHIVE = 0x20;
constexpr uint32_t SYS_FA_NORMAL = 0x80;

// Handles of this range belong to packed files; no primitive ever returns one.
constexpr FileHandle SYS_PACKED_FIRST = 20000;
constexpr FileHandle SYS_PACKED_LAST = 20009;

// ---- files ---------------------------------------------------------------

// Opens an existing file. SYS_READ shares reading with others; the write modes
// share nothing, so they fail while any other handle holds the file, and any
// open fails while a write-mode handle holds it. Returns the handle or -1.
[[nodiscard]] FileHandle sys_open(const char* path, int32_t mode);

// Creates or empties a file (CREATE_ALWAYS), shared for reading. Attributes
// 0: normal, read+write. Otherwise the file gets exactly the low three bits
// as attributes; bits 1 and 4 make the handle read-only (writes then fail).
// Fails on an existing read-only file, on a hidden or system one unless attrs
// carry the same bits, and while another handle holds the file (the old
// contents then stay). Returns the handle or -1.
[[nodiscard]] FileHandle sys_create(const char* path, int32_t attrs);

// Bytes read or written; 0 when nothing could be transferred, and 0 without a
// system call when count is 0 or less. A failure part-way may give the short
// count of what was transferred: callers compare the count with what they
// asked for.
int32_t sys_read(FileHandle h, void* buf, int32_t count);
int32_t sys_write(FileHandle h, const void* buf, int32_t count);

// Reads up to count bytes from offset (from the start of the file) without a
// separate seek. Bytes read: short at the end of the file, 0 past it, on
// failure, and without a system call when count is 0 or less or offset is
// negative. The file position afterwards is unspecified: callers that mix
// this with sys_read or sys_write seek first.
int32_t sys_read_at(FileHandle h, void* buf, int32_t count, int32_t offset);

// 0; -1 when h is -1 (no system call) or closing fails.
int32_t sys_close(FileHandle h);

// New position from the start, or -1. origin: 0 begin, 1 current, 2 end.
// A resulting position below 0 or beyond 2^31-1 fails and leaves it unchanged.
int32_t sys_seek(FileHandle h, int32_t offset, int32_t origin);

// Size in bytes; -1 on failure or when the size is beyond 2^31-1.
int32_t sys_size(FileHandle h);

// Cuts the file of h (open for writing) to size bytes, 0..its size: gives
// back space that a failed write took. The file position afterwards is
// unspecified. 0, or -1 with the file as it was.
int32_t sys_truncate(FileHandle h, int32_t size);

// 0 or -1. Delete fails on a read-only file and on one another handle holds.
int32_t sys_delete(const char* path);
// Clears the attributes (result ignored), then sys_delete.
int32_t sys_force_delete(const char* path);
// sys_force_delete (result ignored), then sys_create.
[[nodiscard]] FileHandle sys_recreate(const char* path, int32_t attrs);
// Gives the file to the permission bits of the file from (POSIX: a copy of
// an executable stays executable); nothing on Windows, which has no such
// bits. Failures are ignored.
void sys_copy_mode(const char* from, const char* to);
// Renames or moves a file or folder; fails when new_path exists. 0 or -1.
int32_t sys_move(const char* old_path, const char* new_path);

// Makes every byte written to the file through any handle durable
// (FlushFileBuffers / fsync): once this returns, the bytes survive a power
// cut. 0, or -1 (a handle that cannot write may give -1 on Windows).
int32_t sys_flush(FileHandle h);

// Starts writing the file's changed bytes to the disk and returns without
// waiting (sync_file_range on Linux; nothing on Windows, which has no such
// call): a long write that ends in sys_flush overlaps its disk work with
// the rest instead of waiting for all of it at the end. Promises nothing
// about durability. 0, or -1 when the hint cannot be given (harmless).
int32_t sys_flush_start(FileHandle h);

// Puts the complete file new_path in the place of path in one step
// (MoveFileExA with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
// rename(2) and an fsync of the folder): at every instant, a kill or a
// power cut included, path names either its old file or the new one, and
// once this returns the change is durable. An existing path loses its
// read-only, hidden and system attributes (they stay when the replace
// fails); a missing one is created. Callers make the new file's bytes
// durable with sys_flush before they close it. 0; -1 with both files as
// they were when new_path is missing or not a plain file, path is a
// folder, a handle holds either file (a running program holds its own
// executable), or the two are not on the same volume.
int32_t sys_replace(const char* new_path, const char* path);
// Whether sys_replace could put a file in the place of path now, asked as
// the replace itself asks: 0 when path is missing (the replace would give
// the name to the new file) or is a plain file that no handle holds; -1
// when it is a folder or no plain file, or some handle holds it (a running
// game holds its files, also when it lets others read them). Changes
// nothing. A forecast only: a program may open the file right after it.
// Callers that replace several files as one ask for each before the first
// replace, so that one held open stops them all with nothing replaced.
int32_t sys_can_replace(const char* path);
// A new, empty file for writing that gets its name only when complete
// (sys_publish), so that a kill never leaves part of it under path: an
// unnamed file in path's folder (O_TMPFILE) where the system and its file
// system have one, otherwise a file at temp_path, created as sys_create
// creates one. Writing many small files this way costs no more system calls
// than writing them under their names. Returns the handle or -1.
[[nodiscard]] FileHandle sys_create_unnamed(const char* path, const char* temp_path);

// Closes h, a handle from sys_create_unnamed(path, temp_path), and gives its
// file the name path: as sys_move where path is free, otherwise as
// sys_replace, with its refusals (a folder, a file a handle holds), but
// without making anything durable. A kill at any instant leaves the old file
// or the new one under path, never neither and never a partial file. 0; -1
// with nothing of the new file left, temp_path included, and path as it was.
int32_t sys_publish(FileHandle h, const char* path, const char* temp_path);
// Gives the complete, closed file temp_path the name path in one step: as
// sys_move where path is free (which makes nothing durable), otherwise as
// sys_replace with its refusals, the change made durable only when durable
// is true (sys_publish passes false). 0; -1 with path as it was and
// temp_path deleted.
int32_t sys_put_in_place(const char* temp_path, const char* path, bool durable);
// The bytes free to this user on the volume that holds folder (an existing
// folder; GetDiskFreeSpaceExA / statvfs) into *bytes. 0; -1 (*bytes
// untouched) when the volume cannot be asked.
int32_t sys_free_space(const char* folder, int64_t* bytes);
// One level; 0 or -1.
int32_t sys_mkdir(const char* path);
// Empty folders only; 0 or -1.
int32_t sys_rmdir(const char* path);

// Attribute bits (SYS_FA_*) of a file or folder, or -1 when it does not exist.
int32_t sys_attributes(const char* path);
// Whether two paths name one file, by the file's identity (device and inode;
// volume serial and file index on Windows), whatever names, links or case
// lead to it. 1 the same file; 0 two files, or b missing; -1 when a is
// missing or either cannot be asked.
int32_t sys_same_file(const char* a, const char* b);

// ---- why a primitive failed ---------------------------------------------

// Causes of sys_last_error, mapped from the system's own error in one place
// per backend.
constexpr int32_t SYS_ERR_OTHER = 0;      // anything else, or no error known
constexpr int32_t SYS_ERR_NOT_FOUND = 1;  // the file, or a folder on its path, is missing
constexpr int32_t SYS_ERR_DENIED = 2;     // permission denied, a read-only file or volume
constexpr int32_t SYS_ERR_NO_SPACE = 3;   // the volume (or the user's quota) is full
constexpr int32_t SYS_ERR_BUSY = 4;       // another handle (another program) holds the file

// The cause of the last primitive that failed on this thread (errno /
// GetLastError). Meaningful right after the failure only: later calls,
// failed clean-ups included, may change it.
int32_t sys_last_error();

// The separator of local paths as the user writes them: '\' on Windows,
// '/' elsewhere (for messages; every primitive accepts both).
char sys_native_separator();

// ---- real-folder search (process-wide, one at a time) -------------------

// Starts a search for pattern (wildcards '*' and '?' in the last component).
// An entry is accepted when its attribute bits share a bit with filter; a
// filter of exactly SYS_FA_NORMAL is widened to NORMAL|ARCHIVE. The name alone
// (no folder) goes to name (at least 260 bytes). 0 on a match; -1 with name
// emptied and no search left open. A search still open is closed first.
int32_t sys_find_first(const char* pattern, uint32_t filter, char* name);
// Next accepted entry: 0, or -1 with name emptied; the search closes itself
// at the end, and -1 comes every time after that.
int32_t sys_find_next(char* name);

// ---- heap ----------------------------------------------------------------

// A block of size bytes (size 0 gives a valid block), or null; null for a
// negative size.
[[nodiscard]] void* sys_alloc(int32_t size);
// Resizes block (null allocates); on failure null and the old block stays valid.
[[nodiscard]] void* sys_realloc(void* block, int32_t size);
// Null is allowed.
void sys_free(void* block);

// ---- platform services --------------------------------------------------
// Each writes a NUL-terminated path into dst and returns its length without
// the NUL. When dst is too small (capacity <= length) it writes nothing and
// returns the size needed with the NUL. 0 on failure.

// Full path of the running program (GetModuleFileNameA / /proc/self/exe).
int32_t sys_module_path(char* dst, int32_t capacity);
// The current folder (GetCurrentDirectoryA / getcwd).
int32_t sys_current_dir(char* dst, int32_t capacity);
// The Windows folder (GetWindowsDirectoryA; on POSIX the folder named by
// TORVANE_WINDIR, 0 when unset).
int32_t sys_windows_dir(char* dst, int32_t capacity);

// 1 when c is the first byte of a double-byte character in the system's
// ANSI code page (IsDBCSLeadByte: 0x81..0xFE under GBK, code page 936), else
// 0. Always 0 on POSIX, whose names are UTF-8 and scanned byte by byte.
int32_t sys_is_lead_byte(char c);

// ---- paths -----------------------------------------------------------------
// Real paths are scanned by character, as the system's own path calls scan
// them: a lead byte (sys_is_lead_byte) and the byte after it are one
// character, so the second byte of a GBK character is never a separator even
// when it is 0x5C. Where nothing is a lead byte (POSIX, a single-byte code
// page) that is byte by byte. '/' is accepted as a separator too.

// 1 when c separates path parts (':', '\' or '/'), else 0. A byte test: it
// says nothing about a byte that follows a lead byte.
int32_t path_is_separator(char c);
// Offset of the file part of path: just behind its last separator, 0 when it
// has none.
int32_t path_file_offset(const char* path);
// dst receives src up to and including its last ':' or '\' (empty when it
// has neither). dst may be src. Returns dst; null with dst emptied when src
// is empty.
char* path_dir_part(char* dst, const char* src);
// dst receives what follows the last ':' or '\'. Returns bytes stored with
// the NUL.
int32_t path_file_part(char* dst, const char* src);
// dst receives what follows the first '.' of the file part. Returns bytes
// stored with the NUL; 0 (dst empty) when the file part has no '.'.
int32_t path_extension(char* dst, const char* src);
// Appends '\' unless path is empty or ends with one. 0; -1 (path unchanged)
// when the result would not fit capacity bytes with the NUL.
int32_t path_add_backslash(char* path, int32_t capacity);
// n = 0: dst receives the running program's full path (empty on failure or
// truncation). n >= 1: the n-th blank-separated word of cmdline, one leading
// '-' or '/' dropped; empty when there is none or it does not fit capacity.
void path_command_word(const char* cmdline, int32_t n, char* dst, int32_t capacity);
// Cuts path at its last '.' wherever it stands (a dot in a folder counts
// when the file name has none), then appends ext ("C:\my.dir\data" with
// ".BAK" gives "C:\my.BAK"); a path without '.' gets ext appended. 0; -1
// (path unchanged) when the result would not fit capacity bytes with the NUL.
int32_t path_replace_extension(char* path, int32_t capacity, const char* ext);
// In a list of NUL-terminated strings ending with an empty one: the string
// after s, or null when that one is empty.
const char* path_next_in_list(const char* s);

// Packed names inside archives keep their byte-wise rules on every target:
// 0x5C separates wherever it stands, also as the second byte of a GBK
// character. These are path_dir_part and path_add_backslash for such names.
char* path_packed_dir_part(char* dst, const char* src);
int32_t path_packed_add_backslash(char* path, int32_t capacity);
