// Archive records, directory forms and the archive table: archives are
// built byte by byte from the layout (tests/support/pak_bytes.h) and read
// back through the mount, lookup and write-back.
#include "kit/sys.h"
#include "kit/sys_fault.h"
#include "lzw/lzw.h"
#include "pak/pak.h"
#include "pak/pak_internal.h"
#include "pak/vf.h"
#include "tests/support/pak_bytes.h"
#include "tests/support/pak_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

class PakTest : public PakFixture {
 protected:
  static std::vector<PakEntry> three_files() {
    return {{"#:\\Torvane.exe", pak_pattern(300, 1)},
            {"#:\\old.txt", pak_pattern(50, 2), true},
            {"#:\\data\\Map01.dat", pak_pattern(1000, 3)}};
  }

  // Names of a slot's records in directory order.
  static std::vector<std::string> names_of(int32_t slot) {
    std::vector<std::string> out;
    PakSlotInfo info;
    if (pak_slot_info(slot, &info) != 0) return out;
    for (int32_t i = 0; i < info.record_count; ++i) out.emplace_back(pak_record(slot, i)->name);
    return out;
  }
};

// ---- records ---------------------------------------------------------------------

TEST_F(PakTest, HeaderFieldsReadFromHandBuiltBytes) {
  const Bytes b = pak_header_bytes(75, 509576, '?', '@', 0xA1B2C3D4u, 1285, 0xFFFF);
  ArchiveHeader h;
  pak_read_header(&h, b.data());
  EXPECT_EQ(pak_header_magic_ok(b.data()), 1);
  EXPECT_EQ(h.record_count, 75u);
  EXPECT_EQ(h.dir_offset, 509576u);
  EXPECT_EQ(h.first_drive, '?');
  EXPECT_EQ(h.last_drive, '@');
  EXPECT_EQ(h.tag, 0xA1B2C3D4u);
  EXPECT_EQ(h.dir_compressed_size, 1285u);

  // Written back: the same bytes except the reserved pair, which writers zero.
  uint8_t out[PAK_HEADER_SIZE];
  std::memset(out, 0xEE, sizeof out);
  pak_write_header(out, &h);
  Bytes expect = pak_header_bytes(75, 509576, '?', '@', 0xA1B2C3D4u, 1285, 0);
  EXPECT_EQ(Bytes(out, out + PAK_HEADER_SIZE), expect);

  Bytes bad = b;
  bad[3] = 'Z';
  EXPECT_EQ(pak_header_magic_ok(bad.data()), 0);
}

TEST_F(PakTest, RecordReadIgnoresReservedBytesAndWriterZeroesThem) {
  const Bytes b = pak_record_bytes(237407, 24, "#:\\Torvane.exe", 0xAB);
  DirRecord r;
  pak_read_record(&r, b.data());
  EXPECT_EQ(r.size, 237407u);
  EXPECT_EQ(r.data_offset, 24u);
  EXPECT_STREQ(r.name, "#:\\Torvane.exe");

  uint8_t out[PAK_RECORD_SIZE];
  std::memset(out, 0xEE, sizeof out);
  pak_write_record(out, &r);
  EXPECT_EQ(Bytes(out, out + PAK_RECORD_SIZE), pak_record_bytes(237407, 24, "#:\\Torvane.exe", 0));
}

TEST_F(PakTest, RecordNameWithoutNulEndsAtByte39) {
  const std::string forty(40, 'N');
  const Bytes b = pak_record_bytes(1, 24, forty, 0);
  DirRecord r;
  pak_read_record(&r, b.data());
  EXPECT_EQ(std::string(r.name), std::string(39, 'N'));

  // 39 bytes and the NUL fill the field exactly; 40 cannot be stored.
  DirRecord w{};
  EXPECT_EQ(pak_set_record_name(&w, std::string(39, 'x').c_str()), 0);
  EXPECT_EQ(pak_set_record_name(&w, forty.c_str()), -1);
  EXPECT_EQ(std::string(w.name), std::string(39, 'x'));
}

TEST_F(PakTest, DirectoryFormsRoundTrip) {
  std::vector<DirRecord> dir(5);
  for (size_t i = 0; i < dir.size(); ++i) {
    std::memset(&dir[i], 0, sizeof(DirRecord));
    dir[i].size = static_cast<uint32_t>(i * 100);
    dir[i].data_offset = static_cast<uint32_t>(24 + i * 1000);
    ASSERT_EQ(pak_set_record_name(&dir[i], ("#:\\dir\\file" + std::to_string(i) + ".dat").c_str()), 0);
  }
  for (int32_t compressed : {0, 1}) {
    SCOPED_TRACE(compressed);
    uint8_t* stored = nullptr;
    int32_t len = 0;
    ASSERT_EQ(pak_store_directory(dir.data(), 5, compressed, &stored, &len), 0);
    Bytes bytes(stored, stored + len);
    sys_free(stored);
    if (compressed) {
      EXPECT_LT(len, 5 * 64);
      // The stream is the codec's own form of the raw records.
      Bytes raw;
      for (const DirRecord& r : dir) {
        Bytes rec = pak_record_bytes(r.size, r.data_offset, r.name);
        raw.insert(raw.end(), rec.begin(), rec.end());
      }
      Bytes expanded(raw.size());
      ASSERT_EQ(lzw_expand(expanded.data(), bytes.data(), len, static_cast<uint32_t>(raw.size())),
                static_cast<int32_t>(raw.size()));
      EXPECT_EQ(expanded, raw);
    } else {
      ASSERT_EQ(len, 5 * 64);
      EXPECT_EQ(Bytes(bytes.begin() + 64, bytes.begin() + 128),
                pak_record_bytes(100, 1024, "#:\\dir\\file1.dat"));
    }
    std::vector<DirRecord> back(8);
    ASSERT_EQ(pak_load_directory(back.data(), 8, 5, bytes.data(), len, compressed), 0);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(back[i].size, dir[i].size);
      EXPECT_EQ(back[i].data_offset, dir[i].data_offset);
      EXPECT_STREQ(back[i].name, dir[i].name);
    }
    // Claiming one record more than the stored form holds is refused.
    EXPECT_EQ(pak_load_directory(back.data(), 8, 6, bytes.data(), len, compressed), -1);
  }
}

TEST_F(PakTest, EmptyDirectoryForms) {
  Bytes area(PAK_EMPTY_DIR_SIZE, 0xEE);
  ASSERT_EQ(pak_empty_directory(area.data(), 0), PAK_EMPTY_DIR_SIZE);
  EXPECT_EQ(area, Bytes(PAK_EMPTY_DIR_SIZE, 0));

  ASSERT_EQ(pak_empty_directory(area.data(), 1), PAK_EMPTY_DIR_LZW_SIZE);
  Bytes zeros(PAK_EMPTY_DIR_SIZE, 0xEE);
  EXPECT_EQ(lzw_expand(zeros.data(), area.data(), PAK_EMPTY_DIR_LZW_SIZE, PAK_EMPTY_DIR_SIZE),
            PAK_EMPTY_DIR_SIZE);
  EXPECT_EQ(zeros, Bytes(PAK_EMPTY_DIR_SIZE, 0));
}

