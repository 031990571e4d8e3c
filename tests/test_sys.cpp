// File, heap and platform primitives against real files in a temporary
// folder. Only the contract of sys.h is tested, so the same file runs on
// every backend; tests named Posix* check what only the POSIX backend has.
#include "kit/sys.h"
#include "kit/sys_fault.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

using Names = std::set<std::string>;

// Fixture helpers that build each test's files through the primitives under test and read them
// back with the fixture's read_file, so a check on contents compares what the kit wrote with a
// separate read of the same path.
class SysTest : public KitFixture {
 protected:
  // A file with the given text, written through the primitives. A handle
  // created read-only cannot write, so such files are made empty.
  void make(const std::string& name, const std::string& text, int32_t attrs = 0) {
    // CreateAttributesAndAccess shows that a handle created read-only or system cannot write, so
    // asking for text together with those bits is a mistake in the test itself and is stopped here
    // rather than turning up later as a short write.
    ASSERT_TRUE(text.empty() || (attrs & (SYS_ATTR_READONLY | SYS_ATTR_SYSTEM)) == 0);
    // An ASSERT inside a helper returns from the helper only, so a failed create ends make but not
    // the calling test; the message names the file that could not be made.
    FileHandle h = sys_create(join(name).c_str(), attrs);
    ASSERT_NE(h, -1) << name;
    const int32_t n = static_cast<int32_t>(text.size());
    // Empty text skips the write, so handles created read-only or system, which only ever get
    // empty text, are never asked to write.
    if (n > 0) {
      EXPECT_EQ(sys_write(h, text.data(), n), n);
    }
    // The handle must be closed before the test goes on, because the share-mode tests show that an
    // open handle can refuse later opens, creates and deletes of the same file.
    ASSERT_EQ(sys_close(h), 0);
  }

  std::string contents(const std::string& name) {
    Bytes b = read_file(join(name));
    return std::string(b.begin(), b.end());
  }

  // Gives -1 for a name that does not exist, which many tests use to check that a file is gone.
  int32_t attrs(const std::string& name) { return sys_attributes(join(name).c_str()); }

  // Every name a search gives, in a set (the order is the system's).
  Names find_all(const std::string& pattern, uint32_t filter) {
    // A set ignores the order of the system's listing; the insert result also catches a search
    // that gives one name twice.
    Names out;
    // sys_find_first and sys_find_next write each found name into this buffer.
    char name[SYS_MAX_PATH];
    // sys_find_first starts the search and fills name with the first match (0 on success); each
    // sys_find_next gives the next one until a non-zero result ends the loop.
    for (int32_t r = sys_find_first(join(pattern).c_str(), filter, name); r == 0;
         r = sys_find_next(name)) {
      EXPECT_TRUE(out.insert(name).second) << "given twice: " << name;
    }
    // When a search ends, the primitives leave an empty name rather than the last match, as
    // FindNextAfterTheEndKeepsFailing also checks.
    EXPECT_STREQ(name, "");
    return out;
  }
};

// Sets a file's length to size bytes without writing them (a hole where the
// file system has them): the primitives themselves stop at 2^31-1.
bool set_length(const std::string& path, int64_t size) {
#ifdef _WIN32
  // Opens only a file that already exists, for writing and with no sharing, so a handle still open
  // through the kit makes this fail.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  // QuadPart holds the full 64-bit length, which is how sizes above 2^32 reach the file.
  at.QuadPart = size;
  // SetEndOfFile cuts or extends the file to the pointer just set; the && stops if the pointer
  // move fails, and the handle is closed in both cases.
  const bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  return ok;
#else
  // Test paths may use backslash separators, as the kit accepts them; truncate takes slashes, so
  // each backslash is changed first.
  std::string posix = path;
  for (char& c : posix)
    if (c == '\\') c = '/';
  // truncate extends the file to size without writing the new bytes, and returns 0 on success.
  return truncate(posix.c_str(), static_cast<off_t>(size)) == 0;
#endif
}

// Writes one 'w' at the current position; a count of 1 back means the handle has write access. The
// byte really lands in the file, which OpenModeDecidesAccess relies on.
bool can_write(FileHandle h) {
  char c = 'w';
  return sys_write(h, &c, 1) == 1;
}

// Seeks to the start first so that a file already read to its end does not look unreadable; a
// failed seek also counts as no read access.
bool can_read(FileHandle h) {
  char c;
  if (sys_seek(h, 0, 0) != 0) return false;
  return sys_read(h, &c, 1) == 1;
}

}  // namespace

// ---- file identity ---------------------------------------------------------

TEST_F(SysTest, SameFileByIdentityNotByName) {
  make("f.bin", "data");
  make("g.bin", "data");
  EXPECT_EQ(sys_same_file(join("f.bin").c_str(), join("f.bin").c_str()), 1);
  // Another spelling of the same name reaches the same file.
  EXPECT_EQ(sys_same_file(join("f.bin").c_str(), join("F.BIN").c_str()), 1);
  // Two files with equal bytes are still two files: the answer depends on identity, not contents.
  EXPECT_EQ(sys_same_file(join("f.bin").c_str(), join("g.bin").c_str()), 0);  // same bytes, two files
  // A missing second name just gives 0, but a missing first name gives -1, so the order of the
  // arguments changes the result.
  EXPECT_EQ(sys_same_file(join("f.bin").c_str(), join("absent.bin").c_str()), 0);
  EXPECT_EQ(sys_same_file(join("absent.bin").c_str(), join("f.bin").c_str()), -1);
}

// ---- share modes -----------------------------------------------------------

TEST_F(SysTest, ShareModesBetweenTwoHandles) {
  make("f.bin", "data");
  // first is the mode held open, second the mode tried while it is held, and second_opens is the
  // expected outcome. From OpenModeDecidesAccess, 0 reads, 1 writes and 2 does both, so the table
  // says readers share only with readers and any writer shuts everyone else out.
  struct Case {
    int32_t first, second;
    bool second_opens;
  } cases[] = {
      {0, 0, true},   {0, 1, false},  {0, 2, false},  {1, 0, false},  {1, 1, false},
      {1, 2, false},  {2, 0, false},  {2, 1, false},  {2, 2, false},
      // Only the low four bits count: 3 and 16 read like 0, 17 writes like 1.
      {3, 0, true},   {16, 3, true},  {0, 16, true},  {3, 1, false},  {16, 2, false},
      {17, 0, false}, {0, 17, false}, {17, 16, false},
  };
  const std::string path = join("f.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE("modes " + std::to_string(c.first) + " then " + std::to_string(c.second));
    // The first handle must open: the file is closed between cases, so nothing else holds it.
    FileHandle a = sys_open(path.c_str(), c.first);
    ASSERT_NE(a, -1);
    FileHandle b = sys_open(path.c_str(), c.second);
    // b != -1 is compared with the expectation in both directions, so a mode that opens when it
    // should be refused fails the test as well.
    EXPECT_EQ(b != -1, c.second_opens);
    // b is closed only when it opened; a refused open leaves nothing to close.
    if (b != -1) {
      EXPECT_EQ(sys_close(b), 0);
    }
    EXPECT_EQ(sys_close(a), 0);
    // Once the first is closed, the second mode opens.
    b = sys_open(path.c_str(), c.second);
    EXPECT_NE(b, -1);
    EXPECT_EQ(sys_close(b), 0);
  }
}

