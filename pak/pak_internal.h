// Internals shared by the .cpp files of pak/ only: little-endian and exact
// file helpers, the archive slot table, the lookup state of the search and
// the packed-file handle table. Not for other modules: they use pak/pak.h,
// pak/vf.h and pak/blob.h.
#pragma once

#include "pak/pak.h"
#include "pak/vf.h"

#include <cstdint>

// ---- byte and file helpers --------------------------------------------------------

// Little-endian 32-bit fields of the archive and blob formats.
inline uint32_t pak_read_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void pak_write_u32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Length of s when it fits cap bytes with its NUL, else -1; never reads
// past the NUL or past cap bytes.
inline int32_t pak_bounded_length(const char* s, int32_t cap) {
  for (int32_t i = 0; i < cap; ++i)
    if (s[i] == 0) return i;
  return -1;
}

// true when exactly len bytes were read / written.
inline bool pak_read_exact(FileHandle f, void* buf, int32_t len) {
  return sys_read(f, buf, len) == len;
}
inline bool pak_write_exact(FileHandle f, const void* buf, int32_t len) {
  return sys_write(f, buf, len) == len;
}
// Reads exactly len bytes through a vf_ handle (real or packed), as many
// calls as it takes; a short read or an error is false.
inline bool pak_vf_read_exact(FileHandle h, void* buf, int32_t len) {
  auto* at = static_cast<uint8_t*>(buf);
  while (len > 0) {
    const int32_t got = vf_read(h, at, len);
    if (got <= 0) return false;
    at += got;
    len -= got;
  }
  return true;
}
// Seeks to pos from the start; false for a position outside 0..2^31-1 or a
// seek that lands elsewhere.
inline bool pak_seek_exact(FileHandle f, int64_t pos) {
  return pos >= 0 && pos <= INT32_MAX &&
         sys_seek(f, static_cast<int32_t>(pos), 0) == static_cast<int32_t>(pos);
}

// ---- zlib streams (blob.cpp) ------------------------------------------------------

struct z_stream_s;
// Clears a zlib stream and points its allocator at the primitives' heap, so
// inflate and deflate state counts as every other block (blob and delta).
void blob_init_stream(z_stream_s* zs);

// ---- archive table (pak_table.cpp) -------------------------------------------------

// One mounted archive. Invariants: record_count <= capacity; directory
// holds capacity records, the first record_count in use; every name is a C
// string within its 40 bytes; index, when present, holds record_count record numbers sorted by name; name_hash, when present, holds every record
// of the directory (new ones are entered as they are appended), at most
// 4/5 full. Offsets are absolute file offsets and stay within 0..2^31-1;
// live_end is at least the end of every live record's data (relative to the
// archive start), and the record growable, when not -1, may grow past its
// end without a look at the others (see vf.cpp).
//
// Crash safety: the header on disk (disk_header) and the bytes it depends on,
// everything below disk_end, are never written while mounted. New data and
// new directories go at or behind disk_end; a write-back makes them durable
// and only then switches the header in one 24-byte write. So at every
// instant the file holds the archive as it was at the last write-back or as
// it is after the next one.
struct ArchiveSlot {
  FileHandle file;              // the open archive file
  int32_t first_drive;          // 0..255
  int32_t last_drive;
  int32_t record_count;
  int32_t dir_compressed_size;  // as mounted; only tested for 0
  int32_t dir_offset;           // absolute: base_offset + the header's dir_offset
  uint32_t state;               // PAK_MOUNTED | PAK_DIRTY; 0 when free
  int32_t capacity;
  int32_t base_offset;
  DirRecord* directory;         // owned, capacity records
  int32_t indexed;              // lookups go by name (index built on first use): set at mount,
                                // dropped by any new record or rename
  int32_t* index;               // owned, record numbers sorted by name, or null
  uint32_t* name_hash;          // owned, hash_size entries (pak_table.cpp), or null
  int32_t hash_size;
  int32_t hash_used;            // entries in name_hash
  int64_t live_end;             // relative to the archive start
  int32_t growable;             // record number, or -1
  int32_t writable;             // mounted SYS_READWRITE
  int32_t disk_end;             // absolute end of the directory the disk header points at
  int32_t unsynced;             // records or data changed since the disk header was written
  int32_t unkicked;             // bytes written since the disk was last asked to start on them
  ArchiveHeader disk_header;    // the header as it stands in the file
};