TEST_F(PakTest, ExeNameRuleAndTrailerArithmetic) {
  const struct {
    const char* path;
    int32_t exe;
  } names[] = {{"a.exe", 1},   {"C:\\game\\TORVUPD.EXE", 1}, {"x.ExE", 1}, {".exe", 0},
               {"a.ex", 0},    {"a.exe.pak", 0},             {"aexe", 0},  {"a.exe ", 0},
               {"a.pak", 0},   {"", 0}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pak_is_exe_name(c.path), c.exe);
  }

  uint8_t t[4];
  pak_write_trailer(t, 131072);
  EXPECT_EQ(Bytes(t, t + 4), (Bytes{0x00, 0x00, 0x02, 0x00}));
  // The update package: archive at 131072, directory of 110 bytes ends at the trailer.
  const int32_t file_size = 131072 + 627460 + 110 + 4;
  EXPECT_EQ(pak_trailer_base(t, file_size), 131072);
  // The trailer must leave room for a header in front of it.
  EXPECT_EQ(pak_trailer_base(t, 131072 + 24 + 4), 131072);
  EXPECT_EQ(pak_trailer_base(t, 131072 + 23 + 4), -1);
  const uint8_t huge[4] = {0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(pak_trailer_base(huge, INT32_MAX), -1);
}

// ---- mount -------------------------------------------------------------------------

TEST_F(PakTest, MountsStandAloneArchiveRawAndCompressed) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    PakLayout layout;
    layout.compressed = compressed;
    layout.filler = 0x5A;  // any bytes in the reserved fields and behind names
    const Bytes bytes = pak_archive_bytes(three_files(), layout);
    const std::string path = put("a.pak", bytes);

    const int32_t slot = pak_mount(path.c_str(), SYS_READ);
    ASSERT_EQ(slot, 0);
    PakSlotInfo info;
    ASSERT_EQ(pak_slot_info(slot, &info), 0);
    EXPECT_EQ(info.first_drive, '#');
    EXPECT_EQ(info.last_drive, '#');
    EXPECT_EQ(info.record_count, 3);
    EXPECT_EQ(info.dir_offset, 24 + 300 + 50 + 1000);
    EXPECT_EQ(info.base_offset, 0);
    EXPECT_EQ(info.state, PAK_MOUNTED);
    EXPECT_EQ(info.dir_compressed_size != 0, compressed);
    // The deleted record keeps its place but answers to no name.
    EXPECT_EQ(names_of(slot), (std::vector<std::string>{"#:\\Torvane.exe", "", "#:\\data\\Map01.dat"}));
    EXPECT_EQ(pak_record(slot, 2)->size, 1000u);
    EXPECT_EQ(pak_record(slot, 2)->data_offset, 24u + 300 + 50);
    EXPECT_EQ(pak_record(slot, 3), nullptr);

    for (int32_t mode : {-1, 0}) {  // through the index, then by scanning
      SCOPED_TRACE(mode);
      pak_set_lookup_mode(mode);
      DirRecord* r = pak_lookup("#:\\TORVANE.EXE", 0);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r, pak_record(slot, 0));
      EXPECT_EQ(pak_found_slot(), slot);
      EXPECT_EQ(pak_found_record(), 0);
      EXPECT_EQ(pak_lookup("#:\\old.txt", 0), nullptr);
      EXPECT_EQ(pak_lookup("#:", 0), nullptr);
      EXPECT_EQ(pak_lookup("#:\\data\\map01.DAT", 0), pak_record(slot, 2));
    }
    pak_set_lookup_mode(-1);
    pak_unmount(slot);
  }
}

TEST_F(PakTest, MountsAppendedArchiveReadOnly) {
  PakLayout layout;
  layout.compressed = true;
  const Bytes archive = pak_archive_bytes(three_files(), layout);
  const Bytes exe = pak_appended_bytes(archive, 5000);
  const std::string path = put("Upd.EXE", exe);

  // Writable mounts of an appended archive are refused before any open.
  EXPECT_EQ(pak_mount(path.c_str(), SYS_READWRITE), -1);
  EXPECT_EQ(read_file(path), exe);

  const int32_t slot = pak_mount(path.c_str(), SYS_READ);
  ASSERT_EQ(slot, 0);
  PakSlotInfo info;
  ASSERT_EQ(pak_slot_info(slot, &info), 0);
  EXPECT_EQ(info.base_offset, 5000);
  EXPECT_EQ(info.dir_offset, 5000 + 24 + 1350);
  // Offsets in records stay relative to the archive start.
  DirRecord* r = pak_lookup("#:\\data\\Map01.dat", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->data_offset, 24u + 350);
  // A read-only archive cannot be written back.
  EXPECT_EQ(pak_flush(slot), -1);
  pak_unmount(slot);
  EXPECT_EQ(read_file(path), exe);

  // Only ".exe" names are examined for a trailer: the same bytes under
  // another name are no archive, and a stand-alone archive under a ".pak"
  // name is read from offset 0 whatever its last four bytes hold.
  EXPECT_EQ(pak_mount(put("upd.bin", exe).c_str(), SYS_READ), -1);
  Bytes stand_alone = pak_archive_bytes(three_files());
  put_u32(stand_alone, 12);
  const int32_t s2 = pak_mount(put("x.pak", stand_alone).c_str(), SYS_READ);
  EXPECT_EQ(s2, 0);
}

