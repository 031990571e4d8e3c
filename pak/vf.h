// Unified file handles and search: one set of calls for real files and for
// packed files inside mounted archives. A path whose first byte lies in a
// mounted archive's drive range is packed (pak_slot_for_path) and never
// reaches the real file system; every other path and every handle outside
// 20000..20009 goes straight to the primitives of kit/sys.h. Owns the
// ten-entry packed-file table and the search state; builds on pak/pak.h.
#pragma once

#include "kit/sys.h"

#include <cstdint>

// Packed-file handles are VF_HANDLE_BASE + entry, entry 0..VF_MAX_OPEN-1.
constexpr FileHandle VF_HANDLE_BASE = SYS_PACKED_FIRST;
constexpr int32_t VF_MAX_OPEN = 10;
// Name and path buffers of the search calls.
constexpr int32_t VF_FIND_BUFFER_SIZE = SYS_MAX_PATH;

// ---- handles (vf.cpp) --------------------------------------------------------

// Opens a file. Real path: sys_open(path, mode). Packed path: the packed file
// the lookup finds (newest first when the archive's index was dropped;
// wildcards then pick the newest match), readable and writable whatever the
// mode. -1 when no entry is free, the packed file is missing or its record
// lies outside 0..2^31-1.
[[nodiscard]] FileHandle vf_open(const char* path, int32_t mode);

// Creates a file. Real path: sys_create(path, attrs). Packed path: a new
// empty packed file at the end of the archive's data area, in the archive of
// an existing live record of the same name (which is then marked deleted)
// or else of pak_slot_for_path; drops that archive's index and marks it
// dirty; attrs are not used. -1 (nothing changed) when the stored name has
// 40 bytes or more or holds '*' or '?', no entry is free, or the directory
// cannot grow.
[[nodiscard]] FileHandle vf_create(const char* path, int32_t attrs);

// As vf_create, but an existing record of the same name stays live beside
// the new one (lookups find the new one first).
[[nodiscard]] FileHandle vf_create_no_lookup(const char* path, int32_t attrs);

// Bytes read, at most up to the end of the packed file; 0 at the end, on
// failure or for a count that is not positive. Real handles: sys_read.
int32_t vf_read(FileHandle h, void* buf, int32_t count);

// Bytes written at the current position (0 on failure). A packed file grows
// only when no other live record of its archive starts at or after its end,
// and never past offset 2^31-1; otherwise the count is cut short. Moves the
// archive's directory offset on by the bytes written. A packed file whose
// bytes the archive's header on disk still refers to is never written in
// place: the first write copies it to the end of the data area (its record
// and every handle on it follow), so a crash before the next write-back
// leaves its old bytes intact; 0 when that copy fails. Real handles:
// sys_write.
int32_t vf_write(FileHandle h, const void* buf, int32_t count);

// Size in bytes. Packed: the current size; real: sys_size (-1 on failure).
int32_t vf_size(FileHandle h);

// New position. origin 0 begin, 1 current, 2 end. Packed: cut to 0..size,
// the archive file untouched. Real handles: sys_seek.
int32_t vf_seek(FileHandle h, int32_t offset, int32_t origin);

// 0 (a packed handle that is not open gives 0 too; a written packed file
// marks its archive dirty). Real handles: sys_close.
int32_t vf_close(FileHandle h);

// Packed-file handles open now.
int32_t vf_open_count();

// ---- search (vf_find.cpp) -------------------------------------------------------
// One search per process. Archive patterns match the stored names of every
// archive whose range holds the pattern's first byte, highest slot first and
// newest record first; other patterns search a real folder (sys_find_first).

// Starts a search; name (VF_FIND_BUFFER_SIZE bytes) receives the first
// matching name without its directory part. 0, or -1 (a pattern of 260
// bytes or more, no match, or the folder filter on an archive pattern).
int32_t vf_find_first(const char* pattern, uint32_t filter, char* name);
// The next match of the current search: 0, or -1 when there is none.
int32_t vf_find_next(char* name);
// As vf_find_first / vf_find_next, but path (VF_FIND_BUFFER_SIZE bytes)
// receives the pattern's directory part, a '\' where needed and the name;
// -1 also when that does not fit.
int32_t vf_find_first_path(const char* pattern, uint32_t filter, char* path);
int32_t vf_find_next_path(char* path);

// ---- delete and rename (pak_author.cpp) -------------------------------------------

// Real path: sys_delete. Packed path: marks the live record deleted and the
// archive dirty. 0, or -1 when not found or no handle entry is free.
int32_t vf_delete(const char* path);

// Renames within the same folder. Real path: sys_move to the path's
// directory part + new_name. Packed: the record's name becomes the
// directory part of its stored name + new_name; the archive's index is
// dropped and the archive marked dirty. -1 (nothing changed) when path is
// empty or 260 bytes or more, not found, new_name is empty, 260 bytes or more
// or holds '\', '/', ':', '*' or '?', or the new name does not fit (39
// bytes packed, 259 real).
int32_t vf_rename(const char* path, const char* new_name);
