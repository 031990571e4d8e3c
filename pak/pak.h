// The "PAKS" archive: its header and directory records (read and written
// field by field, little-endian), the directory's raw and LZW forms, the
// appended form's trailer, and the process-wide table of mounted archives
// with name lookup and the archive-level authoring operations. Builds on the
// file and heap primitives of kit/sys.h and the codec of lzw/lzw.h.
#pragma once

#include "kit/sys.h"

#include <cstdint>

// ---- format constants ------------------------------------------------------

constexpr int32_t PAK_HEADER_SIZE = 24;
constexpr int32_t PAK_RECORD_SIZE = 64;
constexpr int32_t PAK_NAME_OFFSET = 24;  // of the name inside a record
constexpr int32_t PAK_NAME_SIZE = 40;    // name field; at most 39 bytes + NUL
constexpr int32_t PAK_TRAILER_SIZE = 4;  // u32 archive start at the end of an .exe
constexpr int32_t PAK_EMPTY_DIR_SIZE = 4096;      // directory area of a new archive
constexpr int32_t PAK_EMPTY_DIR_LZW_SIZE = 103;   // LZW stream of 4096 zero bytes
constexpr uint8_t PAK_MAGIC[4] = {0x50, 0x41, 0x4B, 0x53};  // "PAKS"

// ---- table constants ---------------------------------------------------------

constexpr int32_t PAK_MAX_ARCHIVES = 10;  // slots 0..9
constexpr int32_t PAK_SPARE_RECORDS = 20;     // room a mount adds behind the records
constexpr int32_t PAK_EMPTY_CAPACITY = 64;    // records an empty archive gets room for
constexpr int32_t PAK_GROW_RECORDS = 64;      // records a full directory grows by
constexpr int32_t PAK_MAX_PROBES = 200;       // of pak_bounded_search
constexpr int32_t PAK_COPY_BUFFER_SIZE = 64000;  // appending and compacting

// Slot state bits.
constexpr uint32_t PAK_MOUNTED = 0x80000000u;
constexpr uint32_t PAK_DIRTY = 0x00000001u;

// ---- on-disk records -----------------------------------------------------------
// Exact-layout mirrors of the bytes, but never copied to or from the file as
// structs: pak_read_* / pak_write_* convert every field.

struct ArchiveHeader {
  uint8_t magic[4];              // "PAKS"
  uint32_t record_count;         // deleted records included
  uint32_t dir_offset;           // from the archive start; the end of the data area
  uint8_t first_drive;           // drive range, compared as unsigned bytes
  uint8_t last_drive;
  uint16_t reserved;             // written 0, never read
  uint32_t tag;                  // chosen at create; nothing interprets it
  uint32_t dir_compressed_size;  // 0: raw directory; else stored LZW bytes
};
static_assert(sizeof(ArchiveHeader) == PAK_HEADER_SIZE);

struct DirRecord {
  uint32_t size;           // data bytes
  uint32_t data_offset;    // from the archive start; 0 marks a deleted record
  uint32_t reserved_word;  // written 0, never interpreted
  uint8_t reserved[12];    // never interpreted
  char name[PAK_NAME_SIZE];  // NUL-terminated (guaranteed once read)
};
static_assert(sizeof(DirRecord) == PAK_RECORD_SIZE);

// ---- record conversion -----------------------------------------------------------

// Decodes 24 bytes into h. Takes the magic as it stands (callers test it
// with pak_header_magic_ok); the reserved field is read as 0.
void pak_read_header(ArchiveHeader* h, const uint8_t* bytes);
// Encodes h into 24 bytes; the magic is always "PAKS", reserved bytes are 0.
void pak_write_header(uint8_t* bytes, const ArchiveHeader* h);
// 1 when the first four bytes are "PAKS", else 0.
int32_t pak_header_magic_ok(const uint8_t* bytes);

// Decodes 64 bytes into r. The reserved bytes are copied; a name field
// without a NUL is ended at byte 39, so r->name is always a C string.
void pak_read_record(DirRecord* r, const uint8_t* bytes);
// Encodes r into 64 bytes. reserved_word and the 12 reserved bytes are
// written as zeros, and so is every byte after the name's first NUL (byte
// 39 is always NUL), whatever r holds there.
void pak_write_record(uint8_t* bytes, const DirRecord* r);
// Sets r's name from a C string, zero-filling the rest of the field.
// 0; -1 (r unchanged) when name has PAK_NAME_SIZE bytes or more.
int32_t pak_set_record_name(DirRecord* r, const char* name);

// ---- directory forms -------------------------------------------------------------