TEST_F(PakTest, MountRefusesMalformedArchives) {
  const Bytes good = pak_archive_bytes(three_files());
  const Bytes good_lzw = [] {
    PakLayout l;
    l.compressed = true;
    return pak_archive_bytes(three_files(), l);
  }();
  const uint32_t dir_at = 24 + 1350;
  auto with_u32 = [](Bytes b, size_t at, uint32_t v) {
    put_at_u32(b, at, v);
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  Bytes short_expansion = good_lzw;  // claims one record more than it stores
  put_at_u32(short_expansion, 4, 4);
  Bytes garbage_lzw = good_lzw;
  for (size_t i = dir_at; i < garbage_lzw.size(); ++i) garbage_lzw[i] = 0xFF;

  const struct {
    const char* what;
    const char* name;
    Bytes bytes;
    int32_t probe;  // what pak_probe says of it
  } cases[] = {
      {"magic", "a.pak", with_u32(good, 0, 0x5341504Bu), PAK_PROBE_NO_MAGIC},
      {"empty file", "a.pak", Bytes{}, PAK_PROBE_EMPTY},
      {"header only", "a.pak", Bytes(good.begin(), good.begin() + 23), PAK_PROBE_SHORT_HEADER},
      {"dir offset at the end, no records",
       "a.pak", pak_header_bytes(0, 24, '#', '#'), PAK_PROBE_DAMAGED},
      {"dir offset beyond the end", "a.pak", with_u32(good, 8, 100000), PAK_PROBE_TRUNCATED},
      {"dir offset inside the header", "a.pak", with_u32(good, 8, 23), PAK_PROBE_DAMAGED},
      {"dir offset above 2^31-1", "a.pak", with_u32(good, 8, 0x80000010u), PAK_PROBE_DAMAGED},
      {"record count above 2^31-1", "a.pak", with_u32(good, 4, 0x80000001u), PAK_PROBE_DAMAGED},
      {"record count larger than the file", "a.pak", with_u32(good, 4, 0x01000000u), PAK_PROBE_TRUNCATED},
      {"capacity overflows", "a.pak", with_u32(good, 4, 0x7FFFFFF0u), PAK_PROBE_TRUNCATED},
      {"raw directory cut short", "a.pak", cut(good, 1), PAK_PROBE_TRUNCATED},
      {"compressed size beyond the end", "a.pak", with_u32(good_lzw, 20, 100000), PAK_PROBE_TRUNCATED},
      {"compressed size above 2^31-1", "a.pak", with_u32(good_lzw, 20, 0x80000000u), PAK_PROBE_DAMAGED},
      {"compressed directory expands short", "a.pak", short_expansion, PAK_PROBE_DAMAGED},
      {"compressed directory malformed", "a.pak", garbage_lzw, PAK_PROBE_DAMAGED},
      {"record count too large for the stream", "a.pak", with_u32(good_lzw, 4, 0x00FFFFFFu), PAK_PROBE_DAMAGED},
      {"exe too short for a trailer", "a.exe", Bytes{1, 2, 3}, PAK_PROBE_NO_MAGIC},
      {"exe without trailer room for a header", "a.exe", pak_appended_bytes(Bytes{}, 10), PAK_PROBE_NO_MAGIC},
      {"trailer beyond the file", "a.exe", with_u32(pak_appended_bytes(good, 100),
                                                   100 + good.size(), 0x7FFFFFF0u), PAK_PROBE_NO_MAGIC},
      {"trailer above 2^31-1", "a.exe", with_u32(pak_appended_bytes(good, 100),
                                                100 + good.size(), 0xFFFFFFFFu), PAK_PROBE_NO_MAGIC},
      {"trailer at the wrong place", "a.exe", with_u32(pak_appended_bytes(good, 100),
                                                      100 + good.size(), 99), PAK_PROBE_NO_MAGIC},
      // The directory may not reach into the trailer.
      {"appended dir offset at the trailer", "a.exe",
       pak_appended_bytes(pak_header_bytes(0, 24, '#', '#'), 100), PAK_PROBE_NO_MAGIC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = put(c.name, c.bytes);
    EXPECT_EQ(pak_mount(path.c_str(), SYS_READ), -1);
    EXPECT_EQ(pak_slot_limit(), 0);
    PakProbe probe{};
    EXPECT_EQ(pak_probe(path.c_str(), &probe), c.probe);
    EXPECT_EQ(probe.result, c.probe);
    EXPECT_EQ(pak_slot_limit(), 0);
  }
  EXPECT_EQ(pak_mount(join("missing.pak").c_str(), SYS_READ), -1);
  PakProbe missing{};
  EXPECT_EQ(pak_probe(join("missing.pak").c_str(), &missing), PAK_PROBE_NO_FILE);

  // The probe's figures: where a cut directory would end, and what an
  // appended archive's own header holds (its tag, not the executable's bytes).
  PakProbe cut_probe{};
  ASSERT_EQ(pak_probe(put("cut.pak", cut(good, 1)).c_str(), &cut_probe), PAK_PROBE_TRUNCATED);
  EXPECT_EQ(cut_probe.dir_end, static_cast<int64_t>(good.size()));
  EXPECT_EQ(cut_probe.file_size, static_cast<int32_t>(good.size() - 1));
  PakLayout tagged;
  tagged.tag = 0xCAFE;
  PakProbe appended{};
  ASSERT_EQ(pak_probe(put("t.exe", pak_appended_bytes(pak_archive_bytes(three_files(), tagged), 100)).c_str(),
                      &appended),
            PAK_PROBE_OK);
  EXPECT_EQ(appended.base_offset, 100);
  EXPECT_EQ(appended.header.tag, 0xCAFEu);
  EXPECT_EQ(pak_slot_limit(), 0);

  // Accepted: non-zero reserved header bytes, and the empty archives that
  // the create operation writes (raw, and LZW with 4096 in the size field).
  Bytes reserved = pak_archive_bytes(three_files());
  reserved[14] = 0x12;
  reserved[15] = 0x34;
  const int32_t s0 = pak_mount(put("r.pak", reserved).c_str(), SYS_READ);
  ASSERT_EQ(s0, 0);
  PakSlotInfo info;
  ASSERT_EQ(pak_slot_info(s0, &info), 0);
  EXPECT_EQ(info.first_drive, '#');
  EXPECT_EQ(info.last_drive, '#');
  Bytes empty_raw = pak_header_bytes(0, 24, '#', '#', 7, 0);
  empty_raw.resize(24 + 4096, 0);
  EXPECT_EQ(pak_mount(put("e.pak", empty_raw).c_str(), SYS_READ), 1);
  Bytes empty_lzw = pak_header_bytes(0, 24, '#', '#', 7, 4096);
  Bytes stream(PAK_EMPTY_DIR_SIZE);
  ASSERT_EQ(pak_empty_directory(stream.data(), 1), 103);
  empty_lzw.insert(empty_lzw.end(), stream.begin(), stream.begin() + 103);
  EXPECT_EQ(pak_mount(put("z.pak", empty_lzw).c_str(), SYS_READ), 2);
}

// ---- signed executables ------------------------------------------------------------

// The archive appended to image with its trailer, as the append operation writes it.
Bytes appended_to(Bytes image, const Bytes& archive) {
  const auto at = static_cast<uint32_t>(image.size());
  image.insert(image.end(), archive.begin(), archive.end());
  put_u32(image, at);
  return image;
}

TEST_F(PakTest, SignedPackageMountsWhateverThePadding) {
  PakLayout layout;
  layout.compressed = true;
  const Bytes archive = pak_archive_bytes(three_files(), layout);
  for (bool plus : {false, true}) {
    // Image sizes 600..607 give every padding length 0..7; the trailer's
    // high bytes are zero, like the padding, so only the header tells
    // where it ends.
    for (uint32_t image_size = 600; image_size < 608; ++image_size) {
      SCOPED_TRACE(testing::Message() << "PE32+ " << plus << ", image " << image_size);
      const Bytes unsigned_pkg = appended_to(pak_pe_image(image_size, plus), archive);
      const Bytes signed_pkg = pak_pe_signed(unsigned_pkg, 1000, plus);
      const std::string path = put("signed.exe", signed_pkg);
      const FileHandle f = sys_open(path.c_str(), SYS_READ);
      int32_t table_at = 0;
      int32_t table_size = 0;
      EXPECT_EQ(pak_pe_cert_table(f, static_cast<int32_t>(signed_pkg.size()), &table_at, &table_size),
                PAK_PE_SIGNED);
      (void)sys_close(f);
      EXPECT_EQ(table_at, static_cast<int32_t>((unsigned_pkg.size() + 7) / 8 * 8));
      EXPECT_EQ(table_size, 1000);

      const int32_t slot = pak_mount(path.c_str(), SYS_READ);
      ASSERT_EQ(slot, 0);
      PakSlotInfo info;
      ASSERT_EQ(pak_slot_info(slot, &info), 0);
      EXPECT_EQ(info.base_offset, static_cast<int32_t>(image_size));
      EXPECT_EQ(info.record_count, 3);
      const FileHandle h = vf_open("#:\\data\\Map01.dat", SYS_READ);
      ASSERT_NE(h, -1);
      Bytes data(1000);
      EXPECT_EQ(vf_read(h, data.data(), 1000), 1000);
      EXPECT_EQ(data, pak_pattern(1000, 3));
      (void)vf_close(h);
      pak_unmount_all();
      // The same package before signing reads as ever.
      EXPECT_EQ(pak_mount(put("plain.exe", unsigned_pkg).c_str(), SYS_READ), 0);
      pak_unmount_all();
    }
  }
}

TEST_F(PakTest, ForgedSecurityDirectoriesAreRefused) {
  const Bytes archive = pak_archive_bytes(three_files());
  const Bytes pkg = appended_to(pak_pe_image(601), archive);
  const Bytes good = pak_pe_signed(pkg, 64);
  const size_t entry = pak_pe_security_entry();
  const uint32_t table_at = static_cast<uint32_t>(good.size() - 64);
  ASSERT_GT(table_at, pkg.size());  // padded
  auto with_u32 = [](Bytes b, size_t at, uint32_t v) {
    put_at_u32(b, at, v);
    return b;
  };
  auto with_byte = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  Bytes broken_trailer = good;
  broken_trailer[pkg.size() - 4] ^= 0x01;

  const struct {
    const char* what;
    Bytes bytes;
    int32_t table;  // what the certificate-table reader says
  } cases[] = {
      {"table past the end", with_u32(good, entry + 4, 65), PAK_PE_BAD_TABLE},
      {"table offset wraps in 32 bits", with_u32(with_u32(good, entry, 0xFFFFFFF8u), entry + 4, 72),
       PAK_PE_BAD_TABLE},
      {"table overlapping the headers", with_u32(with_u32(good, entry, 256), entry + 4,
                                                 static_cast<uint32_t>(good.size()) - 256),
       PAK_PE_BAD_TABLE},
      {"table shorter than a certificate header", with_u32(with_u32(good, entry, table_at + 60),
                                                           entry + 4, 4),
       PAK_PE_BAD_TABLE},
      {"table not ending the file", longer, PAK_PE_SIGNED},
      {"table ending early", with_u32(good, entry + 4, 56), PAK_PE_SIGNED},
      {"non-zero padding", with_byte(good, table_at - 1, 0x01), PAK_PE_SIGNED},
      {"trailer damaged under the signature", broken_trailer, PAK_PE_SIGNED},
      {"signed program without an archive", pak_pe_signed(pak_pe_image(601), 64), PAK_PE_SIGNED},
      {"security directory not declared", with_u32(good, 0x80 + 24 + 92, 4), PAK_PE_UNSIGNED},
      {"optional header too small for it", with_byte(good, 0x80 + 4 + 16, 128), PAK_PE_UNSIGNED},
      {"not PE32 or PE32+", with_byte(good, 0x80 + 24 + 1, 0x03), PAK_PE_NOT_PE},
      {"PE signature missing", with_byte(good, 0x80, 'X'), PAK_PE_NOT_PE},
      {"PE header past the end", with_u32(good, 0x3C, 0x7FFFFFF0u), PAK_PE_NOT_PE},
      {"DOS header missing", with_byte(good, 0, 'Z'), PAK_PE_NOT_PE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = put("forged.exe", c.bytes);
    const FileHandle f = sys_open(path.c_str(), SYS_READ);
    int32_t at = -1;
    int32_t size = -1;
    EXPECT_EQ(pak_pe_cert_table(f, static_cast<int32_t>(c.bytes.size()), &at, &size), c.table);
    (void)sys_close(f);
    EXPECT_EQ(pak_mount(path.c_str(), SYS_READ), -1);
    EXPECT_EQ(pak_slot_limit(), 0);
  }
  EXPECT_EQ(pak_mount(put("good.exe", good).c_str(), SYS_READ), 0);
  // Only ".exe" names are examined for a trailer, signed or not.
  EXPECT_EQ(pak_mount(put("good.bin", good).c_str(), SYS_READ), -1);
}

TEST_F(PakTest, MountFailingAtEveryPrimitiveLeaksNothing) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  for (bool compressed : {false, true}) {
    PakLayout layout;
    layout.compressed = compressed;
    const std::string path = put("a.exe", pak_appended_bytes(pak_archive_bytes(three_files(), layout), 64));
    int32_t slot = -1;
    int32_t n = 1;
    for (; n < 100 && slot < 0; ++n) {
      sys_fault_arm(n);
      slot = pak_mount(path.c_str(), SYS_READ);
      sys_fault_arm(0);
      if (slot < 0) {
        EXPECT_EQ(pak_slot_limit(), 0);
      }
    }
    ASSERT_EQ(slot, 0);
    // The last fault fell on the index allocation or later: still a whole mount.
    EXPECT_NE(pak_lookup("#:\\Torvane.exe", 0), nullptr);
    pak_unmount_all();
    EXPECT_GT(n, 8);
  }

  // Signed: a fault on the read of the last four bytes only sends the mount
  // down the signed path it takes anyway, so every fault must give either no
  // mount or a whole one.
  const std::string path = put("s.exe", pak_pe_signed(appended_to(pak_pe_image(601),
                                                                  pak_archive_bytes(three_files()))));
  int32_t refused = 0;
  for (int32_t n = 1; n < 40; ++n) {
    SCOPED_TRACE(n);
    sys_fault_arm(n);
    const int32_t slot = pak_mount(path.c_str(), SYS_READ);
    sys_fault_arm(0);
    if (slot < 0) {
      EXPECT_EQ(pak_slot_limit(), 0);
      ++refused;
    } else {
      EXPECT_NE(pak_lookup("#:\\Torvane.exe", 0), nullptr);
      pak_unmount_all();
    }
  }
  EXPECT_GT(refused, 8);
}

// ---- slots ---------------------------------------------------------------------------

TEST_F(PakTest, SlotLimitRules) {
  const std::string path = put("a.pak", pak_archive_bytes(three_files()));
  for (int32_t i = 0; i < PAK_MAX_ARCHIVES; ++i) EXPECT_EQ(pak_mount(path.c_str(), SYS_READ), i);
  EXPECT_EQ(pak_mount(path.c_str(), SYS_READ), -1);
  // A freed slot below the highest one is not taken again...
  pak_unmount(3);
  EXPECT_EQ(pak_slot_info(3, nullptr), -1);
  EXPECT_EQ(pak_mount(path.c_str(), SYS_READ), -1);
  // ...until every slot above it is free.
  pak_unmount(9);
  EXPECT_EQ(pak_slot_limit(), 9);
  EXPECT_EQ(pak_mount(path.c_str(), SYS_READ), 9);
  for (int32_t n = 9; n >= 4; --n) pak_unmount(n);
  EXPECT_EQ(pak_slot_limit(), 3);  // slot 3 was already free
  pak_unmount(-1);
  pak_unmount(3);
  pak_unmount(PAK_MAX_ARCHIVES);
  EXPECT_EQ(pak_slot_limit(), 3);
  pak_unmount_all();
  EXPECT_EQ(pak_slot_limit(), 0);
  pak_unmount_all();
  EXPECT_EQ(pak_slot_limit(), 0);
}

// ---- lookup -----------------------------------------------------------------------------

TEST_F(PakTest, OverlappingRangesAskTheHighestSlotFirst) {
  PakLayout low;
  low.first_drive = '?';
  low.last_drive = '@';
  const std::string a = put("low.pak", pak_archive_bytes({{"@:\\both.txt", pak_pattern(10, 1)},
                                                         {"@:\\only_low.txt", pak_pattern(11, 2)}},
                                                        low));
  PakLayout high;
  high.first_drive = '@';
  high.last_drive = '@';
  const std::string b = put("high.pak", pak_archive_bytes({{"@:\\BOTH.TXT", pak_pattern(20, 3)}}, high));
  PakLayout empty;
  empty.first_drive = '?';
  empty.last_drive = '?';
  Bytes e = pak_header_bytes(0, 24, '?', '?');
  e.resize(24 + 4096);
  ASSERT_EQ(pak_mount(a.c_str(), SYS_READ), 0);
  ASSERT_EQ(pak_mount(b.c_str(), SYS_READ), 1);
  ASSERT_EQ(pak_mount(put("empty.pak", e).c_str(), SYS_READ), 2);

  EXPECT_EQ(pak_slot_for_path("@:\\x"), 1);
  EXPECT_EQ(pak_slot_for_path("?:\\x"), 2);  // an empty archive answers its drives
  EXPECT_EQ(pak_slot_for_path("A:\\x"), -1);
  EXPECT_EQ(pak_slot_for_path(""), -1);

  for (int32_t mode : {-1, 0}) {
    SCOPED_TRACE(mode);
    pak_set_lookup_mode(mode);
    ASSERT_NE(pak_lookup("@:\\both.txt", 0), nullptr);
    EXPECT_EQ(pak_found_slot(), 1);
    EXPECT_EQ(pak_lookup("@:\\both.txt", 0)->size, 20u);
    ASSERT_NE(pak_lookup("@:\\Only_Low.txt", 0), nullptr);
    EXPECT_EQ(pak_found_slot(), 0);
  }
  // Names carry their drive: '?' is in the low archive's range but no record
  // was stored under it. (A scan would take the '?' as a wildcard.)
  pak_set_lookup_mode(-1);
  EXPECT_EQ(pak_lookup("?:\\only_low.txt", 0), nullptr);
}

TEST_F(PakTest, ScanFindsNewestAndWildcardsOnlyWhenScanning) {
  const std::string path = put("a.pak", pak_archive_bytes({{"#:\\a.txt", pak_pattern(1, 1)},
                                                           {"#:\\b.doc", pak_pattern(2, 2)},
                                                           {"#:\\A.TXT", pak_pattern(3, 3)},
                                                           {"#:\\*.txt", pak_pattern(4, 4)}}));
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  // Through the index a '*' is an ordinary byte.
  ASSERT_NE(pak_lookup("#:\\*.TXT", 0), nullptr);
  EXPECT_EQ(pak_found_record(), 3);
  EXPECT_EQ(pak_lookup("#:\\?.doc", 0), nullptr);
  // Scanning, the newest matching record wins.
  pak_drop_index(0);
  ASSERT_NE(pak_lookup("#:\\a.txt", 0), nullptr);
  EXPECT_EQ(pak_found_record(), 2);
  ASSERT_NE(pak_lookup("#:\\?.doc", 0), nullptr);
  EXPECT_EQ(pak_found_record(), 1);
  ASSERT_NE(pak_lookup("#:\\*.*", 0), nullptr);
  EXPECT_EQ(pak_found_record(), 3);
}

TEST_F(PakTest, ResumeWalksEveryMatchNewestFirstThenStops) {
  const std::string lo = put("lo.pak", pak_archive_bytes({{"#:\\1.txt", pak_pattern(1, 1)},
                                                          {"#:\\2.bin", pak_pattern(1, 1)},
                                                          {"#:\\3.txt", pak_pattern(1, 1)}}));
  const std::string hi = put("hi.pak", pak_archive_bytes({{"#:\\4.txt", pak_pattern(1, 1)},
                                                          {"#:\\5.txt", pak_pattern(1, 1)}}));
  ASSERT_EQ(pak_mount(lo.c_str(), SYS_READ), 0);
  ASSERT_EQ(pak_mount(hi.c_str(), SYS_READ), 1);
  pak_set_lookup_mode(0);
  std::vector<std::string> seen;
  for (DirRecord* r = pak_lookup("#:\\*.txt", 0); r; r = pak_lookup("#:\\*.txt", 1))
    seen.emplace_back(r->name);
  EXPECT_EQ(seen, (std::vector<std::string>{"#:\\5.txt", "#:\\4.txt", "#:\\3.txt", "#:\\1.txt"}));
  EXPECT_EQ(pak_lookup("#:\\*.txt", 1), nullptr);
  // A cleared resume point (or an unmounted one) has nothing left.
  ASSERT_NE(pak_lookup("#:\\*.txt", 0), nullptr);
  pak_clear_resume();
  EXPECT_EQ(pak_lookup("#:\\*.txt", 1), nullptr);
  ASSERT_NE(pak_lookup("#:\\*.txt", 0), nullptr);
  pak_unmount(1);
  EXPECT_EQ(pak_lookup("#:\\*.txt", 1), nullptr);
}

TEST_F(PakTest, StripDriveStoresAndLooksUpBareNames) {
  const std::string path = put("a.pak", pak_archive_bytes({{"a.txt", pak_pattern(5, 1)},
                                                           {"#:", pak_pattern(6, 1)}}));
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  EXPECT_EQ(pak_set_strip_drive(1), 1);
  const struct {
    const char* path;
    const char* stored;
  } cases[] = {{"#:\\a.txt", "a.txt"}, {"#:a.txt", "a.txt"}, {"#:", "#:"}, {"#", "#"}, {"ab:c", "ab:c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(pak_stored_name(c.path), c.stored);
  }
  EXPECT_NE(pak_lookup("#:\\a.txt", 0), nullptr);
  EXPECT_NE(pak_lookup("#:a.txt", 0), nullptr);
  EXPECT_NE(pak_lookup("#:", 0), nullptr);
  EXPECT_EQ(pak_lookup("$:\\a.txt", 0), nullptr);  // the slot still goes by the drive
  EXPECT_EQ(pak_set_strip_drive(0), 0);
  EXPECT_STREQ(pak_stored_name("#:\\a.txt"), "#:\\a.txt");
  EXPECT_EQ(pak_lookup("#:\\a.txt", 0), nullptr);
}

// The name hash beside the sorted index must answer every key as the binary
// search over the index does: found or not, and a name that compares equal.
TEST_F(PakTest, NameHashAgreesWithSortedIndex) {
  const std::string long_a = "#:\\" + std::string(36, 'Z') + "ab";  // 40 bytes, no NUL
  const std::string long_b = "#:\\" + std::string(36, 'z') + "aB";  // same 39 bytes
  std::vector<PakEntry> entries = {
      {"#:\\data\\Map01.dat", pak_pattern(3, 1)},
      {"#:\\DATA\\MAP01.DAT", pak_pattern(4, 2)},
      {"#:\\data\\map01.Dat", pak_pattern(5, 3)},
      {"#:\\gone.txt", pak_pattern(6, 4), true},
      {"#:\\keep.txt", pak_pattern(7, 5)},
      {"#:\\KEEP.txt", pak_pattern(8, 6), true},
      {"#:\\\xB5\xD8\xCD\xBC.dat", pak_pattern(9, 7)},
      {"#:\\\xB0\x41.txt", pak_pattern(10, 8)},  // trail bytes in the letter range
      {"#:\\\xB0\x61.TXT", pak_pattern(11, 9)},
      {"#:\\\xC4\xE3.dat", pak_pattern(12, 10)},
      {long_a, pak_pattern(13, 11)},
      {long_b, pak_pattern(14, 12)},
      {"#:\\*.txt", pak_pattern(15, 13)},
      {"#:\\file?.txt", pak_pattern(16, 14)},
  };
  // Enough names for long probe runs in the hash.
  for (int32_t i = 0; i < 400; ++i)
    entries.push_back({(i % 3 ? "#:\\gen\\F" : "#:\\GEN\\f") + std::to_string(i * 7919 % 1000) + ".dat",
                       pak_pattern(1, static_cast<uint8_t>(i)), i % 11 == 0});
  const std::string path = put("a.pak", pak_archive_bytes(entries));
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  PakSlotInfo info;
  ASSERT_EQ(pak_slot_info(0, &info), 0);

  std::vector<std::string> keys = {long_a, long_b.substr(0, 39), "#:\\*.*", "#:\\file1.txt", "#:\\?eep.txt",
                                   "#:\\gone.txt", "#:\\\xE4\xE3.dat", "#:", "#:\\",
                                   "#:\\" + std::string(300, 'k')};
  for (int32_t i = 0; i < info.record_count; ++i) {
    std::string name = pak_record(0, i)->name;
    if (name.empty()) continue;
    keys.push_back(name);
    keys.push_back(name + "x");
    keys.push_back(name.substr(0, name.size() - 1));
    std::string upper = name;
    std::string lower = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    keys.push_back(upper);
    keys.push_back(lower);
  }

  const auto look_all = [&] {
    std::vector<int32_t> out;
    for (const std::string& k : keys) out.push_back(pak_lookup(k.c_str(), 0) ? pak_found_record() : -1);
    return out;
  };
  const std::vector<int32_t> by_hash = look_all();
  ASSERT_NE(pak_slot(0)->name_hash, nullptr);
  pak_drop_name_hash(0);
  ASSERT_EQ(pak_slot(0)->name_hash, nullptr);
  ASSERT_NE(pak_slot(0)->index, nullptr);
  const std::vector<int32_t> by_index = look_all();

  int32_t hits = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(keys[k]);
    ASSERT_EQ(by_hash[k] >= 0, by_index[k] >= 0);
    if (by_hash[k] < 0) continue;
    ++hits;
    EXPECT_EQ(pak_compare_names(pak_record(0, by_hash[k])->name, pak_record(0, by_index[k])->name), 0);
    // The hash gives the newest live record of that name, as a scan would.
    int32_t newest = info.record_count - 1;
    while (pak_record(0, newest)->data_offset == 0 ||
           pak_compare_names(keys[k].c_str(), pak_record(0, newest)->name) != 0)
      --newest;
    EXPECT_EQ(by_hash[k], newest);
  }
  // Checks that the table does test both outcomes, wildcard keys taken literally.
  EXPECT_GT(hits, 1000);
  EXPECT_LT(hits, static_cast<int32_t>(keys.size()));
  EXPECT_EQ(by_hash[0], -1);  // 40 bytes: longer than any stored name
  EXPECT_EQ(by_hash[1], 11);  // both 40-byte names were ended at byte 39
  EXPECT_EQ(by_hash[2], -1);  // "#:\*.*" is no stored name
  EXPECT_EQ(by_hash[3], -1);
  EXPECT_EQ(by_hash[5], -1);  // deleted
}

TEST_F(PakTest, NameHashKeepsUpWithNewRecordsAndRenames) {
  const std::string path = put("a.pak", pak_archive_bytes({{"#:\\a.txt", pak_pattern(1, 1)},
                                                           {"#:\\b.txt", pak_pattern(2, 2)},
                                                           {"#:\\A.TXT", pak_pattern(3, 3)}}));
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  ASSERT_NE(pak_lookup("#:\\b.txt", 0), nullptr);  // builds the hash
  ASSERT_NE(pak_slot(0)->name_hash, nullptr);
  // The newest of equal names is deleted: an older live one still answers.
  ASSERT_EQ(vf_delete("#:\\a.txt"), 0);
  ASSERT_NE(pak_lookup("#:\\a.txt", 0), nullptr);
  EXPECT_EQ(pak_found_record(), 0);
  ASSERT_EQ(vf_delete("#:\\a.txt"), 0);
  EXPECT_EQ(pak_lookup("#:\\a.txt", 0), nullptr);

  // New records drop the sorted index but enter the hash, also past its
  // growth, and beside a live record of the same name the newest answers.
  const auto create = [](const std::string& name, bool lookup) {
    const FileHandle h = lookup ? vf_create(name.c_str(), 0) : vf_create_no_lookup(name.c_str(), 0);
    ASSERT_NE(h, -1) << name;
    EXPECT_EQ(vf_close(h), 0);
  };
  create("#:\\c.txt", true);
  EXPECT_EQ(pak_slot(0)->index, nullptr);
  ASSERT_NE(pak_slot(0)->name_hash, nullptr);
  create("#:\\B.TXT", false);
  const int32_t first_new = pak_slot(0)->record_count;
  for (int i = 0; i < 200; ++i) create("#:\\n" + std::to_string(i) + ".txt", true);
  EXPECT_GT(pak_slot(0)->hash_size, 200);
  ASSERT_NE(pak_lookup("#:\\C.TXT", 0), nullptr);
  EXPECT_EQ(pak_found_record(), 3);
  ASSERT_NE(pak_lookup("#:\\b.txt", 0), nullptr);
  EXPECT_EQ(pak_found_record(), 4);
  for (int i = 0; i < 200; ++i) {
    ASSERT_NE(pak_lookup(("#:\\N" + std::to_string(i) + ".TXT").c_str(), 0), nullptr) << i;
    EXPECT_EQ(pak_found_record(), first_new + i);
  }
  // Without the index a wildcard key scans: the newest match wins.
  ASSERT_NE(pak_lookup("#:\\n1*.*", 0), nullptr);
  EXPECT_EQ(pak_found_record(), first_new + 199);

  // A rename drops the hash; the next exact lookup builds it again.
  ASSERT_EQ(vf_rename("#:\\n5.txt", "renamed.txt"), 0);
  EXPECT_EQ(pak_slot(0)->name_hash, nullptr);
  EXPECT_EQ(pak_lookup("#:\\n5.txt", 0), nullptr);
  ASSERT_NE(pak_lookup("#:\\RENAMED.TXT", 0), nullptr);
  EXPECT_EQ(pak_found_record(), first_new + 5);
  EXPECT_NE(pak_slot(0)->name_hash, nullptr);
}

TEST_F(PakTest, TheFirstLookupBuildsTheNameIndexAndAFailedHashSortsTheNames) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  const std::string path = put("a.pak", pak_archive_bytes(three_files()));
  // Commands that never look a name up (list, verify) never pay for an
  // index, and none of them pays for sorting every name.
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  EXPECT_EQ(pak_slot(0)->name_hash, nullptr);
  EXPECT_EQ(pak_slot(0)->index, nullptr);
  ASSERT_NE(pak_lookup("#:\\TORVANE.EXE", 0), nullptr);
  EXPECT_NE(pak_slot(0)->name_hash, nullptr);
  EXPECT_EQ(pak_slot(0)->index, nullptr);
  pak_unmount_all();

  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  sys_fault_arm(1);  // the hash allocation
  ASSERT_NE(pak_lookup("#:\\TORVANE.EXE", 0), nullptr);
  sys_fault_arm(0);
  EXPECT_EQ(pak_found_record(), 0);
  EXPECT_EQ(pak_slot(0)->name_hash, nullptr);
  ASSERT_NE(pak_slot(0)->index, nullptr);
  EXPECT_NE(pak_lookup("#:\\data\\map01.dat", 0), nullptr);
  EXPECT_EQ(pak_lookup("#:\\old.txt", 0), nullptr);
  EXPECT_EQ(pak_lookup("#:\\nothere", 0), nullptr);
  // Still the index: a wildcard is an ordinary byte.
  EXPECT_EQ(pak_lookup("#:\\*.EXE", 0), nullptr);
}

// ---- matching ---------------------------------------------------------------------------

TEST_F(PakTest, CompareNamesIgnoresAsciiCaseOnly) {
  EXPECT_EQ(pak_compare_names("#:\\Torvane.EXE", "#:\\torvane.exe"), 0);
  EXPECT_LT(pak_compare_names("abc", "abd"), 0);
  EXPECT_GT(pak_compare_names("abd", "ABC"), 0);
  EXPECT_LT(pak_compare_names("ab", "abc"), 0);
  EXPECT_GT(pak_compare_names("abc", "ab"), 0);
  // Letters sort as their small form: 'Z' counts as 'z' (0x7A), after '_' (0x5F).
  EXPECT_GT(pak_compare_names("Z", "_"), 0);
  // GBK bytes compare unsigned and are not case-folded.
  EXPECT_GT(pak_compare_names("\xC4\xE3", "z"), 0);
  EXPECT_NE(pak_compare_names("\xC4\xE3", "\xC4\xC3"), 0);
}

TEST_F(PakTest, WildcardMatchTable) {
  const struct {
    const char* pattern;
    const char* name;
    int32_t result;
  } cases[] = {
      {"#:\\*.*", "#:\\a.txt", 0},        {"#:\\*.*", "#:\\README", 0},
      {"#:\\*.*", "#:\\dir\\x.txt", -1},  {"#:\\*.TXT", "#:\\a.txt", 0},
      {"#:\\*.TXT", "#:\\abc", 0},        {"#:\\*.TXT", "#:\\a.doc", -1},
      {"#:\\*.TXT", "#:\\a.txt.bak", -1}, {"#:\\a*.txt", "#:\\abc.txt", 0},
      {"#:\\a*.txt", "#:\\bcd.txt", -1},  {"#:\\*xyz.txt", "#:\\q.txt", 0},
      {"#:\\*", "#:\\dir\\x.txt", 0},     {"#:\\file?.txt", "#:\\FILE2.TXT", 0},
      {"#:\\*.c", "#:\\a.b.c", -1},       {"#:\\*.t*", "#:\\a.tq", 0},
      {"?:\\x", "@:\\x", 0},              {"#:\\x", "#:\\x", 0},
      {"#:\\x", "#:\\xy", -1},            {"#:\\xy", "#:\\x", -1},
      // '?' never stands for the end of a name.
      {"#:\\ab?", "#:\\ab", -1},          {"#:\\a?c", "#:\\ac", -1},
      // Letters only are folded; GBK bytes must be equal.
      {"\xC4\xE3.txt", "\xC4\xE3.TXT", 0}, {"\xC4\xE3", "\xE4\xE3", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
    EXPECT_EQ(pak_wildcard_match(c.pattern, c.name, PAK_NAME_SIZE), c.result);
  }
  // A name longer than the bound matches when its first bytes do.
  EXPECT_EQ(pak_wildcard_match("abcX", "abcY", 3), 0);
  EXPECT_EQ(pak_wildcard_match("abXd", "abcd", 3), -1);
}

int32_t g_probes = 0;
std::vector<int32_t> g_table;

int32_t compare_int(const void* key, int32_t i) {
  ++g_probes;
  const int32_t k = *static_cast<const int32_t*>(key);
  return k < g_table[static_cast<size_t>(i)] ? -1 : (k > g_table[static_cast<size_t>(i)] ? 1 : 0);
}

TEST_F(PakTest, BoundedSearchFindsEveryKeyAndRejectsGaps) {
  g_probes = 0;
  const int32_t k0 = 5;
  EXPECT_EQ(pak_bounded_search(&k0, 0, compare_int), -1);
  EXPECT_EQ(g_probes, 0);
  for (int32_t n = 1; n <= 70; ++n) {
    g_table.clear();
    for (int32_t i = 0; i < n; ++i) g_table.push_back(2 * i + 1);
    for (int32_t k = 0; k <= 2 * n + 1; ++k) {
      SCOPED_TRACE(std::to_string(n) + " " + std::to_string(k));
      EXPECT_EQ(pak_bounded_search(&k, n, compare_int), (k % 2 && k < 2 * n) ? (k - 1) / 2 : -1);
    }
  }
  g_table.clear();
  for (int32_t i = 0; i < 3000; ++i) g_table.push_back(i);
  int32_t worst = 0;
  for (int32_t k = 0; k < 3000; ++k) {
    g_probes = 0;
    ASSERT_EQ(pak_bounded_search(&k, 3000, compare_int), k);
    worst = std::max(worst, g_probes);
  }
  EXPECT_LE(worst, 13);
}

// ---- write-back -------------------------------------------------------------------------

TEST_F(PakTest, WriteBackKeepsFormAndNeverShortens) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    PakLayout layout;
    layout.compressed = compressed;
    layout.tag = 0xCAFE;
    Bytes bytes = pak_archive_bytes(three_files(), layout);
    bytes.insert(bytes.end(), 5000, 0x77);  // older bytes behind the directory
    const std::string path = put("w.pak", bytes);
    const int32_t slot = pak_mount(path.c_str(), SYS_READWRITE);
    ASSERT_EQ(slot, 0);
    const FileHandle h = vf_create("#:\\new.bin", 0);
    ASSERT_NE(h, -1);
    const Bytes payload = pak_pattern(200, 9);
    EXPECT_EQ(vf_write(h, payload.data(), 200), 200);
    EXPECT_EQ(vf_close(h), 0);
    pak_unmount(slot);

    const Bytes after = read_file(path);
    ASSERT_GE(after.size(), bytes.size());  // never shortened
    // The new data went behind the old directory, which stays intact; the
    // new directory follows the data.
    const uint32_t old_dir_len = compressed ? pak_u32_at(bytes, 20) : 3 * 64;
    const uint32_t data_at = 24 + 1350 + old_dir_len;
    const uint32_t dir_at = data_at + 200;
    EXPECT_EQ(pak_u32_at(after, 4), 4u);
    EXPECT_EQ(pak_u32_at(after, 8), dir_at);
    EXPECT_EQ(pak_u32_at(after, 16), 0xCAFEu);  // untouched
    EXPECT_TRUE(std::equal(bytes.begin() + 24, bytes.begin() + data_at, after.begin() + 24));
    EXPECT_EQ(Bytes(after.begin() + data_at, after.begin() + dir_at), payload);
    Bytes raw;
    if (compressed) {
      const uint32_t c = pak_u32_at(after, 20);
      ASSERT_GT(c, 0u);
      raw.resize(4 * 64);
      ASSERT_EQ(lzw_expand(raw.data(), after.data() + dir_at, static_cast<int32_t>(c), 4 * 64), 4 * 64);
    } else {
      EXPECT_EQ(pak_u32_at(after, 20), 0u);
      raw.assign(after.begin() + dir_at, after.begin() + dir_at + 4 * 64);
    }
    // Writers zero what readers ignore; the deleted record keeps its
    // emptied name.
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 64), pak_record_bytes(300, 24, "#:\\Torvane.exe"));
    EXPECT_EQ(Bytes(raw.begin() + 64, raw.begin() + 128), pak_record_bytes(50, 0, ""));
    EXPECT_EQ(Bytes(raw.begin() + 192, raw.end()), pak_record_bytes(200, data_at, "#:\\new.bin"));
    EXPECT_EQ(after.back(), 0x77);
  }
}

