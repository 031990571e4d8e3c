// Path string operations: scanning real paths by character and packed names
// byte by byte, capacities, and the module path as command word 0.
#include "kit/sys.h"
#include "tests/support/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct PartCase {
  const char* src;
  const char* dir;    // path_dir_part; nullptr = null result
  const char* file;   // path_file_part
  const char* ext;    // path_extension
  int32_t ext_result;
};

const PartCase PART_CASES[] = {
    {"#:\\Torvane.exe", "#:\\", "Torvane.exe", "exe", 4},
    {"C:", "C:", "", "", 0},
    {"Torvane.exe", "", "Torvane.exe", "exe", 4},
    {"", nullptr, "", "", 0},
    {"C:\\game\\Torvane.EXE", "C:\\game\\", "Torvane.EXE", "EXE", 4},
    {"C:\\game\\", "C:\\game\\", "", "", 0},
    {"C:\\a.b\\file.tar.gz", "C:\\a.b\\", "file.tar.gz", "tar.gz", 7},
    {"C:\\a.b\\file", "C:\\a.b\\", "file", "", 0},
    {"C:\\a\\file.", "C:\\a\\", "file.", "", 1},
    {"/srv/game/data.pak", "/srv/game/", "data.pak", "pak", 4},
    {"C:dir/x\\y.z", "C:dir/x\\", "y.z", "z", 2},
};

}  // namespace

TEST(PathTest, PartsSplitAtTheLastSeparator) {
  for (const PartCase& c : PART_CASES) {
    SCOPED_TRACE(c.src);
    char dst[SYS_MAX_PATH];
    std::memset(dst, 'x', sizeof dst);
    char* r = path_dir_part(dst, c.src);
    if (c.dir) {
      EXPECT_EQ(r, dst);
      EXPECT_STREQ(dst, c.dir);
    } else {
      EXPECT_EQ(r, nullptr);
      EXPECT_STREQ(dst, "");
    }
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(path_file_part(dst, c.src), static_cast<int32_t>(std::strlen(c.file) + 1));
    EXPECT_STREQ(dst, c.file);
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(path_extension(dst, c.src), c.ext_result);
    EXPECT_STREQ(dst, c.ext);
  }
}

// Whether real paths are scanned by character here: in the Windows build
// under code page 936. Natively they are UTF-8, scanned byte by byte.
// Returns false with the reason in *skip when the Windows build runs under
// another code page, whose double-byte characters these cases do not use.
bool scans_gbk_by_character(std::string* skip) {
  if (host_is_posix()) return false;
  if (host_ansi_code_page() == 936) return true;
  *skip = "the ANSI code page is " + std::to_string(host_ansi_code_page()) +
          ", not 936 (GBK): run the Windows tests under LANG=zh_CN.UTF-8";
  return false;
}

// 誠 is D5 5C in GBK: its second byte is the byte of '\'.
#define CHENG "\xD5\x5C"

// A path that holds a GBK character whose second byte is 0x5C: where the
// real-path calls split it when they scan by character (GBK), and where
// they and the packed forms split it byte by byte.
struct DoubleByteCase {
  const char* src;
  const char* gbk_dir;   // dir part scanned by character
  const char* gbk_file;  // file part scanned by character
  const char* byte_dir;  // dir part scanned byte by byte
  const char* byte_file;
  const char* gbk_backslashed;   // path_add_backslash by character
  const char* byte_backslashed;  // byte by byte
};

