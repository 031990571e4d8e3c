// Configuration reader: tokenizer, passes, loading with includes and defines,
// queries and integer helpers.
#include "cfg/cfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/sys_fault.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class CfgTest : public KitFixture {
 protected:
  void SetUp() override {
    KitFixture::SetUp();
    cwd_ = fs::current_path();
    cfg_set_include_folder(nullptr);
  }
  void TearDown() override {
    cfg_free();
    pak_unmount_all();
    fs::current_path(cwd_);
    KitFixture::TearDown();
  }
  // A folder inside the test folder (Windows form, no trailing '\').
  std::string folder(const std::string& name) const {
    fs::path p(dir());
    size_t from = 0;
    for (size_t at; (at = name.find('\\', from)) != std::string::npos; from = at + 1)
      p /= name.substr(from, at - from);
    fs::create_directories(p / name.substr(from));
    return join(name);
  }
  fs::path cwd_;
};

std::string get_text(const char* key, int32_t n, int32_t section) {
  char buf[512];
  return cfg_get_text(key, n, section, buf, sizeof buf) ? std::string(buf) : "<miss>";
}

std::string define_text(const char* name) {
  char buf[512];
  return cfg_define_text(buf, sizeof buf, name) ? std::string(buf) : "<miss>";
}

// ---- tokenizer -------------------------------------------------------------------

struct TokenCase {
  const char* text;  // one line; CR LF is appended
  CfgTokenKind kind;
  const char* name;
  const char* value;  // null: no value
};

TEST(CfgTokenTest, WorkedExamplesTable) {
  const TokenCase cases[] = {
      {"[INI]", CFG_SECTION, "INI", nullptr},
      {"[ INI ]", CFG_SECTION, " INI ", nullptr},
      {"[INI", CFG_SECTION, "INI", nullptr},
      {"[A] trailing text", CFG_SECTION, "A", nullptr},
      {"[A;x]", CFG_SECTION, "A", nullptr},
      {"[]", CFG_SECTION, "", nullptr},
      {"GAMEDIR = C:\\Game", CFG_KEY, "GAMEDIR", "C:\\Game"},
      {"GAMEDIR C:\\Game", CFG_KEY, "GAMEDIR", "C:\\Game"},
      {"\tkey\t=\tv a l \t", CFG_KEY, "key", "v a l"},
      {"k == v", CFG_KEY, "k", "v"},
      {"k v = w", CFG_KEY, "k", "v = w"},
      {"=v", CFG_KEY, "", "v"},
      {"k", CFG_KEY, "k", nullptr},
      {"k = ;note", CFG_KEY, "k", nullptr},
      {"k = v // note", CFG_KEY, "k", "v"},
      {"k = a//b", CFG_KEY, "k", "a"},
      {"a/b=c/d", CFG_KEY, "a/b", "c/d"},
      {"k = \"q;\"", CFG_KEY, "k", "\"q"},
      {"k = a\tb", CFG_KEY, "k", "a\tb"},
      {"#define X 5", CFG_KEY, "X", "5"},
      {"#DEFINE\tY\t7", CFG_KEY, "Y", "7"},
      {"#define", CFG_END, nullptr, nullptr},
      {"#define   ", CFG_END, nullptr, nullptr},
      {"#define=3", CFG_KEY, "", "3"},
      {"#define;x", CFG_KEY, "", nullptr},
      {"#define //x", CFG_KEY, "", nullptr},
      {"#definex 1", CFG_KEY, "1", nullptr},
      {"#include limits.h ; comment", CFG_DIRECTIVE, "include", "limits.h"},
      {"#Include=a b.ini", CFG_DIRECTIVE, "Include", "a b.ini"},
      {"#include", CFG_DIRECTIVE, "include", nullptr},
      {"# include x", CFG_DIRECTIVE, "", "include x"},
      {"#pragma once", CFG_DIRECTIVE, "pragma", "once"},
      {"; comment", CFG_END, nullptr, nullptr},
      {"// comment", CFG_END, nullptr, nullptr},
      {"   \t", CFG_END, nullptr, nullptr},
      {"", CFG_END, nullptr, nullptr},
      {"[A\nk=1\n", CFG_SECTION, "A\nk", nullptr},
      {"a=1\nb=2\n", CFG_KEY, "a", "1\nb=2\n"},
      {"FOO\nBAR=1\n", CFG_KEY, "FOO\nBAR", "1\n"},
      {"k=v\rj=w\r", CFG_KEY, "k", "v"},
      {"; c\r[S]\r", CFG_END, nullptr, nullptr},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    std::string buf = std::string(c.text) + "\r\n";
    const int32_t len = static_cast<int32_t>(buf.size());
    int32_t pos = 0, name = -1, value = -1;
    const CfgTokenKind kind = cfg_next_token(buf.data(), &pos, len, &name, &value, buf.data());
    ASSERT_EQ(kind, c.kind);
    if (kind == CFG_END) {
      EXPECT_EQ(pos, 0);
      EXPECT_EQ(name, 0);
      EXPECT_EQ(value, 0);
      continue;
    }
    EXPECT_EQ(std::string(buf.data() + name), c.name);
    if (c.value) {
      ASSERT_NE(value, 0);
      EXPECT_EQ(std::string(buf.data() + value), c.value);
    } else {
      EXPECT_EQ(value, 0);
    }
    int32_t n2 = -1, v2 = -1;
    EXPECT_EQ(cfg_next_token(buf.data(), &pos, len, &n2, &v2, buf.data()), CFG_END);
  }
}

