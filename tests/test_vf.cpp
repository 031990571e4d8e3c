// Unified file handles over packed and real files: archives are built by
// hand (tests/support/pak_bytes.h) and their files read, created, written
// and written back through the vf_ calls.
#include "kit/sys.h"
#include "kit/sys_fault.h"
#include "pak/pak.h"
#include "pak/pak_internal.h"
#include "pak/vf.h"
#include "tests/support/pak_bytes.h"
#include "tests/support/pak_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class VfTest : public PakFixture {
 protected:
  // An archive on drive '#': a.bin (120 bytes), old.dat (50), last.dat (30).
  std::string standard(const std::string& name = "a.pak") {
    return put(name, pak_archive_bytes({{"#:\\a.bin", pak_pattern(120, 1)},
                                        {"#:\\old.dat", pak_pattern(50, 2)},
                                        {"#:\\last.dat", pak_pattern(30, 3)}}));
  }

  static Bytes read_all(FileHandle h) {
    Bytes out(static_cast<size_t>(vf_size(h)) + 16);
    const int32_t n = vf_read(h, out.data(), static_cast<int32_t>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  static int32_t dir_offset(int32_t slot) {
    PakSlotInfo info;
    return pak_slot_info(slot, &info) == 0 ? info.dir_offset : -1;
  }
};

TEST_F(VfTest, RealPathsAndHandlesGoStraightToThePrimitives) {
  const std::string path = put("real.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
  ASSERT_EQ(pak_mount(standard().c_str(), SYS_READ), 0);
  const FileHandle h = vf_open(path.c_str(), SYS_READ);
  ASSERT_NE(h, -1);
  EXPECT_FALSE(h >= VF_HANDLE_BASE && h < VF_HANDLE_BASE + VF_MAX_OPEN);
  EXPECT_EQ(vf_size(h), 5);
  EXPECT_EQ(vf_seek(h, 1, 0), 1);
  EXPECT_EQ(read_all(h), (Bytes{'e', 'l', 'l', 'o'}));
  EXPECT_EQ(vf_close(h), 0);
  EXPECT_EQ(vf_open_count(), 0);

  const FileHandle c = vf_create(join("new.txt").c_str(), 0);
  ASSERT_NE(c, -1);
  EXPECT_EQ(vf_write(c, "abc", 3), 3);
  EXPECT_EQ(vf_close(c), 0);
  EXPECT_EQ(read_file(join("new.txt")), (Bytes{'a', 'b', 'c'}));

  // Just outside the packed range: the primitives' own answers.
  for (FileHandle outside : {VF_HANDLE_BASE - 1, VF_HANDLE_BASE + VF_MAX_OPEN}) {
    SCOPED_TRACE(outside);
    char b[4];
    EXPECT_EQ(vf_read(outside, b, 4), 0);
    EXPECT_EQ(vf_size(outside), -1);
    EXPECT_EQ(vf_close(outside), -1);
  }
}

TEST_F(VfTest, PackedReadSeekAndSizeStayInsideTheFile) {
  for (bool appended : {false, true}) {
    SCOPED_TRACE(appended);
    const Bytes archive = read_file(standard());
    const std::string path =
        appended ? put("u.exe", pak_appended_bytes(archive, 777)) : put("s.pak", archive);
    ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
    const FileHandle h = vf_open("#:\\A.BIN", SYS_WRITE);  // the mode is not used
    ASSERT_EQ(h, VF_HANDLE_BASE);
    EXPECT_EQ(vf_open_count(), 1);
    EXPECT_EQ(vf_size(h), 120);
    EXPECT_EQ(vf_seek(h, 90, 0), 90);
    Bytes buf(100);
    EXPECT_EQ(vf_read(h, buf.data(), 100), 30);
    const Bytes whole = pak_pattern(120, 1);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 30), Bytes(whole.begin() + 90, whole.end()));
    EXPECT_EQ(vf_read(h, buf.data(), 100), 0);
    EXPECT_EQ(vf_read(h, buf.data(), -1), 0);
    EXPECT_EQ(vf_seek(h, 500, 0), 120);
    EXPECT_EQ(vf_seek(h, -5, 0), 0);
    EXPECT_EQ(vf_seek(h, -20, 2), 100);
    EXPECT_EQ(vf_seek(h, 7, 1), 107);
    EXPECT_EQ(vf_seek(h, -200, 1), 0);
    const FileHandle last = vf_open("#:\\last.dat", SYS_READ);
    ASSERT_NE(last, -1);
    EXPECT_EQ(read_all(last), pak_pattern(30, 3));
    EXPECT_EQ(vf_close(last), 0);
    EXPECT_EQ(vf_close(h), 0);
    EXPECT_EQ(vf_open("#:\\missing", SYS_READ), -1);
    pak_unmount_all();
  }
}

