// Archive authoring and maintenance: create, tag, write-back on demand,
// delete, rename, backup, append and compaction. Inputs are built byte by
// byte (tests/support/pak_bytes.h) and outputs are checked against the
// layout directly, not only by mounting them again.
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

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Copies bytes [at, at + n); the caller must keep that range inside b.
Bytes slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
               b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// The raw directory of an archive file, expanded when it is compressed.
Bytes directory_of(const Bytes& file) {
  // Header fields: record count at 4, directory offset at 8, compressed size at 20; a size of 0
  // marks a raw directory of 64 bytes per record.
  const uint32_t count = pak_u32_at(file, 4);
  const uint32_t at = pak_u32_at(file, 8);
  const uint32_t stored = pak_u32_at(file, 20);
  if (stored == 0) return slice(file, at, size_t{count} * 64);
  // One record of headroom for the expansion; a non-positive result leaves an empty vector, which
  // fails any comparison with the expected records.
  Bytes raw(size_t{count} * 64 + 64);
  const int32_t got = lzw_expand(raw.data(), file.data() + at, static_cast<int32_t>(stored),
                                 static_cast<uint32_t>(raw.size()));
  raw.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return raw;
}

PakEntry file(const std::string& name, size_t size, bool deleted = false) {
  // The seed comes from size plus name length, so "#:\a" of 10 bytes uses seed 14 and different
  // entries get different bytes.
  return {name, pak_pattern(size, static_cast<uint8_t>(size + name.size())), deleted};
}

class AuthorTest : public PakFixture {
 protected:
  // The whole packed file, or an empty vector with a failure noted.
  static Bytes read_packed(const std::string& path) {
    // Goes through vf so that packed paths resolve through the mounted archives, and reads the
    // whole file in one call.
    const FileHandle h = vf_open(path.c_str(), SYS_READ);
    EXPECT_NE(h, -1) << path;
    if (h == -1) return {};
    Bytes out(static_cast<size_t>(vf_size(h)));
    EXPECT_EQ(vf_read(h, out.data(), static_cast<int32_t>(out.size())),
              static_cast<int32_t>(out.size()));
    EXPECT_EQ(vf_close(h), 0);
    return out;
  }

