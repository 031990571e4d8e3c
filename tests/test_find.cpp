// Directory search over archives and real folders: archives are built byte
// by byte (tests/support/pak_bytes.h); results are collected call by call.
#include "kit/sys.h"
#include "pak/pak.h"
#include "pak/pak_internal.h"
#include "pak/vf.h"
#include "tests/support/pak_bytes.h"
#include "tests/support/pak_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

class FindTest : public PakFixture {
 protected:
  int32_t mount(const std::string& name, const std::vector<PakEntry>& entries,
                const PakLayout& layout = {}, int32_t mode = SYS_READ) {
    const std::string path = join(name);
    write_file(path, pak_archive_bytes(entries, layout));
    return pak_mount(path.c_str(), mode);
  }

  // Every name a search yields, in order; the search must then keep giving -1.
  static Names collect(const std::string& pattern, uint32_t filter = SYS_FA_NORMAL) {
    Names out;
    char name[VF_FIND_BUFFER_SIZE];
    if (vf_find_first(pattern.c_str(), filter, name) != 0) return out;
    out.emplace_back(name);
    while (out.size() < 100 && vf_find_next(name) == 0) out.emplace_back(name);
    EXPECT_EQ(vf_find_next(name), -1) << "a finished search must stay finished";
    return out;
  }

  // Real files in the temp folder.
  void touch(const std::string& name) { write_file(join(name), std::string_view("x")); }
};

PakEntry file(const std::string& name, size_t size = 10, bool deleted = false) {
  return {name, pak_pattern(size, static_cast<uint8_t>(name.size())), deleted};
}

TEST_F(FindTest, MarkerFoundInAnyCaseAndFolderFilterRefused) {
  PakLayout update_pack;
  update_pack.first_drive = '?';
  update_pack.last_drive = '@';
  update_pack.compressed = true;
  ASSERT_GE(mount("TORVUPD.PAK", {file("@:\\readme.txt"), file("@:\\update0.txt")}, update_pack), 0);

  struct Case {
    const char* pattern;
    uint32_t filter;
    int32_t result;
    const char* name;
  };
  const Case cases[] = {
      {"@:\\UPDATE0.TXT", 128, 0, "update0.txt"},  // the stored spelling comes back
      {"@:\\update0.txt", 0x20, 0, "update0.txt"},
      {"@:\\UPDATE0.TXT", 0, 0, "update0.txt"},
      {"@:\\UPDATE0.TXT", 16, -1, ""},    // archives hold no folders
      {"@:\\UPDATE0.TXT", 0x90, -1, ""},
      {"?:\\UPDATE0.TXT", 128, 0, "update0.txt"},  // '?' is a wildcard, the drive too
      {"@:\\UPDATE1.TXT", 128, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " filter " + std::to_string(c.filter));
    char name[VF_FIND_BUFFER_SIZE];
    std::strcpy(name, "untouched");
    EXPECT_EQ(vf_find_first(c.pattern, c.filter, name), c.result);
    // An archive search writes the buffer only on success.
    EXPECT_STREQ(name, c.result == 0 ? c.name : "untouched");
  }
}

TEST_F(FindTest, TwoArchivesGiveHigherSlotNewestFirstThenLowerSlot) {
  PakLayout raw_with_filler;
  raw_with_filler.filler = 0xAA;  // junk in reserved bytes and after every name's NUL
  ASSERT_EQ(mount("low.pak",
                  {file("#:\\a.txt"), file("#:\\b.dat", 5, true), file("#:\\dir\\x.txt"),
                   file("#:\\README")},
                  raw_with_filler),
            0);
  PakLayout compressed;
  compressed.compressed = true;
  ASSERT_EQ(mount("high.pak", {file("#:\\c.txt"), file("#:\\d.txt")}, compressed), 1);

  EXPECT_EQ(collect("#:\\*.*"), (Names{"d.txt", "c.txt", "README", "a.txt"}));
  EXPECT_EQ(collect("#:\\A.TXT"), (Names{"a.txt"}));
}