TEST_F(PakTest, WriteBackFailingAnywhereLeavesOldOrNewDirectory) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  // The new directory goes behind the old one and the header switches last,
  // so a write-back that stops at any primitive leaves a file that mounts
  // with either directory.
  const Bytes original = pak_archive_bytes(three_files());
  const std::string path = put("w.pak", original);
  bool done = false;
  for (int32_t n = 1; n < 40 && !done; ++n) {
    SCOPED_TRACE(n);
    write_file(path, original);
    const int32_t slot = pak_mount(path.c_str(), SYS_READWRITE);
    ASSERT_EQ(slot, 0);
    ASSERT_EQ(pak_set_record_name(pak_slot(slot)->directory, "#:\\Renamed.exe"), 0);
    pak_slot(slot)->unsynced = 1;  // changed, but not dirty: the unmount writes nothing
    sys_fault_arm(n);
    done = pak_flush(slot) == 0;
    sys_fault_arm(0);
    pak_unmount(slot);  // never dirty: nothing is written again
    const int32_t c = pak_mount(path.c_str(), SYS_READ);
    ASSERT_EQ(c, 0) << "the file no longer mounts";
    const bool renamed = pak_lookup("#:\\Renamed.exe", 0) != nullptr;
    const bool old = pak_lookup("#:\\Torvane.exe", 0) != nullptr;
    EXPECT_NE(renamed, old);
    if (done) {
      EXPECT_TRUE(renamed);
    }
    EXPECT_NE(pak_lookup("#:\\data\\Map01.dat", 0), nullptr);
    pak_unmount(c);
  }
  EXPECT_TRUE(done);
}