  static void write_packed(const std::string& path, const Bytes& data) {
    const FileHandle h = vf_create(path.c_str(), 0);
    // ASSERT in a void helper returns from the helper only; the calling test goes on.
    ASSERT_NE(h, -1) << path;
    EXPECT_EQ(vf_write(h, data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(vf_close(h), 0);
  }

  static uint32_t state_of(int32_t slot) {
    PakSlotInfo info{};
    // A slot with no info reads as state 0, so a flag test on a missing slot sees the flag as
    // clear.
    return pak_slot_info(slot, &info) == 0 ? info.state : 0;
  }
};

// ---- create and tag -----------------------------------------------------------

TEST_F(AuthorTest, CreateWritesEmptyArchiveAndLeavesItMounted) {
  Bytes zeros(4096, 0);
  Bytes lzw_zeros(4096);
  // The LZW form of 4096 zero bytes, the empty area that a compressed new archive is expected to
  // hold.
  lzw_zeros.resize(static_cast<size_t>(lzw_compress(lzw_zeros.data(), zeros.data(), 4096, 4096)));
  ASSERT_EQ(lzw_zeros.size(), 103u);

  struct Case {
    int32_t compressed;
    uint32_t dir_field;
    Bytes area;
  };
  // Raw archives carry 4096 zero bytes and field 0; compressed ones carry the 103-byte LZW form
  // with field 4096.
  const Case cases[] = {{0, 0, zeros}, {1, 4096, lzw_zeros}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compressed);
    const std::string path = join("new" + std::to_string(c.compressed) + ".pak");
    // Tag 7 is what pak_read_tag must report once the slot is unmounted.
    const int32_t slot = pak_create(path.c_str(), '#', '#', 7, c.compressed);
    ASSERT_GE(slot, 0);
    PakSlotInfo info{};
    ASSERT_EQ(pak_slot_info(slot, &info), 0);
    EXPECT_EQ(info.first_drive, '#');
    EXPECT_EQ(info.record_count, 0);
    // The new slot answers for drive '#' paths at once.
    EXPECT_EQ(pak_slot_for_path("#:\\x"), slot);

    // Mounted for writing, the archive shares nothing: it is read after the unmount.
    EXPECT_EQ(pak_read_tag(path.c_str()), -1);
    pak_unmount(slot);
    // Expected file: a 24-byte header with zero records and directory offset 24, then the area.
    Bytes expect = pak_header_bytes(0, 24, '#', '#', 7, c.dir_field);
    expect.insert(expect.end(), c.area.begin(), c.area.end());
    EXPECT_EQ(read_file(path), expect);
    EXPECT_EQ(pak_read_tag(path.c_str()), 7);
  }
}

TEST_F(AuthorTest, CreateRefusesBeforeEmptyingAFile) {
  const Bytes program = pak_pattern(300, 9);
  const std::string exe = put("game.exe", program);
  // Never mountable for writing: the executable must survive.
  EXPECT_EQ(pak_create(exe.c_str(), '#', '#', 0, 0), -1);
  EXPECT_EQ(read_file(exe), program);

  const std::string other = put("busy.pak", program);
  // A last drive of 256 does not fit a byte and a first drive of -1 is negative; both must be
  // refused without touching the file.
  EXPECT_EQ(pak_create(other.c_str(), '#', 256, 0, 0), -1);
  EXPECT_EQ(pak_create(other.c_str(), -1, '#', 0, 0), -1);
  // Each create takes the next slot in turn, so all PAK_MAX_ARCHIVES slots end up in use.
  for (int i = 0; i < PAK_MAX_ARCHIVES; ++i) {
    const std::string p = join("a" + std::to_string(i) + ".pak");
    ASSERT_EQ(pak_create(p.c_str(), 'A' + i, 'A' + i, 0, 0), i);
  }
  // With no free slot the create must fail before the file is emptied.
  EXPECT_EQ(pak_create(other.c_str(), '#', '#', 0, 0), -1);
  EXPECT_EQ(read_file(other), program);
}

// Files made through the handles reach the file in the layout, raw and
// compressed; the bytes are checked by hand, then read back through a mount.
TEST_F(AuthorTest, CreatedArchiveTakesFilesInTheLayout) {
  for (int32_t compressed : {0, 1}) {
    SCOPED_TRACE(compressed);
    const std::string path = join("w" + std::to_string(compressed) + ".pak");
    // Drives '?' to '@' let the handles below use '@' paths; 0xDEADBEEF checks that every tag bit
    // reaches the header.
    const int32_t slot = pak_create(path.c_str(), '?', '@', 0xDEADBEEFu, compressed);
    ASSERT_GE(slot, 0);
    const Bytes a = pak_pattern(1000, 1);
    const Bytes b = pak_pattern(70000, 2);
    write_packed("@:\\a.bin", a);
    write_packed("@:\\dir\\b.bin", b);
    pak_unmount(slot);

    const Bytes f = read_file(path);
    ASSERT_GE(f.size(), 24u + a.size() + b.size());
    EXPECT_EQ(pak_u32_at(f, 4), 2u);
    // Both files' data lie back to back from 24, and the directory follows them.
    EXPECT_EQ(pak_u32_at(f, 8), 24u + a.size() + b.size());
    EXPECT_EQ(pak_u32_at(f, 16), 0xDEADBEEFu);
    EXPECT_EQ(pak_u32_at(f, 20) != 0, compressed != 0);
    EXPECT_EQ(slice(f, 24, a.size()), a);
    EXPECT_EQ(slice(f, 24 + a.size(), b.size()), b);
    Bytes dir = pak_record_bytes(1000, 24, "@:\\a.bin");
    // b starts at 1024 = 24 + 1000; the records hold zero reserved bytes and the names as written
    // through the handles.
    const Bytes rec_b = pak_record_bytes(70000, 1024, "@:\\dir\\b.bin");
    dir.insert(dir.end(), rec_b.begin(), rec_b.end());
    EXPECT_EQ(directory_of(f), dir);

    ASSERT_GE(pak_mount(path.c_str(), SYS_READ), 0);
    // Read back in a different case than written, through a fresh mount.
    EXPECT_EQ(read_packed("@:\\DIR\\B.BIN"), b);
    EXPECT_EQ(read_packed("@:\\a.bin"), a);
    pak_unmount_all();
  }
}

TEST_F(AuthorTest, ReadTagTakesTheHeaderAsItStands) {
  Bytes not_paks = pak_header_bytes(0, 24, '#', '#', 55);
  not_paks[0] = 'X';
  struct Case {
    const char* what;
    Bytes bytes;
    int64_t tag;
  };
  const Case cases[] = {
      {"tag 7", pak_header_bytes(0, 24, '#', '#', 7), 7},
      {"all bits set is a tag, not a failure", pak_header_bytes(0, 24, '#', '#', 0xFFFFFFFFu),
       4294967295LL},
      {"magic not tested", not_paks, 55},
      {"23 bytes", slice(pak_header_bytes(0, 24, '#', '#', 7), 0, 23), -1},
      {"empty", {}, -1},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = put("t" + std::to_string(i++) + ".pak", c.bytes);
    EXPECT_EQ(pak_read_tag(path.c_str()), c.tag);
  }
  EXPECT_EQ(pak_read_tag(join("missing.pak").c_str()), -1);
  // No trailer is followed: the header at the start of the file counts.
  const Bytes archive = pak_archive_bytes({file("#:\\a", 10)}, {'#', '#', 99});
  Bytes exe = pak_appended_bytes(archive, 64);
  // Overwrites the executable's first 24 bytes with a header of tag 3; the appended archive's tag
  // 99 must not be reported.
  std::memcpy(exe.data(), pak_header_bytes(0, 24, '#', '#', 3).data(), 24);
  EXPECT_EQ(pak_read_tag(put("x.exe", exe).c_str()), 3);
}

// ---- write-back on demand --------------------------------------------------------

TEST_F(AuthorTest, FlushLastWritesTheNewestArchiveAndLeavesDirtyAsItWas) {
  EXPECT_EQ(pak_flush_last(), 0) << "nothing mounted";
  const Bytes low_bytes = pak_archive_bytes({file("#:\\a.txt", 10)});
  const std::string low = put("low.pak", low_bytes);
  const std::string high =
      put("high.pak", pak_archive_bytes({file("?:\\a.txt", 10), file("?:\\b.txt", 20)}, {'?', '?'}));
  ASSERT_EQ(pak_mount(low.c_str(), SYS_READWRITE), 0);
  ASSERT_EQ(pak_mount(high.c_str(), SYS_READWRITE), 1);
  // Changed in memory without PAK_DIRTY: the unmount writes nothing back, so
  // whatever reaches the file came from pak_flush_last.
  for (int32_t n : {0, 1}) {
    // Clears the first record's data offset in both slots, so a write-back shows up as a 0 in the
    // file.
    pak_slot(n)->directory[0].data_offset = 0;
    pak_slot(n)->unsynced = 1;
  }
  EXPECT_EQ(pak_flush_last(), 0);
  EXPECT_EQ(state_of(1) & PAK_DIRTY, 0u);
  pak_unmount_all();
  // The new directory follows the old one, which stays as it was.
  const Bytes f = read_file(high);
  // Old data occupy 24 to 54 and the old two-record directory 54 to 182, so the new directory
  // starts at 182 and the file ends at 310.
  const uint32_t dir_at = 24 + 30 + 128;
  ASSERT_EQ(f.size(), dir_at + 128u);
  EXPECT_EQ(pak_u32_at(f, 8), dir_at);
  // Record a of the old directory at 54 still holds data_offset 24 in its +4 field.
  EXPECT_EQ(pak_u32_at(f, 24 + 30 + 4), 24u);
  EXPECT_EQ(pak_u32_at(f, dir_at + 4), 0u) << "the change reached the file";
  // New record b keeps offset 34, which is 24 plus a's 10 bytes.
  EXPECT_EQ(pak_u32_at(f, dir_at + 64 + 4), 34u);
  EXPECT_EQ(read_file(low), low_bytes) << "only the highest slot is written";

  // A dirty archive stays dirty: the unmount still writes it back.
  ASSERT_EQ(pak_mount(high.c_str(), SYS_READWRITE), 0);
  ASSERT_EQ(vf_delete("?:\\b.txt"), 0);
  EXPECT_EQ(pak_flush_last(), 0);
  EXPECT_NE(state_of(0) & PAK_DIRTY, 0u);

  // A read-only newest archive cannot be written back.
  ASSERT_EQ(pak_mount(put("ro.pak", pak_archive_bytes({file("@:\\x", 5)}, {'@', '@'})).c_str(),
                      SYS_READ),
            1);
  EXPECT_EQ(pak_flush_last(), -1);
}

// ---- delete and rename -----------------------------------------------------------

TEST_F(AuthorTest, DeleteHidesThePackedFileAndKeepsItsRecord) {
  const std::string path =
      put("d.pak", pak_archive_bytes({file("#:\\a.txt", 10), file("#:\\b.txt", 20), file("#:\\c.txt", 30)}));
  const size_t length = read_file(path).size();
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);