// Bytes an archive takes between two requests that the disk start writing
// them (sys_flush_start): large enough to cost nothing per file, small
// enough that the write-back's flush finds little left to do.
constexpr int32_t PAK_FLUSH_START_BYTES = 8 << 20;

// The first byte that new data of slot s may take: behind the data written
// so far and behind everything the header on disk depends on.
inline int32_t pak_append_point(const ArchiveSlot& s) {
  return s.dir_offset > s.disk_end ? s.dir_offset : s.disk_end;
}

// The mounted slot n, or null (free or out of range).
ArchiveSlot* pak_slot(int32_t n);
// One more than the highest slot in use; 0 when none is mounted.
int32_t pak_slot_limit();

// Frees slot n's name hash and, while the slot is indexed, sorts its records
// in its place, so that lookups by name use the binary search; for tests
// that compare the two.
void pak_drop_name_hash(int32_t n);

// Sets PAK_DIRTY on a mounted slot and notes that the file no longer
// holds what memory holds.
void pak_mark_dirty(int32_t n);

// Makes room for one more record: when record_count equals capacity the
// directory grows by PAK_GROW_RECORDS records (the new ones zeroed). 0, or
// -1 with the slot unchanged. Record pointers into the slot are invalid
// after a growth; record numbers stay valid.
int32_t pak_reserve_record(int32_t n);

// Appends a new record to slot n after pak_reserve_record: size 0,
// data_offset = the append point (pak_append_point; the directory offset
// moves there) relative to the archive start,
// the given stored name; record_count + 1, the sorted index dropped, the
// record entered in the name hash (the hash is dropped when it cannot grow),
// PAK_DIRTY set. The new record becomes the slot's growable one when its
// data start at or behind live_end. The record number, or -1 (nothing
// changed) when there is no room or the name does not fit.
int32_t pak_append_record(int32_t n, const char* stored_name);

// Lookup mode: -1 at start. Lookups use a slot's index unless it is 0; a
// scanning lookup that succeeds while it is 0 saves the resume point.
int32_t pak_lookup_mode();
void pak_set_lookup_mode(int32_t mode);
// Forgets the resume point: a lookup with resume then finds nothing.
void pak_clear_resume();

// Slot and record number of the last successful lookup (-1 before any).
int32_t pak_found_slot();
int32_t pak_found_record();

// ---- packed-file handle table (vf.cpp) --------------------------------------------

// One entry of the packed-file table; free when data_offset is 0.
struct OpenPackedFile {
  int32_t size;           // current size; raised by writes
  int32_t data_offset;    // absolute file offset of the first byte; 0 = free
  uint32_t reserved_word; // copy of the record's; nothing reads it
  int32_t position;       // 0..size
  int32_t written;        // set by writes; becomes PAK_DIRTY at release
  int32_t record;         // record number in the slot's directory
  int32_t slot;           // archive slot
};

// The lowest free entry number, or -1.
int32_t vf_free_entry();
// Looks path up (pak_lookup without resume) and fills entry e from the
// record: 0; -1 (entry stays free) when not found or the record's size and
// offset do not lie within 0..2^31-1 (data_offset >= 24). Does not change
// the open count.
int32_t vf_bind(int32_t e, const char* path);
// Frees entry e if in use; a written entry marks its archive dirty. Does
// not change the open count.
void vf_release(int32_t e);
// Entry e (0..VF_MAX_OPEN-1) whatever its state, or null out of range.
OpenPackedFile* vf_entry(int32_t e);
// The record an in-use entry is bound to, or null.
DirRecord* vf_entry_record(int32_t e);
// Closes every open packed file of slot n (as vf_close would). Called by
// pak_unmount before the write-back.
void vf_close_slot(int32_t n);