// One archive, many patterns: wildcard rules, exact names without regard to
// case, names in folders and the order newest first.
TEST_F(FindTest, PatternsMatchStoredNames) {
  ASSERT_EQ(mount("m.pak", {file("#:\\a.txt"), file("#:\\abc"), file("#:\\a.doc"),
                            file("#:\\a.txt.bak"), file("#:\\dir\\x.txt"), file("#:\\FILE2.TXT"),
                            file("#:\\file10.txt")}),
            0);
  struct Case {
    const char* pattern;
    Names names;
  };
  const Case cases[] = {
      {"#:\\*.*", {"file10.txt", "FILE2.TXT", "a.txt.bak", "a.doc", "abc", "a.txt"}},
      {"#:\\*.TXT", {"file10.txt", "FILE2.TXT", "abc", "a.txt"}},
      {"#:\\*", {"file10.txt", "FILE2.TXT", "dir\\x.txt", "a.txt.bak", "a.doc", "abc", "a.txt"}},
      {"#:\\a*.txt", {"abc", "a.txt"}},
      {"#:\\file?.txt", {"FILE2.TXT"}},
      {"#:\\a.tx?", {"a.txt"}},
      {"#:\\A.TXT", {"a.txt"}},
      {"#:\\file2.txt", {"FILE2.TXT"}},
      {"#:\\a.tx", {}},
      {"#:\\dir\\*.*", {"x.txt"}},
      {"#:\\DIR\\X.TXT", {"x.txt"}},
      // '?' is a byte, never the end of the name: the zeros behind "abc"'s
      // NUL must not complete the match.
      {"#:\\abc?", {}},
      {"#:\\abc??", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(collect(c.pattern), c.names);
  }
}

TEST_F(FindTest, PathFormsJoinPatternFolderAndName) {
  ASSERT_EQ(mount("p.pak", {file("#:\\a.txt"), file("#:\\dir\\x.txt"), file("#:\\dir\\y.bin")}), 0);
  char path[VF_FIND_BUFFER_SIZE];
  ASSERT_EQ(vf_find_first_path("#:\\*.*", SYS_FA_NORMAL, path), 0);
  EXPECT_STREQ(path, "#:\\a.txt");
  EXPECT_EQ(vf_find_next_path(path), -1);

  ASSERT_EQ(vf_find_first_path("#:\\dir\\*.*", SYS_FA_NORMAL, path), 0);
  EXPECT_STREQ(path, "#:\\dir\\y.bin");
  ASSERT_EQ(vf_find_next_path(path), 0);
  EXPECT_STREQ(path, "#:\\dir\\x.txt");
  EXPECT_EQ(vf_find_next_path(path), -1);

  // A real folder: the pattern's folder, then the bare name.
  touch("one.txt");
  touch("two.txt");
  touch("three.dat");
  std::set<std::string> got;
  const std::string pattern = join("*.txt");
  if (vf_find_first_path(pattern.c_str(), SYS_FA_NORMAL, path) == 0) {
    got.insert(path);
    while (got.size() < 10 && vf_find_next_path(path) == 0) got.insert(path);
  }
  EXPECT_EQ(got, (std::set<std::string>{join("one.txt"), join("two.txt")}));
}

TEST_F(FindTest, StripDriveCutsTheStoredFolder) {
  pak_set_strip_drive(1);
  ASSERT_EQ(mount("s.pak", {file("dir\\a.txt"), file("b.txt")}), 0);
  EXPECT_EQ(collect("#:\\dir\\*.*"), (Names{"a.txt"}));
  EXPECT_EQ(collect("#:\\*.*"), (Names{"b.txt"}));
  char path[VF_FIND_BUFFER_SIZE];
  ASSERT_EQ(vf_find_first_path("#:\\dir\\*.*", SYS_FA_NORMAL, path), 0);
  EXPECT_STREQ(path, "#:\\dir\\a.txt");
}

TEST_F(FindTest, PatternOf260BytesIsRefusedAndEndsTheSearch) {
  ASSERT_EQ(mount("l.pak", {file("#:\\a.txt"), file("#:\\b.txt"), file("#:\\c.txt")}), 0);
  // 259 bytes is still a pattern: '*' ends it, so every name matches.
  const std::string longest = "#:\\*" + std::string(253, 'q') + "\\*";
  ASSERT_EQ(longest.size(), 259u);
  const std::string too_long = longest + "x";
  char name[VF_FIND_BUFFER_SIZE];
  char path[VF_FIND_BUFFER_SIZE];

  EXPECT_EQ(vf_find_first(longest.c_str(), SYS_FA_NORMAL, name), 0);

  // An archive search was running: the refused pattern must not let it go on.
  ASSERT_EQ(vf_find_first("#:\\*.*", SYS_FA_NORMAL, name), 0);
  EXPECT_EQ(vf_find_first(too_long.c_str(), SYS_FA_NORMAL, name), -1);
  EXPECT_EQ(vf_find_next(name), -1);
  EXPECT_EQ(vf_find_first_path(too_long.c_str(), SYS_FA_NORMAL, path), -1);

  // Nor a real-folder search.
  touch("r1.txt");
  touch("r2.txt");
  ASSERT_EQ(vf_find_first(join("*.txt").c_str(), SYS_FA_NORMAL, name), 0);
  EXPECT_EQ(vf_find_first(too_long.c_str(), SYS_FA_NORMAL, name), -1);
  EXPECT_EQ(vf_find_next(name), -1);
}

TEST_F(FindTest, FailedStartLeavesNothingForFindNext) {
  ASSERT_EQ(mount("f.pak", {file("#:\\a.txt"), file("#:\\b.txt"), file("#:\\c.txt")}), 0);
  char name[VF_FIND_BUFFER_SIZE];
  struct Case {
    const char* what;
    const char* pattern;
    uint32_t filter;
  };
  const Case cases[] = {
      {"no match", "#:\\missing.xyz", SYS_FA_NORMAL},
      {"folder filter", "#:\\*.*", SYS_FA_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // After an archive search.
    ASSERT_EQ(vf_find_first("#:\\*.*", SYS_FA_NORMAL, name), 0);
    EXPECT_EQ(vf_find_first(c.pattern, c.filter, name), -1);
    EXPECT_EQ(vf_find_next(name), -1);
    // After a real-folder search that still has entries.
    touch("r1.txt");
    touch("r2.txt");
    ASSERT_EQ(vf_find_first(join("*.txt").c_str(), SYS_FA_NORMAL, name), 0);
    EXPECT_EQ(vf_find_first(c.pattern, c.filter, name), -1);
    EXPECT_EQ(vf_find_next(name), -1);
  }
}

TEST_F(FindTest, FolderPartLongerThanNameGivesEmptyName) {
  ASSERT_EQ(mount("e.pak", {file("#:\\a.txt")}), 0);
  // The '*' takes the whole rest of the pattern, so the 67-byte folder part
  // matches a name of 8 bytes.
  const std::string pattern = "#:\\*" + std::string(62, 'A') + "\\*";
  char name[VF_FIND_BUFFER_SIZE];
  std::memset(name, 'Z', sizeof name);
  ASSERT_EQ(vf_find_first(pattern.c_str(), SYS_FA_NORMAL, name), 0);
  EXPECT_STREQ(name, "");
  char path[VF_FIND_BUFFER_SIZE];
  ASSERT_EQ(vf_find_first_path(pattern.c_str(), SYS_FA_NORMAL, path), 0);
  EXPECT_EQ(std::string(path), pattern.substr(0, pattern.size() - 1));
}

TEST_F(FindTest, ResumeSurvivesADirectoryThatGrows) {
  ASSERT_EQ(mount("g.pak", {file("#:\\a.txt"), file("#:\\b.txt"), file("#:\\c.txt")}, {},
                  SYS_READWRITE),
            0);
  char name[VF_FIND_BUFFER_SIZE];
  ASSERT_EQ(vf_find_first("#:\\*.*", SYS_FA_NORMAL, name), 0);
  EXPECT_STREQ(name, "c.txt");
  // Room for 23 records after the mount: 30 more move the directory.
  for (int i = 0; i < 30; ++i) {
    const std::string p = "#:\\n" + std::to_string(i) + ".bin";
    const FileHandle h = vf_create(p.c_str(), 0);
    ASSERT_NE(h, -1);
    EXPECT_EQ(vf_close(h), 0);
  }
  ASSERT_EQ(vf_find_next(name), 0);
  EXPECT_STREQ(name, "b.txt");
  ASSERT_EQ(vf_find_next(name), 0);
  EXPECT_STREQ(name, "a.txt");
  EXPECT_EQ(vf_find_next(name), -1);
}

TEST_F(FindTest, UnmountDuringSearchEndsIt) {
  const int32_t slot = mount("u.pak", {file("#:\\a.txt"), file("#:\\b.txt")});
  ASSERT_EQ(slot, 0);
  char name[VF_FIND_BUFFER_SIZE];
  ASSERT_EQ(vf_find_first("#:\\*.*", SYS_FA_NORMAL, name), 0);
  pak_unmount(slot);
  EXPECT_EQ(vf_find_next(name), -1);
}

TEST_F(FindTest, RealFolderSearchGivesBareNames) {
  touch("one.txt");
  touch("two.txt");
  touch("x.dat");
  ASSERT_EQ(sys_mkdir(join("sub.txt").c_str()), 0);
  Names got = collect(join("*.txt"), SYS_FA_NORMAL);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Names{"one.txt", "two.txt"}));
  got = collect(join("*.txt"), SYS_FA_DIRECTORY);
  EXPECT_EQ(got, (Names{"sub.txt"}));
}

