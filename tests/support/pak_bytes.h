// Test support: archive bytes built by hand from the format description
// (header, data, directory, trailer), independent of the pak module's own
// writers, so a reader and a writer cannot agree on a wrong layout.
#pragma once

#include "tests/support/temp_dir.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// 24 header bytes: "PAKS", count, dir_offset, drives, reserved, tag, compressed size.
Bytes pak_header_bytes(uint32_t record_count, uint32_t dir_offset, uint8_t first_drive,
                       uint8_t last_drive, uint32_t tag = 0, uint32_t dir_compressed_size = 0,
                       uint16_t reserved = 0);

// 64 record bytes. The name is copied into its 40-byte field as given (up to
// 40 bytes, no NUL added when it fills the field); filler goes into the
// reserved word, the 12 reserved bytes and every byte after the name.
Bytes pak_record_bytes(uint32_t size, uint32_t data_offset, std::string_view name,
                       uint8_t filler = 0);

// One packed file of a hand-built archive.
struct PakEntry {
  std::string name;
  Bytes data;
  bool deleted = false;  // record written with data_offset 0 (data still stored)
};

// Options of a hand-built archive.
struct PakLayout {
  uint8_t first_drive = '#';
  uint8_t last_drive = '#';
  uint32_t tag = 0;
  bool compressed = false;  // LZW directory (lzw_compress), else raw
  uint8_t filler = 0;       // reserved bytes and bytes after each name
};

// A stand-alone archive: header, data back to back from 24 in entry order,
// then the directory.
Bytes pak_archive_bytes(const std::vector<PakEntry>& entries, const PakLayout& layout = {});

// An executable image of exe_size bytes (a recognisable pattern) carrying
// archive behind it, closed by the 4-byte trailer.
Bytes pak_appended_bytes(const Bytes& archive, uint32_t exe_size);

// A minimal PE image of size bytes (at least 512): DOS header, PE signature,
// file header, a PE32 or PE32+ optional header with 16 empty data
// directories and one section header, headers 512 bytes long; a pattern
// behind them. Enough for the certificate-table reader, not for a loader.
Bytes pak_pe_image(uint32_t size, bool pe32_plus = false);
// Offset of the security directory (u32 file offset, u32 size) in such an image.
size_t pak_pe_security_entry(bool pe32_plus = false);
// What a code signer does to image: zero bytes up to an 8-byte boundary,
// then a certificate table of table_size bytes (at least 8) at the end,
// named by the security directory.
Bytes pak_pe_signed(Bytes image, uint32_t table_size = 1024, bool pe32_plus = false);

// The little-endian u32 at byte at of b (which holds at least at + 4 bytes).
uint32_t pak_u32_at(const Bytes& b, size_t at);

// The data bytes of a test file: n bytes of a pattern that depends on seed.
Bytes pak_pattern(size_t n, uint8_t seed);