// count records from 64 * count bytes into dir / out of dir. count <= 0 does nothing.
void pak_decode_directory(DirRecord* dir, const uint8_t* bytes, int32_t count);
void pak_encode_directory(uint8_t* bytes, const DirRecord* dir, int32_t count);

// Loads a stored directory into dir, which has room for capacity records.
// compressed = 0: stored holds the raw records (stored_len >= 64 * count).
// Otherwise stored is an LZW stream that must expand to at least 64 * count
// bytes (and at most 64 * capacity). Each record is decoded with
// pak_read_record. 0, or -1 on a short or malformed directory (dir then
// holds partial data the caller discards). Uses the process-wide LZW state.
[[nodiscard]] int32_t pak_load_directory(DirRecord* dir, int32_t capacity, int32_t count,
                                         const uint8_t* stored, int32_t stored_len,
                                         int32_t compressed);

// Builds the stored form of count records: raw (compressed = 0) or an LZW
// stream. On success *out is a sys_alloc block the caller frees, *out_len
// its length, result 0. -1 (*out null) when allocation fails or a non-empty
// directory does not compress within twice its raw length. count 0 gives an
// empty block (length 0) in either form.
[[nodiscard]] int32_t pak_store_directory(const DirRecord* dir, int32_t count, int32_t compressed,
                                          uint8_t** out, int32_t* out_len);

// The directory area of a new archive into dst (room for
// PAK_EMPTY_DIR_SIZE bytes): 4096 zero bytes (compressed = 0) or the LZW
// stream of 4096 zero bytes. Returns the bytes stored (4096 or 103), or -1
// if the codec fails. The header of such an archive holds 4096 in
// dir_compressed_size when compressed, not the stream's length.
int32_t pak_empty_directory(uint8_t* dst, int32_t compressed);

// ---- appended form ---------------------------------------------------------------

// 1 when path is at least five bytes long and ends in ".exe" in any ASCII
// case (only such paths are examined for a trailer), else 0.
int32_t pak_is_exe_name(const char* path);
// The archive start that a trailer (the last 4 bytes of a file of
// file_size bytes) gives, or -1 when it leaves no room for a header before
// the trailer or lies outside 0..2^31-1.
int32_t pak_trailer_base(const uint8_t* trailer, int32_t file_size);
// Encodes the trailer of an archive appended at offset base.
void pak_write_trailer(uint8_t* bytes, int32_t base);

// ---- signed executables (pak_pe.cpp) ----------------------------------------------
// A code signature appends a certificate table to the end of the file (after
// zero padding to an 8-byte boundary) and records it in the security
// directory of the PE headers; an archive appended before signing then ends
// where that padding begins.

// Results of pak_pe_cert_table.
constexpr int32_t PAK_PE_NOT_PE = -1;       // not a PE image (or unreadable)
constexpr int32_t PAK_PE_UNSIGNED = 0;      // a PE image with no certificate table
constexpr int32_t PAK_PE_SIGNED = 1;        // a certificate table within the file
constexpr int32_t PAK_PE_BAD_TABLE = 2;     // a security directory that is malformed
constexpr int32_t PAK_PE_MAX_PADDING = 7;   // zero bytes a signer puts before the table

// Reads the security directory (data directory entry 4 of a PE32 or PE32+
// optional header) of the file f, file_size bytes long, with positional
// reads (the file position is left unspecified). PAK_PE_SIGNED with
// *table_at and *table_size set when it names a table of at least 8 bytes
// that lies wholly in the file behind the headers; PAK_PE_UNSIGNED when the
// directory is empty or the optional header does not declare it;
// PAK_PE_BAD_TABLE when it names anything else (past the end, overlapping the
// headers, shorter than 8 bytes); PAK_PE_NOT_PE otherwise.
int32_t pak_pe_cert_table(FileHandle f, int32_t file_size, int32_t* table_at, int32_t* table_size);

// ---- the archive table -----------------------------------------------------------
// Process-wide: ten slots, the strip-drive setting, the last found slot and
// the search's resume point. One thread.

// Mounts an archive file: a stand-alone one, or one appended to an
// executable when pak_is_exe_name(path) (such a mount needs mode SYS_READ;
// any other mode gives -1 before the file is opened). An executable's
// trailer is its last four bytes; when those give no archive and the file is
// a signed PE whose certificate table ends the file, the trailer is the four
// bytes before the table less up to PAK_PE_MAX_PADDING zero bytes. mode is SYS_READ or
// SYS_READWRITE. The new slot is one past the highest slot in use. Loads
// and expands the directory and empties the names of deleted records. The
// slot's name index is built by its first lookup: a name hash, or where
// that allocation fails the records sorted by name (where that fails too,
// lookups compare every name as the index would).
// Returns the slot number 0..9, or -1 with the table unchanged: ten slots in
// use, the file cannot be opened, or the archive is malformed (bad magic,
// offsets or sizes outside the file, no byte behind the directory offset, a
// directory that cannot be read or expanded whole).
[[nodiscard]] int32_t pak_mount(const char* path, int32_t mode);