TEST_F(SysTest, OpenModeDecidesAccess) {
  make("f.bin", "data");
  // reads and writes say whether a one-byte read and a one-byte write succeed on a handle opened
  // with mode. In the table, 3 and 15 act like 0, 16 like 0, 17 like 1 and 18 like 2.
  struct Case {
    int32_t mode;
    bool reads, writes;
  } cases[] = {
      {0, true, false}, {1, false, true},  {2, true, true},   {3, true, false},
      {15, true, false}, {16, true, false}, {17, false, true}, {18, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    FileHandle h = sys_open(join("f.bin").c_str(), c.mode);
    ASSERT_NE(h, -1);
    // can_read seeks to 0 itself, so the result does not depend on where an earlier case left
    // things.
    EXPECT_EQ(can_read(h), c.reads);
    // Back to offset 0 so that any write from can_write lands on the first byte.
    EXPECT_EQ(sys_seek(h, 0, 0), 0);
    EXPECT_EQ(can_write(h), c.writes);
    EXPECT_EQ(sys_close(h), 0);
  }
  // Every mode that writes puts 'w' over byte 0 and the others leave it alone, so "data" becomes
  // "wata"; this also shows an open for writing does not empty the file.
  EXPECT_EQ(contents("f.bin"), "wata");
}

TEST_F(SysTest, CreateHandleLetsOnlyReadersOfReadOnlyHandlesIn) {
  // A writable created handle shares reading, but a reader would not share
  // writing back, so it cannot join.
  FileHandle w = sys_create(join("w.bin").c_str(), 0);
  ASSERT_NE(w, -1);
  // While w, a writable created handle, is open, even a plain reader is refused.
  EXPECT_EQ(sys_open(join("w.bin").c_str(), SYS_READ), -1);
  EXPECT_EQ(sys_close(w), 0);

  // A read-only created handle: readers may join, writers may not.
  FileHandle r = sys_create(join("r.bin").c_str(), SYS_ATTR_READONLY);
  ASSERT_NE(r, -1);
  // A read-only created handle lets a reader in, so the refusal above came from w being writable.
  FileHandle reader = sys_open(join("r.bin").c_str(), SYS_READ);
  EXPECT_NE(reader, -1);
  EXPECT_EQ(sys_close(reader), 0);
  // A writer is still refused while r is open.
  EXPECT_EQ(sys_open(join("r.bin").c_str(), SYS_READWRITE), -1);
  EXPECT_EQ(sys_close(r), 0);
}

TEST_F(SysTest, CreateOverAnOpenFileFailsAndKeepsItsContents) {
  make("f.bin", "keep me");
  // Modes 0, 1 and 2 are read, write and read-write, so the held handle takes every kind of access
  // once.
  for (int32_t mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    FileHandle h = sys_open(join("f.bin").c_str(), mode);
    ASSERT_NE(h, -1);
    // Both the emptying create and the delete-first recreate are refused while any handle is open;
    // the contents check after the close shows neither emptied the file before failing.
    EXPECT_EQ(sys_create(join("f.bin").c_str(), 0), -1);
    EXPECT_EQ(sys_recreate(join("f.bin").c_str(), 0), -1);
    EXPECT_EQ(sys_close(h), 0);
    EXPECT_EQ(contents("f.bin"), "keep me");
  }
}

// ---- create, attributes ------------------------------------------------------

TEST_F(SysTest, CreateAttributesAndAccess) {
  // attrs is what sys_create gets, reported what sys_attributes gives after the close, and writes
  // whether the new handle takes a byte. Each reported value in the table is 0x20 plus the low
  // three bits of attrs; for example, 0x102 keeps only its 2 bit and gives 0x22.
  struct Case {
    int32_t attrs;
    int32_t reported;
    bool writes;
  } cases[] = {
      {0, 0x20, true},  {1, 0x21, false}, {2, 0x22, true},  {3, 0x23, false},
      {4, 0x24, false}, {5, 0x25, false}, {6, 0x26, false}, {7, 0x27, false},
      // Bits above the three are ignored; none of the three = a plain file.
      {8, 0x20, true},  {9, 0x21, false}, {0x102, 0x22, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("attrs " + std::to_string(c.attrs));
    // Each case gets its own file named after its attrs value, so no case finds a file left by
    // another.
    const std::string path = join("a" + std::to_string(c.attrs));
    FileHandle h = sys_create(path.c_str(), c.attrs);
    ASSERT_NE(h, -1);
    EXPECT_EQ(can_write(h), c.writes);
    // A successful can_write added exactly one byte to the new, empty file; a refused write leaves
    // it at 0.
    EXPECT_EQ(sys_size(h), c.writes ? 1 : 0);
    EXPECT_EQ(sys_close(h), 0);
    EXPECT_EQ(sys_attributes(path.c_str()), c.reported);
    // The read-only bit is checked on the reported value, so every case whose created bits include
    // it is covered.
    if (c.reported & SYS_FA_READONLY) {
      // A read-only file refuses every writing open and a delete.
      EXPECT_EQ(sys_open(path.c_str(), SYS_WRITE), -1);
      EXPECT_EQ(sys_open(path.c_str(), SYS_READWRITE), -1);
      EXPECT_EQ(sys_delete(path.c_str()), -1);
    }
    // Every attribute combination still opens for reading, the hidden and system ones included.
    FileHandle r = sys_open(path.c_str(), SYS_READ);
    EXPECT_NE(r, -1);
    EXPECT_EQ(sys_close(r), 0);
    // sys_force_delete removes even the read-only files that sys_delete refused above; -1 from
    // sys_attributes then shows the name is gone.
    EXPECT_EQ(sys_force_delete(path.c_str()), 0);
    EXPECT_EQ(sys_attributes(path.c_str()), -1);
  }
}

TEST_F(SysTest, CreateEmptiesAnExistingFile) {
  make("f.bin", "old contents");
  FileHandle h = sys_create(join("f.bin").c_str(), 0);
  ASSERT_NE(h, -1);
  // The size is 0 as soon as create returns, so the old twelve bytes are cut off at once, not
  // overwritten.
  EXPECT_EQ(sys_size(h), 0);
  EXPECT_EQ(sys_write(h, "new", 3), 3);
  EXPECT_EQ(sys_close(h), 0);
  EXPECT_EQ(contents("f.bin"), "new");
}

TEST_F(SysTest, CreateOverReadOnlyHiddenOrSystemFailsWhereRecreateSucceeds) {
  // Each pass creates a file with one attribute and checks that a plain create over it fails,
  // while recreate succeeds and drops the attribute.
  for (int32_t attrs : {SYS_ATTR_READONLY, SYS_ATTR_HIDDEN, SYS_ATTR_SYSTEM}) {
    SCOPED_TRACE(attrs);
    const std::string path = join("g" + std::to_string(attrs));
    FileHandle h = sys_create(path.c_str(), attrs);
    ASSERT_NE(h, -1);
    // Only the hidden file's handle can write (read-only and system handles cannot), so only that
    // file gets a byte; recreate must still come back with size 0.
    if (attrs == SYS_ATTR_HIDDEN) {
      EXPECT_EQ(sys_write(h, "x", 1), 1);
    }
    EXPECT_EQ(sys_close(h), 0);

    // The failed create leaves the file as it was, with the archive bit plus the attribute it was
    // made with.
    EXPECT_EQ(sys_create(path.c_str(), 0), -1);
    EXPECT_EQ(sys_attributes(path.c_str()), static_cast<int32_t>(SYS_FA_ARCHIVE | attrs));

    // sys_recreate deletes the file and makes it again, so the old attribute and the old byte both
    // go.
    h = sys_recreate(path.c_str(), 0);
    ASSERT_NE(h, -1);
    EXPECT_EQ(sys_size(h), 0);
    EXPECT_TRUE(can_write(h));
    EXPECT_EQ(sys_close(h), 0);
    // Only the archive bit is left: the new file is plain and can be written, as can_write showed.
    EXPECT_EQ(sys_attributes(path.c_str()), static_cast<int32_t>(SYS_FA_ARCHIVE));
  }
}

TEST_F(SysTest, FailuresOnMissingThings) {
  const std::string missing = join("nope.bin");
  // The folder nodir does not exist, so the path fails at its folder part and not at the file
  // name.
  const std::string in_missing = join("nodir\\f.bin");
  EXPECT_EQ(sys_open(missing.c_str(), SYS_READ), -1);
  EXPECT_EQ(sys_open(in_missing.c_str(), SYS_READ), -1);
  // Create makes no missing folders on the way.
  EXPECT_EQ(sys_create(in_missing.c_str(), 0), -1);
  EXPECT_EQ(sys_delete(missing.c_str()), -1);
  EXPECT_EQ(sys_force_delete(missing.c_str()), -1);
  EXPECT_EQ(sys_attributes(missing.c_str()), -1);
  EXPECT_EQ(sys_move(missing.c_str(), join("other").c_str()), -1);
  EXPECT_EQ(sys_rmdir(missing.c_str()), -1);
  // An empty path is refused by open and create, not taken as some default folder.
  EXPECT_EQ(sys_open("", SYS_READ), -1);
  EXPECT_EQ(sys_create("", 0), -1);
}

// ---- read, write, seek, size, close ----------------------------------------

TEST_F(SysTest, ReadWriteCounts) {
  FileHandle h = sys_create(join("f.bin").c_str(), 0);
  ASSERT_NE(h, -1);
  char buf[16] = {};
  // Zero and negative counts give 0, not -1, and write nothing: the later read shows only the six
  // real bytes.
  EXPECT_EQ(sys_write(h, "abcdef", 0), 0);
  EXPECT_EQ(sys_write(h, "abcdef", -5), 0);
  EXPECT_EQ(sys_write(h, "abcdef", 6), 6);
  // A seek gives back the new position counted from the start.
  EXPECT_EQ(sys_seek(h, 2, 0), 2);
  EXPECT_EQ(sys_read(h, buf, 0), 0);
  EXPECT_EQ(sys_read(h, buf, -1), 0);
  EXPECT_EQ(sys_read(h, buf, 16), 4);  // short at the end: not an error
  EXPECT_EQ(std::string(buf, 4), "cdef");
  // At the end of the file a read gives 0, the same result as the failed reads on -1 below.
  EXPECT_EQ(sys_read(h, buf, 16), 0);
  EXPECT_EQ(sys_close(h), 0);
  // Handle -1 gives 0 for both read and write, so callers cannot tell it apart from an empty
  // transfer by the count alone.
  EXPECT_EQ(sys_read(-1, buf, 4), 0);
  EXPECT_EQ(sys_write(-1, buf, 4), 0);
}

TEST_F(SysTest, ReadAtReadsFromItsOffset) {
  make("f.bin", "0123456789");
  const FileHandle h = sys_open(join("f.bin").c_str(), SYS_READ);
  ASSERT_NE(h, -1);
  const struct {
    int32_t offset;
    int32_t count;
    const char* bytes;
  } cases[] = {{0, 4, "0123"}, {7, 3, "789"}, {3, 1, "3"}, {8, 16, "89"},  // short at the end
               {10, 4, ""},    {40, 4, ""},   {INT32_MAX, 4, ""},          // past it
               {0, 0, ""},     {0, -1, ""},   {-1, 4, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.count));
    char buf[16] = {};
    // The expected count comes from the expected bytes, so every case states its result only once.
    const auto want = static_cast<int32_t>(std::strlen(c.bytes));
    // ASSERT rather than EXPECT because the next line reads want bytes from buf.
    ASSERT_EQ(sys_read_at(h, buf, c.count, c.offset), want);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(want)), c.bytes);
  }
  // A seek puts sys_read back on its own course.
  char buf[4];
  // The read_at calls above did not move the handle's own position; a seek to 2 still gives "23"
  // from sys_read.
  ASSERT_EQ(sys_seek(h, 2, 0), 2);
  ASSERT_EQ(sys_read(h, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "23");
  // sys_fault_arm(1) fails the next counted call only: the first read_at gives 0 and the one after
  // it reads normally without being armed again.
  if (sys_fault_seam_built) {
    sys_fault_arm(1);
    EXPECT_EQ(sys_read_at(h, buf, 4, 0), 0);  // counted as a read
    EXPECT_EQ(sys_read_at(h, buf, 4, 0), 4);
    // Arming with 0 switches the seam off for the rest of the test.
    sys_fault_arm(0);
  }
  EXPECT_EQ(sys_close(h), 0);
  // A read_at on handle -1 gives 0, as sys_read does.
  EXPECT_EQ(sys_read_at(-1, buf, 4, 0), 0);
  const FileHandle w = sys_open(join("f.bin").c_str(), SYS_WRITE);
  ASSERT_NE(w, -1);
  EXPECT_EQ(sys_read_at(w, buf, 4, 0), 0);  // no read access
  EXPECT_EQ(sys_close(w), 0);
}