// A real path that would not fit 260 bytes fails that call only; the
// search goes on with the names that fit.
TEST_F(FindTest, ResultPathTooLongFailsOnlyThatCall) {
  const size_t folder_len = 240;  // the folder part with its trailing '\'
  if (dir().size() + 2 >= folder_len) GTEST_SKIP() << "temp folder path too long";
  const std::string sub(folder_len - dir().size() - 2, 's');
  std::filesystem::create_directory(std::filesystem::path(dir()) / sub);
  const std::string folder = join(sub) + "\\";
  ASSERT_EQ(folder.size(), folder_len);
  const Names fits = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& n : fits) touch(sub + "\\" + n);
  const std::string long_name = sub + "\\" + std::string(20, 'L') + ".txt";  // 240 + 24 bytes
  touch(long_name);
  touch(sub + "\\" + std::string(30, 'M') + ".txt");
  if (!file_exists(join(long_name))) GTEST_SKIP() << "the file system refuses paths over 259 bytes";

  std::set<std::string> got;
  int failures = 0;
  char path[VF_FIND_BUFFER_SIZE];
  const std::string pattern = folder + "*.txt";
  for (int call = 0; call < 5; ++call) {
    const int32_t r = call == 0 ? vf_find_first_path(pattern.c_str(), SYS_FA_NORMAL, path)
                                : vf_find_next_path(path);
    if (r == 0) {
      EXPECT_LT(std::strlen(path), static_cast<size_t>(VF_FIND_BUFFER_SIZE));
      got.insert(path);
    } else {
      ++failures;
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{folder + "a.txt", folder + "b.txt", folder + "c.txt"}));
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(vf_find_next_path(path), -1);
}

}  // namespace