TEST_F(VfTest, RecordsOutsideTheFileDoNotOpenOrReadShort) {
  Bytes bytes = pak_archive_bytes({{"#:\\a", pak_pattern(10, 1)},
                                   {"#:\\b", pak_pattern(10, 2)},
                                   {"#:\\c", pak_pattern(10, 3)}});
  const size_t dir_at = 24 + 30;
  put_at_u32(bytes, dir_at + 0, 0x80000000u);       // a: size above 2^31-1
  put_at_u32(bytes, dir_at + 64 + 4, 10);           // b: starts inside the header
  put_at_u32(bytes, dir_at + 128 + 0, 0x7FFFFF00u); // c: size far past the file
  ASSERT_EQ(pak_mount(put("bad.pak", bytes).c_str(), SYS_READ), 0);
  EXPECT_EQ(vf_open("#:\\a", SYS_READ), -1);
  EXPECT_EQ(vf_open("#:\\b", SYS_READ), -1);
  const FileHandle c = vf_open("#:\\c", SYS_READ);
  ASSERT_NE(c, -1);
  // The record claims more than the file holds: the rest reads short.
  Bytes buf(4096);
  const int32_t got = vf_read(c, buf.data(), 4096);
  EXPECT_EQ(got, static_cast<int32_t>(bytes.size() - 44));
  EXPECT_EQ(vf_read(c, buf.data(), 4096), 0);
  EXPECT_EQ(vf_close(c), 0);
}

TEST_F(VfTest, TenPackedHandlesAtMostLowestFreeFirst) {
  ASSERT_EQ(pak_mount(standard().c_str(), SYS_READ), 0);
  std::vector<FileHandle> hs;
  for (int32_t i = 0; i < VF_MAX_OPEN; ++i) {
    hs.push_back(vf_open("#:\\a.bin", SYS_READ));
    EXPECT_EQ(hs.back(), VF_HANDLE_BASE + i);
  }
  EXPECT_EQ(vf_open("#:\\a.bin", SYS_READ), -1);
  EXPECT_EQ(vf_create("#:\\z", 0), -1);
  EXPECT_EQ(vf_open_count(), VF_MAX_OPEN);
  EXPECT_EQ(vf_close(hs[6]), 0);
  EXPECT_EQ(vf_close(hs[3]), 0);
  EXPECT_EQ(vf_close(hs[3]), 0);  // twice: harmless, counted once
  EXPECT_EQ(vf_open_count(), VF_MAX_OPEN - 2);
  EXPECT_EQ(vf_open("#:\\old.dat", SYS_READ), VF_HANDLE_BASE + 3);
  EXPECT_EQ(vf_open("#:\\old.dat", SYS_READ), VF_HANDLE_BASE + 6);
  for (FileHandle h : hs) EXPECT_EQ(vf_close(h), 0);
  EXPECT_EQ(vf_open_count(), 0);
}