// Results of pak_probe: why a file would not mount, from the header's point of view.
constexpr int32_t PAK_PROBE_OK = 0;            // it mounts (as far as its bytes go)
constexpr int32_t PAK_PROBE_NO_FILE = 1;       // cannot be opened or read (sys_last_error tells why)
constexpr int32_t PAK_PROBE_EMPTY = 2;         // a file of 0 bytes
constexpr int32_t PAK_PROBE_NO_MAGIC = 3;      // no "PAKS" at the start; for an executable no
                                               // trailer that leads to an archive header
constexpr int32_t PAK_PROBE_SHORT_HEADER = 4;  // the magic, but fewer than 24 header bytes
constexpr int32_t PAK_PROBE_TRUNCATED = 5;     // the directory reaches past the archive's end
constexpr int32_t PAK_PROBE_DAMAGED = 6;       // a field out of range, or a directory that
                                               // cannot be read or expanded whole

// What pak_probe found; fields past the point where the checks stopped stay 0.
struct PakProbe {
  int32_t result;         // PAK_PROBE_*
  int32_t file_size;      // of the whole file
  int32_t base_offset;    // the archive's start (0 unless appended)
  int32_t archive_end;    // the archive's end: the file's, or an appended one's trailer
  int64_t dir_end;        // where the header says the directory ends (absolute)
  ArchiveHeader header;   // from PAK_PROBE_TRUNCATED on: as read (pak_read_header)
};
// Runs on path (opened SYS_READ, closed again) the checks of pak_mount, which
// shares them, down to loading the directory, without taking a slot: an
// executable name (pak_is_exe_name) is searched for its appended archive.
// Fills *probe and returns probe->result. Takes no slot and leaves the
// table as it was (the LZW codec's scratch state aside).
int32_t pak_probe(const char* path, PakProbe* probe);

// Closes the packed files open in the slot (their handles then act as
// closed), writes a dirty directory back (result ignored), frees the slot.
// -1 or a slot that is not mounted: nothing happens.
void pak_unmount(int32_t slot);
// Unmounts every slot, highest first; the table is then empty.
void pak_unmount_all();

// Writes the slot's directory back in the form the archive has (raw or
// LZW), crash-safe: the directory goes behind the data and behind the
// directory that the header on disk still points at (which stays intact),
// the file is flushed, then one 24-byte write of the header (record_count,
// dir_offset, and for LZW the stored length; drives and tag as they were)
// switches to it and the file is flushed again. A kill or power cut at any
// instant leaves the archive as it was or as it is now; the bytes of older
// directories stay behind as dead bytes until compaction. Nothing is written
// when nothing changed since the last write-back or the mount, or when the
// archive has no records. A stored form that cannot be built gives -1
// before anything is written. PAK_DIRTY is left as it was; the file is
// never shortened. 0, or -1 on a short write, a seek that lands elsewhere
// or a flush that fails (the header on disk then still describes the old
// archive), for a slot mounted SYS_READ, or when the slot is not mounted.
int32_t pak_flush(int32_t slot);

// The highest mounted slot whose drive range holds the path's first byte
// (empty archives count), or -1. Such a path is a packed path.
int32_t pak_slot_for_path(const char* path);

// Finds the packed file of path (its stored form, pak_stored_name) in the
// archives whose range holds its first byte, highest slot first: through a
// slot's sorted index or its name hash (exact name, any ASCII case; of equal
// names any live one) unless the lookup mode is 0 or the slot has none,
// otherwise by scanning its records newest first with pak_wildcard_match
// (bound 40). resume != 0 continues the scan after the last match saved
// while the lookup mode was 0. Deleted records never match. Returns a pointer into the slot's directory, valid until the
// directory grows or the slot is unmounted, or null. On success the found
// slot is recorded (pak_internal.h).
DirRecord* pak_lookup(const char* path, int32_t resume);

// Frees the slot's name index and name hash: lookups of keys with '*' or
// '?' scan until the next mount; any other key builds the hash again at its
// next lookup (a scan would find the same record).
void pak_drop_index(int32_t slot);

// The form in which path is stored and compared: path itself with the
// strip-drive setting off; with it on, a path longer than two bytes whose
// second byte is ':' loses those two bytes and a following '\'. Returns a
// pointer into path.
const char* pak_stored_name(const char* path);
// Sets the strip-drive setting (non-zero = on; off at start). Returns on.
int32_t pak_set_strip_drive(int32_t on);