  // The upper-case name still finds b.txt.
  EXPECT_EQ(vf_delete("#:\\B.TXT"), 0);
  EXPECT_EQ(vf_open_count(), 0);
  EXPECT_EQ(vf_open("#:\\b.txt", SYS_READ), -1);
  // A second delete of the same name fails because the record now has an empty name.
  EXPECT_EQ(vf_delete("#:\\b.txt"), -1) << "already deleted";
  EXPECT_EQ(vf_delete("#:\\missing.txt"), -1);
  EXPECT_NE(state_of(0) & PAK_DIRTY, 0u);

  // No free entry: nothing is deleted.
  FileHandle open[VF_MAX_OPEN];
  // Holding all VF_MAX_OPEN handles leaves the delete without a free entry, so it must fail and c
  // must stay whole.
  for (FileHandle& h : open) ASSERT_NE(h = vf_open("#:\\a.txt", SYS_READ), -1);
  EXPECT_EQ(vf_delete("#:\\c.txt"), -1);
  for (FileHandle h : open) EXPECT_EQ(vf_close(h), 0);
  EXPECT_EQ(read_packed("#:\\c.txt").size(), 30u);

  // The unmount writes back the dirty directory.
  pak_unmount(0);
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  PakSlotInfo info{};
  ASSERT_EQ(pak_slot_info(0, &info), 0);
  EXPECT_EQ(info.record_count, 3);
  // The deleted record keeps its place among the 3 but with an empty name and offset 0.
  EXPECT_STREQ(pak_record(0, 1)->name, "");
  EXPECT_EQ(pak_record(0, 1)->data_offset, 0u);
  // The data stay until compaction; the new directory went behind the old.
  EXPECT_EQ(read_file(path).size(), length + 3 * 64);