TEST_F(PakTest, CompressedWriteBackBuildsItsStreamBeforeWriting) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  PakLayout layout;
  layout.compressed = true;
  const Bytes original = pak_archive_bytes(three_files(), layout);
  const std::string path = put("w.pak", original);
  const int32_t slot = pak_mount(path.c_str(), SYS_READWRITE);
  ASSERT_EQ(slot, 0);
  pak_slot(slot)->unsynced = 1;  // as if changed, but not dirty
  // The first counted call of a write-back is its allocation.
  sys_fault_arm(1);
  EXPECT_EQ(pak_flush(slot), -1);
  sys_fault_arm(0);
  pak_unmount(slot);  // never dirty: nothing is written again
  // Read only once unmounted: on Windows a read-write mount shares the file
  // with no other handle.
  EXPECT_EQ(read_file(path), original);
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  EXPECT_EQ(pak_flush(0), 0);
  pak_unmount(0);
}

TEST_F(PakTest, EmptyCompressedWriteBackKeepsItsSizeField) {
  Bytes empty_lzw = pak_header_bytes(0, 24, '#', '#', 7, 4096);
  Bytes stream(PAK_EMPTY_DIR_SIZE);
  ASSERT_EQ(pak_empty_directory(stream.data(), 1), 103);
  empty_lzw.insert(empty_lzw.end(), stream.begin(), stream.begin() + 103);
  const std::string path = put("z.pak", empty_lzw);
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  EXPECT_EQ(pak_flush(0), 0);
  pak_unmount(0);
  EXPECT_EQ(read_file(path), empty_lzw);
}

}  // namespace