TEST(CfgTokenTest, OffsetsAreFromBaseAndPosResumes) {
  std::string buf = "xx[S]\r\nk=v\r\n";
  int32_t pos = 0, name = 0, value = 0;
  char* region = buf.data() + 2;
  const int32_t len = static_cast<int32_t>(buf.size()) - 2;
  ASSERT_EQ(cfg_next_token(region, &pos, len, &name, &value, buf.data()), CFG_SECTION);
  EXPECT_EQ(name, 3);
  EXPECT_EQ(pos, 5);
  ASSERT_EQ(cfg_next_token(region, &pos, len, &name, &value, buf.data()), CFG_KEY);
  EXPECT_EQ(name, 7);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(pos, len);
}

// Regions that do not end in CR LF: every scan stops at the region's end, and
// no NUL lands outside it. The buffers are exactly the region's size so that
// the sanitizer sees any byte read past it.
TEST(CfgTokenTest, ScansStopAtTheRegionEnd) {
  struct Case {
    const char* text;
    CfgTokenKind kind;
    const char* name;
  };
  const Case cases[] = {
      {"k = v", CFG_END, nullptr},        // value runs to the end: nowhere for its NUL
      {"[abc", CFG_END, nullptr},         // section name likewise
      {"key", CFG_END, nullptr},          // key name likewise
      {"k =  ", CFG_END, nullptr},        // separator runs to the end
      {"#def", CFG_END, nullptr},         // "define" cut short
      {"#define", CFG_END, nullptr},      // the word runs to the end
      {"#define   ", CFG_END, nullptr},   // blanks after it run to the end
      {"k = a/", CFG_END, nullptr},       // a last '/' has no partner to look at
      {"; comment", CFG_END, nullptr},    // comment without LF
      {"x", CFG_END, nullptr},            // one character, nothing after it
      {"k=v\r", CFG_KEY, "k"},            // CR ends the value; no LF left
      {"[S]", CFG_SECTION, "S"},          // ']' ends the name; the rest is skipped
      {"k=a//", CFG_KEY, "k"},            // "//" inside the region ends the value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const int32_t len = static_cast<int32_t>(std::strlen(c.text));
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(len)]);
    std::memcpy(buf.get(), c.text, static_cast<size_t>(len));
    int32_t pos = 0, name = 0, value = 0;
    EXPECT_EQ(cfg_next_token(buf.get(), &pos, len, &name, &value, buf.get()), c.kind);
    if (c.kind == CFG_END) {
      EXPECT_EQ(pos, 0);
      EXPECT_EQ(std::memcmp(buf.get(), c.text, static_cast<size_t>(len)), 0) << "text changed";
    } else {
      EXPECT_STREQ(buf.get() + name, c.name);
      EXPECT_EQ(pos, len);
      EXPECT_EQ(cfg_next_token(buf.get(), &pos, len, &name, &value, buf.get()), CFG_END);
    }
  }
  // The bound is the length, not the line end: bytes after it are not read.
  std::string two = "k=v\r\nj=w\r\n";
  int32_t pos = 0, name = 0, value = 0;
  EXPECT_EQ(cfg_next_token(two.data(), &pos, 5, &name, &value, two.data()), CFG_KEY);
  EXPECT_EQ(cfg_next_token(two.data(), &pos, 5, &name, &value, two.data()), CFG_END);
  EXPECT_EQ(two.substr(5), "j=w\r\n");
}