  // A real path goes to the file system.
  const std::string real = put("real.txt", Bytes{1, 2, 3});
  // A path outside every mounted drive is deleted on disk.
  EXPECT_EQ(vf_delete(real.c_str()), 0);
  EXPECT_FALSE(file_exists(real));
}

TEST_F(AuthorTest, RenameChangesTheStoredNameThroughIndexAndScan) {
  const std::string path = put("r.pak", pak_archive_bytes({file("#:\\Torvane.exe", 40),
                                                           file("#:\\data\\a.bin", 10),
                                                           file("#:\\zz.txt", 5)}));
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  // The lookup in another case finds the record before the rename.
  ASSERT_NE(pak_lookup("#:\\torvane.exe", 0), nullptr);

  // The new name is plain; the record keeps its own drive and folder, giving "#:\x.exe".
  EXPECT_EQ(vf_rename("#:\\Torvane.exe", "x.exe"), 0);
  EXPECT_EQ(vf_rename("#:\\data\\a.bin", "B.bin"), 0);
  EXPECT_EQ(vf_open_count(), 0);
  // Pass 0 checks the live mount right after the renames; pass 1 checks a fresh mount, which reads
  // the names from the written-back directory.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "index dropped, scanning" : "index of a new mount");
    EXPECT_STREQ(pak_record(0, 0)->name, "#:\\x.exe");
    EXPECT_STREQ(pak_record(0, 1)->name, "#:\\data\\B.bin");
    // The old name must no longer resolve through the index.
    EXPECT_EQ(pak_lookup("#:\\Torvane.exe", 0), nullptr);
    EXPECT_EQ(read_packed("#:\\X.EXE").size(), 40u);
    EXPECT_EQ(read_packed("#:\\data\\b.bin").size(), 10u);
    EXPECT_EQ(read_packed("#:\\zz.txt").size(), 5u);
    pak_unmount(0);
    ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  }
}

TEST_F(AuthorTest, RenameKeepsTheRecordsOwnFolderSpelling) {
  const std::string path = put("f.pak", pak_archive_bytes({file("#:\\dir\\a.txt", 10),
                                                           file("#:\\dir\\c.txt", 7)}));
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  // The first rename finds its record through the index (by case), the
  // second by scanning (by wildcard): neither may take the caller's folder.
  EXPECT_EQ(vf_rename("#:\\DIR\\A.TXT", "b.txt"), 0);
  EXPECT_EQ(vf_rename("#:\\DIR\\?.TXT", "d.txt"), 0);
  EXPECT_EQ(std::string(pak_record(0, 0)->name), "#:\\dir\\b.txt");
  EXPECT_EQ(std::string(pak_record(0, 1)->name), "#:\\dir\\d.txt");
  EXPECT_EQ(pak_lookup("#:\\dir\\b.txt", 0), pak_record(0, 0));
  EXPECT_EQ(pak_lookup("#:\\dir\\d.txt", 0), pak_record(0, 1));
  pak_unmount(0);
  // Two records, so 128 bytes; each name starts at offset 24 of its record.
  const Bytes dir = directory_of(read_file(path));
  ASSERT_EQ(dir.size(), 128u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir.data() + 24)), "#:\\dir\\b.txt");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir.data() + 64 + 24)), "#:\\dir\\d.txt");
}

TEST_F(AuthorTest, RenameRefusesNamesThatAreNotPlainOrDoNotFit) {
  const std::string path = put("n.pak", pak_archive_bytes({file("#:\\a.txt", 10)}));
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  // Names with a folder separator, a drive, wildcards, or no characters at all must all be
  // refused.
  const char* bad[] = {"a\\b.txt", "a/b.txt", "c:b.txt", "", "*.txt", "a?.txt"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(vf_rename("#:\\a.txt", name), -1);
  }
  // "#:\" + 37 bytes = 40: no room for the NUL in the 40-byte field.
  EXPECT_EQ(vf_rename("#:\\a.txt", std::string(37, 'n').c_str()), -1);
  // A missing source fails too; the check below shows no refusal changed the record or made it
  // dirty.
  EXPECT_EQ(vf_rename("#:\\missing", "b.txt"), -1);
  EXPECT_STREQ(pak_record(0, 0)->name, "#:\\a.txt");
  EXPECT_EQ(state_of(0) & PAK_DIRTY, 0u) << "nothing changed";

  // "#:\" + 36 = 39 bytes plus the NUL fills the 40-byte field exactly.
  const std::string longest(36, 'n');
  EXPECT_EQ(vf_rename("#:\\a.txt", longest.c_str()), 0);
  EXPECT_EQ(std::string(pak_record(0, 0)->name), "#:\\" + longest);
}

