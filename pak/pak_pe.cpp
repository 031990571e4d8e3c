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

constexpr int32_t kDosHeaderSize = 64;
constexpr int32_t kPeOffsetField = 0x3C;
constexpr int32_t kFileHeaderAt = 4;        // behind "PE\0\0"
constexpr int32_t kOptionalHeaderAt = 24;   // signature + file header
constexpr int32_t kSectionHeaderSize = 40;
constexpr int32_t kSecurityDirectory = 4;
constexpr int32_t kDirectorySize = 8;
constexpr int32_t kMinTableSize = 8;        // the first certificate's own header
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
// Signature, file header and the largest optional header read here (PE32+
// up to the end of directory 4).
constexpr int32_t kNtBytes = kOptionalHeaderAt + 112 + (kSecurityDirectory + 1) * kDirectorySize;

uint16_t read_u16le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

int32_t pak_pe_cert_table(FileHandle f, int32_t file_size, int32_t* table_at, int32_t* table_size) {
  uint8_t dos[kDosHeaderSize];
  if (file_size < kDosHeaderSize || sys_read_at(f, dos, kDosHeaderSize, 0) != kDosHeaderSize)
    return PAK_PE_NOT_PE;
  if (dos[0] != 'M' || dos[1] != 'Z') return PAK_PE_NOT_PE;
  const int64_t nt_at = pak_read_u32le(dos + kPeOffsetField);
  if (nt_at > INT32_MAX) return PAK_PE_NOT_PE;

  uint8_t nt[kNtBytes];
  const int32_t got = sys_read_at(f, nt, kNtBytes, static_cast<int32_t>(nt_at));
  if (got < kOptionalHeaderAt + 2) return PAK_PE_NOT_PE;
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return PAK_PE_NOT_PE;
  const uint8_t* opt = nt + kOptionalHeaderAt;
  const uint16_t magic = read_u16le(opt);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) return PAK_PE_NOT_PE;
  const int32_t count_at = magic == kMagicPe32 ? 92 : 108;
  const int32_t dirs_at = count_at + 4;
  const int32_t security_at = dirs_at + kSecurityDirectory * kDirectorySize;
  if (got < kOptionalHeaderAt + security_at + kDirectorySize) return PAK_PE_NOT_PE;

  const int64_t sections = read_u16le(nt + kFileHeaderAt + 2);
  const int64_t optional_size = read_u16le(nt + kFileHeaderAt + 16);
  const int64_t dir_count = pak_read_u32le(opt + count_at);
  // A loader ignores directories the optional header does not declare.
  if (dir_count <= kSecurityDirectory || optional_size < security_at + kDirectorySize)
    return PAK_PE_UNSIGNED;

  const int64_t at = pak_read_u32le(opt + security_at);
  const int64_t size = pak_read_u32le(opt + security_at + 4);
  if (at == 0 && size == 0) return PAK_PE_UNSIGNED;
  const int64_t section_table_end =
      nt_at + kOptionalHeaderAt + optional_size + sections * kSectionHeaderSize;
  const int64_t headers_size = pak_read_u32le(opt + 60);
  if (size < kMinTableSize || at < section_table_end || at < headers_size ||
      at + size > file_size)
    return PAK_PE_BAD_TABLE;
  *table_at = static_cast<int32_t>(at);
  *table_size = static_cast<int32_t>(size);
  return PAK_PE_SIGNED;
}