TEST_F(VfTest, CreatedFileReachesTheDirectoryAtUnmount) {
  const std::string path = standard();
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  // New data go behind the directory that the header on disk points at.
  const int32_t append_at = dir_offset(0) + 3 * 64;
  const FileHandle h = vf_create("#:\\data\\new.bin", 0);
  ASSERT_NE(h, -1);
  EXPECT_EQ(vf_open_count(), 1);
  const Bytes payload = pak_pattern(1000, 7);
  EXPECT_EQ(vf_write(h, payload.data(), 600), 600);
  EXPECT_EQ(vf_write(h, payload.data() + 600, 400), 400);
  EXPECT_EQ(vf_size(h), 1000);
  EXPECT_EQ(dir_offset(0), append_at + 1000);
  EXPECT_EQ(vf_close(h), 0);
  // Created and closed without a write: still a record, of size 0.
  EXPECT_EQ(vf_close(vf_create("#:\\empty", 0)), 0);
  // Re-created: the old record is marked deleted, the new one is appended.
  const FileHandle again = vf_create("#:\\OLD.dat", 0);
  ASSERT_NE(again, -1);
  EXPECT_EQ(vf_write(again, "xyz", 3), 3);
  EXPECT_EQ(vf_close(again), 0);
  pak_unmount(0);

  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  std::vector<std::string> names;
  for (int32_t i = 0; const DirRecord* r = pak_record(0, i); ++i) names.emplace_back(r->name);
  EXPECT_EQ(names, (std::vector<std::string>{"#:\\a.bin", "", "#:\\last.dat", "#:\\data\\new.bin",
                                             "#:\\empty", "#:\\OLD.dat"}));
  EXPECT_EQ(pak_record(0, 3)->data_offset, static_cast<uint32_t>(append_at));
  EXPECT_EQ(pak_record(0, 4)->size, 0u);
  EXPECT_EQ(pak_record(0, 5)->data_offset, static_cast<uint32_t>(append_at) + 1000);
  const FileHandle r = vf_open("#:\\data\\NEW.bin", SYS_READ);
  EXPECT_EQ(read_all(r), payload);
  EXPECT_EQ(vf_close(r), 0);
  const FileHandle o = vf_open("#:\\old.dat", SYS_READ);
  EXPECT_EQ(read_all(o), (Bytes{'x', 'y', 'z'}));
  EXPECT_EQ(vf_close(o), 0);
  // The data of the untouched files were not moved.
  const FileHandle a = vf_open("#:\\a.bin", SYS_READ);
  EXPECT_EQ(read_all(a), pak_pattern(120, 1));
  EXPECT_EQ(vf_close(a), 0);
}

TEST_F(VfTest, CreateRefusesBadNamesAndChangesNothing) {
  ASSERT_EQ(pak_mount(standard().c_str(), SYS_READWRITE), 0);
  const std::string name39 = "#:\\" + std::string(36, 'n');
  const std::string name40 = name39 + "n";
  EXPECT_EQ(vf_create(name40.c_str(), 0), -1);
  EXPECT_EQ(vf_create_no_lookup(name40.c_str(), 0), -1);
  EXPECT_EQ(vf_create("#:\\*.bin", 0), -1);
  EXPECT_EQ(vf_create_no_lookup("#:\\a?.bin", 0), -1);
  PakSlotInfo info;
  ASSERT_EQ(pak_slot_info(0, &info), 0);
  EXPECT_EQ(info.record_count, 3);
  EXPECT_EQ(info.state, PAK_MOUNTED);
  const FileHandle h = vf_create(name39.c_str(), 0);
  ASSERT_NE(h, -1);
  EXPECT_EQ(vf_close(h), 0);
}