TEST_F(AuthorTest, RenameOfARealFileStaysInItsFolder) {
  ASSERT_EQ(sys_mkdir(join("game").c_str()), 0);
  const std::string from = put("game\\a.pak", Bytes{1, 2, 3});
  // The plain new name lands in the source's own folder.
  EXPECT_EQ(vf_rename(from.c_str(), "a.BAK"), 0);
  EXPECT_FALSE(file_exists(from));
  EXPECT_EQ(read_file(join("game\\a.BAK")), (Bytes{1, 2, 3}));

  // The composed path may have 259 bytes, not 260.
  const std::string src = join("game\\a.BAK");
  // The folder length includes its trailing '\', so folder + name is the whole composed path.
  const size_t folder = join("game\\").size();
  if (folder + 2 > 255) GTEST_SKIP() << "temp folder path too long";
  // folder + (260 - folder) makes exactly 260 bytes, which must be refused and leave the source in
  // place.
  const std::string too_long(260 - folder, 'L');
  EXPECT_EQ(vf_rename(src.c_str(), too_long.c_str()), -1);
  EXPECT_TRUE(file_exists(src));
  // For a 40-byte folder, for example, too_long has 220 bytes and fits has 219.
  if (259 - folder <= 255) {  // the longest name the file system takes
    const std::string fits(259 - folder, 'L');
    EXPECT_EQ(vf_rename(src.c_str(), fits.c_str()), 0);
    EXPECT_TRUE(file_exists(join("game\\" + fits)));
  }
}

// ---- backup ---------------------------------------------------------------------

TEST_F(AuthorTest, MoveToBackupReplacesTheFilePartsExtension) {
  ASSERT_EQ(sys_mkdir(join("my.dir").c_str()), 0);
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"data.pak", "data.BAK"},
      {"my.dir\\data", "my.dir\\data.BAK"},  // the folder's dot is not the extension
      {"a.b.pak", "a.b.BAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // The pattern seed depends on the name's length, so each case's content differs.
    const Bytes content = pak_pattern(20, static_cast<uint8_t>(std::strlen(c.from)));
    put(c.from, content);
    put(c.to, Bytes{9, 9});  // an older backup goes first
    // In every case the file is moved, not copied, and the older backup is replaced by it.
    EXPECT_EQ(pak_move_to_backup(join(c.from).c_str(), ".BAK"), 0);
    EXPECT_FALSE(file_exists(join(c.from)));
    EXPECT_EQ(read_file(join(c.to)), content);
  }
}