const DoubleByteCase DOUBLE_BYTE_CASES[] = {
    // A game folder ending in the character.
    {"C:\\game " CHENG, "C:\\", "game " CHENG, "C:\\game " CHENG, "",
     "C:\\game " CHENG "\\", "C:\\game " CHENG},
    {"C:\\" CHENG "a.txt", "C:\\", CHENG "a.txt", "C:\\" CHENG, "a.txt",
     "C:\\" CHENG "a.txt\\", "C:\\" CHENG "a.txt\\"},
    // A real separator after the character is one on both scans.
    {"C:\\" CHENG "\\TORVANE.EXE", "C:\\" CHENG "\\", "TORVANE.EXE", "C:\\" CHENG "\\",
     "TORVANE.EXE", "C:\\" CHENG "\\TORVANE.EXE\\", "C:\\" CHENG "\\TORVANE.EXE\\"},
    {"C:\\" CHENG "\\", "C:\\" CHENG "\\", "", "C:\\" CHENG "\\", "", "C:\\" CHENG "\\",
     "C:\\" CHENG "\\"},
    // Two characters in a row, the second one's trail byte the last byte.
    {"D:\\\xD6\xD2" CHENG, "D:\\", "\xD6\xD2" CHENG, "D:\\\xD6\xD2" CHENG, "",
     "D:\\\xD6\xD2" CHENG "\\", "D:\\\xD6\xD2" CHENG},
    // A lead byte with nothing behind it is one byte: the string ends there.
    {"C:\\a\\\xD5", "C:\\a\\", "\xD5", "C:\\a\\", "\xD5", "C:\\a\\\xD5\\", "C:\\a\\\xD5\\"},
};

