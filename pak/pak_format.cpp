// Archive records and directory forms; contracts in pak/pak.h.
//
// Layout (little-endian throughout):
//   header, 24 bytes:  "PAKS" | u32 record_count | u32 dir_offset |
//                      u8 first_drive | u8 last_drive | u16 reserved |
//                      u32 tag | u32 dir_compressed_size
//   record, 64 bytes:  u32 size | u32 data_offset | u32 reserved_word |
//                      12 reserved bytes | 40-byte name
//   appended form:     executable | archive | u32 archive start (trailer)
#include "pak/pak_internal.h"

#include "kit/scope.h"
#include "lzw/lzw.h"

#include <cstring>

namespace {

// Folds only ASCII A to Z to lower case and passes every other byte unchanged, so the ".exe" test
// below does not depend on the locale.
uint8_t lower_ascii(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

}  // namespace

// Decodes the header at the offsets of the layout above; bytes 14 and 15 are never read and
// reserved is set to 0. The magic is copied but not checked, which callers do with
// pak_header_magic_ok.
void pak_read_header(ArchiveHeader* h, const uint8_t* bytes) {
  std::memcpy(h->magic, bytes, 4);
  h->record_count = pak_read_u32le(bytes + 4);
  h->dir_offset = pak_read_u32le(bytes + 8);
  h->first_drive = bytes[12];
  h->last_drive = bytes[13];
  h->reserved = 0;
  h->tag = pak_read_u32le(bytes + 16);
  h->dir_compressed_size = pak_read_u32le(bytes + 20);
}

// Writes PAK_MAGIC whatever h->magic holds, so a header built from ArchiveHeader h = {} still
// comes out with valid magic and zeroed reserved bytes.
void pak_write_header(uint8_t* bytes, const ArchiveHeader* h) {
  std::memcpy(bytes, PAK_MAGIC, 4);
  pak_write_u32le(bytes + 4, h->record_count);
  pak_write_u32le(bytes + 8, h->dir_offset);
  bytes[12] = h->first_drive;
  bytes[13] = h->last_drive;
  bytes[14] = 0;
  bytes[15] = 0;
  pak_write_u32le(bytes + 16, h->tag);
  pak_write_u32le(bytes + 20, h->dir_compressed_size);
}

int32_t pak_header_magic_ok(const uint8_t* bytes) {
  return std::memcmp(bytes, PAK_MAGIC, 4) == 0 ? 1 : 0;
}

// When all 40 name bytes are non-zero, the last one is overwritten with NUL, so a 40-character
// stored name is read back as its first 39 characters and every in-memory name stays a C string.
void pak_read_record(DirRecord* r, const uint8_t* bytes) {
  r->size = pak_read_u32le(bytes);
  r->data_offset = pak_read_u32le(bytes + 4);
  r->reserved_word = pak_read_u32le(bytes + 8);
  std::memcpy(r->reserved, bytes + 12, sizeof r->reserved);
  std::memcpy(r->name, bytes + PAK_NAME_OFFSET, PAK_NAME_SIZE);
  if (std::memchr(r->name, 0, PAK_NAME_SIZE) == nullptr) r->name[PAK_NAME_SIZE - 1] = 0;
}

// The whole 64-byte image is cleared first, so reserved_word and the 12 reserved bytes always go
// out as zeros, and at most 39 name bytes are copied, leaving byte 39 as the terminator.
void pak_write_record(uint8_t* bytes, const DirRecord* r) {
  std::memset(bytes, 0, PAK_RECORD_SIZE);
  pak_write_u32le(bytes, r->size);
  pak_write_u32le(bytes + 4, r->data_offset);
  size_t n = 0;
  while (n < PAK_NAME_SIZE - 1 && r->name[n] != 0) ++n;
  std::memcpy(bytes + PAK_NAME_OFFSET, r->name, n);
}

// Accepts at most 39 characters; a longer name returns -1 with the record untouched. Clearing all
// 40 bytes before the copy leaves no tail of an older, longer name.
int32_t pak_set_record_name(DirRecord* r, const char* name) {
  size_t n = 0;
  while (n < PAK_NAME_SIZE && name[n] != 0) ++n;
  if (n >= PAK_NAME_SIZE) return -1;
  std::memset(r->name, 0, PAK_NAME_SIZE);
  std::memcpy(r->name, name, n);
  return 0;
}

void pak_decode_directory(DirRecord* dir, const uint8_t* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    pak_read_record(&dir[i], bytes + static_cast<size_t>(i) * PAK_RECORD_SIZE);
}

void pak_encode_directory(uint8_t* bytes, const DirRecord* dir, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    pak_write_record(bytes + static_cast<size_t>(i) * PAK_RECORD_SIZE, &dir[i]);
}

// The argument checks come before the count 0 shortcut, so a negative count fails even though
// nothing would be decoded. The raw form needs count*64 stored bytes; the compressed form expands
// into room for capacity records, e.g. capacity 100 gives 6400 bytes.
int32_t pak_load_directory(DirRecord* dir, int32_t capacity, int32_t count, const uint8_t* stored,
                           int32_t stored_len, int32_t compressed) {
  if (count < 0 || capacity < count || stored_len < 0) return -1;
  const int64_t need = static_cast<int64_t>(count) * PAK_RECORD_SIZE;
  if (count == 0) return 0;
  if (compressed == 0) {
    if (stored_len < need) return -1;
    pak_decode_directory(dir, stored, count);
    return 0;
  }
  const int64_t room = static_cast<int64_t>(capacity) * PAK_RECORD_SIZE;
  if (room > INT32_MAX) return -1;
  // Expanded into a byte buffer of its own, then decoded record by record:
  // the in-memory records are never a byte image of the file.
  auto* raw = static_cast<uint8_t*>(sys_alloc(static_cast<int32_t>(room)));
  if (!raw) return -1;
  auto free_raw = on_scope_exit([&] { sys_free(raw); });
  const int32_t got = lzw_expand(raw, stored, stored_len, static_cast<uint32_t>(room));
  // A short expansion would leave records the directory claims but never held.
  if (got <= 0 || got < need) return -1;
  pak_decode_directory(dir, raw, count);
  return 0;
}

// On success *out is a sys_alloc block that the caller frees; on any failure it stays null with
// *out_len 0. An empty directory is always handed back raw, with length 0.
int32_t pak_store_directory(const DirRecord* dir, int32_t count, int32_t compressed, uint8_t** out,
                            int32_t* out_len) {
  *out = nullptr;
  *out_len = 0;
  if (count < 0) return -1;
  const int64_t n = static_cast<int64_t>(count) * PAK_RECORD_SIZE;
  // Keeping n within INT32_MAX/2 lets 2*n, the size of the compression buffer, stay within
  // int32_t.
  if (n > INT32_MAX / 2) return -1;
  auto* raw = static_cast<uint8_t*>(sys_alloc(static_cast<int32_t>(n)));
  if (!raw) return -1;
  auto free_raw = on_scope_exit([&] { sys_free(raw); });
  pak_encode_directory(raw, dir, count);
  if (compressed == 0 || count == 0) {
    free_raw.release();
    *out = raw;
    *out_len = static_cast<int32_t>(n);
    return 0;
  }
  auto* packed = static_cast<uint8_t*>(sys_alloc(static_cast<int32_t>(2 * n)));
  if (!packed) return -1;
  auto free_packed = on_scope_exit([&] { sys_free(packed); });
  // Output is bounded at twice the raw size; a result of 0 or less fails instead of returning an
  // empty directory.
  const int32_t c = lzw_compress(packed, raw, static_cast<int32_t>(n), static_cast<uint32_t>(2 * n));
  if (c <= 0) return -1;
  free_packed.release();
  *out = packed;
  *out_len = c;
  return 0;
}

// dst must hold PAK_EMPTY_DIR_SIZE bytes. The raw form is that many zero bytes and returns that
// length; the compressed form returns the compressed length of the zeros, or -1.
int32_t pak_empty_directory(uint8_t* dst, int32_t compressed) {
  std::memset(dst, 0, PAK_EMPTY_DIR_SIZE);
  if (compressed == 0) return PAK_EMPTY_DIR_SIZE;
  auto* zeros = static_cast<uint8_t*>(sys_alloc(PAK_EMPTY_DIR_SIZE));
  if (!zeros) return -1;
  auto free_zeros = on_scope_exit([&] { sys_free(zeros); });
  std::memset(zeros, 0, PAK_EMPTY_DIR_SIZE);
  const int32_t c = lzw_compress(dst, zeros, PAK_EMPTY_DIR_SIZE, PAK_EMPTY_DIR_SIZE);
  return c > 0 ? c : -1;
}

// True only for at least one character before a final ".exe" in any case: "a.EXE" matches, ".exe"
// alone does not.
int32_t pak_is_exe_name(const char* path) {
  const size_t n = std::strlen(path);
  if (n < 5) return 0;
  const char* ext = path + n - 4;
  return (ext[0] == '.' && lower_ascii(static_cast<uint8_t>(ext[1])) == 'e' &&
          lower_ascii(static_cast<uint8_t>(ext[2])) == 'x' &&
          lower_ascii(static_cast<uint8_t>(ext[3])) == 'e')
             ? 1
             : 0;
}

// The base is valid only within int32_t and when a full header fits before the 4-byte trailer: for
// a 1000-byte file the largest accepted base is 1000 - 4 - 24 = 972.
int32_t pak_trailer_base(const uint8_t* trailer, int32_t file_size) {
  const int64_t base = pak_read_u32le(trailer);
  if (base > INT32_MAX) return -1;
  if (base + PAK_HEADER_SIZE > static_cast<int64_t>(file_size) - PAK_TRAILER_SIZE) return -1;
  return static_cast<int32_t>(base);
}

// The base, the archive's start in the combined file, is stored as an unsigned little-endian word.
void pak_write_trailer(uint8_t* bytes, int32_t base) {
  pak_write_u32le(bytes, static_cast<uint32_t>(base));
}