// Every refusal comes before the older backup is deleted.
TEST_F(AuthorTest, MoveToBackupRefusesBeforeDeletingAnything) {
  // The length of the temp folder plus its trailing '\'.
  const size_t base = join("").size();
  if (base + 10 > 110) GTEST_SKIP() << "temp folder path too long";
  // A folder that makes "<folder>\x.p" 125 bytes long: its backup has 127.
  const std::string sub(121 - base, 'f');
  std::filesystem::create_directory(std::filesystem::path(dir()) / sub);
  struct Case {
    std::string from;
    std::string backup;
    const char* ext;
    int32_t result;
  };
  const std::string name27(27, 'n');
  const std::string name28(28, 'n');
  const Case cases[] = {
      {sub + "\\xy.p", sub + "\\xy.BAK", ".BAK", -1},  // backup path of 128 bytes
      {sub + "\\x.p", sub + "\\x.BAK", ".BAK", 0},     // 127 bytes fit
      {name28 + ".p", name28 + ".BAK", ".BAK", -1},   // backup name of 32 bytes
      {name27 + ".p", name27 + ".BAK", ".BAK", 0},    // 31 bytes fit
      {"same.BAK", "same.BAK", ".BAK", -1},           // would delete the file itself
      {"same.bak", "same.BAK", ".BAK", -1},           // the same file on Windows
      {"up.pak", "up\\..\\victim", "\\..\\victim", -1},  // an extension may not add folders
  };
  // The last case's extension would make the backup path up\..\victim, which names this file, so
  // it must survive.
  put("victim", Bytes{7});
  // up must exist so that up\..\victim resolves to the victim.
  ASSERT_EQ(sys_mkdir(join("up").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // An older backup to protect, unless it would be the file itself (on
    // Windows "same.bak" and "same.BAK" are one file).
    const bool own_backup = c.ext[0] == '.' && pak_compare_names(c.backup.c_str(), c.from.c_str()) != 0;
    const std::string from = put(c.from, Bytes{1});
    // Only refused cases get an older backup, which must then survive untouched.
    if (own_backup && c.result != 0) put(c.backup, Bytes{2});
    EXPECT_EQ(pak_move_to_backup(from.c_str(), c.ext), c.result);
    if (c.result == 0) {
      // On success the backup holds the source's single byte.
      EXPECT_EQ(read_file(join(c.backup)), Bytes{1});
    } else {
      EXPECT_EQ(read_file(from), Bytes{1});
      if (own_backup) { EXPECT_EQ(read_file(join(c.backup)), Bytes{2}); }
    }
  }
  EXPECT_TRUE(file_exists(join("victim")));
}

TEST_F(AuthorTest, MoveToBackupOfAPackedFile) {
  // The archive already holds a 5-byte data.BAK; after the move, data.BAK must serve the 30 bytes
  // of data.pak.
  const std::string path = put("b.pak", pak_archive_bytes({file("#:\\data.BAK", 5), file("#:\\data.pak", 30)}));
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  EXPECT_EQ(pak_move_to_backup("#:\\data.pak", ".BAK"), 0);
  EXPECT_EQ(vf_open("#:\\data.pak", SYS_READ), -1);
  EXPECT_EQ(read_packed("#:\\data.BAK").size(), 30u);
}

// ---- append ---------------------------------------------------------------------

TEST_F(AuthorTest, AppendToExeAddsArchiveAndTrailer) {
  // One record of 99912 bytes: a 100000-byte archive file.
  const Bytes data = pak_pattern(99912, 4);
  // 24 + 99912 + 64 makes 100000 bytes.
  const Bytes archive = pak_archive_bytes({{"#:\\Torvane.exe", data}});
  ASSERT_EQ(archive.size(), 100000u);
  const Bytes program = pak_pattern(131072, 5);
  const std::string exe = put("upd.exe", program);
  const std::string pak = put("pkg.pak", archive);

  ASSERT_EQ(pak_append_to_exe(exe.c_str(), pak.c_str()), 0);
  const Bytes f = read_file(exe);
  // 131072 program bytes + 100000 archive bytes + 4 trailer bytes = 231076.
  ASSERT_EQ(f.size(), 231076u);
  EXPECT_EQ(slice(f, 0, 131072), program);
  EXPECT_EQ(slice(f, 131072, 100000), archive);
  // The trailer holds the program size, which is where the archive starts.
  EXPECT_EQ(pak_u32_at(f, 231072), 131072u);

  ASSERT_EQ(pak_mount(exe.c_str(), SYS_READ), 0);
  EXPECT_EQ(read_packed("#:\\torvane.exe"), data);
}

TEST_F(AuthorTest, AppendToExeRefusesWhatIsNotAnArchive) {
  Bytes not_paks = pak_archive_bytes({file("#:\\a", 10)});
  // Changing the fourth magic byte must be enough for a refusal.
  not_paks[3] = 'X';
  Bytes minimal = pak_header_bytes(0, 24, '#', '#');
  // A header plus one byte is the smallest archive accepted; a bare 24-byte header is refused.
  minimal.push_back(0);
  struct Case {
    const char* what;
    Bytes archive;
    int32_t result;
  };
  const Case cases[] = {
      {"bad magic", not_paks, -1},
      {"24 bytes", slice(minimal, 0, 24), -1},
      {"empty", {}, -1},
      {"25 bytes", minimal, 0},
  };
  const Bytes program = pak_pattern(1000, 6);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string exe = put("e" + std::to_string(i) + ".exe", program);
    const std::string pak = put("p" + std::to_string(i++) + ".pak", c.archive);
    EXPECT_EQ(pak_append_to_exe(exe.c_str(), pak.c_str()), c.result);
    // On success the exe grows by the archive plus the 4-byte trailer; on a refusal it keeps its
    // size.
    EXPECT_EQ(read_file(exe).size(), c.result == 0 ? program.size() + c.archive.size() + 4 : program.size());
  }
  const std::string exe = put("m.exe", program);
  EXPECT_EQ(pak_append_to_exe(exe.c_str(), join("missing.pak").c_str()), -1);
  // p3.pak is the 25-byte archive of the last case, so only the missing exe causes this failure.
  EXPECT_EQ(pak_append_to_exe(join("missing.exe").c_str(), join("p3.pak").c_str()), -1);
  EXPECT_EQ(read_file(exe), program);
}

// ---- compaction -----------------------------------------------------------------