// What a tool may know of a mounted slot.
struct PakSlotInfo {
  int32_t first_drive;          // 0..255
  int32_t last_drive;
  int32_t record_count;         // deleted records included
  int32_t dir_offset;           // absolute file offset of the directory
  int32_t base_offset;          // archive start in the file (0 unless appended)
  int32_t dir_compressed_size;  // as mounted; 0 = raw
  uint32_t state;               // PAK_MOUNTED | PAK_DIRTY
};
// Fills info for a mounted slot: 0; -1 (info unchanged) otherwise.
int32_t pak_slot_info(int32_t slot, PakSlotInfo* info);
// Record i (0..record_count-1, directory order) of a mounted slot, or null.
// Deleted records have data_offset 0 and an empty name. Valid until the
// directory grows or the slot is unmounted.
const DirRecord* pak_record(int32_t slot, int32_t i);

// ---- name matching ----------------------------------------------------------------

// Case-insensitive (ASCII letters only) byte order: negative, 0 or positive;
// other bytes compare as unsigned values, the shorter string sorts first.
int32_t pak_compare_names(const char* a, const char* b);

// Wildcard comparison of name against pattern, consuming at most bound name
// bytes; letters compare without case. '*' stands for the rest of the file
// name up to its first '.' (everything, when it ends the pattern); a second
// '*' ends with a match; '?' stands for any one byte but never the end of
// the name. 0 for a match, -1 otherwise.
int32_t pak_wildcard_match(const char* pattern, const char* name, int32_t bound);

// Comparison of key with entry i of a sorted table: negative when key sorts
// before it, 0 when equal, positive after.
using PakCompareFn = int32_t (*)(const void* key, int32_t i);
// Binary search over n entries sorted ascending, at most PAK_MAX_PROBES
// probes. The entry position, or -1 (n <= 0 gives -1 without a comparison).
int32_t pak_bounded_search(const void* key, int32_t n, PakCompareFn compare);

// ---- authoring and maintenance (pak_author.cpp) ----------------------------------

// Creates (or empties) path as an archive with no records on the drive range
// first_drive..last_drive with the given tag: the header and the 4096-byte
// empty directory area (LZW form when compressed != 0, with 4096 in the
// header's dir_compressed_size), then mounts it SYS_READWRITE. The slot
// number, or -1.
[[nodiscard]] int32_t pak_create(const char* path, int32_t first_drive, int32_t last_drive,
                                 uint32_t tag, int32_t compressed);

// The tag (0..2^32-1) from the header at the start of path, without
// mounting, testing the magic or following a trailer; -1 when the file
// cannot be opened or is shorter than 24 bytes.
int64_t pak_read_tag(const char* path);

// pak_flush of the highest mounted slot (dirty or not; PAK_DIRTY stays as
// it was); 0 when none is mounted.
int32_t pak_flush_last();

// Moves path to the same folder and name with its extension replaced by
// ext (an older file of that name is deleted first); ".BAK" is what the
// system passes. Only the file name's extension (from its last '.') is
// replaced: a '.' in a folder name is left alone, and a file name without
// one gets ext appended. The result of the rename (vf_rename), or -1
// (nothing moved or deleted) when path is empty, ext holds '\', '/' or ':',
// the new path does not fit 127 bytes or its file name 31 bytes, or the new
// path equals path in any ASCII case (the delete would remove the file
// itself).
int32_t pak_move_to_backup(const char* path, const char* ext);

// Appends the archive file pak_path unchanged to the executable exe_path,
// followed by the trailer holding the executable's old size. 0, or -1 (the
// executable may then end with part of the archive).
int32_t pak_append_to_exe(const char* exe_path, const char* pak_path);

// Rewrites a stand-alone archive without its deleted records: unmounts
// every archive, writes the live records back to back from offset 24 with a
// new directory in the same form, the same drive range and tag into a
// temporary file beside path (extension ".~PK"), keeps a copy of the old
// archive as its ".BAK" backup (written as ".~BK" first), and replaces path
// with the new file in one step (sys_replace), each file flushed first. At
// every instant path holds the old archive or the new one. Ends with
// nothing mounted. 0, or -1 with path as it was (the backup may already
// hold a copy of it): an ".exe" path, a file without the magic, a path
// whose backup or temporary names do not fit, a record outside the file,
// or a failing call. An archive whose every record is deleted becomes a
// 24-byte file with no directory bytes, which no longer mounts.
int32_t pak_compact(const char* path);