// ---- the small file, its entry table and its defines ------------------------------

constexpr char SMALL_FILE[] =
    "[INI]\r\n"
    "GAMEDIR = C:\\Game\r\n"
    "UNINSTALL=C:\\Game\\Un.exe\r\n"
    "#include limits.h\r\n"
    "[Video]\r\n"
    "Width MAXW ; max\r\n"
    "#define Depth 16\r\n";
constexpr char LIMITS[] =
    "#define MAXW 1024\r\n"
    "MINW = 0x140\r\n"
    "[Ignored]\r\n"
    "#include other.h\r\n";

TEST_F(CfgTest, SmallFileEntryTableAndDefines) {
  write_file(join("small.ini"), SMALL_FILE);
  write_file(join("limits.h"), LIMITS);
  write_file(join("other.h"), "NESTED = 1\r\n");
  ASSERT_EQ(cfg_load(join("small.ini").c_str()), 1);

  const std::string text = SMALL_FILE;
  const auto at = [&](const char* s) { return static_cast<int32_t>(text.find(s)); };
  const CfgEntry expected[] = {
      {at("INI"), 0, 48, 16},
      {at("GAMEDIR"), at("C:\\Game\r"), 0, 32},
      {at("UNINSTALL"), at("C:\\Game\\Un"), 0, 0},
      {at("Video"), 0, 0, 64},
      {at("Width"), at("MAXW"), 0, 80},
      {at("Depth"), at("16"), 0, 0},
  };
  for (int32_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    CfgEntry e{};
    ASSERT_EQ(cfg_read_entry(16 * k + 1, &e), 1);
    EXPECT_EQ(e.name, expected[k].name);
    EXPECT_EQ(e.value, expected[k].value);
    EXPECT_EQ(e.next_section, expected[k].next_section);
    EXPECT_EQ(e.next_key, expected[k].next_key);
  }
  CfgEntry none{};
  EXPECT_EQ(cfg_read_entry(97, &none), 0);

  // Two defines; the section line and the nested include of limits.h count not.
  const std::string inc = LIMITS;
  CfgDefine d{};
  ASSERT_EQ(cfg_read_define(1, &d), 1);
  EXPECT_EQ(d.name, static_cast<int32_t>(inc.find("MAXW")));
  EXPECT_EQ(d.value, static_cast<int32_t>(inc.find("1024")));
  EXPECT_EQ(d.next, 12);
  ASSERT_EQ(cfg_read_define(13, &d), 1);
  EXPECT_EQ(d.name, static_cast<int32_t>(inc.find("MINW")));
  EXPECT_EQ(d.next, 0);
  EXPECT_EQ(cfg_read_define(25, &d), 0);
  EXPECT_EQ(define_text("maxw"), "1024");
  EXPECT_EQ(define_text("MINW"), "0x140");
  EXPECT_EQ(define_text("NESTED"), "<miss>");
  EXPECT_EQ(define_text("Depth"), "<miss>");  // a #define of the main text is a key

  const int32_t ini = cfg_find_section("ini", 1);
  const int32_t video = cfg_find_section("VIDEO", 1);
  EXPECT_EQ(ini, 1);
  EXPECT_EQ(video, 49);
  EXPECT_EQ(get_text("GAMEDIR", 1, ini), "C:\\Game");
  EXPECT_EQ(get_text("width", 1, video), "MAXW");  // text queries never substitute
  int32_t v = 0;
  EXPECT_EQ(cfg_get_int("Width", 1, video, &v), 1);
  EXPECT_EQ(v, 1024);
  EXPECT_EQ(cfg_get_int("Depth", 1, video, &v), 1);
  EXPECT_EQ(v, 16);
  EXPECT_EQ(cfg_text_to_int("MINW", &v), 1);
  EXPECT_EQ(v, 320);
}

// ---- includes -----------------------------------------------------------------------