TEST_F(AuthorTest, CompactKeepsLiveRecordsInOrderAndTheStorageForm) {
  struct Case {
    bool compressed;
    uint8_t filler;
  };
  const Case cases[] = {{false, 0}, {true, 0}, {false, 0xAA}, {true, 0xAA}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.compressed) + " filler " + std::to_string(c.filler));
    PakLayout layout;
    layout.first_drive = '?';
    layout.last_drive = '@';
    layout.tag = 0x12345678u;
    layout.compressed = c.compressed;
    layout.filler = c.filler;
    // The deleted middle entry still stores its 500 bytes, which compaction must drop.
    const std::vector<PakEntry> entries = {file("@:\\first.bin", 70000), file("@:\\gone.bin", 500, true),
                                           file("@:\\dir\\last.bin", 300)};
    const Bytes old = pak_archive_bytes(entries, layout);
    const std::string base = "c" + std::to_string(i++);
    const std::string path = put(base + ".pak", old);
    ASSERT_GE(pak_mount(path.c_str(), SYS_READ), 0);  // compaction unmounts everything

    ASSERT_EQ(pak_compact(path.c_str()), 0);
    EXPECT_EQ(pak_slot_for_path("@:\\x"), -1) << "nothing stays mounted";
    // The old file survives unchanged under the .BAK name.
    EXPECT_EQ(read_file(join(base + ".BAK")), old);

    const Bytes f = read_file(path);
    // 24 + 70000 + 300 = 70324: the deleted entry's 500 bytes are gone.
    const uint32_t dir_at = 24 + 70000 + 300;
    ASSERT_GE(f.size(), dir_at);
    // Compares count, offset, drives, reserved and tag; the compressed-size field at 20 is checked
    // on its own below.
    EXPECT_EQ(slice(f, 0, 20), slice(pak_header_bytes(2, dir_at, '?', '@', 0x12345678u), 0, 20));
    EXPECT_EQ(pak_u32_at(f, 20) != 0, c.compressed);
    // A compressed directory runs exactly to the end of the file.
    if (c.compressed) { EXPECT_EQ(f.size(), dir_at + pak_u32_at(f, 20)); }
    EXPECT_EQ(slice(f, 24, 70000), entries[0].data);
    // 70024 = 24 + 70000, where last.bin now follows first.bin directly.
    EXPECT_EQ(slice(f, 70024, 300), entries[2].data);
    // Writers zero the reserved bytes, whatever the old records held.
    Bytes dir = pak_record_bytes(70000, 24, "@:\\first.bin");
    const Bytes second = pak_record_bytes(300, 70024, "@:\\dir\\last.bin");
    dir.insert(dir.end(), second.begin(), second.end());
    EXPECT_EQ(directory_of(f), dir);

    ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
    EXPECT_EQ(read_packed("@:\\dir\\last.bin"), entries[2].data);
    pak_unmount_all();
  }
}

TEST_F(AuthorTest, CompactOfOnlyDeletedRecordsLeavesABareHeader) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    PakLayout layout;
    layout.compressed = compressed;
    layout.tag = 5;
    const std::string path = put(compressed ? "z1.pak" : "z0.pak",
                                 pak_archive_bytes({file("#:\\a", 10, true), file("#:\\b", 10, true)}, layout));
    ASSERT_EQ(pak_compact(path.c_str()), 0);
    // The header is all that is left: 0 records, directory offset 24 and a compressed size of 0,
    // even for the compressed layout.
    EXPECT_EQ(read_file(path), pak_header_bytes(0, 24, '#', '#', 5, 0));
    EXPECT_EQ(pak_mount(path.c_str(), SYS_READ), -1) << "no byte behind the directory offset";
  }
}

// Refusals that come before anything is moved: the file stays, and so does
// an older backup (the move would delete it first).
TEST_F(AuthorTest, CompactChecksTheHeaderBeforeMoving) {
  const Bytes good = pak_archive_bytes({file("#:\\a", 10)});
  Bytes bad_magic = good;
  bad_magic[0] = 'Q';
  struct Case {
    const char* name;
    const char* backup;
    Bytes bytes;
  };
  // An .exe name, a bad magic and a 23-byte header are each refused before the move; each case
  // plants an older backup that must survive.
  const Case cases[] = {
      {"prog.exe", "prog.BAK", good},
      {"magic.pak", "magic.BAK", bad_magic},
      {"short.pak", "short.BAK", slice(good, 0, 23)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put(c.name, c.bytes);
    const std::string older = put(c.backup, Bytes{4, 2});
    EXPECT_EQ(pak_compact(path.c_str()), -1);
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_EQ(read_file(older), (Bytes{4, 2}));
  }
  const std::string older = put("missing.BAK", Bytes{4, 2});
  EXPECT_EQ(pak_compact(join("missing.pak").c_str()), -1);
  EXPECT_EQ(read_file(older), (Bytes{4, 2}));
}

// Failures leave the archive under its own name untouched: an incomplete
// file there could mount and serve wrong bytes.
TEST_F(AuthorTest, CompactFailureRestoresTheArchive) {
  Bytes beyond = pak_archive_bytes({file("#:\\a", 10), file("#:\\b", 20)});
  // 118 = 24 + 30 + 64, the size field of record b, which is set to 5000.
  put_at_u32(beyond, 10 + 20 + 24 + 64, 5000);  // record b claims bytes past the end
  Bytes into_header = pak_archive_bytes({file("#:\\a", 10)});
  // 38 = 24 + 10 + 4, record a's data-offset field, set to 5, inside the 24-byte header.
  put_at_u32(into_header, 24 + 10 + 4, 5);  // record a starts inside the header
  Bytes no_dir = pak_archive_bytes({file("#:\\a", 10)});
  // The header's directory-offset field at 8.
  put_at_u32(no_dir, 8, 5000);  // directory offset past the end: the backup does not mount
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"record past the end", beyond},
      {"record inside the header", into_header},
      {"backup does not mount", no_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = put("f.pak", c.bytes);
    EXPECT_EQ(pak_compact(path.c_str()), -1);
    EXPECT_EQ(read_file(path), c.bytes);
    // No backup is left behind and nothing stays mounted.
    EXPECT_FALSE(file_exists(join("f.BAK")));
    EXPECT_EQ(pak_slot_for_path("#:\\a"), -1);
  }
}