TEST_F(VfTest, CreateNoLookupKeepsTheOlderRecordLive) {
  ASSERT_EQ(pak_mount(standard().c_str(), SYS_READWRITE), 0);
  const FileHandle h = vf_create_no_lookup("#:\\a.bin", 0);
  ASSERT_NE(h, -1);
  EXPECT_EQ(vf_size(h), 0);
  EXPECT_EQ(vf_write(h, "new", 3), 3);
  EXPECT_EQ(vf_close(h), 0);
  EXPECT_NE(pak_record(0, 0)->data_offset, 0u);
  // The scan (the index was dropped) finds the newest, also by wildcard.
  const FileHandle n = vf_open("#:\\A.BIN", SYS_READ);
  EXPECT_EQ(read_all(n), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(vf_close(n), 0);
  const FileHandle w = vf_open("#:\\?.b*", SYS_READ);
  EXPECT_EQ(vf_size(w), 3);
  EXPECT_EQ(vf_close(w), 0);
}

TEST_F(VfTest, OnlyTheLastFileGrows) {
  const std::string path = standard();
  const Bytes before = read_file(path);
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  const int32_t append_at = dir_offset(0) + 3 * 64;

  // A file that the header on disk refers to is never changed in place: its
  // first write copies it behind the old directory (the directory offset
  // moves past the copy, then on by the bytes written), where it is the
  // last file and may grow.
  const FileHandle old = vf_open("#:\\old.dat", SYS_READ);
  EXPECT_EQ(vf_write(old, "0123456789", 10), 10);
  EXPECT_EQ(vf_size(old), 50);
  EXPECT_EQ(dir_offset(0), append_at + 50 + 10);
  EXPECT_EQ(vf_seek(old, 45, 0), 45);
  EXPECT_EQ(vf_write(old, "ABCDEFGHIJ", 10), 10);
  EXPECT_EQ(vf_size(old), 55);

  // The same for the file that was last on disk; old.dat, now in front of
  // it, may no longer grow.
  const FileHandle last = vf_open("#:\\last.dat", SYS_READ);
  EXPECT_EQ(vf_seek(last, 0, 2), 30);
  EXPECT_EQ(vf_write(last, "tail", 4), 4);
  EXPECT_EQ(vf_size(last), 34);
  EXPECT_EQ(vf_write(old, "K", 1), 0);
  EXPECT_EQ(vf_close(old), 0);
  EXPECT_EQ(vf_close(last), 0);

  // Two empty files created back to back share their start: whichever grows
  // first takes the place, and the other may no longer grow into it.
  const FileHandle e1 = vf_create("#:\\e1", 0);
  EXPECT_EQ(vf_close(e1), 0);
  const FileHandle e2 = vf_create("#:\\e2", 0);
  const FileHandle e1b = vf_open("#:\\e1", SYS_READ);
  EXPECT_EQ(vf_write(e2, "22", 2), 2);
  EXPECT_EQ(vf_write(e1b, "11", 2), 0);
  // ...nor can the former last file.
  const FileHandle last2 = vf_open("#:\\last.dat", SYS_READ);
  EXPECT_EQ(vf_seek(last2, 0, 2), 34);
  EXPECT_EQ(vf_write(last2, "x", 1), 0);
  EXPECT_EQ(vf_close(last2), 0);
  EXPECT_EQ(vf_close(e1b), 0);
  EXPECT_EQ(vf_close(e2), 0);
  pak_unmount(0);

  // Their old bytes stayed where the old directory expects them.
  const Bytes after = read_file(path);
  EXPECT_TRUE(std::equal(before.begin() + 24, before.begin() + 224, after.begin() + 24));
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  const FileHandle l = vf_open("#:\\last.dat", SYS_READ);
  Bytes expect = pak_pattern(30, 3);
  expect.insert(expect.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(read_all(l), expect);
  EXPECT_EQ(vf_close(l), 0);
  const FileHandle o = vf_open("#:\\old.dat", SYS_READ);
  Bytes old_expect = pak_pattern(50, 2);
  std::copy_n("0123456789", 10, old_expect.begin());
  old_expect.resize(45);
  old_expect.insert(old_expect.end(), {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'});
  EXPECT_EQ(read_all(o), old_expect);
  EXPECT_EQ(vf_close(o), 0);
  const FileHandle two = vf_open("#:\\e2", SYS_READ);
  EXPECT_EQ(read_all(two), (Bytes{'2', '2'}));
  EXPECT_EQ(vf_close(two), 0);
}

TEST_F(VfTest, InterleavedReadsAndWritesKeepTheirOwnPositions) {
  const std::string path = standard();
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  const FileHandle a = vf_open("#:\\a.bin", SYS_READ);
  const FileHandle last = vf_open("#:\\last.dat", SYS_READ);
  const Bytes a_bytes = pak_pattern(120, 1);
  uint8_t buf[40];
  ASSERT_EQ(vf_read(a, buf, 40), 40);
  EXPECT_TRUE(std::equal(buf, buf + 40, a_bytes.begin()));
  EXPECT_EQ(vf_seek(last, 0, 2), 30);
  // The write goes to last.dat's end, wherever the read left the archive file.
  EXPECT_EQ(vf_write(last, "tail", 4), 4);
  ASSERT_EQ(vf_read(a, buf, 40), 40);
  EXPECT_TRUE(std::equal(buf, buf + 40, a_bytes.begin() + 40));
  EXPECT_EQ(vf_seek(last, 28, 0), 28);
  ASSERT_EQ(vf_read(last, buf, 40), 6);
  EXPECT_EQ(buf[2], 't');
  EXPECT_EQ(buf[5], 'l');
  EXPECT_EQ(vf_close(a), 0);
  EXPECT_EQ(vf_close(last), 0);
  pak_unmount(0);

  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  const FileHandle again = vf_open("#:\\a.bin", SYS_READ);
  EXPECT_EQ(read_all(again), a_bytes);
  EXPECT_EQ(vf_close(again), 0);
}

TEST_F(VfTest, HandlesSurviveADirectoryThatGrows) {
  Bytes empty = pak_header_bytes(0, 24, '#', '#');
  empty.resize(24 + 4096);
  const std::string path = put("e.pak", empty);
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  const FileHandle first = vf_create("#:\\first", 0);
  ASSERT_NE(first, -1);
  EXPECT_EQ(vf_write(first, "abc", 3), 3);
  // 64 records fit the empty archive's directory: these force growth.
  for (int32_t i = 0; i < 70; ++i) {
    const FileHandle h = vf_create(("#:\\f" + std::to_string(i)).c_str(), 0);
    ASSERT_NE(h, -1);
    EXPECT_EQ(vf_close(h), 0);
  }
  EXPECT_GE(pak_slot(0)->capacity, 71);
  // Still the last live data: the records after it are empty and start behind it.
  EXPECT_EQ(vf_seek(first, 0, 0), 0);
  Bytes buf(8);
  EXPECT_EQ(vf_read(first, buf.data(), 8), 3);
  EXPECT_EQ(vf_close(first), 0);
  pak_unmount(0);
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  const FileHandle h = vf_open("#:\\first", SYS_READ);
  EXPECT_EQ(read_all(h), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(vf_close(h), 0);
  EXPECT_EQ(pak_slot(0)->record_count, 71);
}

TEST_F(VfTest, UnmountClosesItsHandlesAndKeepsTheirWrites) {
  const std::string path = standard();
  const std::string other = standard("b.pak");
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  ASSERT_EQ(pak_mount(other.c_str(), SYS_READ), 1);
  const FileHandle keep = vf_open("#:\\a.bin", SYS_READ);  // slot 1
  pak_unmount(1);
  EXPECT_EQ(vf_open_count(), 0);
  char b[4];
  EXPECT_EQ(vf_read(keep, b, 4), 0);
  EXPECT_EQ(vf_size(keep), -1);
  EXPECT_EQ(vf_close(keep), 0);
  EXPECT_EQ(vf_open_count(), 0);

  const FileHandle w = vf_open("#:\\last.dat", SYS_READ);  // slot 0 now
  EXPECT_EQ(vf_write(w, "ZZ", 2), 2);
  EXPECT_EQ(pak_slot(0)->state & PAK_DIRTY, 0u);  // only the close carries it
  pak_unmount(0);
  EXPECT_EQ(vf_open_count(), 0);
  EXPECT_EQ(vf_close(w), 0);
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  // last.dat was copied behind the old directory before it grew.
  EXPECT_EQ(dir_offset(0), 24 + 200 + 3 * 64 + 30 + 2);
}

TEST_F(VfTest, WriteOfNoBytesLeavesTheArchiveClean) {
  const std::string path = standard();
  const Bytes before = read_file(path);
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READWRITE), 0);
  const FileHandle h = vf_open("#:\\a.bin", SYS_READWRITE);
  ASSERT_NE(h, -1);
  for (int32_t count : {0, -1}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(vf_write(h, "x", count), 0);
  }
  EXPECT_EQ(vf_close(h), 0);
  EXPECT_EQ(pak_slot(0)->state & PAK_DIRTY, 0u);
  pak_unmount(0);
  EXPECT_EQ(read_file(path), before);
}

TEST_F(VfTest, WritesToAReadOnlyArchiveFail) {
  const std::string path = standard();
  const Bytes before = read_file(path);
  ASSERT_EQ(pak_mount(path.c_str(), SYS_READ), 0);
  const FileHandle h = vf_open("#:\\last.dat", SYS_READWRITE);
  EXPECT_EQ(vf_write(h, "no", 2), 0);
  EXPECT_EQ(vf_close(h), 0);
  const FileHandle c = vf_create("#:\\new", 0);  // lives in memory only
  EXPECT_EQ(vf_write(c, "no", 2), 0);
  EXPECT_EQ(vf_close(c), 0);
  pak_unmount(0);
  EXPECT_EQ(read_file(path), before);
}

TEST_F(VfTest, CreateThatCannotGrowTheDirectoryChangesNothing) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  // 3 records: the mount leaves room for 20 more.
  ASSERT_EQ(pak_mount(standard().c_str(), SYS_READWRITE), 0);
  for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(vf_close(vf_create(("#:\\f" + std::to_string(i)).c_str(), 0)), 0);
  ASSERT_EQ(pak_slot(0)->record_count, pak_slot(0)->capacity);
  sys_fault_arm(1);  // the lookup reads no file: the first counted call is the growth
  EXPECT_EQ(vf_create("#:\\a.bin", 0), -1);
  sys_fault_arm(0);
  EXPECT_EQ(pak_slot(0)->record_count, 23);
  const FileHandle h = vf_open("#:\\a.bin", SYS_READ);
  EXPECT_EQ(vf_size(h), 120);
  EXPECT_EQ(vf_close(h), 0);
}

}  // namespace