TEST_F(SysTest, CloseOfMinusOneFails) {
  // Unlike read and write, which give 0 for handle -1, close reports -1.
  EXPECT_EQ(sys_close(-1), -1);
}

TEST_F(SysTest, SeekLimits) {
  make("f.bin", "0123456789");
  FileHandle h = sys_open(join("f.bin").c_str(), SYS_READWRITE);
  ASSERT_NE(h, -1);
  // whence 0, 1 and 2 count from the start, the current position and the end: here seek(0, 2)
  // gives 10 and seek(3, 1) from 5 gives 8.
  EXPECT_EQ(sys_size(h), 10);
  EXPECT_EQ(sys_seek(h, 0, 2), 10);
  // 10 - 11 = -1 would be before the start, so the seek fails.
  EXPECT_EQ(sys_seek(h, -11, 2), -1);
  EXPECT_EQ(sys_seek(h, 0, 1), 10);  // a failed seek leaves the position
  EXPECT_EQ(sys_seek(h, 5, 0), 5);
  EXPECT_EQ(sys_seek(h, 3, 1), 8);
  // From 8, -9 would reach -1: refused, and the position stays at 8, as the next check shows.
  EXPECT_EQ(sys_seek(h, -9, 1), -1);
  EXPECT_EQ(sys_seek(h, -1, 0), -1);
  EXPECT_EQ(sys_seek(h, 0, 1), 8);
  // Whence values other than 0, 1 and 2 fail.
  EXPECT_EQ(sys_seek(h, 0, 3), -1);
  EXPECT_EQ(sys_seek(h, 0, -1), -1);
  EXPECT_EQ(sys_seek(h, 20, 0), 20);  // past the end is a position too
  // Positions go up to INT32_MAX; the next step, INT32_MAX + 1, does not fit in the 32-bit result
  // and fails.
  EXPECT_EQ(sys_seek(h, INT32_MAX, 0), INT32_MAX);
  EXPECT_EQ(sys_seek(h, 1, 1), -1);
  EXPECT_EQ(sys_seek(h, 0, 1), INT32_MAX);
  // From the end, 10 + (INT32_MAX - 10) is exactly INT32_MAX and is allowed; one more (INT32_MAX -
  // 9) goes past it and fails.
  EXPECT_EQ(sys_seek(h, INT32_MAX - 10, 2), INT32_MAX);
  EXPECT_EQ(sys_seek(h, INT32_MAX - 9, 2), -1);
  // Seeking past the end does not change the size; only a write there would.
  EXPECT_EQ(sys_size(h), 10);
  EXPECT_EQ(sys_close(h), 0);
}

// Reads and writes move the position, positional reads leave it, and a seek
// to where the handle already is still lands there.
TEST_F(SysTest, PositionFollowsReadsWritesAndSeeks) {
  make("p.bin", "0123456789");
  FileHandle h = sys_open(join("p.bin").c_str(), SYS_READWRITE);
  ASSERT_NE(h, -1);
  char buf[4] = {};
  // The read moves the position to 3; the seek back to 0 makes the next read start at '0'.
  EXPECT_EQ(sys_read(h, buf, 3), 3);
  EXPECT_EQ(sys_seek(h, 0, 0), 0);
  EXPECT_EQ(sys_read(h, buf, 1), 1);
  EXPECT_EQ(buf[0], '0');
  EXPECT_EQ(sys_read(h, buf, 2), 2);
  // 1 + 2 bytes read since the seek put the position at 3.
  EXPECT_EQ(sys_seek(h, 0, 1), 3);
  // A read_at at offset 6 does not move the position: the seek that follows is the only thing that
  // changes it.
  EXPECT_EQ(sys_read_at(h, buf, 4, 6), 4);
  EXPECT_EQ(sys_seek(h, 3, 0), 3);
  // Writing "xy" at 3 moves the position to 5; the seek back to 3 then lets "ab" overwrite them.
  EXPECT_EQ(sys_write(h, "xy", 2), 2);
  EXPECT_EQ(sys_seek(h, 3, 0), 3);
  EXPECT_EQ(sys_write(h, "ab", 2), 2);
  // The position is already 5 after "ab"; seeking there again must still leave the write at 5,
  // giving "c" at offset 5.
  EXPECT_EQ(sys_seek(h, 5, 0), 5);
  EXPECT_EQ(sys_write(h, "c", 1), 1);
  // After "c" the position is 6, so the four bytes read are "6789" and the position reaches 10.
  EXPECT_EQ(sys_read(h, buf, 4), 4);  // 6789: to the end
  EXPECT_EQ(sys_read(h, buf, 4), 0);
  EXPECT_EQ(sys_seek(h, 0, 1), 10);
  // A seek to the current end followed by a write appends "d", so the file grows to eleven bytes.
  EXPECT_EQ(sys_seek(h, 10, 0), 10);
  EXPECT_EQ(sys_write(h, "d", 1), 1);
  EXPECT_EQ(sys_close(h), 0);
  EXPECT_EQ(contents("p.bin"), "012abc6789d");
}

TEST_F(SysTest, SizeBeyond31BitsFails) {
  FileHandle h = sys_create(join("big.bin").c_str(), 0);
  ASSERT_NE(h, -1);
  // The seek lands one byte short of INT32_MAX, and the write of "x" makes the file exactly
  // INT32_MAX bytes long, the largest size that fits.
  ASSERT_EQ(sys_seek(h, INT32_MAX - 1, 0), INT32_MAX - 1);
  ASSERT_EQ(sys_write(h, "x", 1), 1);
  EXPECT_EQ(sys_size(h), INT32_MAX);
  // The write itself succeeds; only reporting the size, now 2^31, fails.
  EXPECT_EQ(sys_write(h, "y", 1), 1);  // the file is now 2^31 bytes
  EXPECT_EQ(sys_size(h), -1);
  // A seek from the end needs the size as well, so it fails the same way.
  EXPECT_EQ(sys_seek(h, 0, 2), -1);
  EXPECT_EQ(sys_close(h), 0);
  // The big file is removed so the next tests do not find it.
  EXPECT_EQ(sys_delete(join("big.bin").c_str()), 0);
}

TEST_F(SysTest, SizeBeyond32BitsFailsWhateverItsLowPart) {
  // The low 32 bits alone would give 5 and 2^31-1; the size's high part says no.
  for (int64_t size : {(int64_t{1} << 32) + 5, (int64_t{1} << 32) + INT32_MAX}) {
    SCOPED_TRACE(size);
    // make uses sys_create, which empties any file left by an earlier pass, so each size starts
    // from "ab".
    make("huge.bin", "ab");
    // The length is set outside the primitives, which cannot write past 2^31-1 themselves.
    ASSERT_TRUE(set_length(join("huge.bin"), size));
    FileHandle h = sys_open(join("huge.bin").c_str(), SYS_READ);
    ASSERT_NE(h, -1);
    // Both sizes have a high 32-bit part of 1, so size and seeks from the end fail whatever the
    // low part would say.
    EXPECT_EQ(sys_size(h), -1);
    EXPECT_EQ(sys_seek(h, 0, 2), -1);
    EXPECT_EQ(sys_seek(h, -5, 2), -1);
    EXPECT_EQ(sys_seek(h, 0, 1), 0);  // the failed seeks left the position
    char b[2] = {};
    // Positional reads below 2^31 still work on the file whose size cannot be given: the first two
    // bytes are the written "ab".
    EXPECT_EQ(sys_read_at(h, b, 2, 0), 2);
    EXPECT_EQ(std::string(b, 2), "ab");
    EXPECT_EQ(sys_read_at(h, b, 2, INT32_MAX - 1), 2);  // inside the hole
    EXPECT_EQ(sys_close(h), 0);
    EXPECT_EQ(sys_delete(join("huge.bin").c_str()), 0);
  }
}

// ---- delete, move, folders -----------------------------------------------

TEST_F(SysTest, DeleteAndMoveFailWhileAHandleHoldsTheFile) {
  make("f.bin", "x");
  // Read, write and read-write handles each block delete, force delete and move of the file they
  // hold.
  for (int32_t mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    FileHandle h = sys_open(join("f.bin").c_str(), mode);
    ASSERT_NE(h, -1);
    EXPECT_EQ(sys_delete(join("f.bin").c_str()), -1);
    EXPECT_EQ(sys_force_delete(join("f.bin").c_str()), -1);
    EXPECT_EQ(sys_move(join("f.bin").c_str(), join("g.bin").c_str()), -1);
    EXPECT_EQ(sys_close(h), 0);
  }
  // With no handle left, the move that was refused above now succeeds.
  EXPECT_EQ(sys_move(join("f.bin").c_str(), join("g.bin").c_str()), 0);
  EXPECT_EQ(contents("g.bin"), "x");
  // After the move the old name is gone and the contents went with the file to the new name.
  EXPECT_EQ(attrs("f.bin"), -1);
  EXPECT_EQ(sys_delete(join("g.bin").c_str()), 0);
  EXPECT_EQ(attrs("g.bin"), -1);
}

TEST_F(SysTest, MoveNeverReplaces) {
  make("a.bin", "a");
  make("b.bin", "b");
  // A move onto an existing name fails rather than replacing it.
  EXPECT_EQ(sys_move(join("a.bin").c_str(), join("b.bin").c_str()), -1);
  // Names compare without regard to case, so B.BIN also counts as the existing b.bin.
  EXPECT_EQ(sys_move(join("a.bin").c_str(), join("B.BIN").c_str()), -1);
  EXPECT_EQ(contents("a.bin"), "a");
  EXPECT_EQ(contents("b.bin"), "b");
}

