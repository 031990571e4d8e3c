/*
 * Builds archive and executable bytes field by field with the little-endian writers, apart from
 * the archive module's own writers. pak_archive_bytes turns entries into 64-byte records from
 * pak_record_bytes and puts data, then the raw or LZW directory, behind a header from
 * pak_header_bytes. pak_appended_bytes puts an archive behind a patterned executable.
 * pak_pe_signed adds a certificate table to an image from pak_pe_image and records it at the
 * offset from pak_pe_security_entry.
 */
#include "tests/support/pak_bytes.h"

#include "lzw/lzw.h"

#include <cstring>

Bytes pak_header_bytes(uint32_t record_count, uint32_t dir_offset, uint8_t first_drive,
                       uint8_t last_drive, uint32_t tag, uint32_t dir_compressed_size,
                       uint16_t reserved) {
  // Fields in order: 4 magic, 4 count, 4 directory offset, 1 + 1 drives, 2 reserved, 4 tag, 4
  // compressed size, for 24 bytes in all.
  Bytes b = {'P', 'A', 'K', 'S'};
  put_u32(b, record_count);
  put_u32(b, dir_offset);
  b.push_back(first_drive);
  b.push_back(last_drive);
  put_u16(b, reserved);
  put_u32(b, tag);
  put_u32(b, dir_compressed_size);
  return b;
}

Bytes pak_record_bytes(uint32_t size, uint32_t data_offset, std::string_view name, uint8_t filler) {
  Bytes b;
  put_u32(b, size);
  put_u32(b, data_offset);
  // Multiplying by 0x01010101 repeats filler in all four bytes, so 0xAA gives 0xAAAAAAAA; with the
  // 12 bytes below, the name field starts at 24 and ends at 64.
  put_u32(b, filler * 0x01010101u);
  b.insert(b.end(), 12, filler);
  Bytes field(40, filler);
  const size_t n = name.size() < 40 ? name.size() : 40;
  std::memcpy(field.data(), name.data(), n);
  // The NUL goes in only when the name is shorter than the field; a 40-byte name fills it with no
  // terminator.
  if (n < 40) field[n] = 0;
  b.insert(b.end(), field.begin(), field.end());
  return b;
}

Bytes pak_archive_bytes(const std::vector<PakEntry>& entries, const PakLayout& layout) {
  Bytes data;
  Bytes dir;
  // Data begin right after the 24-byte header, and at ends as the directory offset. For sizes 10
  // and 20 the offsets are 24 and 34, and the directory sits at 54.
  uint32_t at = 24;
  for (const PakEntry& e : entries) {
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    // A deleted entry gets offset 0 but its data are still stored and still advance at.
    Bytes rec = pak_record_bytes(size, e.deleted ? 0 : at, e.name, layout.filler);
    dir.insert(dir.end(), rec.begin(), rec.end());
    data.insert(data.end(), e.data.begin(), e.data.end());
    at += size;
  }
  uint32_t stored_size = 0;
  if (layout.compressed && !dir.empty()) {
    // The output capacity is twice the raw size plus 16; a non-positive result leaves an empty
    // directory. stored_size stays 0 for a raw or empty directory, and 0 is what marks a raw one.
    Bytes packed(dir.size() * 2 + 16);
    const int32_t c = lzw_compress(packed.data(), dir.data(), static_cast<int32_t>(dir.size()),
                                   static_cast<uint32_t>(packed.size()));
    packed.resize(c > 0 ? static_cast<size_t>(c) : 0);
    dir = packed;
    stored_size = static_cast<uint32_t>(dir.size());
  }
  Bytes out = pak_header_bytes(static_cast<uint32_t>(entries.size()), at, layout.first_drive,
                               layout.last_drive, layout.tag, stored_size);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), dir.begin(), dir.end());
  return out;
}

Bytes pak_appended_bytes(const Bytes& archive, uint32_t exe_size) {
  Bytes out(exe_size);
  for (uint32_t i = 0; i < exe_size; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  out.insert(out.end(), archive.begin(), archive.end());
  // The trailer is the executable's size, so a reader can find where the archive starts from the
  // last four bytes.
  put_u32(out, exe_size);
  return out;
}

Bytes pak_pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return out;
}

namespace {
constexpr size_t PE_AT = 0x80;  // where the DOS header points
size_t optional_header_size(bool pe32_plus) { return pe32_plus ? 240 : 224; }
}  // namespace

Bytes pak_pe_image(uint32_t size, bool pe32_plus) {
  Bytes b(size < 512 ? 512 : size);
  for (size_t i = 512; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 5 + 1);
  b[0] = 'M';
  b[1] = 'Z';
  // e_lfanew at 0x3C points to the PE signature at 0x80; the other bytes below 512 stay zero
  // unless set here.
  put_at_u32(b, 0x3C, PE_AT);
  std::memcpy(b.data() + PE_AT, "PE\0\0", 4);
  const size_t file_header = PE_AT + 4;
  // 0x8664 is the x86-64 machine type and 0x14C is i386.
  const uint16_t machine = pe32_plus ? 0x8664 : 0x14C;
  b[file_header] = static_cast<uint8_t>(machine);
  b[file_header + 1] = static_cast<uint8_t>(machine >> 8);
  b[file_header + 2] = 1;  // one section
  // SizeOfOptionalHeader fits in the low byte: 224 for PE32, 240 for PE32+.
  b[file_header + 16] = static_cast<uint8_t>(optional_header_size(pe32_plus));
  const size_t opt = PE_AT + 24;
  // Optional-header magic 0x10B (PE32) or 0x20B (PE32+).
  b[opt] = 0x0B;
  b[opt + 1] = pe32_plus ? 0x02 : 0x01;
  put_at_u32(b, opt + 60, 512);  // size of the headers
  // NumberOfRvaAndSizes, which sits at 92 in PE32 and at 108 in PE32+ because of the wider fields
  // before it.
  put_at_u32(b, opt + (pe32_plus ? 108 : 92), 16);
  std::memcpy(b.data() + opt + optional_header_size(pe32_plus), ".text\0\0\0", 8);
  return b;
}

// The data directories start at optional header + 96 (PE32) or + 112 (PE32+), and the security
// entry is the fifth 8-byte entry. For PE32 that gives 0x80 + 24 + 96 + 32 = 280.
size_t pak_pe_security_entry(bool pe32_plus) { return PE_AT + 24 + (pe32_plus ? 112 : 96) + 4 * 8; }

Bytes pak_pe_signed(Bytes image, uint32_t table_size, bool pe32_plus) {
  while (image.size() % 8 != 0) image.push_back(0);
  const auto at = static_cast<uint32_t>(image.size());
  put_u32(image, table_size);
  put_u16(image, 0x0200);  // revision 2
  put_u16(image, 0x0002);  // PKCS#7 signed data
  // table_size counts the 8-byte header written above, so only the bytes after it get the pattern.
  for (uint32_t i = 8; i < table_size; ++i) image.push_back(static_cast<uint8_t>(0x30 + i % 61));
  put_at_u32(image, pak_pe_security_entry(pe32_plus), at);
  put_at_u32(image, pak_pe_security_entry(pe32_plus) + 4, table_size);
  return image;
}

uint32_t pak_u32_at(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