// Whichever primitive call fails, compaction either completes or leaves the
// archive as it was (its backup then missing or a copy of it); nothing leaks (the fixture counts blocks and handles).
TEST_F(AuthorTest, CompactSurvivesAFailureAtEveryStep) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  PakLayout layout;
  layout.compressed = true;
  const std::vector<PakEntry> entries = {file("#:\\a", 100000), file("#:\\b", 10, true), file("#:\\c", 30)};
  const Bytes old = pak_archive_bytes(entries, layout);
  const std::string path = join("s.pak");
  const std::string backup = join("s.BAK");
  bool finished = false;
  // n picks which primitive call fails; the loop ends at the first run that makes fewer than n
  // calls, where no fault fired.
  for (int32_t n = 1; n < 500 && !finished; ++n) {
    SCOPED_TRACE(n);
    write_file(path, old);
    // Removing the backup each round means any backup found below came from this run.
    std::filesystem::remove(std::filesystem::path(dir()) / "s.BAK");
    sys_fault_arm(n);
    const int32_t r = pak_compact(path.c_str());
    finished = sys_fault_calls() < n;
    sys_fault_arm(0);
    EXPECT_EQ(pak_slot_for_path("#:\\a"), -1);
    if (r != 0) {
      // Without an injected fault, the compaction must not fail.
      ASSERT_FALSE(finished);
      EXPECT_EQ(read_file(path), old);
      // A backup left by a failed run must be an exact copy of the archive.
      if (file_exists(backup)) { EXPECT_EQ(read_file(backup), old); }
      continue;
    }
    // On success the backup holds the old file, and the new one mounts and serves the live entries
    // but not the deleted b.
    EXPECT_EQ(read_file(backup), old);
    ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
    EXPECT_EQ(read_packed("#:\\a"), entries[0].data);
    EXPECT_EQ(read_packed("#:\\c"), entries[2].data);
    EXPECT_EQ(vf_open("#:\\b", SYS_READ), -1);
    pak_unmount_all();
  }
  EXPECT_TRUE(finished);
}

// The other writers under the same seam: a failure is -1 and leaks nothing.
TEST_F(AuthorTest, CreateAndAppendFailCleanlyAtEveryStep) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  const Bytes archive = pak_archive_bytes({file("#:\\a", 70000)});
  const Bytes program = pak_pattern(500, 1);
  const std::string pak = put("a.pak", archive);
  bool finished = false;
  for (int32_t n = 1; n < 200 && !finished; ++n) {
    SCOPED_TRACE(n);
    // A fresh exe each round, since an earlier append may have changed it.
    const std::string exe = put("a.exe", program);
    sys_fault_arm(n);
    const int32_t r = pak_append_to_exe(exe.c_str(), pak.c_str());
    finished = sys_fault_calls() < n;
    sys_fault_arm(0);
    // An append must succeed exactly when no fault fired.
    EXPECT_EQ(r == 0, finished);
  }
  EXPECT_TRUE(finished);

  finished = false;
  for (int32_t n = 1; n < 200 && !finished; ++n) {
    SCOPED_TRACE(n);
    const std::string path = join("n.pak");
    sys_fault_arm(n);
    const int32_t slot = pak_create(path.c_str(), '#', '#', 1, 1);
    finished = sys_fault_calls() < n;
    sys_fault_arm(0);
    // With every slot freed in the previous round, a full create lands in slot 0.
    if (finished) { EXPECT_EQ(slot, 0); }
    pak_unmount_all();
    // Any slot obtained, even under a fault, left a header plus the 103-byte compressed empty
    // area.
    if (slot >= 0) { EXPECT_EQ(read_file(path).size(), 24u + 103u); }
  }
  EXPECT_TRUE(finished);
}

}  // namespace