TEST_F(CfgTest, IncludesAreFoundInTheirThreePlacesOnce) {
  // cwd/: cwd.h; main/: main.ini, base.h; incdir/: folder.h; nested.h everywhere.
  fs::current_path(dir());
  folder("main");
  folder("incdir");
  write_file(join("cwd.h"), "CWD 1\r\n#include nested.h\r\n");
  write_file(join("main\\base.h"), "BASE 2\r\n");
  write_file(join("incdir\\folder.h"), "FOLDER 3\r\n");
  write_file(join("abs.h"), "ABS 4\r\n");
  for (const char* where : {"nested.h", "main\\nested.h", "incdir\\nested.h"})
    write_file(join(where), "NESTED 9\r\n");
  write_file(join("main\\main.ini"),
             "[S]\r\n"
             "#include cwd.h\r\n"
             "#include base.h\r\n"
             "#include folder.h\r\n"
             "#include " + join("abs.h") + "\r\n"
             "#include missing.h\r\n"
             "#includes base.h\r\n"
             "#include\r\n"
             "k = 1\r\n");
  cfg_set_include_folder("incdir");
  ASSERT_EQ(cfg_load("main\\main.ini"), 1);
  EXPECT_EQ(define_text("CWD"), "1");
  EXPECT_EQ(define_text("BASE"), "2");
  EXPECT_EQ(define_text("FOLDER"), "3");
  EXPECT_EQ(define_text("ABS"), "4");
  EXPECT_EQ(define_text("NESTED"), "<miss>");
  // Directives leave no entry and do not break the key chain.
  const int32_t s = cfg_find_section("S", 1);
  EXPECT_EQ(cfg_count_keys(nullptr, s), 1);
  EXPECT_EQ(get_text("k", 1, s), "1");

  // Without the include folder, folder.h is found nowhere; the folder stays
  // across cfg_free, and one of 64 characters is refused.
  cfg_free();
  cfg_set_include_folder(std::string(CFG_INCLUDE_FOLDER_SIZE, 'x').c_str());
  ASSERT_EQ(cfg_load("main\\main.ini"), 1);
  EXPECT_EQ(define_text("FOLDER"), "3");
  cfg_free();
  cfg_set_include_folder("");
  ASSERT_EQ(cfg_load("main\\main.ini"), 1);
  EXPECT_EQ(define_text("FOLDER"), "<miss>");
  EXPECT_EQ(define_text("BASE"), "2");
}

TEST_F(CfgTest, RelativeFolderOfTheFileJoinsTheBaseFolder) {
  fs::current_path(dir());
  folder("sub");
  write_file(join("sub\\a.ini"), "[S]\r\n#include inc.h\r\n");
  write_file(join("sub\\inc.h"), "X 5\r\n");
  ASSERT_EQ(cfg_load("sub\\a.ini"), 1);  // base folder: cwd\sub\ .
  EXPECT_EQ(define_text("X"), "5");
  EXPECT_EQ(cfg_load("sub\\none.ini"), 0);
}