TEST(PathTest, DoubleByteCharactersAreOneCharacterInRealPaths) {
  std::string skip;
  const bool gbk = scans_gbk_by_character(&skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  for (const DoubleByteCase& c : DOUBLE_BYTE_CASES) {
    SCOPED_TRACE(c.src);
    const char* dir = gbk ? c.gbk_dir : c.byte_dir;
    const char* file = gbk ? c.gbk_file : c.byte_file;
    char dst[SYS_MAX_PATH];
    EXPECT_EQ(path_dir_part(dst, c.src), dst);
    EXPECT_STREQ(dst, dir);
    EXPECT_EQ(path_file_offset(c.src), static_cast<int32_t>(std::strlen(dir)));
    EXPECT_EQ(path_file_part(dst, c.src), static_cast<int32_t>(std::strlen(file) + 1));
    EXPECT_STREQ(dst, file);
    std::strcpy(dst, c.src);
    EXPECT_EQ(path_add_backslash(dst, SYS_MAX_PATH), 0);
    EXPECT_STREQ(dst, gbk ? c.gbk_backslashed : c.byte_backslashed);

    // Packed names keep the byte-wise rules on every build.
    EXPECT_EQ(path_packed_dir_part(dst, c.src), dst);
    EXPECT_STREQ(dst, c.byte_dir);
    std::strcpy(dst, c.src);
    EXPECT_EQ(path_packed_add_backslash(dst, SYS_MAX_PATH), 0);
    EXPECT_STREQ(dst, c.byte_backslashed);
  }
  // The extension is looked for in the file part the scan finds: "a.b誠c"
  // by character, "c" byte by byte.
  char ext[SYS_MAX_PATH];
  EXPECT_EQ(path_extension(ext, "C:\\a.b" CHENG "c"), gbk ? 5 : 0);
  EXPECT_STREQ(ext, gbk ? "b" CHENG "c" : "");
}

TEST(PathTest, PartsInPlace) {
  char buf[SYS_MAX_PATH] = "C:\\game\\Torvane.exe";
  EXPECT_EQ(path_dir_part(buf, buf), buf);
  EXPECT_STREQ(buf, "C:\\game\\");

  std::strcpy(buf, "C:\\game\\Torvane.exe");
  EXPECT_EQ(path_file_part(buf, buf), 12);
  EXPECT_STREQ(buf, "Torvane.exe");

  std::strcpy(buf, "C:\\game\\a.tar.gz");
  EXPECT_EQ(path_extension(buf, buf), 7);
  EXPECT_STREQ(buf, "tar.gz");
}

TEST(PathTest, AddBackslash) {
  struct Case {
    const char* in;
    int32_t capacity;
    int32_t result;
    const char* out;
  } cases[] = {
      {"", 260, 0, ""},
      {"C:\\", 260, 0, "C:\\"},
      {"C:\\game", 260, 0, "C:\\game\\"},
      {"/srv/game/", 260, 0, "/srv/game/"},
      {"C:", 260, 0, "C:\\"},
      {"C:\\game", 9, 0, "C:\\game\\"},   // exactly fits with the NUL
      {"C:\\game", 8, -1, "C:\\game"},    // one byte short: unchanged
      {"C:\\game", 0, -1, "C:\\game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " cap " + std::to_string(c.capacity));
    char buf[SYS_MAX_PATH];
    std::memset(buf, 'x', sizeof buf);
    std::strcpy(buf, c.in);
    EXPECT_EQ(path_add_backslash(buf, c.capacity), c.result);
    EXPECT_STREQ(buf, c.out);
    if (c.result != 0) {
      EXPECT_EQ(buf[std::strlen(c.in) + 1], 'x');
    }
  }
}

TEST(PathTest, ReplaceExtension) {
  struct Case {
    const char* in;
    const char* ext;
    int32_t capacity;
    int32_t result;
    const char* out;
  } cases[] = {
      {"C:\\game\\data.pak", ".BAK", 260, 0, "C:\\game\\data.BAK"},
      {"C:\\my.dir\\data", ".BAK", 260, 0, "C:\\my.BAK"},
      {"C:\\game\\data", ".BAK", 260, 0, "C:\\game\\data.BAK"},
      {"a.b.c", ".d", 260, 0, "a.b.d"},
      {"data.pak", "", 260, 0, "data"},
      {"data.pak", ".BAKUP", 12, 0, "data.BAKUP"},   // 10 bytes + NUL in 12
      {"data.pak", ".BAKUPS", 12, 0, "data.BAKUPS"},  // exactly 12
      {"data.pak", ".BAKUPSX", 12, -1, "data.pak"},  // one past: unchanged
      {"data", ".pak", 8, -1, "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " + " + c.ext);
    char buf[SYS_MAX_PATH];
    std::strcpy(buf, c.in);
    EXPECT_EQ(path_replace_extension(buf, c.capacity, c.ext), c.result);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(PathTest, CommandWords) {
  // A blank, -a, two blanks, /b, one blank, c.
  const char* line = " -a  /b c";
  const char* expected[] = {"a", "b", "c", ""};
  for (int32_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    char dst[SYS_MAX_PATH];
    std::strcpy(dst, "junk");
    path_command_word(line, n, dst, sizeof dst);
    EXPECT_STREQ(dst, expected[n - 1]);
  }
}

TEST(PathTest, CommandWordEdges) {
  struct Case {
    const char* line;
    int32_t n;
    int32_t capacity;
    const char* out;
  } cases[] = {
      {"--x y", 1, 260, "-x"},          // only one leading dash goes
      {"//x", 1, 260, "/x"},
      {"a\tb c", 1, 260, "a\tb"},       // tabs do not separate
      {"\"a b\" c", 2, 260, "b\""},     // quotes mean nothing
      {"", 1, 260, ""},
      {"   ", 1, 260, ""},
      {"a b", 3, 260, ""},
      {"abc def", 1, 4, "abc"},          // fits exactly
      {"abcd def", 1, 4, ""},            // too long: empty, not cut
      {"a b", -1, 260, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.line + "] n=" + std::to_string(c.n));
    char dst[SYS_MAX_PATH + 1];
    std::memset(dst, 'x', sizeof dst);
    path_command_word(c.line, c.n, dst, c.capacity);
    EXPECT_STREQ(dst, c.out);
    EXPECT_EQ(dst[c.capacity], 'x') << "wrote past the capacity";
  }
}

TEST(PathTest, CommandWordZeroIsTheModulePath) {
  char module[SYS_MAX_PATH];
  int32_t len = sys_module_path(module, sizeof module);
  ASSERT_GT(len, 0);
  ASSERT_LT(len, SYS_MAX_PATH);

  char dst[SYS_MAX_PATH];
  path_command_word("ignored words here", 0, dst, sizeof dst);
  EXPECT_STREQ(dst, module);

  // A buffer that cannot hold the whole path gives an empty result, not a cut one.
  std::memset(dst, 'x', sizeof dst);
  path_command_word("", 0, dst, len);
  EXPECT_STREQ(dst, "");
  path_command_word("", 0, dst, len + 1);
  EXPECT_STREQ(dst, module);
}

TEST(PathTest, NextInList) {
  const char list[] = "one\0two\0\0";
  const char* s = list;
  s = path_next_in_list(s);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "two");
  EXPECT_EQ(path_next_in_list(s), nullptr);
}
