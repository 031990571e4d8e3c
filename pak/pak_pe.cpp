// Where a signed executable's certificate table lies; contract in pak/pak.h.
// Only the few PE header fields that lead to the security directory are
// read, each little-endian, with every offset checked in 64-bit arithmetic
// against the file's size.
//
// Layout read (offsets in bytes):
//   DOS header:       "MZ" at 0 | u32 offset of the PE signature at 0x3C
//   PE signature:     "PE\0\0"
//   file header (20): u16 section count at 2 | u16 optional header size at 16
//   optional header:  u16 magic (0x10B PE32, 0x20B PE32+) | u32 size of
//                     headers at 60 | u32 directory count at 92 (PE32+: 108)
//                     | 8-byte directories from 96 (PE32+: 112)
//   directory 4:      u32 file offset | u32 size of the certificate table
//   section table:    40 bytes a section, behind the optional header
#include "pak/pak_internal.h"

namespace {

constexpr int32_t DOS_HEADER_SIZE = 64;
constexpr int32_t PE_OFFSET_FIELD = 0x3C;
constexpr int32_t FILE_HEADER_AT = 4;        // behind "PE\0\0"
constexpr int32_t OPTIONAL_HEADER_AT = 24;   // signature + file header
constexpr int32_t SECTION_HEADER_SIZE = 40;
constexpr int32_t SECURITY_DIRECTORY = 4;
constexpr int32_t DIRECTORY_SIZE = 8;
constexpr int32_t MIN_TABLE_SIZE = 8;        // the first certificate's own header
constexpr uint16_t MAGIC_PE32 = 0x10B;
constexpr uint16_t MAGIC_PE32_PLUS = 0x20B;
// Signature, file header and the largest optional header read here (PE32+
// up to the end of directory 4).
constexpr int32_t NT_BYTES = OPTIONAL_HEADER_AT + 112 + (SECURITY_DIRECTORY + 1) * DIRECTORY_SIZE;

uint16_t read_u16le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

int32_t pak_pe_cert_table(FileHandle f, int32_t file_size, int32_t* table_at, int32_t* table_size) {
  uint8_t dos[DOS_HEADER_SIZE];
  if (file_size < DOS_HEADER_SIZE || sys_read_at(f, dos, DOS_HEADER_SIZE, 0) != DOS_HEADER_SIZE)
    return PAK_PE_NOT_PE;
  if (dos[0] != 'M' || dos[1] != 'Z') return PAK_PE_NOT_PE;
  const int64_t nt_at = pak_read_u32le(dos + PE_OFFSET_FIELD);
  if (nt_at > INT32_MAX) return PAK_PE_NOT_PE;

  uint8_t nt[NT_BYTES];
  const int32_t got = sys_read_at(f, nt, NT_BYTES, static_cast<int32_t>(nt_at));
  if (got < OPTIONAL_HEADER_AT + 2) return PAK_PE_NOT_PE;
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return PAK_PE_NOT_PE;
  const uint8_t* opt = nt + OPTIONAL_HEADER_AT;
  const uint16_t magic = read_u16le(opt);
  if (magic != MAGIC_PE32 && magic != MAGIC_PE32_PLUS) return PAK_PE_NOT_PE;
  const int32_t count_at = magic == MAGIC_PE32 ? 92 : 108;
  const int32_t dirs_at = count_at + 4;
  const int32_t security_at = dirs_at + SECURITY_DIRECTORY * DIRECTORY_SIZE;
  if (got < OPTIONAL_HEADER_AT + security_at + DIRECTORY_SIZE) return PAK_PE_NOT_PE;

  const int64_t sections = read_u16le(nt + FILE_HEADER_AT + 2);
  const int64_t optional_size = read_u16le(nt + FILE_HEADER_AT + 16);
  const int64_t dir_count = pak_read_u32le(opt + count_at);
  // A loader ignores directories the optional header does not declare.
  if (dir_count <= SECURITY_DIRECTORY || optional_size < security_at + DIRECTORY_SIZE)
    return PAK_PE_UNSIGNED;

  const int64_t at = pak_read_u32le(opt + security_at);
  const int64_t size = pak_read_u32le(opt + security_at + 4);
  if (at == 0 && size == 0) return PAK_PE_UNSIGNED;
  const int64_t section_table_end =
      nt_at + OPTIONAL_HEADER_AT + optional_size + sections * SECTION_HEADER_SIZE;
  const int64_t headers_size = pak_read_u32le(opt + 60);
  if (size < MIN_TABLE_SIZE || at < section_table_end || at < headers_size ||
      at + size > file_size)
    return PAK_PE_BAD_TABLE;
  *table_at = static_cast<int32_t>(at);
  *table_size = static_cast<int32_t>(size);
  return PAK_PE_SIGNED;
}