// The one-step replace: over plain, read-only, hidden and system files
// (their attributes go), onto a missing name, and onto a name of another
// letter case; refused, with both files as they were, while a handle holds
// either file or when the destination is a folder. sys_can_replace foretells
// each answer for the destination.
TEST_F(SysTest, ReplacePutsTheNewFileInPlaceOrChangesNothing) {
  for (int32_t old_attrs : {0, SYS_ATTR_READONLY, SYS_ATTR_HIDDEN, SYS_ATTR_SYSTEM}) {
    SCOPED_TRACE(old_attrs);
    // The old destination is made empty because handles created read-only or system cannot write.
    make("dest.bin", "", old_attrs);
    make("dest.new", "new bytes");
    // The forecast says 0 for every kind of old destination, and the replace then succeeds.
    EXPECT_EQ(sys_can_replace(join("dest.bin").c_str()), 0);
    EXPECT_EQ(sys_replace(join("dest.new").c_str(), join("dest.bin").c_str()), 0);
    EXPECT_EQ(contents("dest.bin"), "new bytes");
    // The read-only, hidden and system attributes of the old file do not carry over: the result
    // has the archive bit alone.
    EXPECT_EQ(attrs("dest.bin"), static_cast<int32_t>(SYS_FA_ARCHIVE));
    // The source name is gone: replace moves the file rather than copying it.
    EXPECT_EQ(attrs("dest.new"), -1);
    // A plain delete works here only because the replace cleared any read-only bit.
    EXPECT_EQ(sys_delete(join("dest.bin").c_str()), 0);
  }
  make("fresh.new", "made");
  // A missing destination can be replaced, so sys_replace also covers plain creation of the name.
  EXPECT_EQ(sys_can_replace(join("fresh.bin").c_str()), 0);
  EXPECT_EQ(sys_replace(join("fresh.new").c_str(), join("fresh.bin").c_str()), 0);
  EXPECT_EQ(contents("fresh.bin"), "made");
  make("other.new", "other");
  // FRESH.BIN names the existing fresh.bin without regard to case, so the replace lands on that
  // one file.
  EXPECT_EQ(sys_replace(join("other.new").c_str(), join("FRESH.BIN").c_str()), 0);
  // One file, whose spelling is the host's choice: ours takes the one asked
  // for, Wine keeps the old one.
  const Names fresh = find_all("fresh.*", SYS_FA_ARCHIVE);
  // Only one fresh.* name may remain; two would mean the other spelling was made beside the old
  // file.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(contents(*fresh.begin()), "other") << "the file of another spelling is replaced";
#ifndef _WIN32
  // On the POSIX backend the name asked for, FRESH.BIN, is the one kept.
  EXPECT_EQ(fresh, Names{"FRESH.BIN"});
#endif

  make("held.bin", "old");
  make("held.new", "new");
  // Each file is held in turn, by a reader and by a read-write handle, while the replace is tried.
  for (const char* holder : {"held.bin", "held.new"}) {
    for (int32_t mode : {SYS_READ, SYS_READWRITE}) {
      SCOPED_TRACE(std::string(holder) + " " + std::to_string(mode));
      FileHandle h = sys_open(join(holder).c_str(), mode);
      ASSERT_NE(h, -1);
      // The forecast speaks of the destination only.
      EXPECT_EQ(sys_can_replace(join("held.bin").c_str()), std::string(holder) == "held.bin" ? -1 : 0);
      // A held source or a held destination makes the replace fail either way.
      EXPECT_EQ(sys_replace(join("held.new").c_str(), join("held.bin").c_str()), -1);
      EXPECT_EQ(sys_close(h), 0);
      // After each refusal both files keep their bytes, so nothing was half done.
      EXPECT_EQ(contents("held.bin"), "old");
      EXPECT_EQ(contents("held.new"), "new");
    }
  }
  make("ro.bin", "", SYS_ATTR_READONLY);
  FileHandle ro = sys_open(join("ro.bin").c_str(), SYS_READ);
  // An unheld read-only destination was replaced above, so the refusal here comes from the reader
  // holding ro.bin.
  EXPECT_EQ(sys_can_replace(join("ro.bin").c_str()), -1);
  EXPECT_EQ(sys_replace(join("held.new").c_str(), join("ro.bin").c_str()), -1);
  EXPECT_EQ(sys_close(ro), 0);
  EXPECT_EQ(attrs("ro.bin") & SYS_FA_READONLY, static_cast<int32_t>(SYS_FA_READONLY))
      << "a refused replace keeps the attributes";
  // A folder as destination is refused by both the forecast and the replace.
  ASSERT_EQ(sys_mkdir(join("dir").c_str()), 0);
  EXPECT_EQ(sys_can_replace(join("dir").c_str()), -1);
  EXPECT_EQ(sys_replace(join("held.new").c_str(), join("dir").c_str()), -1);
  // A missing source fails, and the destination keeps its contents.
  EXPECT_EQ(sys_replace(join("missing.new").c_str(), join("held.bin").c_str()), -1);
  EXPECT_EQ(contents("held.bin"), "old");
  EXPECT_EQ(contents("held.new"), "new");
}