TEST_F(CfgTest, SameFileIncludedTwiceGivesItsDefinesTwiceFirstCounts) {
  write_file(join("a.ini"), "#include d.h\r\n#include d.h\r\n#include e.h\r\n");
  write_file(join("d.h"), "D 1\r\n");
  write_file(join("e.h"), "D 2\r\nE\r\nF = G\r\nG = 7\r\n");
  ASSERT_EQ(cfg_load(join("a.ini").c_str()), 1);
  CfgDefine d{};
  EXPECT_EQ(cfg_read_define(25, &d), 1);  // D, D, D, E, F, G
  EXPECT_EQ(cfg_read_define(61, &d), 1);
  EXPECT_EQ(cfg_read_define(73, &d), 0);
  EXPECT_EQ(define_text("D"), "1");
  int32_t v = -1;
  EXPECT_EQ(cfg_text_to_int("D", &v), 1);
  EXPECT_EQ(v, 1);
  // One level of lookup only: F names G, which is not followed.
  v = -1;
  EXPECT_EQ(cfg_text_to_int("F", &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(cfg_text_to_int("G", &v), 1);
  EXPECT_EQ(v, 7);
}

// ---- several loads, occurrences, walks ---------------------------------------------

TEST_F(CfgTest, LoadsAccumulateAndOccurrenceNumbersPick) {
  write_file(join("a.ini"), "[S]\r\nk=1\r\n[T]\r\nx=1\r\n");
  write_file(join("b.ini"), "lead=7\r\n[s]\r\nk=2\r\nonly=3\r\n");
  ASSERT_EQ(cfg_load(join("a.ini").c_str()), 1);
  ASSERT_EQ(cfg_load(join("a.ini").c_str()), 1);
  ASSERT_EQ(cfg_load(join("b.ini").c_str()), 1);

  const int32_t s1 = cfg_find_section("S", 1);
  const int32_t s2 = cfg_find_section("S", 2);
  const int32_t s3 = cfg_find_section("S", 3);
  EXPECT_EQ(cfg_find_section("S", 0), s1);
  EXPECT_EQ(cfg_find_section("S", -3), s1);
  EXPECT_EQ(cfg_find_section("S", 4), 0);
  EXPECT_EQ(cfg_find_next_section("S", s1), s2);
  EXPECT_EQ(cfg_find_next_section("S", s2), s3);
  EXPECT_EQ(cfg_find_next_section("S", s3), 0);
  EXPECT_EQ(cfg_find_next_section("S", 0), s2);  // 0 counts as the first entry

  EXPECT_EQ(get_text("k", 1, s1), "1");
  EXPECT_EQ(get_text("k", 1, s3), "2");
  EXPECT_EQ(get_text("only", 1, s1), "<miss>");  // a later section is not searched
  EXPECT_EQ(get_text("only", 1, s3), "3");
  EXPECT_EQ(get_text(nullptr, 2, s3), "3");       // by position
  // Keys ahead of the first header of b.ini join the last section of a.ini.
  const int32_t t2 = cfg_find_section("T", 2);
  EXPECT_EQ(get_text("lead", 1, t2), "7");
  EXPECT_EQ(cfg_count_keys(nullptr, t2), 2);

  EXPECT_EQ(cfg_count_sections(nullptr, 1), 5);
  EXPECT_EQ(cfg_count_sections("s", 1), 3);
  EXPECT_EQ(cfg_count_sections("s", s2), 2);
  EXPECT_EQ(cfg_count_sections(nullptr, s3), 1);

  // Walk every section and, from the last, its keys.
  std::vector<std::string> names;
  char name[16], value[16];
  for (int32_t h = 1; (h = cfg_next_section(h, name, sizeof name)) != 0;) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"T", "S", "T", "s"}));
  std::vector<std::string> keys;
  for (int32_t h = s3; (h = cfg_next_key(h, name, sizeof name, value, sizeof value)) != 0;)
    keys.push_back(std::string(name) + "=" + value);
  EXPECT_EQ(keys, (std::vector<std::string>{"k=2", "only=3"}));
  EXPECT_EQ(cfg_next_section(s1 + 16, name, sizeof name), 0);  // from a key
}

// ---- integers -----------------------------------------------------------------------

TEST(CfgIntTest, ParseExamples) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  const Case cases[] = {
      {"0x1F", 31}, {"0X10", 16}, {"-12", -12}, {"~0", -1}, {"~5", -6},
      {"- 5", -5}, {"012", 12}, {"0x", 0}, {"  7", 7}, {"4294967295", -1},
      {"4294967296", 0}, {"2147483648", INT32_MIN}, {"-2147483648", INT32_MIN},
      {"0xffffffff", -1}, {"0xAbC", 0xabc}, {"99999999999", 1215752191},
      {"7 ", std::nullopt}, {"1e3", std::nullopt}, {"+5", std::nullopt},
      {"--5", std::nullopt}, {"0x1G", std::nullopt}, {"0x:", std::nullopt},
      {"-", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
      {"\t5", std::nullopt}, {"-~5", std::nullopt}, {"0b1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t out = 12345;
    const char* end = cfg_parse_int(c.text, &out);
    if (c.value) {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end, c.text + std::strlen(c.text) + 1);
      EXPECT_EQ(out, *c.value);
    } else {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(out, 12345);
    }
  }
}