// sys_create_unnamed takes the final path and a temporary name, and sys_publish puts the written
// file at the final path or leaves that path as it was; each case names what is at path
// afterwards.
TEST_F(SysTest, PublishNamesTheCompleteFileOrLeavesThePlaceAsItWas) {
  make("old.bin", "old");
  make("ro.bin", "", SYS_ATTR_READONLY);
  make("held.bin", "old");
  ASSERT_EQ(sys_mkdir(join("dir").c_str()), 0);
  // The reader on held.bin stays open over all cases, so that case must be refused.
  FileHandle holder = sys_open(join("held.bin").c_str(), SYS_READ);
  ASSERT_NE(holder, -1);
  // The "before" listing holds files and folders, "." and ".." included, so the count at the end
  // covers everything in the folder.
  const Names before = find_all("*", SYS_FA_ARCHIVE | SYS_FA_DIRECTORY);
  struct Case {
    const char* path;
    int32_t result;
    const char* then;  // the contents at path afterwards; null: not a file
  };
  const Case cases[] = {
      {"new.bin", 0, "new"},
      {"OLD.BIN", 0, "new"},  // another spelling of a file there: replaced
      {"ro.bin", 0, "new"},
      {"held.bin", -1, "old"},
      {"dir", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case's temporary name is its path plus ".part".
    const std::string temp = join(std::string(c.path) + ".part");
    const Names was = find_all("*", SYS_FA_ARCHIVE | SYS_FA_DIRECTORY);
    // The handle is opened before publishing, for the final path and the temporary name together.
    FileHandle h = sys_create_unnamed(join(c.path).c_str(), temp.c_str());
    ASSERT_NE(h, -1);
    ASSERT_EQ(sys_write(h, "new", 3), 3);
#ifdef __linux__
    // Until it is published the file has no name at all.
    EXPECT_EQ(find_all("*", SYS_FA_ARCHIVE | SYS_FA_DIRECTORY), was);
#endif
    // 0 means the new bytes are at path; -1 means the place was left as it was.
    EXPECT_EQ(sys_publish(h, join(c.path).c_str(), temp.c_str()), c.result);
    if (c.then) {
      EXPECT_EQ(contents(c.path), c.then);
    }
    // Whether the publish succeeded or was refused, the temporary name is gone afterwards.
    EXPECT_EQ(attrs(c.path + std::string(".part")), -1) << "the temporary name is gone";
  }
  // The refused publish on dir left it a plain folder.
  EXPECT_EQ(attrs("dir"), static_cast<int32_t>(SYS_FA_DIRECTORY));
  // The publish over ro.bin took its place with only the archive bit.
  EXPECT_EQ(attrs("ro.bin"), static_cast<int32_t>(SYS_FA_ARCHIVE));
  EXPECT_EQ(sys_close(holder), 0);
  Names now = find_all("*", SYS_FA_ARCHIVE | SYS_FA_DIRECTORY);
  // Before held old.bin, ro.bin, held.bin, dir, "." and ".."; new.bin is added, OLD.BIN replaced
  // old.bin as one name and ro.bin was replaced in place, so exactly one name more.
  EXPECT_EQ(now.size(), before.size() + 1) << "one new file, and one of each name";
  EXPECT_EQ(now.count("new.bin"), 1u);

#ifndef _WIN32
  // A symbolic link in the way is no plain file: refused as sys_replace
  // refuses it, the link and the file it names left as they were.
  make("target.bin", "target");
  // The link's target is given relative to the folder that holds the link.
  std::filesystem::create_symlink("target.bin", dir() + "/link.bin");
  FileHandle l = sys_create_unnamed(join("link.bin").c_str(), join("link.part").c_str());
  ASSERT_NE(l, -1);
  ASSERT_EQ(sys_write(l, "new", 3), 3);
  EXPECT_EQ(sys_publish(l, join("link.bin").c_str(), join("link.part").c_str()), -1);
  // The link is still a link after the refusal, not turned into a plain file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir() + "/link.bin"));
  EXPECT_EQ(contents("target.bin"), "target");
  EXPECT_EQ(attrs("link.part"), -1) << "the temporary name is gone";
#endif

  // A writer that gives up closes the handle and deletes the temporary
  // name: nothing is left under either name.
  FileHandle h = sys_create_unnamed(join("gone.bin").c_str(), join("gone.part").c_str());
  ASSERT_NE(h, -1);
  ASSERT_EQ(sys_write(h, "partial", 7), 7);
  // Closing without publishing still gives 0.
  EXPECT_EQ(sys_close(h), 0);
  (void)sys_delete(join("gone.part").c_str());
  // A search with pattern gone.* shows that neither the final nor the temporary name is left.
  EXPECT_EQ(find_all("gone.*", SYS_FA_ARCHIVE), Names{});
}

TEST_F(SysTest, FlushOfAWritableHandle) {
  FileHandle h = sys_create(join("f.bin").c_str(), 0);
  ASSERT_NE(h, -1);
  EXPECT_EQ(sys_write(h, "abc", 3), 3);
  // Flush succeeds on a writable handle; the close that follows must not lose the flushed bytes.
  EXPECT_EQ(sys_flush(h), 0);
  EXPECT_EQ(sys_close(h), 0);
  // Flush on handle -1 fails with -1, as close does.
  EXPECT_EQ(sys_flush(-1), -1);
  EXPECT_EQ(contents("f.bin"), "abc");
}

TEST_F(SysTest, MoveCarriesFilesAndFoldersAcrossFolders) {
  ASSERT_EQ(sys_mkdir(join("d1").c_str()), 0);
  ASSERT_EQ(sys_mkdir(join("d2").c_str()), 0);
  make("d1\\f.bin", "payload");
  // A file moves to a different folder and takes a new name in the same call.
  EXPECT_EQ(sys_move(join("d1\\f.bin").c_str(), join("d2\\g.bin").c_str()), 0);
  EXPECT_EQ(contents("d2\\g.bin"), "payload");
  // A whole folder moves into another folder, its contents with it.
  EXPECT_EQ(sys_move(join("d2").c_str(), join("d1\\d3").c_str()), 0);
  EXPECT_EQ(contents("d1\\d3\\g.bin"), "payload");
  EXPECT_EQ(attrs("d1\\d3"), static_cast<int32_t>(SYS_FA_DIRECTORY));
  // Cleanup goes from the inside out, because sys_rmdir refuses a folder that is not empty.
  EXPECT_EQ(sys_delete(join("d1\\d3\\g.bin").c_str()), 0);
  EXPECT_EQ(sys_rmdir(join("d1\\d3").c_str()), 0);
  EXPECT_EQ(sys_rmdir(join("d1").c_str()), 0);
}

TEST_F(SysTest, FoldersAreNotFiles) {
  ASSERT_EQ(sys_mkdir(join("d").c_str()), 0);
  // A second mkdir of the same name fails rather than succeeding silently.
  EXPECT_EQ(sys_mkdir(join("d").c_str()), -1);
  EXPECT_EQ(sys_mkdir(join("x\\y").c_str()), -1);  // one level only
  EXPECT_EQ(attrs("d"), static_cast<int32_t>(SYS_FA_DIRECTORY));
  // Open, create and delete all refuse a folder; only the folder calls work on it.
  EXPECT_EQ(sys_open(join("d").c_str(), SYS_READ), -1);
  EXPECT_EQ(sys_create(join("d").c_str(), 0), -1);
  EXPECT_EQ(sys_delete(join("d").c_str()), -1);
  make("d\\f.bin", "x");
  EXPECT_EQ(sys_rmdir(join("d").c_str()), -1);  // not empty
  // sys_rmdir refuses a file, so it cannot be used as a delete.
  EXPECT_EQ(sys_rmdir(join("d\\f.bin").c_str()), -1);
  EXPECT_EQ(sys_delete(join("d\\f.bin").c_str()), 0);
  EXPECT_EQ(sys_rmdir(join("d").c_str()), 0);
  EXPECT_EQ(attrs("d"), -1);
}

// ---- names without regard to case ------------------------------------------

TEST_F(SysTest, CreateReplacesTheFileOfAnotherCase) {
  make("TORVUPD.PAK", "old");
  // The create names the existing file in another case and reuses it: the listing afterwards still
  // has only the old spelling, with the new contents.
  FileHandle h = sys_create(join("TorvUpd.pak").c_str(), 0);
  ASSERT_NE(h, -1);
  EXPECT_EQ(sys_write(h, "new", 3), 3);
  EXPECT_EQ(sys_close(h), 0);
  EXPECT_EQ(find_all("*", SYS_FA_NORMAL), Names({"TORVUPD.PAK"}));
  EXPECT_EQ(contents("TORVUPD.PAK"), "new");

  // Recreating deletes first, so the new file takes the caller's spelling.
  h = sys_recreate(join("torvupd.PAK").c_str(), 0);
  ASSERT_NE(h, -1);
  EXPECT_EQ(sys_close(h), 0);
  EXPECT_EQ(find_all("*", SYS_FA_NORMAL), Names({"torvupd.PAK"}));
}

TEST_F(SysTest, EveryComponentResolvesWithoutCase) {
  ASSERT_EQ(sys_mkdir(join("Game").c_str()), 0);
  // GAME resolves to the Game folder just made, so Data is made inside it.
  ASSERT_EQ(sys_mkdir(join("GAME\\Data").c_str()), 0);
  make("game\\DATA\\Torvane.exe", "exe");
  FileHandle h = sys_open(join("GAME\\data\\TORVANE.EXE").c_str(), SYS_READ);
  ASSERT_NE(h, -1);
  char buf[8] = {};
  // The 3-byte file gives 3 of the 8 asked for, found through three differently spelled path
  // parts.
  EXPECT_EQ(sys_read(h, buf, 8), 3);
  EXPECT_EQ(sys_close(h), 0);
  EXPECT_EQ(attrs("gAmE\\dAtA"), static_cast<int32_t>(SYS_FA_DIRECTORY));
  // The pattern in capitals finds the file under the spelling it was made with.
  EXPECT_EQ(find_all("GAME\\DATA\\*.EXE", SYS_FA_NORMAL), Names({"Torvane.exe"}));

  // Move within the folder: the new name is spelled as given.
  EXPECT_EQ(sys_move(join("GAME\\DATA\\torvane.EXE").c_str(),
                     join("game\\data\\Old.exe").c_str()), 0);
  EXPECT_EQ(find_all("Game\\Data\\*", SYS_FA_NORMAL), Names({"Old.exe"}));
  // A new spelling of the same name is a rename, not a clash.
  EXPECT_EQ(sys_move(join("game\\data\\old.exe").c_str(),
                     join("game\\data\\OLD.EXE").c_str()), 0);
  EXPECT_EQ(find_all("Game\\Data\\*", SYS_FA_NORMAL), Names({"OLD.EXE"}));
  // The delete uses yet another spelling of OLD.EXE and still finds it, leaving the folder empty.
  EXPECT_EQ(sys_delete(join("GAME\\DATA\\old.exe").c_str()), 0);
  EXPECT_EQ(find_all("Game\\Data\\*", SYS_FA_NORMAL), Names());
  EXPECT_EQ(sys_rmdir(join("game\\data").c_str()), 0);
  EXPECT_EQ(sys_rmdir(join("GAME").c_str()), 0);
}

TEST_F(SysTest, PosixNamesChangedByAnotherProcessAreSeen) {
#ifdef _WIN32
  GTEST_SKIP() << "the POSIX backend keeps its own tables of folder names";
#else
  // Each step changes the folder from another process right after this one
  // has looked at it, then checks what the primitives answer.
  ASSERT_EQ(sys_mkdir(join("d").c_str()), 0);
  make("d\\a.txt", "a");
  // Twenty more files so the folder holds more than the few names the steps change.
  for (int i = 0; i < 20; ++i) make("d\\own" + std::to_string(i) + ".bin", "x");
  // True when the name opens for reading in d; the handle is closed again at once.
  const auto opens = [&](const std::string& name) {
    FileHandle h = sys_open(join("d\\" + name).c_str(), SYS_READ);
    if (h == -1) return false;
    EXPECT_EQ(sys_close(h), 0);
    return true;
  };
  const struct {
    const char* shell;  // run in the folder d
    std::function<void()> check;
  } steps[] = {
      {"echo other > Other.Txt", [&] { EXPECT_TRUE(opens("OTHER.TXT")); }},
      {"rm Other.Txt && echo up > OTHER.txt",
       [&] {
         // The existing spelling is reused: still one file of that name.
         make("d\\other.TXT", "mine");
         EXPECT_EQ(contents("d\\OTHER.txt"), "mine");
         // Only one other.* name exists and it keeps the other process's spelling, OTHER.txt.
         EXPECT_EQ(find_all("d\\other.*", SYS_FA_NORMAL), Names({"OTHER.txt"}));
       }},
      {"mv a.txt B.TXT",
       [&] {
         // After the outside rename, the old name no longer opens and the new one does, in any
         // case.
         EXPECT_FALSE(opens("A.TXT"));
         EXPECT_TRUE(opens("b.txt"));
         EXPECT_EQ(sys_move(join("d\\b.txt").c_str(), join("d\\c.txt").c_str()), 0);
         EXPECT_TRUE(opens("C.TXT"));
       }},
      {"echo late > Late.Bin",
       [&] {
         make("d\\LATE.BIN", "mine");
         // The outside spelling Late.Bin is kept; make did not add LATE.BIN beside it.
         EXPECT_EQ(find_all("d\\late.*", SYS_FA_NORMAL), Names({"Late.Bin"}));
         EXPECT_EQ(sys_delete(join("d\\late.bin").c_str()), 0);
         EXPECT_FALSE(opens("LATE.BIN"));
       }},
      {"rm c.txt", [&] { EXPECT_FALSE(opens("C.TXT")); }},
      // A move never lands on a name made meanwhile, a dangling link included.
      {"echo t > Taken.Txt && ln -s nowhere Dangling.Txt",
       [&] {
         make("d\\mover.bin", "m");
         // EXPECT_NE because both moves must fail; the targets were made outside between two
         // calls.
         EXPECT_NE(sys_move(join("d\\mover.bin").c_str(), join("d\\TAKEN.TXT").c_str()), 0);
         EXPECT_NE(sys_move(join("d\\mover.bin").c_str(), join("d\\dangling.txt").c_str()), 0);
         // echo appends a newline, so the outside file holds "t\n"; the refused move did not touch
         // it.
         EXPECT_EQ(contents("d\\Taken.Txt"), "t\n");
         // The file to be moved is still under its own name.
         EXPECT_TRUE(opens("MOVER.BIN"));
       }},
      // The folder itself replaced by another of the same name.
      {"cd .. && rm -r d && mkdir d && echo n > d/New.txt",
       [&] {
         EXPECT_TRUE(opens("NEW.TXT"));
         // The replaced folder holds only New.txt, so an own file of the old folder no longer
         // opens.
         EXPECT_FALSE(opens("OWN1.BIN"));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.shell);
    // A miss makes the backend take the folder's names just before the change.
    (void)opens("NEW.TXT");
    // The braces keep the step's commands in one group, so the cd applies to all of them and the
    // exit status of the whole step is what the next line checks.
    const std::string command = "cd '" + dir() + "/d' && { " + step.shell + "; }";
    // A failed shell step stops the test, since the check after it would test a folder that never
    // changed.
    ASSERT_EQ(std::system(command.c_str()), 0);
    step.check();
  }
#endif
}

TEST_F(SysTest, PosixNamesChangedInTheSameInstantAreSeen) {
#ifdef _WIN32
  GTEST_SKIP() << "the POSIX backend keeps its own tables of folder names";
#else
  // Changes made right after one of ours, within one tick of the clock that
  // stamps folders: on file systems that stamp coarsely only the folder's
  // watch can tell of them. A folder reached through a link is not known
  // current by the watches of its path alone: it takes the stamps' way.
  std::vector<std::pair<bool, bool>> modes = {{false, false}, {false, true}};  // coarse, linked
  if (sys_fault_seam_built) modes.insert(modes.end(), {{true, false}, {true, true}});
  for (const auto& [coarse, linked] : modes) {
    SCOPED_TRACE(coarse ? "coarse stamps" : "this kernel's stamps");
    SCOPED_TRACE(linked ? "through a link" : "direct");
    // The fault seam switches coarse stamps on or off for this pass.
    if (sys_fault_seam_built) sys_fault_coarse_stamps(coarse);
    // Each mode gets its own folder name, so no pass sees another's files.
    const std::string d = std::string(coarse ? "coarse" : "fine") + (linked ? "_link" : "");
    if (linked) {
      ASSERT_EQ(sys_mkdir(join(d + "_target").c_str()), 0);
      // The link uses an absolute target, so it resolves from any current folder.
      ASSERT_EQ(symlink((dir() + "/" + d + "_target").c_str(), (dir() + "/" + d).c_str()), 0);
    } else {
      ASSERT_EQ(sys_mkdir(join(d).c_str()), 0);
    }
    for (int i = 0; i < 50; ++i) make(d + "\\own" + std::to_string(i) + ".bin", "x");
    // Raw POSIX calls get a slash path to the same folder the kit reaches through backslashes.
    const std::string posix = dir() + "/" + d + "/";
    const auto opens = [&](const std::string& name) {
      FileHandle h = sys_open(join(d + "\\" + name).c_str(), SYS_READ);
      if (h == -1) return false;
      EXPECT_EQ(sys_close(h), 0);
      return true;
    };
    // A kit call on the folder right before the raw change, so the change falls within the same
    // stamp tick.
    make(d + "\\mine.bin", "m");
    // The raw open creates Raw.Txt behind the kit's back.
    const int fd = open((posix + "Raw.Txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    make(d + "\\RAW.TXT", "mine");
    // The kit reused the outside file: one raw.* name, in the outside spelling.
    EXPECT_EQ(find_all(d + "\\raw.*", SYS_FA_NORMAL), Names({"Raw.Txt"}));

    make(d + "\\mine2.bin", "m");
    // The rename and unlink happen right after a kit call, as the create above did.
    ASSERT_EQ(rename((posix + "own1.bin").c_str(), (posix + "Moved.Bin").c_str()), 0);
    ASSERT_EQ(unlink((posix + "own2.bin").c_str()), 0);
    // MOVED.BIN reuses the renamed Moved.Bin, which the contents check by the outside spelling
    // shows.
    make(d + "\\MOVED.BIN", "mine");
    EXPECT_EQ(contents(d + "\\Moved.Bin"), "mine");
    EXPECT_FALSE(opens("OWN1.BIN"));
    EXPECT_FALSE(opens("OWN2.BIN"));
    // Moving onto OWN2.BIN succeeds because own2.bin was unlinked outside, so the name is free.
    EXPECT_EQ(sys_move(join(d + "\\own3.bin").c_str(), join(d + "\\OWN2.BIN").c_str()), 0);
    EXPECT_TRUE(opens("own2.bin"));
  }
  // Coarse stamps are switched off again so later tests run with the default clock.
  if (sys_fault_seam_built) sys_fault_coarse_stamps(false);
#endif
}

TEST_F(SysTest, PosixNamesFollowWhatAPathNamesNow) {
#ifdef _WIN32
  GTEST_SKIP() << "the POSIX backend keeps its own tables of folder names";
#else
  // Between two calls of ours that look for a name in g/p/f, raw calls make
  // that path name another folder, which holds "X.TXT": the second call must
  // write into it, not make a second spelling beside it.
  namespace fs = std::filesystem;
  // The current folder is saved because the relative case changes it.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const struct {
    const char* what;
    bool relative;  // the kit is given "g\p\f\..." from the case's folder
    bool linked;    // g is a link to the folder t/a from the start
    std::function<void(const fs::path& root, const std::string& folder)> swap;
    const char* seen;  // where g/p/f leads afterwards, from the case's folder
  } cases[] = {
      {"the folder's parent replaced", false, false,
       [](const fs::path& r, const std::string&) {
         fs::rename(r / "g" / "p", r / "old");
         fs::rename(r / "new" / "p", r / "g" / "p");
       },
       "g/p/f"},
      {"a folder higher up replaced", false, false,
       [](const fs::path& r, const std::string&) {
         fs::rename(r / "g", r / "old");
         fs::rename(r / "new" / "g", r / "g");
       },
       "g/p/f"},
      {"a folder above the one a link on the path leads to replaced", false, true,
       [](const fs::path& r, const std::string&) {
         fs::rename(r / "t", r / "old");
         fs::rename(r / "new", r / "t");
       },
       "t/a/p/f"},
      {"a folder on the path turned into a link, then the same as above", false, false,
       [](const fs::path& r, const std::string& folder) {
         fs::create_directories(r / "t");
         fs::rename(r / "g", r / "t" / "a");
         fs::create_directory_symlink(r / "t" / "a", r / "g");
         EXPECT_EQ(sys_attributes((folder + "\\x.txt").c_str()), -1);
         fs::rename(r / "t", r / "old");
         fs::rename(r / "new", r / "t");
       },
       "t/a/p/f"},
      {"the current folder changed", true, false,
       [](const fs::path& r, const std::string&) { ASSERT_EQ(chdir((r / "new").c_str()), 0); },
       "new/g/p/f"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case" + std::to_string(n++);
    const fs::path root = fs::path(dir()) / name;
    fs::create_directories(root / (c.linked ? "t/a" : "g") / "p" / "f");
    if (c.linked) fs::create_directory_symlink(root / "t" / "a", root / "g");
    // Three outside folders, each holding X.TXT with "outside", are ready to be swapped in under
    // the path.
    for (const char* other : {"new/p/f", "new/g/p/f", "new/a/p/f"}) {
      fs::create_directories(root / other);
      write_file((root / other / "X.TXT").string(), "outside");
    }
    if (c.relative) {
      // The relative case runs from the case's folder so "g\p\f" resolves from there.
      ASSERT_EQ(chdir(root.c_str()), 0);
    }
    // The kit gets a relative or an absolute path with backslash separators.
    const std::string folder = c.relative ? "g\\p\\f" : join(name + "\\g\\p\\f");
    const auto create = [&](const char* file, const std::string& text) {
      FileHandle h = sys_create((folder + "\\" + file).c_str(), 0);
      ASSERT_NE(h, -1) << file;
      EXPECT_EQ(sys_write(h, text.data(), static_cast<int32_t>(text.size())), static_cast<int32_t>(text.size()));
      EXPECT_EQ(sys_close(h), 0);
    };
    // The folder's names are at hand before the swap, "x.txt" not among them.
    create("a.bin", "a");
    // Looking up x.txt here makes the kit see the folder before the swap, while no such name
    // exists.
    EXPECT_EQ(sys_attributes((folder + "\\x.txt").c_str()), -1);
    c.swap(root, folder);
    // After the swap, the create must land in the folder the path names now and reuse its X.TXT.
    create("x.txt", "mine");
    // Back to the saved folder before the checks, since c.seen is given from root.
    ASSERT_EQ(chdir(cwd), 0);
    Names names;
    for (const auto& e : fs::directory_iterator(root / c.seen)) names.insert(e.path().filename().string());
    // Only X.TXT is in the swapped-in folder: a.bin stayed in the old one, and no second spelling
    // was made.
    EXPECT_EQ(names, Names({"X.TXT"}));
    Bytes b = read_file((root / c.seen / "X.TXT").string());
    EXPECT_EQ(std::string(b.begin(), b.end()), "mine");
  }
#endif
}

// ---- folder search ---------------------------------------------------------

TEST_F(SysTest, FindFilters) {
  make("a.txt", "a");
  make("h.txt", "", SYS_ATTR_HIDDEN);
  make("r.txt", "", SYS_ATTR_READONLY);
  ASSERT_EQ(sys_mkdir(join("sub").c_str()), 0);
  const Names files{"a.txt", "h.txt", "r.txt"};
  // A search for folders also gives "." and "..".
  const Names folders{".", "..", "sub"};
  Names all = files;
  all.insert(folders.begin(), folders.end());
  struct Case {
    uint32_t filter;
    Names expected;
  } cases[] = {
      {SYS_FA_NORMAL, files},  // 128 is widened to 160: archive files come
      {SYS_FA_NORMAL | SYS_FA_ARCHIVE, files},
      {SYS_FA_ARCHIVE, files},
      {SYS_FA_DIRECTORY, folders},
      {SYS_FA_DIRECTORY | SYS_FA_NORMAL, folders},  // 144 is not widened
      {SYS_FA_HIDDEN, {"h.txt"}},
      {SYS_FA_READONLY, {"r.txt"}},
      {SYS_FA_DIRECTORY | SYS_FA_ARCHIVE, all},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("filter " + std::to_string(c.filter));
    EXPECT_EQ(find_all("*", c.filter), c.expected);
  }
  // A plain delete refuses read-only files, so r.txt is removed with force.
  EXPECT_EQ(sys_force_delete(join("r.txt").c_str()), 0);
}

TEST_F(SysTest, FindPlainFilesInAFolderOfFoldersLeavesNoSearch) {
  ASSERT_EQ(sys_mkdir(join("one").c_str()), 0);
  ASSERT_EQ(sys_mkdir(join("two").c_str()), 0);
  char name[SYS_MAX_PATH];
  std::strcpy(name, "junk");
  // With only folders present a search for plain files fails with -1 at once and empties name.
  EXPECT_EQ(sys_find_first(join("*").c_str(), SYS_FA_NORMAL, name), -1);
  EXPECT_STREQ(name, "");
  std::strcpy(name, "junk");
  // After that failure there is no search to continue: find_next fails and empties name too.
  EXPECT_EQ(sys_find_next(name), -1);
  EXPECT_STREQ(name, "");
}

TEST_F(SysTest, FindNextAfterTheEndKeepsFailing) {
  make("only.txt", "x");
  char name[SYS_MAX_PATH];
  ASSERT_EQ(sys_find_first(join("*.txt").c_str(), SYS_FA_NORMAL, name), 0);
  EXPECT_STREQ(name, "only.txt");
  // Every find_next after the end keeps failing with -1 and empties name each time.
  for (int i = 0; i < 3; ++i) {
    std::strcpy(name, "junk");
    EXPECT_EQ(sys_find_next(name), -1);
    EXPECT_STREQ(name, "");
  }
}

TEST_F(SysTest, FindMatchesWindowsWildcards) {
  for (const char* n : {"a.txt", "abc.txt", "b.TXT", "readme", "file1.txt", "file12.txt",
                        "x.txt.bak", "a.b.c"})
    make(n, "");
  struct Case {
    const char* pattern;
    Names expected;
  } cases[] = {
      {"*.txt", {"a.txt", "abc.txt", "b.TXT", "file1.txt", "file12.txt"}},
      {"a*", {"a.txt", "abc.txt", "a.b.c"}},
      {"A*.TXT", {"a.txt", "abc.txt"}},
      {"file?.txt", {"file1.txt"}},
      {"file??.txt", {"file12.txt"}},
      {"?.txt", {"a.txt", "b.TXT"}},
      {"*.*", {"a.txt", "abc.txt", "b.TXT", "readme", "file1.txt", "file12.txt", "x.txt.bak",
               "a.b.c"}},
      {"*", {"a.txt", "abc.txt", "b.TXT", "readme", "file1.txt", "file12.txt", "x.txt.bak",
             "a.b.c"}},
      {"README", {"readme"}},
      {"*e", {"readme"}},
      {"*.c", {"a.b.c"}},
      {"*.bak", {"x.txt.bak"}},
      {"readm?", {"readme"}},
      {"readme?", {}},  // '?' never matches the end of a name
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(find_all(c.pattern, SYS_FA_NORMAL), c.expected);
  }
}

TEST_F(SysTest, FindInAMissingFolderFails) {
  char name[SYS_MAX_PATH];
  std::strcpy(name, "junk");
  // 0xFF asks for every attribute; the missing folder still fails and empties name.
  EXPECT_EQ(sys_find_first(join("missing\\*").c_str(), 0xFF, name), -1);
  EXPECT_STREQ(name, "");
  // No search was started, so find_next also fails.
  EXPECT_EQ(sys_find_next(name), -1);
}

TEST_F(SysTest, NewSearchReplacesAnAbandonedOne) {
  make("a.txt", "");
  make("b.txt", "");
  ASSERT_EQ(sys_mkdir(join("sub").c_str()), 0);
  make("sub\\c.dat", "");
  char name[SYS_MAX_PATH];
  ASSERT_EQ(sys_find_first(join("*.txt").c_str(), SYS_FA_NORMAL, name), 0);
  // Abandon it after one entry; the next search starts fresh.
  ASSERT_EQ(sys_find_first(join("sub\\*").c_str(), SYS_FA_NORMAL, name), 0);
  EXPECT_STREQ(name, "c.dat");
  // find_next ends after c.dat and does not go on with b.txt from the abandoned search.
  EXPECT_EQ(sys_find_next(name), -1);
}

// ---- heap ------------------------------------------------------------------

TEST_F(SysTest, HeapWrappers) {
  // A zero-size request still gives a block, which must be freed.
  void* zero = sys_alloc(0);
  EXPECT_NE(zero, nullptr);
  sys_free(zero);
  // A negative size gives null instead of a huge request.
  EXPECT_EQ(sys_alloc(-1), nullptr);
  EXPECT_EQ(sys_alloc(INT32_MIN), nullptr);
  // sys_free takes null and does nothing.
  sys_free(nullptr);

  // realloc of null works as an allocation.
  char* p = static_cast<char*>(sys_realloc(nullptr, 4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcd", 4);
  // Growing to 1 MiB keeps the first four bytes.
  char* q = static_cast<char*>(sys_realloc(p, 1 << 20));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::memcmp(q, "abcd", 4), 0);
  // A failed realloc gives null and leaves the old block in place; q stays the live block.
  EXPECT_EQ(sys_realloc(q, -1), nullptr);
  EXPECT_EQ(std::memcmp(q, "abcd", 4), 0);  // the old block is still valid
  // Size 0 gives a block, not null, which is freed like any other.
  q = static_cast<char*>(sys_realloc(q, 0));
  ASSERT_NE(q, nullptr);
  sys_free(q);
}

// ---- platform services -----------------------------------------------------

TEST_F(SysTest, PlatformPathsKeepTheShortBufferRule) {
  using Service = int32_t (*)(char*, int32_t);
  struct Case {
    const char* name;
    Service fn;
  } cases[] = {{"module", sys_module_path}, {"current", sys_current_dir}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char full[SYS_MAX_PATH * 4];
    // The result is the length without the terminating NUL, as the strlen check confirms.
    int32_t len = c.fn(full, sizeof full);
    ASSERT_GT(len, 0);
    EXPECT_EQ(static_cast<size_t>(len), std::strlen(full));
    char small[SYS_MAX_PATH * 4];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(c.fn(small, len), len + 1);  // no room for the NUL: size needed
    // The too-small call writes nothing, not even a cut-off name.
    EXPECT_EQ(small[0], 'x');
    // With room for the NUL the call gives the length and the same text as the full call.
    EXPECT_EQ(c.fn(small, len + 1), len);
    EXPECT_STREQ(small, full);
  }
}

TEST_F(SysTest, ModulePathNamesAnExistingFile) {
  char path[SYS_MAX_PATH * 4];
  ASSERT_GT(sys_module_path(path, sizeof path), 0);
  // The path names a file, not a folder; the next check makes sure it exists at all.
  EXPECT_EQ(sys_attributes(path) & static_cast<int32_t>(SYS_FA_DIRECTORY), 0);
  EXPECT_NE(sys_attributes(path), -1);
}

// ---- fault seam --------------------------------------------------------------

#ifdef TORV_FAULT_SEAM
TEST_F(SysTest, FaultSeamFailsTheNthCall) {
  make("f.bin", "abc");
  const std::string f = join("f.bin");
  struct Case {
    const char* op;
    // Each function performs its call once and cleans up after itself, so it can run armed and
    // then unarmed.
    std::function<bool()> fails;  // performs the call; true when it failed
  } cases[] = {
      {"open", [&] {
         FileHandle h = sys_open(f.c_str(), SYS_READ);
         if (h != -1) (void)sys_close(h);
         return h == -1;
       }},
      {"create", [&] {
         FileHandle h = sys_create(join("g.bin").c_str(), 0);
         if (h != -1) (void)sys_close(h);
         return h == -1;
       }},
      {"delete", [&] { return sys_delete(join("g.bin").c_str()) == -1; }},
      {"move", [&] {
         // A move that succeeded is moved back, so f is in place when the same case runs unarmed.
         if (sys_move(f.c_str(), join("m.bin").c_str()) == -1) return true;
         EXPECT_EQ(sys_move(join("m.bin").c_str(), f.c_str()), 0);
         return false;
       }},
      {"alloc", [&] {
         void* p = sys_alloc(8);
         sys_free(p);
         return p == nullptr;
       }},
      {"realloc", [&] {
         void* p = sys_realloc(nullptr, 8);
         sys_free(p);
         return p == nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // arm(1) makes the next counted call fail; sys_fault_calls shows exactly one call was counted
    // for it.
    sys_fault_arm(1);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(sys_fault_calls(), 1);
    sys_fault_arm(0);
    // Disarmed, the same call succeeds, so the failure came from the seam alone.
    EXPECT_FALSE(c.fails());
  }
}

TEST_F(SysTest, FaultSeamReachesReadWriteSeek) {
  FileHandle h = sys_create(join("f.bin").c_str(), 0);
  ASSERT_NE(h, -1);
  char buf[4];
  // arm(2) lets the first counted call pass and fails the second.
  sys_fault_arm(2);
  EXPECT_EQ(sys_write(h, "abcd", 4), 4);
  EXPECT_EQ(sys_write(h, "abcd", 4), 0);  // the second counted call fails
  // Only the second write failed, so the file gets "abcd" twice: the final contents are
  // "abcdabcd".
  EXPECT_EQ(sys_write(h, "abcd", 4), 4);
  sys_fault_arm(1);
  // The armed seek fails, and the unarmed one after it puts the position back at 0.
  EXPECT_EQ(sys_seek(h, 0, 0), -1);
  EXPECT_EQ(sys_seek(h, 0, 0), 0);
  sys_fault_arm(1);
  // The read is armed to fail with 0; the next read gives the first four bytes.
  EXPECT_EQ(sys_read(h, buf, 4), 0);
  EXPECT_EQ(sys_read(h, buf, 4), 4);
  sys_fault_arm(0);
  EXPECT_EQ(sys_close(h), 0);
  EXPECT_EQ(contents("f.bin"), "abcdabcd");
}

TEST_F(SysTest, FaultSeamCountsLiveBlocksAndHandles) {
  const int32_t blocks = sys_live_blocks();
  const int32_t handles = sys_live_handles();
  void* a = sys_alloc(10);
  void* b = sys_realloc(nullptr, 10);
  EXPECT_EQ(sys_live_blocks(), blocks + 2);
  // Resizing keeps the same count of live blocks.
  a = sys_realloc(a, 1000);  // resizing keeps the count
  EXPECT_EQ(sys_live_blocks(), blocks + 2);
  // A failed realloc keeps a's block counted, as it is still live.
  EXPECT_EQ(sys_realloc(a, -1), nullptr);
  EXPECT_EQ(sys_live_blocks(), blocks + 2);
  sys_free(a);
  sys_free(b);
  EXPECT_EQ(sys_live_blocks(), blocks);

  FileHandle h = sys_create(join("f.bin").c_str(), 0);
  EXPECT_EQ(sys_live_handles(), handles + 1);
  // The created handle shuts out readers, and a refused open adds nothing to the count.
  EXPECT_EQ(sys_open(join("f.bin").c_str(), SYS_READ), -1);  // refused: not counted
  EXPECT_EQ(sys_live_handles(), handles + 1);
  EXPECT_EQ(sys_close(h), 0);
  // Closing -1 fails and does not lower the count.
  EXPECT_EQ(sys_close(-1), -1);
  EXPECT_EQ(sys_live_handles(), handles);
}
#endif

// ---- POSIX backend only ------------------------------------------------------

TEST_F(SysTest, PosixDrivePrefixesNeverReachTheFileSystem) {
#ifdef _WIN32
  GTEST_SKIP() << "drive prefixes are real on Windows";
#else
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The drive-like folders are made relative to the fixture's folder, so the test runs from there.
  ASSERT_EQ(chdir(dir().c_str()), 0);
  // Folders whose names look like drives, reachable if a prefix slipped through.
  for (const char* d : {"#:", "C:", "?:"}) {
    SCOPED_TRACE(d);
    // Real folders named like drives, which the kit would reach if a prefix passed through as a
    // plain name.
    ASSERT_EQ(mkdir(d, 0777), 0);
    std::string file = std::string(d) + "/x";
    write_file(file, "x");
    std::string win = std::string(d) + "\\x";
    // Every primitive refuses the drive-prefixed path rather than opening the file under these
    // folders.
    EXPECT_EQ(sys_open(win.c_str(), SYS_READ), -1);
    EXPECT_EQ(sys_create((std::string(d) + "\\y").c_str(), 0), -1);
    EXPECT_EQ(sys_attributes(win.c_str()), -1);
    EXPECT_EQ(sys_attributes(d), -1);
    EXPECT_EQ(sys_delete(win.c_str()), -1);
    char name[SYS_MAX_PATH];
    EXPECT_EQ(sys_find_first((std::string(d) + "\\*").c_str(), 0xFF, name), -1);
    EXPECT_EQ(sys_mkdir((std::string(d) + "\\z").c_str()), -1);
    // The file under the drive-like folder is still there, so no call reached it.
    EXPECT_TRUE(file_exists(file));
  }
  // The saved folder is restored for the tests that follow.
  ASSERT_EQ(chdir(cwd), 0);
#endif
}

TEST_F(SysTest, PosixAbandonedSearchesReleaseTheirDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "counts POSIX descriptors";
#else
  // Counts entries in /proc/self/fd, opendir's own descriptor and "." ".." included; that offset
  // is the same in each count, so differences are exact.
  auto open_fds = [] {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
  };
  make("a.txt", "");
  make("b.txt", "");
  char name[SYS_MAX_PATH];
  // One search is left open, so before already includes its descriptor.
  ASSERT_EQ(sys_find_first(join("*").c_str(), SYS_FA_NORMAL, name), 0);
  const int before = open_fds();
  // Fifty new searches, each replacing the last: if an abandoned one kept its descriptor, the
  // count would grow.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(sys_find_first(join("*").c_str(), SYS_FA_NORMAL, name), 0);
  EXPECT_EQ(open_fds(), before);
  // Drains the last search to its end.
  while (sys_find_next(name) == 0) {
  }
  // The finished search released its descriptor, so one fewer than before.
  EXPECT_EQ(open_fds(), before - 1);
#endif
}

TEST_F(SysTest, PosixHandlesStayOutOfThePackedRange) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows handles are not descriptors";
#else
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit wide = old;
  // The limit is raised to at least 20100 so descriptors above the packed range exist; the test is
  // skipped if it cannot be raised.
  if (wide.rlim_cur < 20100) wide.rlim_cur = 20100;
  if (wide.rlim_max < wide.rlim_cur) wide.rlim_max = wide.rlim_cur;
  if (setrlimit(RLIMIT_NOFILE, &wide) != 0) {
    GTEST_SKIP() << "the descriptor limit keeps the packed range out of reach";
  }
  make("f.bin", "x");
  // Fill every free descriptor below the packed range, so the next lands in it.
  std::vector<int> fillers;
  // Fills every free descriptor below SYS_PACKED_FIRST with a copy of 0, so the lowest free
  // descriptor the system would hand out next is in or above the range.
  for (int fd = 0; fd < SYS_PACKED_FIRST; ++fd) {
    // F_GETFD fails only for a descriptor not in use, so only free ones are filled.
    if (fcntl(fd, F_GETFD) != -1) continue;
    if (dup2(0, fd) == fd) fillers.push_back(fd);
  }
  FileHandle h = sys_open(join("f.bin").c_str(), SYS_READ);
  FileHandle c = sys_create(join("g.bin").c_str(), 0);
  // The fillers are closed only after both kit handles are open.
  for (int fd : fillers) close(fd);
  ASSERT_NE(h, -1);
  ASSERT_NE(c, -1);
  EXPECT_TRUE(h < SYS_PACKED_FIRST || h > SYS_PACKED_LAST) << h;
  EXPECT_TRUE(c < SYS_PACKED_FIRST || c > SYS_PACKED_LAST) << c;
  // The handle given back has close-on-exec set.
  EXPECT_EQ(fcntl(h, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char b = 0;
  // The handle still reads the file's byte, so whatever the backend did to keep it out of the
  // range left it working.
  EXPECT_EQ(sys_read(h, &b, 1), 1);
  EXPECT_EQ(b, 'x');
  // Handles in the range are refused without touching whatever owns them.
  EXPECT_EQ(sys_read(SYS_PACKED_FIRST, &b, 1), 0);
  // Closing a value inside the range fails with -1.
  EXPECT_EQ(sys_close(SYS_PACKED_LAST), -1);
  EXPECT_EQ(sys_close(h), 0);
  EXPECT_EQ(sys_close(c), 0);
  // The lock went with the moved descriptor: the file opens for writing again.
  FileHandle w = sys_open(join("f.bin").c_str(), SYS_WRITE);
  EXPECT_NE(w, -1);
  EXPECT_EQ(sys_close(w), 0);
  (void)setrlimit(RLIMIT_NOFILE, &old);
#endif
}

TEST_F(SysTest, WindowsHandlesStayOutOfThePackedRange) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX descriptors have a test of their own";
#else
  make("f.bin", "x");
  // Handle values go up in steps of 4 as handles stay open, so holding enough
  // of them brings the next ones to the packed range and past it.
  std::vector<FileHandle> held;
  // Opens read handles until one is past SYS_PACKED_LAST, 20000 are held, or an open fails.
  while (held.empty() || (held.back() <= SYS_PACKED_LAST && held.size() < 20000)) {
    const FileHandle h = sys_open(join("f.bin").c_str(), SYS_READ);
    if (h == -1) break;
    held.push_back(h);
  }
  const FileHandle c = sys_create(join("g.bin").c_str(), 0);
  ASSERT_NE(c, -1);
  held.push_back(c);
  ASSERT_GT(held.size(), 2u);
  // The second-to-last entry is the last sys_open handle; it must be past the range, or the loop
  // stopped for another reason.
  EXPECT_GT(held[held.size() - 2], SYS_PACKED_LAST) << "ran out of handles first";
  // No handle, opened or created, falls inside the packed range.
  for (FileHandle h : held) EXPECT_TRUE(h < SYS_PACKED_FIRST || h > SYS_PACKED_LAST) << h;
  char b = 0;
  // The handle above the range still reads the file.
  EXPECT_EQ(sys_read(held[held.size() - 2], &b, 1), 1);
  EXPECT_EQ(b, 'x');
  EXPECT_EQ(sys_write(c, "y", 1), 1);
  // Every held handle closes, the created one included, which saves its "y".
  for (FileHandle h : held) EXPECT_EQ(sys_close(h), 0);
  EXPECT_EQ(contents("g.bin"), "y");
#endif
}

TEST_F(SysTest, PosixWindowsDirComesFromTheEnvironment) {
#ifdef _WIN32
  GTEST_SKIP() << "the real Windows folder is asked on Windows";
#else
  // The old value is copied into keep, because the string that getenv points to may not survive
  // setenv.
  const char* saved = std::getenv("TORVANE_WINDIR");
  std::string keep = saved ? saved : "";
  char buf[SYS_MAX_PATH];
  unsetenv("TORVANE_WINDIR");
  // With the variable unset the call gives 0.
  EXPECT_EQ(sys_windows_dir(buf, sizeof buf), 0);
  setenv("TORVANE_WINDIR", "/srv/win", 1);
  // The result is the length of the value, 8 here.
  EXPECT_EQ(sys_windows_dir(buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "/srv/win");
  std::strcpy(buf, "same");
  // A buffer of 8 leaves no room for the NUL: the call gives 9, the size needed, and leaves "same"
  // in place.
  EXPECT_EQ(sys_windows_dir(buf, 8), 9);
  EXPECT_STREQ(buf, "same");
  // The variable is put back as it was, or removed if it was unset.
  if (saved)
    setenv("TORVANE_WINDIR", keep.c_str(), 1);
  else
    unsetenv("TORVANE_WINDIR");
#endif
}