TEST(CfgIntTest, FormatExamples) {
  struct Case {
    int32_t value;
    int32_t radix;
    int32_t width;
    char fill;
    const char* text;
  };
  const Case cases[] = {
      {255, 16, 4, '0', "00ff"},
      {-5, 10, 3, '0', "-05"},
      {5, 10, 4 | CFG_FORMAT_PLUS, '0', "+005"},
      {12345, 10, 3, 0, "123"},
      {-1, 16, 0, 0, "ffffffff"},
      {0, 10, 0, 0, "0"},
      {INT32_MIN, 10, 0, 0, "-2147483648"},
      {INT32_MIN, 16, 0, 0, "80000000"},
      {-1, 2, 0, 0, "11111111111111111111111111111111"},  // 32 digits
      {-1, 3, 0, 0, "102002022201221111210"},
      {7, 2, 6, ' ', "   111"},
      {7, 10, 2 | CFG_FORMAT_PLUS, 0, "+7"},
      {7, 10, 1 | CFG_FORMAT_PLUS, 0, "+"},
      {-7, 16, 0 | CFG_FORMAT_PLUS, 0, "fffffff9"},
      {42, 10, 0, '0', "42"},  // no width, no fill
      {42, 1, 0, 0, ""},
      {42, 17, 0, 0, ""},
      {42, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[64];
    std::memset(buf, 'z', sizeof buf);
    cfg_format_int(c.value, buf, c.radix, c.width, c.fill);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(CfgIntTest, IntegerSquareRoot) {
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0}, {1, 1}, {15, 3}, {16, 4}, {17, 4}, {INT32_MAX, 46340}, {-4, 0}, {INT32_MIN, 0}};
  for (const auto& [x, r] : cases) EXPECT_EQ(cfg_isqrt(x), r) << x;
}

// ---- bounds, empty values, failures ---------------------------------------------------

// The first byte of the text store is not overwritten: a key that begins the
// first file keeps its name, and value offset 0 reads as empty all the same.
TEST_F(CfgTest, NameAtStartOfStoreIsKeptAndNoValueReadsEmpty) {
  write_file(join("a.ini"), "first=1\r\nnv\r\n[S]\r\nbare\r\n");
  write_file(join("d.h"), "EMPTY\r\nFULL 2\r\n");
  write_file(join("b.ini"), "#include d.h\r\n");
  ASSERT_EQ(cfg_load(join("a.ini").c_str()), 1);
  ASSERT_EQ(cfg_load(join("b.ini").c_str()), 1);
  EXPECT_EQ(cfg_find_section("first", 1), 1);
  EXPECT_EQ(get_text("nv", 1, 1), "");
  const int32_t s = cfg_find_section("S", 1);
  char buf[8] = "xxxxxxx";
  ASSERT_NE(cfg_get_text("bare", 1, s, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "");
  char name[8], value[8] = "xxxxxxx";
  EXPECT_EQ(cfg_next_key(s, name, sizeof name, value, sizeof value), s + 16);
  EXPECT_STREQ(value, "");
  // A define without value begins the include text: empty, not its own name.
  EXPECT_EQ(define_text("EMPTY"), "");
  int32_t v = 3;
  EXPECT_EQ(cfg_get_int("bare", 1, s, &v), 0);
  EXPECT_EQ(v, 3);
}

TEST_F(CfgTest, CopiesThatDoNotFitAreMissesWithBufferUntouched) {
  write_file(join("a.ini"), "[Sect]\r\nkey=value\r\n[Next]\r\n");
  write_file(join("b.ini"), "#include d.h\r\n");
  write_file(join("d.h"), "DEF 12345\r\n");
  ASSERT_EQ(cfg_load(join("a.ini").c_str()), 1);
  ASSERT_EQ(cfg_load(join("b.ini").c_str()), 1);
  const int32_t s = cfg_find_section("Sect", 1);
  char buf[16];
  const auto untouched = [&] {
    for (char c : buf)
      if (c != '#') return false;
    return true;
  };
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(cfg_get_text("key", 1, s, buf, 5), nullptr);  // "value" needs 6
  EXPECT_TRUE(untouched());
  EXPECT_NE(cfg_get_text("key", 1, s, buf, 6), nullptr);
  EXPECT_STREQ(buf, "value");
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(cfg_next_section(s, buf, 4), 0);
  EXPECT_TRUE(untouched());
  EXPECT_NE(cfg_next_section(s, buf, 5), 0);
  EXPECT_STREQ(buf, "Next");
  char name[16];
  std::memset(buf, '#', sizeof buf);
  std::memset(name, '#', sizeof name);
  EXPECT_EQ(cfg_next_key(s, name, sizeof name, buf, 5), 0);  // name fits, value not
  EXPECT_TRUE(untouched());
  EXPECT_EQ(name[0], '#');
  EXPECT_EQ(cfg_next_key(s, name, 3, buf, sizeof buf), 0);
  EXPECT_TRUE(untouched());
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(cfg_define_text(buf, 5, "DEF"), 0);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(cfg_define_text(buf, 6, "DEF"), 1);
  EXPECT_STREQ(buf, "12345");
  EXPECT_EQ(cfg_define_text(nullptr, 0, "DEF"), 1);
}

// Values and define names longer than the 128 bytes a copy would have used
// are read in place.
TEST_F(CfgTest, LongValuesAndDefineNamesAreParsedInPlace) {
  const std::string zeros(300, '0');
  const std::string long_name = "N" + std::string(200, 'a');
  write_file(join("d.h"), long_name + " 0x" + zeros + "2a\r\n");
  write_file(join("a.ini"), "#include d.h\r\n[S]\r\nnum = " + zeros + "77\r\nref = " +
                                long_name + "\r\nbad = " + zeros + "7x\r\n");
  ASSERT_EQ(cfg_load(join("a.ini").c_str()), 1);
  const int32_t s = cfg_find_section("S", 1);
  int32_t v = 0;
  EXPECT_EQ(cfg_get_int("num", 1, s, &v), 1);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(cfg_get_int("ref", 1, s, &v), 1);
  EXPECT_EQ(v, 42);
  v = 5;
  EXPECT_EQ(cfg_get_int("bad", 1, s, &v), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(cfg_get_int("missing", 1, s, &v), 0);
  EXPECT_EQ(v, 5);
}

TEST_F(CfgTest, HandlesThatNameNoEntryAreMisses) {
  write_file(join("a.ini"), "[S]\r\nk=1\r\n[T]\r\n");
  ASSERT_EQ(cfg_load(join("a.ini").c_str()), 1);
  char buf[16];
  for (int32_t h : {0, -1, -17, 2, 16, 17 + 16 * 2, 1 + 16 * 100, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(cfg_next_section(h, buf, sizeof buf), 0);
    EXPECT_EQ(cfg_next_key(h, buf, sizeof buf, buf, sizeof buf), 0);
    EXPECT_EQ(cfg_count_sections(nullptr, h), 0);
    EXPECT_EQ(cfg_count_keys(nullptr, h), 0);
    EXPECT_EQ(cfg_get_text(nullptr, 1, h, buf, sizeof buf), nullptr);
    if (h != 0) {
      EXPECT_EQ(cfg_find_next_section("T", h), 0);
    }
  }
  EXPECT_EQ(cfg_find_next_section("T", 1), 33);
  cfg_free();
  EXPECT_EQ(cfg_find_section("S", 1), 0);
  EXPECT_EQ(cfg_find_next_section("S", 0), 0);
  EXPECT_EQ(cfg_next_section(1, buf, sizeof buf), 0);
  EXPECT_EQ(cfg_define_text(buf, sizeof buf, "X"), 0);
}

// Base folder, include folder and candidate path keep their sizes: whatever
// does not fit is skipped like a candidate that does not open.
TEST_F(CfgTest, FoldersThatDoNotFitAreSkipped) {
  const std::string deep_name = "d" + std::string(130, 'e');
  const std::string deep = folder(deep_name);
  folder(deep_name + "\\sub");
  write_file(deep + "\\a.ini", "#include inc.h\r\n#include " + std::string(200, 'n') +
                                   ".h\r\n[S]\r\nk=1\r\n");
  write_file(deep + "\\inc.h", "X 1\r\n");
  write_file(deep + "\\sub\\b.ini", "#include inc.h\r\n[T]\r\n");
  write_file(deep + "\\sub\\inc.h", "Y 1\r\n");
  // As given, the file opens; its folder is too long to be the base folder.
  ASSERT_EQ(cfg_load((deep + "\\a.ini").c_str()), 1);
  EXPECT_NE(cfg_find_section("S", 1), 0);
  EXPECT_EQ(define_text("X"), "<miss>");
  // A current folder too long for the base folder: relative names still
  // open from it, but nothing is found through the base folder.
  fs::current_path(fs::path(dir()) / deep_name);
  ASSERT_EQ(cfg_load("sub\\b.ini"), 1);
  EXPECT_NE(cfg_find_section("T", 1), 0);
  EXPECT_EQ(define_text("Y"), "<miss>");
  // Long relative names are refused, not cut.
  EXPECT_EQ(cfg_load(std::string(300, 'q').c_str()), 0);
}

// An included file too large for the include text releases it and the
// defines made from it, and the define pass still covers exactly what this
// load included afterwards, also when that has the old length again.
TEST_F(CfgTest, IncludeGrowthFailureThenDefinePassOverNewText) {
  const std::string big = join("big.bin");
  write_file(big, "");
  fs::resize_file(fs::path(dir()) / "big.bin", 0x7ffffffe);  // sparse
  write_file(join("a.h"), "A1 1\r\n");
  write_file(join("c.h"), "C1 2\r\n");  // same length as a.h
  write_file(join("one.ini"), "#include a.h\r\n");
  write_file(join("two.ini"), "#include big.bin\r\n#include c.h\r\n");
  ASSERT_EQ(cfg_load(join("one.ini").c_str()), 1);
  EXPECT_EQ(define_text("A1"), "1");
  ASSERT_EQ(cfg_load(join("two.ini").c_str()), 1);
  EXPECT_EQ(define_text("A1"), "<miss>");
  EXPECT_EQ(define_text("C1"), "2");

  // The same size as a file to load fails its growth: text and entries go.
  write_file(join("s.ini"), "[S]\r\n");
  ASSERT_EQ(cfg_load(join("s.ini").c_str()), 1);
  EXPECT_EQ(cfg_load(big.c_str()), 0);
  EXPECT_EQ(cfg_find_section("S", 1), 0);
  EXPECT_EQ(define_text("C1"), "2");  // defines stay
  ASSERT_EQ(cfg_load(join("s.ini").c_str()), 1);
  EXPECT_EQ(cfg_find_section("S", 1), 1);
}

// Every counted primitive call of a load made to fail in turn: the store is
// then whole, or the failing part is empty and the next load works.
TEST_F(CfgTest, FailuresDuringALoadLeaveAConsistentStore) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  std::string text = "#include d.h\r\n[S]\r\n";
  for (int k = 0; k < 70; ++k) text += "k" + std::to_string(k) + " = " + std::to_string(k) + "\r\n";
  write_file(join("a.ini"), text);
  write_file(join("d.h"), "D 4\r\n");
  write_file(join("b.ini"), "[T]\r\nt = 2\r\n");
  bool saw_empty_table = false, saw_refused = false;
  for (int32_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    sys_fault_arm(n);
    const int32_t r = cfg_load(join("a.ini").c_str());
    const bool fired = sys_fault_calls() >= n;
    sys_fault_arm(0);
    const int32_t s = cfg_find_section("S", 1);
    if (r == 0) {
      EXPECT_EQ(s, 0);
      saw_refused = true;
    } else if (s == 0) {
      EXPECT_EQ(cfg_count_sections(nullptr, 1), 0);  // no entry at all
      saw_empty_table = true;
    } else {
      EXPECT_EQ(cfg_count_keys(nullptr, s), 70);
      EXPECT_EQ(get_text("k69", 1, s), "69");
    }
    const std::string d = define_text("D");
    EXPECT_TRUE(d == "4" || d == "<miss>") << d;
    ASSERT_EQ(cfg_load(join("b.ini").c_str()), 1);
    const int32_t t = cfg_find_section("T", 1);
    ASSERT_NE(t, 0);
    EXPECT_EQ(get_text("t", 1, t), "2");
    cfg_free();
    if (!fired) break;
    ASSERT_LT(n, 100);
  }
  EXPECT_TRUE(saw_empty_table);
  EXPECT_TRUE(saw_refused);
}

// ---- packed files -------------------------------------------------------------------

TEST_F(CfgTest, ConfigurationFileFromAMountedArchive) {
  const std::string pak = join("conf.pak");
  const int32_t slot = pak_create(pak.c_str(), 'K', 'K', 0, 0);
  ASSERT_GE(slot, 0);
  const auto put = [](const char* path, const std::string& body) {
    const FileHandle h = vf_create(path, 0);
    ASSERT_NE(h, -1);
    EXPECT_EQ(vf_write(h, body.data(), static_cast<int32_t>(body.size())),
              static_cast<int32_t>(body.size()));
    EXPECT_EQ(vf_close(h), 0);
  };
  put("K:\\game.ini", "[INI]\r\nGAMEDIR = C:\\Packed\r\nW = MAXW\r\n#include defs.h\r\n");
  put("K:\\defs.h", "#define MAXW 800\r\n");
  pak_unmount_all();
  ASSERT_GE(pak_mount(pak.c_str(), SYS_READ), 0);

  ASSERT_EQ(cfg_load("K:\\game.ini"), 1);
  const int32_t ini = cfg_find_section("INI", 1);
  EXPECT_EQ(get_text("GAMEDIR", 1, ini), "C:\\Packed");
  int32_t v = 0;
  EXPECT_EQ(cfg_get_int("W", 1, ini, &v), 1);  // defs.h found through the base folder K:\ .
  EXPECT_EQ(v, 800);
  EXPECT_EQ(cfg_load("K:\\none.ini"), 0);
  EXPECT_EQ(vf_open_count(), 0);
}

}  // namespace
