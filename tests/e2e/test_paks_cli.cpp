// The paks tool as its users run it: the built program started as a process
// on real files in a temporary folder, its exit code, standard output and
// standard error checked. Archives that our writer would never make (hostile
// names, records past the data area) are built here byte by byte.
#include "kit/sys.h"
#include "kit/sys_fault.h"
#include "tests/support/host.h"
#include "tests/support/pak_bytes.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>


namespace {

using Result = RunResult;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string paks_exe() { return built_program(PAKS_EXE); }

// Arms the fault seam of the paks processes started from now on; 0 disarms.
void set_fault_at(int n) { set_env("PAKS_FAULT_AT", n > 0 ? std::to_string(n) : std::string()); }

// Where the next file added to an archive goes: behind the directory its
// header points at, which a change never overwrites.
uint32_t next_data_at(const Bytes& archive) {
  uint32_t u[6];
  for (int i = 0; i < 6; ++i)
    u[i] = archive[4 * i] | (archive[4 * i + 1] << 8) | (archive[4 * i + 2] << 16) |
           (static_cast<uint32_t>(archive[4 * i + 3]) << 24);
  return u[2] + (u[5] != 0 ? u[5] : u[1] * 64);
}

int line_count(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// A raw-directory archive built from the format: header, data back to back
// from offset 24, then one 64-byte record per file. claimed_size, when set,
// goes into the record in place of the data's size.
struct HandFile {
  std::string name;
  Bytes data;
  uint32_t claimed_size = 0;  // 0: the data's size
  bool deleted = false;
};

Bytes hand_archive(uint8_t first, uint8_t last, const std::vector<HandFile>& files) {
  Bytes data;
  std::vector<uint32_t> offsets;
  for (const HandFile& f : files) {
    offsets.push_back(24 + static_cast<uint32_t>(data.size()));
    data.insert(data.end(), f.data.begin(), f.data.end());
  }
  Bytes a = bytes_of("PAKS");
  put_u32(a, static_cast<uint32_t>(files.size()));
  put_u32(a, 24 + static_cast<uint32_t>(data.size()));
  a.push_back(first);
  a.push_back(last);
  put_u16(a, 0);
  put_u32(a, 0);  // tag
  put_u32(a, 0);  // raw directory
  a.insert(a.end(), data.begin(), data.end());
  for (size_t i = 0; i < files.size(); ++i) {
    const HandFile& f = files[i];
    put_u32(a, f.claimed_size ? f.claimed_size : static_cast<uint32_t>(f.data.size()));
    put_u32(a, f.deleted ? 0 : offsets[i]);
    for (int k = 0; k < 16; ++k) a.push_back(0);
    Bytes name(40, 0);
    std::memcpy(name.data(), f.name.data(), std::min<size_t>(f.name.size(), 39));
    a.insert(a.end(), name.begin(), name.end());
  }
  return a;
}

Bytes pattern_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>((x >> 16) % 7 == 0 ? x >> 8 : 'a' + (x >> 16) % 5);
  }
  return b;
}

// args with each option of overrides ("--pack", "P", ...) set: its value
// replaced where args gives it, appended where not (an option given twice
// is refused).
std::vector<std::string> with_options(std::vector<std::string> args, const std::vector<std::string>& overrides) {
  for (size_t i = 0; i + 1 < overrides.size(); i += 2) {
    auto at = std::find(args.begin(), args.end(), overrides[i]);
    if (at != args.end() && at + 1 != args.end()) {
      *(at + 1) = overrides[i + 1];
    } else {
      args.push_back(overrides[i]);
      args.push_back(overrides[i + 1]);
    }
  }
  return args;
}

// A GBK text of the game as paks shows it: converted to UTF-8 on POSIX (the
// test's locale), unchanged on Windows, where the ANSI code page is GBK's.
std::string shown_text(const std::string& utf8, const std::string& gbk) {
  return host_is_posix() ? utf8 : gbk;
}

class PaksCliTest : public ::testing::Test {
 protected:
  // A path in the temporary folder, in the platform's own form.
  std::string p(std::string_view name) const { return tmp_.native_path(name); }

  Result paks(std::initializer_list<std::string> args) { return paks(std::vector<std::string>(args)); }

  Result paks(const std::vector<std::string>& args) { return run_paks(paks_exe(), args, p("stderr.txt")); }

  // A failure: exit code 1 and exactly one line on stderr that names what.
  void expect_failure(const Result& r, const std::string& what) {
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("paks: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
  }

  // A usage error: exit code 2 and one line that says says.
  void expect_usage_error(const std::vector<std::string>& args, const std::string& says) {
    SCOPED_TRACE(says);
    Result r = paks(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }

  // Files of the temporary folder whose names contain part.
  bool any_file_with(const std::string& part) {
    for (const std::string& f : listing())
      if (f.find(part) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> listing() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tmp_.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      names.push_back(it->path().lexically_relative(tmp_.path()).generic_string());
    return names;
  }

  TempDir tmp_;
};

}  // namespace

// ---- help and usage ------------------------------------------------------------

TEST_F(PaksCliTest, HelpForTheToolAndEveryCommand) {
  Result tool = paks({"--help"});
  EXPECT_EQ(tool.code, 0);
  for (const char* c : {"create", "list", "add", "cat", "extract", "rm", "mv", "compact", "tag",
                        "append", "verify", "mkupdate", "apply", "hash"}) {
    SCOPED_TRACE(c);
    EXPECT_NE(tool.out.find(std::string("  ") + c + " "), std::string::npos);
    Result r = paks({c, "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: paks ") + c, 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty());
  }
}

TEST_F(PaksCliTest, UsageErrorsExitTwoWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"frobnicate"}, "unknown command"},
      {{"list"}, "missing arguments"},
      {{"cat", "a.pak", "x", "y"}, "too many arguments"},
      {{"list", "a.pak", "--bogus"}, "unknown option --bogus"},
      {{"create", "a.pak"}, "--drives is required"},
      {{"create", "a.pak", "--drives", "@-?"}, "--drives"},
      {{"create", "a.pak", "--drives", "abc"}, "--drives"},
      {{"create", "a.pak", "--drives", "#", "--tag", "4294967296"}, "--tag"},
      {{"create", "a.pak", "--drives"}, "needs a value"},
      {{"add", "a.pak", "x", "y", "--name", "n"}, "single FILE"},
      {{"list", "a.pak", "--all=yes"}, "takes no value"},
      {{"list", "a.pak", "--all", "--tree"}, "does not go with --all"},
      {{"mkupdate", "--game", "g"}, "required"},
      {{"mkupdate", "--updater", "u", "--game", "g", "--pack", "p", "-o", "o.exe", "--level", "10"},
       "--level"},
  };
  Result none = paks({});
  EXPECT_EQ(none.code, 2);
  for (const Case& c : cases) expect_usage_error(c.args, c.says);
  EXPECT_FALSE(file_exists(p("a.pak")));
}

// ---- archives -------------------------------------------------------------------

class PaksRoundTrip : public PaksCliTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PaksRoundTrip, CreateAddListCatExtractRmMvCompact) {
  bool compressed = GetParam();
  std::string a = p("game.pak");
  Bytes one = pattern_bytes(3000, 1);
  Bytes two = pattern_bytes(70000, 2);  // more than one copy chunk
  Bytes three = bytes_of("third");
  write_file(p("one.bin"), one);
  write_file(p("two.bin"), two);
  write_file(p("three.txt"), three);

  std::vector<std::string> create = {"create", a, "--drives", "?-@", "--tag", "0x2A"};
  if (compressed) create.push_back("--compress-dir");
  ASSERT_EQ(paks(create).code, 0);
  Bytes fresh = read_file(a);
  ASSERT_EQ(fresh.size(), compressed ? 24u + 103u : 4120u);
  EXPECT_EQ(text_of(Bytes(fresh.begin(), fresh.begin() + 4)), "PAKS");
  EXPECT_EQ(fresh[12], '?');
  EXPECT_EQ(fresh[13], '@');
  EXPECT_EQ(pak_u32_at(fresh, 16), 42u);
  EXPECT_EQ(pak_u32_at(fresh, 20), compressed ? 4096u : 0u);

  ASSERT_EQ(paks({"add", a, p("one.bin"), p("two.bin")}).code, 0);
  // A fresh archive's files lie back to back from offset 24; a later add
  // puts its files behind the directory the header points at.
  const std::string third_at = std::to_string(next_data_at(read_file(a)));
  ASSERT_EQ(paks({"add", a, p("three.txt"), "--name", "@:\\data\\Three.txt"}).code, 0);
  Result list = paks({"list", a});
  ASSERT_EQ(list.code, 0) << list.err;
  // Names without a drive go to '@': '?' is a wildcard, never stored.
  EXPECT_EQ(list.out, "3000\t24\t@:\\one.bin\n"
                      "70000\t3024\t@:\\two.bin\n"
                      "5\t" + third_at + "\t@:\\data\\Three.txt\n");

  EXPECT_EQ(paks({"cat", a, "@:\\ONE.BIN"}).out, text_of(one));
  EXPECT_EQ(paks({"cat", a, "two.bin"}).out, text_of(two));  // no drive: the first one
  EXPECT_EQ(paks({"tag", a}).out, "42\n");
  EXPECT_EQ(paks({"verify", a}).code, 0);

  ASSERT_EQ(paks({"extract", a, "-C", p("out")}).code, 0);
  EXPECT_EQ(read_file(p("out/one.bin")), one);
  EXPECT_EQ(read_file(p("out/two.bin")), two);
  EXPECT_EQ(read_file(p("out/data/Three.txt")), three);
  EXPECT_FALSE(any_file_with(".paks-part"));
  ASSERT_EQ(paks({"extract", a, "@:\\*.bin", "-C", p("sel")}).code, 0);
  EXPECT_TRUE(file_exists(p("sel/one.bin")));
  EXPECT_FALSE(file_exists(p("sel/data")));

  // Adding a name again replaces it: the old record shows as deleted.
  write_file(p("one.bin"), bytes_of("new one"));
  const std::string one_at = std::to_string(next_data_at(read_file(a)));
  ASSERT_EQ(paks({"add", a, p("one.bin")}).code, 0);
  EXPECT_EQ(paks({"cat", a, "one.bin"}).out, "new one");
  ASSERT_EQ(paks({"rm", a, "two.bin"}).code, 0);
  ASSERT_EQ(paks({"mv", a, "@:\\data\\Three.txt", "3.txt"}).code, 0);
  EXPECT_EQ(paks({"list", a}).out, "5\t" + third_at + "\t@:\\data\\3.txt\n"
                                   "7\t" + one_at + "\t@:\\one.bin\n");
  EXPECT_EQ(paks({"list", a, "--all"}).out, "3000\t0\t-\tdeleted\n"
                                            "70000\t0\t-\tdeleted\n"
                                            "5\t" + third_at + "\t@:\\data\\3.txt\n"
                                            "7\t" + one_at + "\t@:\\one.bin\n");

  Result compact = paks({"compact", a});
  ASSERT_EQ(compact.code, 0) << compact.err;
  EXPECT_EQ(paks({"list", a, "--all"}).out, "5\t24\t@:\\data\\3.txt\n"
                                            "7\t29\t@:\\one.bin\n");
  EXPECT_EQ(paks({"cat", a, "@:\\data\\3.txt"}).out, "third");
  EXPECT_EQ(paks({"tag", a}).out, "42\n");
  Bytes after = read_file(a);
  EXPECT_EQ(pak_u32_at(after, 20) != 0, compressed);
  EXPECT_TRUE(file_exists(p("game.BAK")));

  // Every record deleted: the compacted archive is empty but still mounts.
  ASSERT_EQ(paks({"rm", a, "@:\\data\\3.txt", "one.bin"}).code, 0);
  ASSERT_EQ(paks({"compact", a}).code, 0);
  Result empty = paks({"list", a, "--all"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

INSTANTIATE_TEST_SUITE_P(RawAndCompressed, PaksRoundTrip, ::testing::Bool());

TEST_F(PaksCliTest, ArchiveCommandFailuresNameTheFileAndChangeNothing) {
  std::string a = p("a.pak");
  ASSERT_EQ(paks({"create", a, "--drives", "#"}).code, 0);
  write_file(p("x.txt"), "x");
  write_file(p("d.txt"), "dir");
  ASSERT_EQ(paks({"add", a, p("x.txt")}).code, 0);
  const std::string d_at = std::to_string(next_data_at(read_file(a)));
  ASSERT_EQ(paks({"add", a, p("d.txt"), "--name", "#:\\sub\\d.txt"}).code, 0);
  write_file(p("junk.pak"), "this is not an archive at all");
  Bytes before = read_file(a);

  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"list", p("missing.pak")}, "no such file"},
      {{"list", p("junk.pak")}, "not an archive"},
      {{"cat", a, "#:\\nope"}, "#:\\nope: no such packed file"},
      {{"cat", a, "@:\\x.txt"}, "not on the archive's drives"},
      {{"rm", a, "x.txt", "nope"}, "#:\\nope: no such packed file"},
      {{"mv", a, "x.txt", "#:\\sub\\x.txt"}, "renames within a folder"},
      {{"mv", a, "sub\\d.txt", "#:\\d.txt"}, "renames within a folder"},
      {{"mv", a, "x.txt", "sub\\d.txt"}, "renames within a folder"},
      {{"add", a, p("absent.bin")}, "no such file"},
      {{"add", a, p("x.txt"), "--name", "#:\\a-name-that-is-far-too-long-for-a-record.txt"},
       "at most 39 bytes"},
      {{"add", a, p("x.txt"), "--name", "#:\\wild*.txt"}, "'*' and '?'"},
      {{"create", a, "--drives", "#"}, "already exists"},
      {{"create", p("new.exe"), "--drives", "#"}, "paks append"},
      {{"compact", p("junk.pak")}, "not an archive"},
      {{"tag", p("junk.pak")}, "not an archive"},
      {{"extract", a, "#:\\*.doc", "-C", p("o")}, "no packed file matches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.says);
    expect_failure(paks(c.args), c.says);
  }
  EXPECT_EQ(read_file(a), before);
  EXPECT_FALSE(file_exists(p("new.exe")));
  EXPECT_FALSE(file_exists(p("o")));

  // A change of letter case only is a rename, not a clash.
  ASSERT_EQ(paks({"mv", a, "sub\\d.txt", "#:\\sub\\D.TXT"}).code, 0);
  EXPECT_EQ(paks({"list", a}).out, "1\t24\t#:\\x.txt\n3\t" + d_at + "\t#:\\sub\\D.TXT\n");
  ASSERT_EQ(paks({"add", a, p("x.txt"), "--name", "#:\\y.txt"}).code, 0);
  expect_failure(paks({"mv", a, "x.txt", "y.txt"}), "#:\\y.txt: a packed file of that name exists");
}

// ---- folder trees and GBK names ---------------------------------------------

// File names on POSIX are UTF-8 here (--codepage UTF-8, whatever the
// locale); packed names are GBK. The Windows build converts nothing.
TEST_F(PaksCliTest, PosixFolderTreeWithGbkNamesRoundTrips) {
  if (!host_is_posix()) GTEST_SKIP() << "file names are ANSI on Windows: nothing to convert";
  const std::string cp = "--codepage=UTF-8";
  const struct {
    const char* file;  // under tree/, UTF-8
    const char* packed;  // GBK bytes
  } files[] = {
      {"Maps/\u5730\u56fe.txt", "#:\\DATA\\Maps\\\xB5\xD8\xCD\xBC.txt"},
      {"Maps/Sub/a.BIN", "#:\\DATA\\Maps\\Sub\\a.BIN"},
      {"Mixed/CaSe.Txt", "#:\\DATA\\Mixed\\CaSe.Txt"},
      {"readme.TXT", "#:\\DATA\\readme.TXT"},
      {"\u6570\u636e/\u89d2\u8272.dat", "#:\\DATA\\\xCA\xFD\xBE\xDD\\\xBD\xC7\xC9\xAB.dat"},
  };
  std::vector<Bytes> contents;
  for (size_t i = 0; i < std::size(files); ++i) {
    std::filesystem::create_directories(std::filesystem::path(p("tree/" + std::string(files[i].file))).parent_path());
    contents.push_back(pattern_bytes(100 + 900 * i, static_cast<uint32_t>(i)));
    write_file(p("tree/" + std::string(files[i].file)), contents.back());
  }
  write_file(p("outside.txt"), "outside");
  std::filesystem::create_symlink(p("outside.txt"), p("tree/Mixed/out-link.txt"));

  const std::string a = p("t.pak");
  ASSERT_EQ(paks({"create", a, "--drives", "#"}).code, 0);
  Result add = paks({"add", a, "-C", p("tree"), "Maps", "readme.TXT", "Mixed", "\u6570\u636e",
                     "--prefix", "DATA", cp});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_NE(add.err.find("out-link.txt: symbolic link out of the tree"), std::string::npos) << add.err;

  // Stored as GBK bytes, in the order of their packed names.
  std::vector<std::string> packed;
  for (const auto& f : files) packed.emplace_back(f.packed);
  std::sort(packed.begin(), packed.end(), [](const std::string& x, const std::string& y) {
    std::string lx = x, ly = y;
    for (char& c : lx) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : ly) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lx < ly;
  });
  Result raw = paks({"list", a, "--raw-names"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  std::string names;
  for (size_t at = 0; at < raw.out.size();) {
    size_t end = raw.out.find('\n', at);
    std::string line = raw.out.substr(at, end - at);
    names += line.substr(line.rfind('\t') + 1) + "\n";
    at = end + 1;
  }
  std::string expected;
  for (const std::string& n : packed) expected += n + "\n";
  EXPECT_EQ(names, expected);
  Result shown = paks({"list", a, cp});
  EXPECT_NE(shown.out.find("#:\\DATA\\Maps\\\u5730\u56fe.txt\n"), std::string::npos) << shown.out;
  // The tree: parts sorted without regard to case, so a folder spelled
  // otherwise is the same folder (shown as its first name spells it);
  // sub-folders where they sort; UTF-8 names.
  ASSERT_EQ(paks({"add", a, p("outside.txt"), "--name", "#:\\data\\MAPS\\b.txt"}).code, 0);
  EXPECT_EQ(paks({"list", a, "--tree", cp}).out,
            "#:\\\n"
            "  data\\\n"
            "    MAPS\\\n"
            "      b.txt\t7\n"
            "      Sub\\\n"
            "        a.BIN\t1000\n"
            "      \u5730\u56fe.txt\t100\n"
            "    Mixed\\\n"
            "      CaSe.Txt\t1900\n"
            "    readme.TXT\t2800\n"
            "    \u6570\u636e\\\n"
            "      \u89d2\u8272.dat\t3700\n");

  ASSERT_EQ(paks({"extract", a, "-C", p("out"), cp}).code, 0);
  for (size_t i = 0; i < std::size(files); ++i)
    EXPECT_EQ(read_file(p("out/DATA/" + std::string(files[i].file))), contents[i]) << files[i].file;
  EXPECT_FALSE(file_exists(p("out/DATA/Mixed/out-link.txt")));

  // rm takes the archive's wildcards; a name comes in UTF-8 too.
  ASSERT_EQ(paks({"rm", a, "#:\\DATA\\Maps\\*.*", "#:\\DATA\\\u6570\u636e\\\u89d2\u8272.DAT", cp}).code, 0);
  Result left = paks({"list", a, cp});
  EXPECT_EQ(line_count(left.out), 3) << left.out;
  EXPECT_NE(left.out.find("Maps\\Sub\\a.BIN"), std::string::npos) << left.out;  // '*' stops at '\'
  Bytes before = read_file(a);
  expect_failure(paks({"rm", a, "#:\\DATA\\*.doc", cp}), "no packed file matches");
  EXPECT_EQ(read_file(a), before);
}

TEST_F(PaksCliTest, PosixAddRefusalsNameTheFileAndLeaveTheArchiveUnchanged) {
  if (!host_is_posix()) GTEST_SKIP() << "needs POSIX file names: '*', case-distinct and non-GBK names";
  const std::string a = p("r.pak");
  ASSERT_EQ(paks({"create", a, "--drives", "#"}).code, 0);
  write_file(p("ok.txt"), "ok");
  ASSERT_EQ(paks({"add", a, "-C", tmp_.path(), "ok.txt"}).code, 0);
  const Bytes before = read_file(a);
  const struct {
    std::vector<std::string> files;  // in a fresh folder
    std::string says;
  } cases[] = {
      {{"a-name-that-is-rather-too-long-to-fit.txt"}, "at most 39 bytes"},
      {{"wild*.txt"}, "'*' and '?'"},
      {{"smile-\U0001F600.txt"}, "no GBK form"},
      {{"A.txt", "a.TXT"}, "packed names match without regard to case"},
      {{"\u4e57.txt"}, "0x5C"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const std::string dir = "case" + std::to_string(n++);
    std::filesystem::create_directories(p(dir));
    for (const std::string& f : c.files) write_file(p(dir + "/" + f), "data");
    write_file(p(dir + "/fine.txt"), "fine");
    Result r = paks({"add", a, "-C", p(dir), ".", "--codepage=UTF-8"});
    expect_failure(r, c.says);
    EXPECT_NE(r.err.find(c.files.back()), std::string::npos) << r.err;
    EXPECT_EQ(read_file(a), before);
  }
}

TEST_F(PaksCliTest, ExtractRefusesHostileNamesAndWritesTheRest) {
  std::vector<HandFile> files = {
      {"#:\\good.txt", bytes_of("good")},
      {"#:\\..\\evil1.txt", bytes_of("e1")},
      {"#:\\a\\..\\..\\evil2.txt", bytes_of("e2")},
      {"#:C:\\evil3.txt", bytes_of("e3")},
      {"#:\\\\evil4.txt", bytes_of("e4")},
      {"#:\\a\\...\\evil5.txt", bytes_of("e5")},
      {"#:\\a\\evil6\\", bytes_of("e6")},
      {"#:\\evil7\x01.txt", bytes_of("e7")},
      {"#:\\evil8\x81\\.txt", bytes_of("e8")},
  };
  write_file(p("hostile.pak"), hand_archive('#', '#', files));
  // list reads the hand-made bytes as they are
  Result list = paks({"list", p("hostile.pak")});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(line_count(list.out), 9);
  EXPECT_NE(list.out.find("4\t24\t#:\\good.txt\n"), std::string::npos);

  // verify names every one of them; extract refuses each on its own line,
  // writes the rest and counts
  Result verify = paks({"verify", p("hostile.pak"), "--raw-names"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_EQ(line_count(verify.err), 8) << verify.err;
  EXPECT_NE(verify.out.find("8 problems"), std::string::npos) << verify.out;
  Result r = paks({"extract", p("hostile.pak"), "-C", p("out"), "--raw-names"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(line_count(r.err), 9) << r.err;
  for (size_t i = 1; i < 6; ++i)
    EXPECT_NE(r.err.find(files[i].name + ": refused"), std::string::npos) << files[i].name << r.err;
  for (const char* why : {"trailing '\\'", "control character", "byte 0x5C"})
    EXPECT_NE(r.err.find(why), std::string::npos) << why << r.err;
  EXPECT_NE(r.err.find("1 of 9 files extracted; 8 refused"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(p("out/good.txt")), bytes_of("good"));
  EXPECT_FALSE(any_file_with("evil"));
}

// Every command that writes a packed name keeps the rule extract reads by:
// each refusal names the cause, exits 1 and leaves the archive byte for byte.
TEST_F(PaksCliTest, WritersRefuseNamesExtractCouldNotWriteBack) {
  ASSERT_EQ(paks({"create", p("a.pak"), "--drives", "#"}).code, 0);
  write_file(p("f.txt"), "data");
  ASSERT_EQ(paks({"add", p("a.pak"), p("f.txt")}).code, 0);
  const Bytes before = read_file(p("a.pak"));
  const struct {
    std::vector<std::string> args;
    const char* cause;
  } cases[] = {
      {{"add", p("a.pak"), p("f.txt"), "--name", "x\\..\\y.txt"}, "holds \"..\""},
      {{"add", p("a.pak"), p("f.txt"), "--name", "x\\\\y.txt"}, "an empty path part"},
      {{"add", p("a.pak"), p("f.txt"), "--name", "dir\\"}, "trailing '\\'"},
      {{"add", p("a.pak"), p("f.txt"), "--name", "a\x01.txt"}, "control character"},
      {{"add", p("a.pak"), p("f.txt"), "--name", "a\x81\\.txt", "--raw-names"}, "byte 0x5C"},
      {{"add", p("a.pak"), p("f.txt"), "--name", "#:C:\\y.txt"}, "':' after the drive"},
      {{"add", p("a.pak"), p("f.txt"), "--prefix", "..\\"}, "holds \"..\""},
      {{"add", p("a.pak"), p("f.txt"), "--prefix", "a\\\\"}, "an empty path part"},
      {{"mv", p("a.pak"), "f.txt", ".."}, "holds \"..\""},
      {{"mv", p("a.pak"), "f.txt", "..."}, "only dots"},
      {{"mv", p("a.pak"), "f.txt", "b\x7F"}, "control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3] + " " + c.args.back());
    Result r = paks(c.args);
    expect_failure(r, c.cause);
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(p("a.pak")), before);
  }
  EXPECT_EQ(paks({"verify", p("a.pak")}).code, 0);
}

// Why an archive cannot be used, each cause on its own line: nothing changes.
TEST_F(PaksCliTest, ArchivesThatCannotBeOpenedSayWhy) {
  ASSERT_EQ(paks({"create", p("a.pak"), "--drives", "#"}).code, 0);
  write_file(p("f.txt"), "data");
  ASSERT_EQ(paks({"add", p("a.pak"), p("f.txt")}).code, 0);
  const Bytes good = read_file(p("a.pak"));
  write_file(p("empty.pak"), "");
  write_file(p("text.pak"), "just some text, not an archive");
  write_file(p("short.pak"), Bytes(good.begin(), good.begin() + 10));
  write_file(p("cut.pak"), Bytes(good.begin(), good.begin() + 60));  // into the directory
  const struct {
    const char* file;
    const char* cause;
  } cases[] = {
      {"missing.pak", "no such file"},
      {"empty.pak", "is empty, not an archive"},
      {"text.pak", "not an archive (no PAKS header)"},
      {"short.pak", "truncated: shorter than an archive's header"},
      {"cut.pak", "truncated: its directory ends at byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const bool existed = file_exists(p(c.file));
    const Bytes was = existed ? read_file(p(c.file)) : Bytes();
    expect_failure(paks({"list", p(c.file)}), c.cause);
    expect_failure(paks({"add", p(c.file), p("f.txt")}), c.cause);
    EXPECT_EQ(file_exists(p(c.file)), existed);
    if (existed) {
      EXPECT_EQ(read_file(p(c.file)), was);
    }
  }
  // a missing folder on the way is named as such, with this system's separator
  Result nodir = paks({"list", p("nodir/x.pak")});
  expect_failure(nodir, "no such file");
  std::string shown = p("nodir/x.pak");
  for (char& c : shown)
    if (c == '/' || c == '\\') c = static_cast<char>(std::filesystem::path::preferred_separator);
  EXPECT_NE(nodir.err.find(shown), std::string::npos) << nodir.err;
}

// What the system says is passed on: a read-only archive, one another
// program holds, a full disk (on a small tmpfs, where this machine lets the
// test mount one) and a signal at a chosen point, each with its exit code,
// the cause on its line, and the archive byte for byte as it was.
TEST_F(PaksCliTest, PosixSystemCausesAndSignalsLeaveTheArchiveAsItWas) {
  if (!host_is_posix() || !host_can_signal())
    GTEST_SKIP() << "needs POSIX causes: the kit's attribute, advisory locks, signals, a tmpfs";
  ASSERT_EQ(paks({"create", p("a.pak"), "--drives", "#"}).code, 0);
  write_file(p("f.txt"), "data");
  ASSERT_EQ(paks({"add", p("a.pak"), p("f.txt")}).code, 0);
  const Bytes before = read_file(p("a.pak"));

  // read-only: the attribute the kit keeps with the file (root ignores mode bits)
  ASSERT_TRUE(host_set_read_only(p("a.pak"), true));
  expect_failure(paks({"add", p("a.pak"), p("f.txt")}), "is read-only (permission denied)");
  expect_failure(paks({"rm", p("a.pak"), "f.txt"}), "is read-only");
  EXPECT_EQ(paks({"list", p("a.pak")}).code, 0);
  ASSERT_TRUE(host_set_read_only(p("a.pak"), false));
  EXPECT_EQ(read_file(p("a.pak")), before);

  // busy: another program holds the archive for writing
  {
    const FileHandle held = sys_open(p("a.pak").c_str(), SYS_WRITE);
    ASSERT_NE(held, -1);
    expect_failure(paks({"add", p("a.pak"), p("f.txt")}), "another program is");
    expect_failure(paks({"list", p("a.pak")}), "another program is changing it (another paks?)");
    (void)sys_close(held);
  }
  EXPECT_EQ(read_file(p("a.pak")), before);

  // a signal while extract writes its first file: that one is finished,
  // the second never started, exit 130 / 143
  if (sys_fault_seam_built) {
    write_file(p("two.pak"), hand_archive('#', '#', {{"#:\\f.txt", bytes_of("one")}, {"#:\\g.txt", bytes_of("two")}}));
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(sig);
      std::filesystem::remove_all(p("sig"));
      set_env("PAKS_CRASH_AT", "1");
      set_env("PAKS_CRASH_HOW", std::to_string(sig));
      Result r = paks({"extract", p("two.pak"), "-C", p("sig")});
      set_env("PAKS_CRASH_AT", "");
      set_env("PAKS_CRASH_HOW", "");
      EXPECT_EQ(read_file(p("sig/f.txt")), bytes_of("one"));
      EXPECT_EQ(r.code, 128 + sig) << r.err;
      EXPECT_NE(r.err.find("interrupted; 1 of 2 files extracted"), std::string::npos) << r.err;
      EXPECT_FALSE(file_exists(p("sig/g.txt")));
    }
  }

  // no space left: the add fails with the cause and gives the space back
  const std::string small = p("small");
  std::filesystem::create_directories(small);
  if (run_program({"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small}, p("mount.err")).code != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: the full-disk case is left out";
  auto unmount = [&] { (void)run_program({"umount", small}, p("mount.err")); };
  write_file(small + "/a.pak", before);
  write_file(p("big.bin"), pattern_bytes(600000, 3));
  Result full = paks({"add", small + "/a.pak", p("big.bin")});
  const Bytes after = read_file(small + "/a.pak");
  EXPECT_EQ(after.size(), before.size());
  unmount();
  expect_failure(full, "no space left on the disk");
  // Header and directory byte for byte, the file at its old size: the
  // space the failed add took is given back (the slack behind the
  // directory, which nothing reads, may hold what was written there).
  const size_t used = next_data_at(before);
  ASSERT_LE(used, after.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(used), after.begin()));
}

TEST_F(PaksCliTest, VersionAndKeptBackups) {
  Result v = paks({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.rfind("paks ", 0), 0u) << v.out;
  EXPECT_EQ(line_count(v.out), 1);

  // Each compact keeps the archive as it was; an older backup moves to the
  // first free numbered name and is never overwritten.
  ASSERT_EQ(paks({"create", p("g.pak"), "--drives", "#"}).code, 0);
  write_file(p("f.txt"), "one");
  ASSERT_EQ(paks({"add", p("g.pak"), p("f.txt")}).code, 0);
  ASSERT_EQ(paks({"add", p("g.pak"), p("f.txt")}).code, 0);
  const Bytes original = read_file(p("g.pak"));
  ASSERT_EQ(paks({"compact", p("g.pak")}).code, 0);
  EXPECT_EQ(read_file(p("g.BAK")), original);
  const Bytes first = read_file(p("g.pak"));
  write_file(p("f.txt"), "two");
  ASSERT_EQ(paks({"add", p("g.pak"), p("f.txt")}).code, 0);
  const Bytes second = read_file(p("g.pak"));
  Result again = paks({"compact", p("g.pak")});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("g.1.BAK"), std::string::npos) << again.out;
  EXPECT_EQ(read_file(p("g.1.BAK")), original);
  EXPECT_EQ(read_file(p("g.BAK")), second);
  ASSERT_EQ(paks({"compact", p("g.pak")}).code, 0);
  EXPECT_EQ(read_file(p("g.1.BAK")), original);
  EXPECT_TRUE(file_exists(p("g.2.BAK")));
  (void)first;
}

// Extraction names its files a batch at a time: many files cross batches,
// and two names that meet on disk (another drive, another case) still end
// as the later one, with nothing left under a temporary name.
TEST_F(PaksCliTest, ExtractNamesEveryFileAndTheLaterOfNamesThatMeet) {
  std::vector<HandFile> files;
  for (int i = 0; i < 150; ++i) files.push_back({"#:\\f" + std::to_string(i), bytes_of(std::to_string(i))});
  files.push_back({"#:\\a.txt", bytes_of("one")});
  files.push_back({"$:\\A.TXT", bytes_of("two")});
  write_file(p("meet.pak"), hand_archive('#', '$', files));
  Result r = paks({"extract", p("meet.pak"), "-C", p("out")});
  ASSERT_EQ(r.code, 0) << r.err;
  for (int i = 0; i < 150; ++i) EXPECT_EQ(read_file(p("out/f" + std::to_string(i))), bytes_of(std::to_string(i)));
  int named_a = 0;
  for (const auto& e : std::filesystem::directory_iterator(p("out")))
    if (e.path().filename().string().size() == 5) {
      ++named_a;
      EXPECT_EQ(read_file(e.path().string()), bytes_of("two")) << e.path();
    }
  EXPECT_EQ(named_a, 1);
  EXPECT_FALSE(any_file_with(".paks-part"));
}

TEST_F(PaksCliTest, VerifyReportsRecordsOutsideTheDataArea) {
  std::vector<HandFile> files = {
      {"#:\\fine.txt", bytes_of("fine")},
      {"#:\\long.txt", bytes_of("long"), 5000},
  };
  write_file(p("bad.pak"), hand_archive('#', '#', files));
  Result r = paks({"verify", p("bad.pak")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("#:\\long.txt: data 28+5000 runs past the data area"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("fine.txt"), std::string::npos) << r.err;

  files[1].claimed_size = 0;
  write_file(p("good.pak"), hand_archive('#', '#', files));
  Result ok = paks({"verify", p("good.pak")});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("ok, 2 packed files"), std::string::npos) << ok.out;

  // An empty file at the offset of the next one takes no bytes: no overlap.
  std::vector<HandFile> with_empty = {{"#:\\empty.txt", {}}, {"#:\\next.txt", bytes_of("next")},
                                      {"#:\\also_empty.txt", {}}};
  write_file(p("empty.pak"), hand_archive('#', '#', with_empty));
  Result empty = paks({"verify", p("empty.pak")});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_NE(empty.out.find("ok, 3 packed files"), std::string::npos) << empty.out;

  files[0].claimed_size = 6;  // into long.txt's bytes
  write_file(p("overlap.pak"), hand_archive('#', '#', files));
  Result over = paks({"verify", p("overlap.pak")});
  EXPECT_EQ(over.code, 1);
  EXPECT_NE(over.err.find("record 1 #:\\long.txt: overlaps record 0 #:\\fine.txt"), std::string::npos)
      << over.err;
}

TEST_F(PaksCliTest, BlobsAndAppendedArchives) {
  std::string a = p("data.pak");
  Bytes big = pattern_bytes(50000, 3);
  write_file(p("big.bin"), big);
  write_file(p("empty.bin"), Bytes());
  write_file(p("host.exe"), bytes_of("MZ pretend program"));
  write_file(p("host.bin"), bytes_of("MZ pretend program"));
  ASSERT_EQ(paks({"create", a, "--drives", "#", "--tag", "7"}).code, 0);
  ASSERT_EQ(paks({"add", a, p("big.bin"), "--blob"}).code, 0);
  expect_failure(paks({"add", a, p("empty.bin"), "--blob"}), "empty");

  Bytes blob = bytes_of(paks({"cat", a, "big.bin"}).out);
  ASSERT_GT(blob.size(), 10u);
  EXPECT_EQ(pak_u32_at(blob, 0), big.size());
  EXPECT_EQ(pak_u32_at(blob, 4), blob.size() - 8);
  EXPECT_EQ(blob[8], 0x78);
  EXPECT_EQ(blob[9], 0x9C);

  expect_failure(paks({"append", p("host.bin"), a}), "must end in .exe");
  ASSERT_EQ(paks({"append", p("host.exe"), a}).code, 0);
  Bytes exe = read_file(p("host.exe"));
  EXPECT_EQ(pak_u32_at(exe, exe.size() - 4), 18u);
  Result list = paks({"list", p("host.exe")});
  EXPECT_EQ(list.out, std::to_string(blob.size()) + "\t24\t#:\\big.bin\n");
  EXPECT_EQ(paks({"tag", p("host.exe")}).out, "7\n");
  EXPECT_EQ(paks({"verify", p("host.exe")}).code, 0);
  expect_failure(paks({"add", p("host.exe"), p("big.bin")}), "read-only");
  expect_failure(paks({"compact", p("host.exe")}), "cannot be compacted");
  expect_failure(paks({"append", p("host.exe"), a}), "already carries an archive");
  EXPECT_EQ(read_file(p("host.exe")), exe);
  EXPECT_FALSE(any_file_with(".paks-part"));
}

// ---- update packages -------------------------------------------------------------

class PaksUpdateTest : public PaksCliTest {
 protected:
  void SetUp() override {
    new_game_ = pattern_bytes(40000, 11);
    std::memcpy(new_game_.data(), "MZ", 2);  // mkupdate takes only a program as the game
    // The updater need only look like a program: the ELF magic in front.
    Bytes updater = pattern_bytes(5000, 12);
    std::memcpy(updater.data(), "\x7F" "ELF", 4);
    write_file(p("updater.exe"), updater);
    write_file(p("new_game.exe"), new_game_);
    write_file(p("marker.txt"), "update 1");
    write_file(p("readme.txt"), "readme");
    ASSERT_EQ(paks({"create", p("newpack.pak"), "--drives", "?-@", "--compress-dir"}).code, 0);
    ASSERT_EQ(paks({"add", p("newpack.pak"), p("marker.txt"), "--name", "@:\\UPDATE0.TXT"}).code, 0);
    ASSERT_EQ(paks({"add", p("newpack.pak"), p("readme.txt"), "--name", "@:\\README.TXT"}).code, 0);
    new_pack_ = read_file(p("newpack.pak"));
  }

  Result mkupdate(const std::string& pack, const std::string& out) {
    return paks({"mkupdate", "--updater", p("updater.exe"), "--game", p("new_game.exe"), "--pack", pack,
                 "-o", out});
  }

  // A game folder with an old executable and an old update pack without the marker.
  std::string game_folder(const std::string& name) {
    std::string dir = p(name);
    std::filesystem::create_directories(dir);
    write_file(dir + "/TORVANE.EXE", "old game");
    std::string pack = dir + "/TORVUPD.PAK";
    EXPECT_EQ(paks({"create", pack, "--drives", "?-@"}).code, 0);
    EXPECT_EQ(paks({"add", pack, p("readme.txt"), "--name", "@:\\README.TXT"}).code, 0);
    return dir;
  }

  Bytes new_game_;
  Bytes new_pack_;
};

TEST_F(PaksUpdateTest, MkupdateBuildsAPackageThatMountsAndApplies) {
  Result r = mkupdate(p("newpack.pak"), p("package.exe"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(any_file_with(".paks-part"));
  Result list = paks({"list", p("package.exe")});
  ASSERT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("\t24\t#:\\Torvane.exe\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\t#:\\TorvUpd.pak\n"), std::string::npos) << list.out;
  EXPECT_EQ(paks({"tag", p("package.exe")}).out, "0\n");
  Bytes pkg = read_file(p("package.exe"));
  EXPECT_EQ(pak_u32_at(pkg, pkg.size() - 4), 5000u);
  EXPECT_NE(pak_u32_at(pkg, 5000 + 20), 0u);  // compressed directory

  std::string game = game_folder("game");
  Result first = paks({"apply", p("package.exe"), game});
  EXPECT_EQ(first.code, 0) << first.err;
  // "Zanthor V1.01  更新程式", "更新完成 !"
  EXPECT_EQ(first.out, shown_text("Zanthor V1.01  \xE6\x9B\xB4\xE6\x96\xB0\xE7\xA8\x8B\xE5\xBC\x8F\n"
                                  "\xE6\x9B\xB4\xE6\x96\xB0\xE5\xAE\x8C\xE6\x88\x90 !\nUPD_DONE\n",
                                  "Zanthor V1.01  \xB8\xFC\xD0\xC2\xB3\xCC\xCA\xBD\n"
                                  "\xB8\xFC\xD0\xC2\xCD\xEA\xB3\xC9 !\nUPD_DONE\n"));
  EXPECT_EQ(read_file(path_any_case(game, "TORVANE.EXE")), new_game_);
  EXPECT_EQ(read_file(path_any_case(game, "TORVUPD.PAK")), new_pack_);

  Result second = paks({"apply", p("package.exe"), game});
  EXPECT_EQ(second.code, 3);
  EXPECT_NE(second.out.find("UPD_ALREADY_APPLIED\n"), std::string::npos) << second.out;
}

TEST_F(PaksUpdateTest, MkupdateRefusalsLeaveNoOutput) {
  write_file(p("empty.bin"), Bytes());
  write_file(p("junk.pak"), "not an archive");
  ASSERT_EQ(paks({"create", p("hash.pak"), "--drives", "#"}).code, 0);
  ASSERT_EQ(paks({"add", p("hash.pak"), p("marker.txt"), "--name", "#:\\UPDATE0.TXT"}).code, 0);
  ASSERT_EQ(paks({"create", p("nomark.pak"), "--drives", "?-@"}).code, 0);
  ASSERT_EQ(paks({"add", p("nomark.pak"), p("readme.txt"), "--name", "@:\\README.TXT"}).code, 0);
  write_file(p("package.exe"), "an older package stays as it was");

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"output not .exe", {"--pack", p("newpack.pak"), "-o", p("package.bin")}, "must end in .exe"},
      {"pack not an archive", {"--pack", p("junk.pak"), "-o", p("package.exe")}, "not an archive"},
      {"pack on another drive", {"--pack", p("hash.pak"), "-o", p("package.exe")},
       "does not answer to drive '@'"},
      {"pack without marker", {"--pack", p("nomark.pak"), "-o", p("package.exe")}, "lacks @:\\UPDATE0.TXT"},
      {"empty pack", {"--pack", p("empty.bin"), "-o", p("package.exe")}, "empty file"},
      {"missing pack", {"--pack", p("absent.pak"), "-o", p("package.exe")}, "no such file"},
      {"empty game",
       {"--game", p("empty.bin"), "--pack", p("newpack.pak"), "-o", p("package.exe")}, "empty file"},
      {"empty updater",
       {"--updater", p("empty.bin"), "--pack", p("newpack.pak"), "-o", p("package.exe")}, "empty file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"mkupdate", "--updater", p("updater.exe"), "--game", p("new_game.exe")};
    args = with_options(args, c.args);
    expect_failure(paks(args), c.says);
    EXPECT_FALSE(file_exists(p("package.bin")));
    EXPECT_EQ(read_file(p("package.exe")), bytes_of("an older package stays as it was"));
    EXPECT_FALSE(any_file_with(".paks-part"));
  }
}

// Sizes and offsets of the format are signed 32-bit: inputs past that are
// refused by name and number before any large write. Sparse files keep this
// quick: nothing of them is read.
TEST_F(PaksUpdateTest, MkupdateRefusesWhatThe32BitFormatCannotHold) {
  const auto limit = static_cast<std::uintmax_t>(INT32_MAX);
  write_file(p("huge.bin"), Bytes{1});
  std::filesystem::resize_file(p("huge.bin"), limit + 1);
  write_file(p("nearly.exe"), Bytes{0x7F, 'E', 'L', 'F'});
  std::filesystem::resize_file(p("nearly.exe"), limit - 1000);
  write_file(p("package.exe"), "an older package stays as it was");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"game past 2^31-1 bytes", {"--game", p("huge.bin")},
       "is 2147483648 bytes; a packed blob holds at most 2147483647 bytes"},
      {"pack past 2^31-1 bytes", {"--pack", p("huge.bin")},
       "is 2147483648 bytes; a packed blob holds at most 2147483647 bytes"},
      {"updater past 2^31-1 bytes", {"--updater", p("huge.bin")},
       "is 2147483648 bytes; an update package holds at most 2147483647 bytes"},
      {"updater leaves no room for the archive", {"--updater", p("nearly.exe")},
       "the package would pass 2147483647 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"mkupdate", "--updater", p("updater.exe"), "--game", p("new_game.exe"),
                                     "--pack", p("newpack.pak"), "-o", p("package.exe")};
    args = with_options(args, c.args);
    expect_failure(paks(args), c.says);
    EXPECT_EQ(read_file(p("package.exe")), bytes_of("an older package stays as it was"));
    EXPECT_FALSE(any_file_with(".paks-part"));
  }
}

// Each command that replaces an existing file is run with its Nth primitive
// call failing, for every N up to a clean run: the file is always either the
// old one (and the command failed) or the complete new one, and anything left
// beside it is named on the error line.
TEST_F(PaksUpdateTest, NoSingleFailureLosesTheFileBeingReplaced) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs the fault seam";
  ASSERT_EQ(paks({"create", p("one.pak"), "--drives", "#"}).code, 0);
  write_file(p("a.txt"), "the new copy");
  ASSERT_EQ(paks({"add", p("one.pak"), p("a.txt")}).code, 0);
  const Bytes old = bytes_of("the old copy, kept");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string target;  // inside the folder "sweep"
  } cases[] = {
      {"extract", {"extract", p("one.pak"), "-C", p("sweep")}, "a.txt"},
      {"append", {"append", p("sweep/host.exe"), p("one.pak")}, "host.exe"},
      {"mkupdate",
       {"mkupdate", "--updater", p("updater.exe"), "--game", p("new_game.exe"), "--pack", p("newpack.pak"),
        "-o", p("sweep/package.exe")},
       "package.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = p("sweep/" + c.target);
    auto run = [&](int fail_at) {
      std::filesystem::remove_all(p("sweep"));
      std::filesystem::create_directories(p("sweep"));
      write_file(target, old);
      set_fault_at(fail_at);
      Result r = paks(c.args);
      set_fault_at(0);
      return r;
    };
    Result clean = run(0);
    ASSERT_EQ(clean.code, 0) << clean.err;
    const Bytes fresh = read_file(target);
    ASSERT_NE(fresh, old);
    bool restored = false;
    int n = 1;
    for (; n < 5000; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " fails");
      Result r = run(n);
      ASSERT_TRUE(file_exists(target)) << r.err;
      EXPECT_EQ(read_file(target), r.code == 0 ? fresh : old) << r.err;
      if (r.code != 0) {
        EXPECT_EQ(line_count(r.err), 1) << r.err;
      }
      for (const std::string& f : listing()) {
        if (f.rfind("sweep/", 0) == 0 && f != "sweep/" + c.target) {
          EXPECT_NE(r.err.find(f.substr(6)), std::string::npos) << f << " left unnamed: " << r.err;
        }
      }
      restored = restored || r.err.find("cannot take its place") != std::string::npos;
      if (r.code == 0 && r.err.empty() && restored) break;
    }
    EXPECT_TRUE(restored) << "no run failed the final move";
    EXPECT_LT(n, 5000);
  }
}

TEST_F(PaksUpdateTest, ApplyExitCodeForEachOutcome) {
  ASSERT_EQ(mkupdate(p("newpack.pak"), p("package.exe")).code, 0);

  // A package whose stored game executable has a damaged stream: the stream
  // begins behind the updater (5000 bytes), the archive header and the blob header.
  Bytes damaged = read_file(p("package.exe"));
  damaged[5000 + 24 + 8 + 40] ^= 0x55;
  write_file(p("damaged.exe"), damaged);
  write_file(p("plain.exe"), "no archive here");

  std::string done = game_folder("g_done");
  std::string failed = game_folder("g_failed");
  std::string broken = game_folder("g_broken");
  std::string blocked = game_folder("g_blocked");
  Bytes old_pack = read_file(path_any_case(failed, "TORVUPD.PAK"));
  // A folder where the game executable goes cannot be replaced.
  std::filesystem::remove(path_any_case(blocked, "TORVANE.EXE"));
  std::filesystem::create_directories(blocked + "/TORVANE.EXE");

  struct Case {
    std::string package;
    std::string folder;
    int code;
    const char* name;
  } cases[] = {
      {p("package.exe"), done, 0, "UPD_DONE"},
      {p("package.exe"), done, 3, "UPD_ALREADY_APPLIED"},
      // A stream that fails its checks is a damaged package too.
      {p("damaged.exe"), failed, 4, "UPD_PACKAGE_DAMAGED"},
      {p("package.exe"), blocked, 5, "UPD_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = paks({"apply", c.package, c.folder});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_GE(r.out.size(), std::strlen(c.name) + 2);
    EXPECT_EQ(r.out.substr(r.out.size() - std::strlen(c.name) - 1), std::string(c.name) + "\n");
  }
  // No failure touched the installed files.
  EXPECT_EQ(read_file(path_any_case(failed, "TORVANE.EXE")), bytes_of("old game"));
  EXPECT_EQ(read_file(path_any_case(failed, "TORVUPD.PAK")), old_pack);
  EXPECT_EQ(read_file(path_any_case(blocked, "TORVUPD.PAK")), old_pack);
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/TORVANE.EXE"));
  EXPECT_EQ(read_file(path_any_case(broken, "TORVANE.EXE")), bytes_of("old game"));
  EXPECT_FALSE(any_file_with(".new"));

  // Not an update package at all: a usage mistake, not an outcome.
  expect_failure(paks({"apply", p("plain.exe"), broken}), "not an update package");
  expect_failure(paks({"apply", p("newpack.pak"), broken}), "not an update package");
  expect_failure(paks({"apply", p("absent.exe"), broken}), "no such file");
  expect_failure(paks({"apply", p("package.exe"), p("nowhere")}), "no such folder");
  std::filesystem::create_directories(p("not_game"));
  expect_failure(paks({"apply", p("package.exe"), p("not_game")}), "no Torvane.EXE here");
  EXPECT_TRUE(std::filesystem::is_empty(p("not_game")));
}

// A series: update 1.02 names its own marker and title; the maker's checks,
// what list, verify and apply show, and every order of applying the two.
TEST_F(PaksUpdateTest, SeriesPackagesCarryTheirOwnMarkerAndTitle) {
  write_file(p("marker2.txt"), "update 2");
  write_file(p("marker3.txt"), "update 3");
  std::string pack2 = p("pack2.pak");
  ASSERT_EQ(paks({"create", pack2, "--drives", "?-@"}).code, 0);
  ASSERT_EQ(paks({"add", pack2, p("marker.txt"), "--name", "@:\\UPDATE0.TXT"}).code, 0);
  ASSERT_EQ(paks({"add", pack2, p("marker2.txt"), "--name", "@:\\UPDATE1.TXT"}).code, 0);
  write_file(p("package2.exe"), "an older package stays as it was");
  auto mkupdate2 = [&](const std::string& pack, std::vector<std::string> more) {
    std::vector<std::string> args = {"mkupdate", "--updater", p("updater.exe"), "--game",
                                     p("new_game.exe"), "--pack", pack, "-o", p("package2.exe")};
    args.insert(args.end(), more.begin(), more.end());
    return paks(args);
  };

  struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string says;
  } refusals[] = {
      {{"--marker", "#:\\UPDATE1.TXT"}, 2, "not a packed name on drive '@'"},
      {{"--marker", "UPDATE1.TXT"}, 2, "not a packed name on drive '@'"},
      {{"--marker", "@:\\UPDATE?.TXT"}, 2, "wildcard"},
      {{"--marker", "@:\\" + std::string(37, 'M')}, 2, "longer than 39 bytes"},
      {{"--marker", "@:\\UPDATE1.TXT ;x"}, 2, "';'"},
      {{"--title", std::string(128, 'T')}, 2, "longer than 127 bytes of GBK, the most the updater's title holds (128 bytes)"},
      {{"--title", "Zanthor; V1.02"}, 2, "';'"},
      {{"--title", "Zanthor // V1.02"}, 2, "\"//\""},
      {{"--title", " Zanthor"}, 2, "blank"},
      {{"--title", ""}, 2, "empty"},
      {{"--marker", "@:\\UPDATE5.TXT"}, 1, "lacks @:\\UPDATE5.TXT"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = mkupdate2(pack2, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(read_file(p("package2.exe")), bytes_of("an older package stays as it was"));
    EXPECT_FALSE(any_file_with(".paks-part"));
  }

  // The longest title, and a pack that keeps the earlier marker: no warning.
  std::string title2 = "Zanthor V1.02 " + std::string(113, 'T');
  Result made = mkupdate2(pack2, {"--marker", "@:\\UPDATE1.TXT", "--title", title2});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_NE(made.out.find(p("package2.exe") + ": marker @:\\UPDATE1.TXT\n"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find(p("package2.exe") + ": title " + title2 + "\n"), std::string::npos) << made.out;
  Result list = paks({"list", p("package2.exe")});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\t#:\\TorvUpd.ini\n" + p("package2.exe") + ": marker @:\\UPDATE1.TXT\n" +
                          p("package2.exe") + ": title " + title2 + "\n"),
            std::string::npos)
      << list.out;
  Result verify = paks({"verify", p("package2.exe")});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_NE(verify.out.find(": marker @:\\UPDATE1.TXT\n"), std::string::npos) << verify.out;

  // Without the options the package holds only the two stored files and
  // shows the defaults.
  ASSERT_EQ(mkupdate(p("newpack.pak"), p("package1.exe")).code, 0);
  list = paks({"list", p("package1.exe")});
  EXPECT_EQ(list.out.find("TorvUpd.ini"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(": marker @:\\UPDATE0.TXT\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(": title Zanthor V1.01  "), std::string::npos) << list.out;

  std::string game = game_folder("game");
  struct Step {
    std::string package;
    int code;
    std::string title;
  } steps[] = {{p("package1.exe"), 0, "Zanthor V1.01  "},
               {p("package2.exe"), 0, title2},
               {p("package2.exe"), 3, title2},
               {p("package1.exe"), 3, "Zanthor V1.01  "}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.package + " " + std::to_string(step.code));
    Result r = paks({"apply", step.package, game});
    EXPECT_EQ(r.code, step.code) << r.err;
    EXPECT_EQ(r.out.rfind(step.title, 0), 0u) << r.out;
  }
  EXPECT_EQ(read_file(path_any_case(game, "TORVUPD.PAK")), read_file(pack2));

  // A pack without any earlier marker is built, with a warning; one that
  // keeps an earlier numbered marker is not warned about.
  std::string pack3 = p("pack3.pak");
  ASSERT_EQ(paks({"create", pack3, "--drives", "?-@"}).code, 0);
  ASSERT_EQ(paks({"add", pack3, p("marker3.txt"), "--name", "@:\\UPDATE2.TXT"}).code, 0);
  Result warned = mkupdate2(pack3, {"--marker", "@:\\UPDATE2.TXT"});
  EXPECT_EQ(warned.code, 0) << warned.err;
  EXPECT_NE(warned.err.find("warning: holds no earlier marker"), std::string::npos) << warned.err;
  ASSERT_EQ(paks({"add", pack3, p("marker2.txt"), "--name", "@:\\UPDATE1.TXT"}).code, 0);
  Result quiet = mkupdate2(pack3, {"--marker", "@:\\UPDATE2.TXT", "--title", "Zanthor V1.03"});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");

  // Damaged settings: verify and list say so, apply reports a damaged package.
  ASSERT_EQ(mkupdate2(pack2, {"--marker", "@:\\UPDATE1.TXT"}).code, 0);
  Bytes bytes = read_file(p("package2.exe"));
  std::string text(bytes.begin(), bytes.end());
  size_t at = text.find("MARKER = @:");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 9] = '#';
  write_file(p("damaged2.exe"), bytes);
  expect_failure(paks({"verify", p("damaged2.exe")}), "the settings cannot be read");
  expect_failure(paks({"list", p("damaged2.exe")}), "the settings cannot be read");
  std::string other = game_folder("other");
  Result r = paks({"apply", p("damaged2.exe"), other});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.out.rfind("Zanthor V1.01  ", 0), 0u) << r.out;
  EXPECT_EQ(read_file(path_any_case(other, "TORVANE.EXE")), bytes_of("old game"));
}

// ---- signed packages ---------------------------------------------------------------

// A package signed as makers ship it: osslsigncode over a Windows program
// that the build made, with a throwaway certificate made by openssl here.
class PaksSignTest : public PaksUpdateTest {
 protected:
  void SetUp() override {
    PaksUpdateTest::SetUp();
    if (!host_is_posix()) GTEST_SKIP() << "osslsigncode and openssl are driven from the Linux build";
    if (std::string(TINY_PE_EXE).empty()) GTEST_SKIP() << "no MinGW-w64 compiler made a PE";
    if (tool({"osslsigncode", "--version"}).code != 0 || tool({"openssl", "version"}).code != 0)
      GTEST_SKIP() << "osslsigncode or openssl is not installed";
    std::filesystem::copy_file(TINY_PE_EXE, p("win_updater.exe"));
    write_file(p("pass.txt"), "throwaway passphrase\n");
    Result made = tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-subj",
                        "/CN=Throwaway test signer", "-addext", "extendedKeyUsage=codeSigning",
                        "-keyout", p("key.pem"), "-out", p("cert.pem"), "-passout",
                        "file:" + p("pass.txt")});
    ASSERT_EQ(made.code, 0) << made.err;
  }

  Result tool(const std::vector<std::string>& args) { return run_program(args, p("tool.err")); }

  Result mkupdate_signed(const std::string& updater, const std::string& out,
                         const std::string& pass_file) {
    return paks({"mkupdate", "--updater", updater, "--game", p("new_game.exe"), "--pack",
                 p("newpack.pak"), "-o", out, "--sign", p("cert.pem"), "--key", p("key.pem"),
                 "--pass-file", pass_file});
  }

  int osslsigncode_verify(const std::string& path) {
    return tool({"osslsigncode", "verify", "-CAfile", p("cert.pem"), "-in", path}).code;
  }
};

TEST_F(PaksSignTest, SignedPackageVerifiesMountsAndApplies) {
  Result r = mkupdate_signed(p("win_updater.exe"), p("signed.exe"), p("pass.txt"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("signed.exe: signed with"), std::string::npos) << r.out;
  EXPECT_FALSE(any_file_with(".paks-part"));
  EXPECT_EQ(osslsigncode_verify(p("signed.exe")), 0);
  // The passphrase never reaches the output.
  EXPECT_EQ((r.out + r.err).find("throwaway passphrase"), std::string::npos);

  // The signature ends the file: the trailer is no longer its last four bytes.
  const Bytes pkg = read_file(p("signed.exe"));
  const auto updater_size = static_cast<uint32_t>(read_file(p("win_updater.exe")).size());
  EXPECT_NE(pak_u32_at(pkg, pkg.size() - 4), updater_size);

  Result list = paks({"list", p("signed.exe")});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\t24\t#:\\Torvane.exe\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\t#:\\TorvUpd.pak\n"), std::string::npos) << list.out;
  Result verify = paks({"verify", p("signed.exe"), "--ca", p("cert.pem")});
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_NE(verify.out.find("signed.exe: signed (certificate table of "), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("signed.exe: osslsigncode verify: ok\n"), std::string::npos) << verify.out;
  // Without the throwaway root the chain is not trusted: a failed verdict.
  expect_failure(paks({"verify", p("signed.exe")}), "osslsigncode verify: failed");

  std::string game = game_folder("game");
  Result applied = paks({"apply", p("signed.exe"), game});
  EXPECT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(read_file(path_any_case(game, "TORVANE.EXE")), new_game_);
  EXPECT_EQ(read_file(path_any_case(game, "TORVUPD.PAK")), new_pack_);

  // Appending would break the signature.
  expect_failure(paks({"append", p("signed.exe"), p("newpack.pak")}), "is signed");
  EXPECT_EQ(read_file(p("signed.exe")), pkg);

  // One changed byte of the archive (inside the stored game executable)
  // breaks the signature, and both verifiers say so.
  Bytes tampered = pkg;
  tampered[updater_size + 24 + 8 + 100] ^= 0x01;
  write_file(p("tampered.exe"), tampered);
  EXPECT_NE(osslsigncode_verify(p("tampered.exe")), 0);
  // The flip lands in the game executable's stream: its blob is reported too.
  Result tampered_verify = paks({"verify", p("tampered.exe"), "--ca", p("cert.pem")});
  EXPECT_EQ(tampered_verify.code, 1);
  EXPECT_NE(tampered_verify.err.find("changed after it was signed"), std::string::npos) << tampered_verify.err;
  EXPECT_NE(tampered_verify.err.find("#:\\Torvane.exe: the blob is damaged"), std::string::npos)
      << tampered_verify.err;

  // Unsigned programs and packages say so.
  ASSERT_EQ(mkupdate(p("newpack.pak"), p("package.exe")).code, 0);
  Result plain = paks({"verify", p("package.exe")});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.out.find("package.exe: not signed\n"), std::string::npos) << plain.out;
}

TEST_F(PaksSignTest, SigningRefusalsAndFailuresLeaveNoOutput) {
  ASSERT_EQ(mkupdate_signed(p("win_updater.exe"), p("signed.exe"), p("pass.txt")).code, 0);
  write_file(p("wrong_pass.txt"), "not the passphrase\n");
  const struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {"wrong passphrase",
       {"--updater", p("win_updater.exe"), "--sign", p("cert.pem"), "--key", p("key.pem"),
        "--pass-file", p("wrong_pass.txt")},
       1, "signing failed"},
      {"not a Windows program",
       {"--updater", p("updater.exe"), "--sign", p("cert.pem"), "--key", p("key.pem")},
       1, "not a Windows program"},
      {"updater already signed",
       {"--updater", p("signed.exe"), "--sign", p("cert.pem"), "--key", p("key.pem")},
       1, "already carries a signature"},
      {"missing key file",
       {"--updater", p("win_updater.exe"), "--sign", p("cert.pem"), "--key", p("nokey.pem")},
       1, "nokey.pem: no such file"},
      {"sign without key", {"--updater", p("win_updater.exe"), "--sign", p("cert.pem")}, 2,
       "--sign needs --key"},
      {"key without sign", {"--updater", p("win_updater.exe"), "--key", p("key.pem")}, 2,
       "go with --sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"mkupdate", "--game", p("new_game.exe"), "--pack",
                                     p("newpack.pak"), "-o", p("out.exe")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = paks(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("throwaway passphrase"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("not the passphrase"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(p("out.exe")));
    EXPECT_FALSE(any_file_with(".paks-part"));
  }
}

// ---- delta packages --------------------------------------------------------------

class PaksDeltaTest : public PaksUpdateTest {
 protected:
  // A pack on '?-@' holding the given files, added in order (the archive
  // keeps its data in that order, so an early addition shifts the rest).
  void make_pack(const std::string& pack, const std::vector<std::pair<std::string, Bytes>>& files) {
    ASSERT_EQ(paks({"create", pack, "--drives", "?-@", "--compress-dir"}).code, 0);
    for (const auto& [name, data] : files) {
      write_file(p("src.bin"), data);
      ASSERT_EQ(paks({"add", pack, p("src.bin"), "--name", name}).code, 0);
    }
  }

  void SetUp() override {
    PaksUpdateTest::SetUp();
    Bytes a = pattern_bytes(300000, 21);
    Bytes c = pattern_bytes(200000, 22);
    Bytes c2 = c;
    for (size_t i = 100000; i < 101000; ++i) c2[i] ^= 0x5A;
    make_pack(p("old1.pak"), {{"@:\\README.TXT", bytes_of("readme")}, {"@:\\A.BIN", a}, {"@:\\C.BIN", c}});
    make_pack(p("old2.pak"), {{"@:\\README.TXT", bytes_of("readme")}, {"@:\\A.BIN", a}, {"@:\\C.BIN", c2},
                              {"@:\\UPDATE0.TXT", bytes_of("update 0")}});
    // The new pack: a file early in the order, a changed one, the marker.
    make_pack(p("delta_new.pak"), {{"@:\\0EARLY.BIN", pattern_bytes(3000, 23)},
                                   {"@:\\README.TXT", bytes_of("readme")}, {"@:\\A.BIN", a},
                                   {"@:\\C.BIN", c2}, {"@:\\UPDATE0.TXT", bytes_of("update 0")},
                                   {"@:\\UPDATE1.TXT", bytes_of("update 1")}});
    delta_new_ = read_file(p("delta_new.pak"));
  }

  Result mkdelta(const std::string& out, const std::vector<std::string>& bases) {
    std::vector<std::string> args = {"mkupdate", "--updater", p("updater.exe"), "--game", p("new_game.exe"),
                                     "--pack", p("delta_new.pak"), "--marker", "@:\\UPDATE1.TXT",
                                     "-o", out};
    for (const std::string& b : bases) {
      args.push_back("--base");
      args.push_back(b);
    }
    return paks(args);
  }

  // A game folder whose installed pack is a copy of pack.
  std::string game_with(const std::string& name, const std::string& pack) {
    std::string dir = p(name);
    std::filesystem::create_directories(dir);
    write_file(dir + "/TORVANE.EXE", "old game");
    write_file(dir + "/TORVUPD.PAK", read_file(pack));
    return dir;
  }

  // The game folder's two files, for "nothing touched".
  std::pair<Bytes, Bytes> files_of(const std::string& dir) {
    return {read_file(path_any_case(dir, "TORVANE.EXE")), read_file(path_any_case(dir, "TORVUPD.PAK"))};
  }

  Bytes delta_new_;
};

TEST_F(PaksDeltaTest, DeltaPackageAppliesAgainstEachBaseOnly) {
  Result made = mkdelta(p("delta.exe"), {p("old1.pak"), p("old2.pak")});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_FALSE(any_file_with(".paks-part"));
  EXPECT_NE(made.out.find("#:\\TorvUpd.d01 delta against " + p("old1.pak")), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("#:\\TorvUpd.d02 delta against " + p("old2.pak")), std::string::npos) << made.out;
  Result list = paks({"list", p("delta.exe")});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out.find("\t#:\\TorvUpd.pak\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\t#:\\TorvUpd.d02\n"), std::string::npos) << list.out;
  // Far smaller than the full package: the unchanged files are copied.
  ASSERT_EQ(mkupdate(p("delta_new.pak"), p("full.exe")).code, 0);
  EXPECT_LT(read_file(p("delta.exe")).size() * 4, read_file(p("full.exe")).size());

  for (const char* base : {"old1.pak", "old2.pak"}) {
    SCOPED_TRACE(base);
    std::string game = game_with(std::string("g_") + base, p(base));
    Result r = paks({"apply", p("delta.exe"), game});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(files_of(game), std::make_pair(new_game_, delta_new_));
    EXPECT_EQ(paks({"apply", p("delta.exe"), game}).code, 3);
  }

  // A pack that is none of the bases: bit 0x8, exit 6, nothing written.
  std::string other = game_folder("g_other");
  auto before = files_of(other);
  Result r = paks({"apply", p("delta.exe"), other});
  EXPECT_EQ(r.code, 6) << r.err;
  // "更新失败，游戏档案错误，请重新安装游戏。"
  EXPECT_NE(r.out.find(shown_text("\xE6\xB8\xB8\xE6\x88\x8F\xE6\xA1\xA3\xE6\xA1\x88\xE9\x94\x99\xE8\xAF\xAF",
                                  "\xD3\xCE\xCF\xB7\xB5\xB5\xB0\xB8\xB4\xED\xCE\xF3")),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("UPD_GAME_DAMAGED\n"), std::string::npos) << r.out;
  EXPECT_EQ(files_of(other), before);
  EXPECT_FALSE(any_file_with(".new"));
}

TEST_F(PaksDeltaTest, DamagedDeltaLeavesTheGameAsItWas) {
  ASSERT_EQ(mkdelta(p("delta.exe"), {p("old1.pak")}).code, 0);
  Bytes pkg = read_file(p("delta.exe"));
  const Bytes magic = bytes_of("PDLT");
  auto at = std::search(pkg.begin(), pkg.end(), magic.begin(), magic.end());
  ASSERT_NE(at, pkg.end());
  size_t start = static_cast<size_t>(at - pkg.begin());
  uint32_t body = pak_u32_at(pkg, start + 16);
  // A flip in the header, in the first operation and at the body's end.
  for (size_t offset : {start + 40, start + 84 + 1, start + 84 + body - 1}) {
    SCOPED_TRACE(offset);
    Bytes bad = pkg;
    bad[offset] ^= 0x21;
    write_file(p("bad.exe"), bad);
    std::string game = game_with("g_bad", p("old1.pak"));
    auto before = files_of(game);
    Result r = paks({"apply", p("bad.exe"), game});
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    EXPECT_EQ(files_of(game), before);
    EXPECT_FALSE(any_file_with(".new"));
    Result v = paks({"verify", p("bad.exe")});
    EXPECT_EQ(v.code, 1) << v.out;
    std::filesystem::remove_all(game);
  }
}

TEST_F(PaksDeltaTest, DeltaNoSmallerThanThePackShipsTheFullPack) {
  // An unrelated base: nothing to copy, so the full pack goes in as well.
  make_pack(p("unrelated.pak"), {{"@:\\X.BIN", pattern_bytes(50000, 99)}});
  Result made = mkdelta(p("mixed.exe"), {p("unrelated.pak"), p("old1.pak")});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_NE(made.out.find("would not be smaller than the full pack"), std::string::npos) << made.out;
  Result list = paks({"list", p("mixed.exe")});
  EXPECT_NE(list.out.find("\t#:\\TorvUpd.pak\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\t#:\\TorvUpd.d01\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("\t#:\\TorvUpd.d02\n"), std::string::npos) << list.out;
  // Both the base that has a delta and a pack that has none update.
  for (const char* base : {"old1.pak", "unrelated.pak"}) {
    SCOPED_TRACE(base);
    std::string game = game_with(std::string("m_") + base, p(base));
    EXPECT_EQ(paks({"apply", p("mixed.exe"), game}).code, 0);
    EXPECT_EQ(files_of(game), std::make_pair(new_game_, delta_new_));
  }
}

// Hostile maker input: each refused before anything is written, with the
// files it names left byte for byte.
TEST_F(PaksDeltaTest, MkupdateRefusesHostileInput) {
  ASSERT_EQ(mkupdate(p("newpack.pak"), p("package.exe")).code, 0);
  std::filesystem::create_directories(p("sub"));
  std::filesystem::create_hard_link(p("new_game.exe"), p("game_link.exe"));
  // Wine has no symbolic links: that case runs where they can be made.
  std::error_code no_symlink;
  std::filesystem::create_symlink(p("updater.exe"), p("updater_link.exe"), no_symlink);
  std::filesystem::create_hard_link(p("old1.pak"), p("base_link.exe"));
  write_file(p("plain_updater.exe"), pattern_bytes(3000, 5));
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"output is the game by another path", {"-o", p("sub/../new_game.exe")}, "same file as --game"},
      {"output is the game by a hard link", {"-o", p("game_link.exe")}, "same file as --game"},
      {"output is the updater by a symbolic link", {"-o", p("updater_link.exe")}, "same file as --updater"},
      {"output is a base", {"--base", p("old1.pak"), "-o", p("base_link.exe")}, "same file as --base"},
      {"updater is no program", {"--updater", p("plain_updater.exe")}, "not a program"},
      {"updater is an update package", {"--updater", p("package.exe")}, "already carries an archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (no_symlink && c.args.back() == p("updater_link.exe")) continue;
    std::vector<std::string> args = {"mkupdate", "--updater", p("updater.exe"), "--game", p("new_game.exe"),
                                     "--pack", p("newpack.pak"), "-o", p("out.exe")};
    args = with_options(args, c.args);
    Bytes before_game = read_file(p("new_game.exe"));
    Bytes before_updater = read_file(p("updater.exe"));
    Bytes before_base = read_file(p("old1.pak"));
    expect_failure(paks(args), c.says);
    EXPECT_EQ(read_file(p("new_game.exe")), before_game);
    EXPECT_EQ(read_file(p("updater.exe")), before_updater);
    EXPECT_EQ(read_file(p("old1.pak")), before_base);
    EXPECT_FALSE(std::filesystem::exists(p("out.exe")));
    EXPECT_FALSE(any_file_with(".paks-part"));
  }
}

// verify inflates every blob of a package and applies a delta to the base it
// is given: a flipped byte in any blob is found.
TEST_F(PaksDeltaTest, VerifyFindsAFlipInEveryBlob) {
  ASSERT_EQ(mkupdate(p("newpack.pak"), p("full.exe")).code, 0);
  ASSERT_EQ(mkdelta(p("delta.exe"), {p("old1.pak")}).code, 0);
  EXPECT_EQ(paks({"verify", p("delta.exe"), "--base", p("old1.pak")}).code, 0);
  Result list = paks({"list", p("delta.exe")});
  EXPECT_NE(list.out.find("#:\\TorvUpd.d01 delta: base " + std::to_string(read_file(p("old1.pak")).size()) +
                          " bytes ("),
            std::string::npos) << list.out;
  EXPECT_NE(list.out.find("result " + std::to_string(delta_new_.size()) + " bytes\n"), std::string::npos)
      << list.out;
  // Deltas alone without a settings file are a package all the same: list
  // names the marker and title the updater will use.
  ASSERT_EQ(paks({"mkupdate", "--updater", p("updater.exe"), "--game", p("new_game.exe"), "--pack",
                  p("delta_new.pak"), "--base", p("old1.pak"), "-o", p("plain.exe")})
                .code,
            0);
  Result plain = paks({"list", p("plain.exe")});
  EXPECT_NE(plain.out.find(p("plain.exe") + ": marker @:\\UPDATE0.TXT\n"), std::string::npos) << plain.out;
  // A base that no delta was made for is named.
  Result other = paks({"verify", p("delta.exe"), "--base", p("newpack.pak")});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("no delta of the package has this pack as its base"), std::string::npos) << other.err;

  for (const char* package : {"full.exe", "delta.exe"}) {
    Bytes pkg = read_file(p(package));
    std::istringstream rows(paks({"list", p(package)}).out);
    std::string row;
    int flipped = 0;
    while (std::getline(rows, row)) {
      // "SIZE\tOFFSET\tNAME" of each blob; the settings file is plain text.
      size_t tab1 = row.find('\t');
      size_t tab2 = row.find('\t', tab1 + 1);
      if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
      std::string name = row.substr(tab2 + 1);
      if (name == "#:\\TorvUpd.ini") continue;
      size_t size = std::stoul(row.substr(0, tab1));
      size_t offset = 5000 + std::stoul(row.substr(tab1 + 1, tab2 - tab1 - 1));
      for (size_t at : {offset + 12, offset + size / 2, offset + size - 1}) {
        SCOPED_TRACE(std::string(package) + " " + name + " at " + std::to_string(at));
        Bytes bad = pkg;
        bad[at] ^= 0x10;
        write_file(p("bad.exe"), bad);
        Result v = paks({"verify", p("bad.exe")});
        EXPECT_EQ(v.code, 1) << v.out;
        EXPECT_NE(v.err.find(name), std::string::npos) << v.err;
      }
      ++flipped;
    }
    EXPECT_EQ(flipped, 2) << package;
  }
}

// ---- the command line as makers type it ------------------------------------------

TEST_F(PaksCliTest, OptionMistakesAreUsageErrorsNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"mkupdate", "--marker", "@:\\A.TXT", "--marker", "@:\\B.TXT"}, "--marker given twice"},
      {{"mkupdate", "--title=a", "--title", "b"}, "--title given twice"},
      {{"add", "a.pak", "f", "-C", "x", "-Cy"}, "-C given twice"},
      {{"list", "a.pak", "--codepage", "UTF-8", "--codepage=GBK"}, "--codepage given twice"},
      {{"mkupdate", "-marker", "@:\\A.TXT"}, "unknown option -marker; did you mean --marker?"},
      {{"add", "a.pak", "f", "-prefix=D\\"}, "unknown option -prefix; did you mean --prefix?"},
      {{"list", "a.pak", "-utf8"}, "unknown option -utf8; did you mean --utf8?"},
      {{"list", "a.pak", "-x"}, "unknown option -x ("},
  };
  for (const Case& c : cases) expect_usage_error(c.args, c.says);
  // --base is the one option that may repeat: verify goes on to the archive.
  expect_failure(paks({"verify", p("absent.pak"), "--base", "a", "--base", "b"}), "no such file");
  // "/?" asks for help as Windows programs take it.
  Result help = paks({"mkupdate", "/?"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: paks mkupdate", 0), 0u) << help.out;
  EXPECT_EQ(paks({"/?"}).out.rfind("usage: paks COMMAND", 0), 0u);
}

// '*' and '?' in a real file's last part are expanded by paks (a Windows
// shell leaves them), relative to -C, and messages join paths with the
// system's own separator.
TEST_F(PaksCliTest, AddExpandsWildcardsInRealPaths) {
  const std::string sep = host_is_posix() ? "/" : "\\";
  std::filesystem::create_directories(p("data/tables"));
  for (const char* f : {"t01.csv", "t02.csv", "t1.csv", "t01.txt"}) write_file(p("data/tables/") + f, f);
  std::string a = p("x.pak");
  ASSERT_EQ(paks({"create", a, "--drives", "#"}).code, 0);
  Result added = paks({"add", a, "-C", p("data"), "tables" + sep + "t0?.csv", "tables/T1.*"});
  ASSERT_EQ(added.code, 0) << added.err;
  std::string list = paks({"list", a}).out;
  EXPECT_NE(list.find("#:\\tables\\t01.csv\n"), std::string::npos) << list;
  EXPECT_NE(list.find("#:\\tables\\t02.csv\n"), std::string::npos) << list;
  EXPECT_NE(list.find("#:\\tables\\t1.csv\n"), std::string::npos) << list;
  EXPECT_EQ(line_count(list), 3) << list;

  // A pattern that matches nothing, and a missing file: named as the system
  // writes paths, nothing added.
  const Bytes before = read_file(a);
  expect_failure(paks({"add", a, "-C", p("data"), "tables" + sep + "x*.csv"}),
                 p("data") + sep + "tables" + sep + "x*.csv: no file matches");
  expect_failure(paks({"add", a, "-C", p("data"), "tables/none.csv"}),
                 p("data") + sep + "tables" + sep + "none.csv: no such file");
  // --name wants one file, whatever a pattern gives.
  expect_failure(paks({"add", a, p("data/tables/t0*.csv"), "--name", "one.csv"}), "names 2 files");
  EXPECT_EQ(read_file(a), before);

  if (host_is_posix()) {
    // A POSIX name may hold '*': a file of that name is taken as it is, not
    // as a pattern that would match axb.txt too.
    write_file(p("data/a*b.txt"), "star");
    write_file(p("data/axb.txt"), "x");
    Result h = paks({"hash", p("data/a*b.txt")});
    EXPECT_EQ(h.code, 0) << h.err;
    EXPECT_EQ(h.out.rfind(p("data/a*b.txt") + ": 4 bytes (", 0), 0u) << h.out;
    EXPECT_EQ(line_count(h.out), 1) << h.out;
  }
}

// What a maker gets back from a package: the files players get, byte for
// byte, and the hash that names a delta's base.
TEST_F(PaksDeltaTest, ExtractOfAPackageWritesWhatPlayersGet) {
  ASSERT_EQ(mkupdate(p("delta_new.pak"), p("full.exe")).code, 0);
  ASSERT_EQ(mkdelta(p("delta.exe"), {p("old1.pak"), p("old2.pak")}).code, 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"full package", {"extract", p("full.exe")}},
      {"full package, --base ignored for no delta", {"extract", p("full.exe"), "--base", p("old1.pak")}},
      {"delta for the first base", {"extract", p("delta.exe"), "--base", p("old1.pak")}},
      {"delta for the second base", {"extract", p("delta.exe"), "--base", p("old2.pak")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(p("out"));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-C", p("out")});
    Result r = paks(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(p("out/Torvane.EXE")), new_game_);
    EXPECT_EQ(read_file(p("out/TorvUpd.pak")), delta_new_);
    EXPECT_EQ(paks({"list", p("out/TorvUpd.pak")}).code, 0);
    EXPECT_FALSE(any_file_with(".paks-part"));
  }

  // Deltas only: the pack a player has is needed, and one no delta was made
  // for is refused; nothing is written either way.
  std::filesystem::remove_all(p("out"));
  expect_failure(paks({"extract", p("delta.exe"), "-C", p("out")}), "--base OLD_PACK");
  expect_failure(paks({"extract", p("delta.exe"), "-C", p("out"), "--base", p("newpack.pak")}),
                 "no delta of " + p("delta.exe") + " has this pack as its base");
  EXPECT_FALSE(std::filesystem::exists(p("out/Torvane.EXE")));
  EXPECT_FALSE(std::filesystem::exists(p("out/TorvUpd.pak")));
  // A package damaged in the game's blob or at the delta's end: refused,
  // neither file written.
  Bytes bad_full = read_file(p("full.exe"));
  bad_full[5000 + 24 + 8 + 40] ^= 0x55;
  write_file(p("bad_full.exe"), bad_full);
  Bytes bad_delta = read_file(p("delta.exe"));
  const Bytes magic = bytes_of("PDLT");
  const size_t delta_at = static_cast<size_t>(
      std::search(bad_delta.begin(), bad_delta.end(), magic.begin(), magic.end()) - bad_delta.begin());
  ASSERT_LT(delta_at, bad_delta.size());
  bad_delta[delta_at + 84 + pak_u32_at(bad_delta, delta_at + 16) - 1] ^= 0x21;
  write_file(p("bad_delta.exe"), bad_delta);
  expect_failure(paks({"extract", p("bad_full.exe"), "-C", p("out")}), "#:\\Torvane.exe: the blob is damaged");
  expect_failure(paks({"extract", p("bad_delta.exe"), "-C", p("out"), "--base", p("old1.pak")}),
                 "#:\\TorvUpd.d01: the delta is damaged");
  EXPECT_FALSE(std::filesystem::exists(p("out/Torvane.EXE")));
  EXPECT_FALSE(std::filesystem::exists(p("out/TorvUpd.pak")));
  EXPECT_FALSE(any_file_with(".paks-part"));
  // --stored gives the records as stored; PATTERNs go with it only.
  EXPECT_EQ(paks({"extract", p("delta.exe"), "#:\\TorvUpd.d01"}).code, 2);
  ASSERT_EQ(paks({"extract", p("delta.exe"), "#:\\TorvUpd.d01", "--stored", "-C", p("raw")}).code, 0);
  EXPECT_EQ(read_file(p("raw/TorvUpd.d01")), bytes_of(paks({"cat", p("delta.exe"), "#:\\TorvUpd.d01"}).out));
  EXPECT_EQ(paks({"extract", p("old1.pak"), "--base", p("old2.pak")}).code, 2);

  // paks hash prints a pack's hash as list names a delta's base.
  std::string list = paks({"list", p("delta.exe")}).out;
  for (const char* base : {"old1.pak", "old2.pak"}) {
    SCOPED_TRACE(base);
    Result h = paks({"hash", p(base)});
    ASSERT_EQ(h.code, 0) << h.err;
    const std::string prefix = p(base) + ": ";
    ASSERT_EQ(h.out.rfind(prefix, 0), 0u) << h.out;
    const std::string shown = h.out.substr(prefix.size(), h.out.size() - prefix.size() - 1);  // "N bytes (HASH)"
    const std::string size = std::to_string(read_file(p(base)).size()) + " bytes (";
    EXPECT_EQ(shown.rfind(size, 0), 0u) << shown;
    EXPECT_EQ(shown.size(), size.size() + 32 + 1) << shown;
    EXPECT_NE(list.find("delta: base " + shown + ", result"), std::string::npos) << list << shown;
  }
  EXPECT_EQ(line_count(paks({"hash", p("old?.pak")}).out), 2);
  // --base takes wildcards too: each pack it matches is a base of its own.
  Result both = paks({"verify", p("delta.exe"), "--base", p("old?.pak")});
  EXPECT_EQ(both.code, 0) << both.err;
  expect_failure(paks({"verify", p("delta.exe"), "--base", p("older*.pak")}), "no file matches");
}

// The mistakes makers make with mkupdate and the other writers, each
// refused with its exit code and one line that names the option or path
// and the problem, before anything is written at the output.
TEST_F(PaksDeltaTest, MakerMistakesAreRefusedWithNothingWritten) {
  ASSERT_EQ(mkupdate(p("newpack.pak"), p("previous.exe")).code, 0);
  write_file(p("carrier.exe"), new_game_);
  ASSERT_EQ(paks({"append", p("carrier.exe"), p("old1.pak")}).code, 0);
  write_file(p("copy_of_new.pak"), delta_new_);
  ASSERT_EQ(paks({"create", p("hash_drive.pak"), "--drives", "#"}).code, 0);
  ASSERT_EQ(paks({"add", p("hash_drive.pak"), p("readme.txt")}).code, 0);
  // A new pack that lost 1.00's marker, which old2.pak holds.
  make_pack(p("lost_marker.pak"), {{"@:\\UPDATE1.TXT", bytes_of("update 1")}});

  const std::vector<std::string> delta = {"--pack", p("delta_new.pak"), "--marker", "@:\\UPDATE1.TXT",
                                          "--title", "Zanthor V1.02"};
  auto with = [&](std::vector<std::string> more, const std::vector<std::string>& base) {
    more.insert(more.begin(), base.begin(), base.end());
    return more;
  };
  struct Case {
    std::string what;
    std::vector<std::string> args;  // after "mkupdate --updater U --game G -o OUT" (later options win)
    int code;
    std::vector<std::string> says;
  } cases[] = {
      {"game and pack mixed up", {"--game", p("delta_new.pak"), "--pack", p("delta_new.pak")}, 1,
       {"--game", "delta_new.pak", "not a program"}},
      {"game is the previous package", {"--game", p("previous.exe"), "--pack", p("newpack.pak")}, 1,
       {"--game", "is an update package"}},
      {"game carries an archive", {"--game", p("carrier.exe"), "--pack", p("newpack.pak")}, 1,
       {"--game", "carries an appended archive"}},
      {"base is the new pack", with({"--base", p("delta_new.pak")}, delta), 1,
       {"--base", "holds the new pack itself"}},
      {"base is a copy of the new pack", with({"--base", p("copy_of_new.pak")}, delta), 1,
       {"--base", "copy_of_new.pak", "holds the new pack itself"}},
      {"base is the previous package", with({"--base", p("previous.exe")}, delta), 1,
       {"--base", "previous.exe", "is a program"}},
      {"base is an unrelated archive", with({"--base", p("hash_drive.pak")}, delta), 1,
       {"--base", "hash_drive.pak", "does not answer to drive '@'"}},
      {"base given twice", with({"--base", p("old1.pak"), "--base", p("old1.pak")}, delta), 1,
       {"--base", "is the same pack as --base"}},
      {"delta without --marker keeps the marker its base holds",
       {"--pack", p("delta_new.pak"), "--base", p("old2.pak")}, 1,
       {"--base", "old2.pak", "already holds this package's marker @:\\UPDATE0.TXT", "--marker"}},
      {"new pack lost a marker its base holds",
       {"--pack", p("lost_marker.pak"), "--marker", "@:\\UPDATE1.TXT", "--title", "Zanthor V1.02", "--base",
        p("old2.pak")},
       1, {"--pack", "lacks the marker @:\\UPDATE0.TXT", "old2.pak"}},
      {"output folder missing", {"--pack", p("newpack.pak"), "-o", p("release/1.03/x.exe")}, 1,
       {"release", "x.exe", "no such folder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"mkupdate", "--updater", p("updater.exe"), "--game", p("new_game.exe"),
                                     "-o", p("out.exe")};
    // A case's option takes the place of the common one (an option given
    // twice is refused); each --base adds a base.
    for (size_t i = 0; i + 1 < c.args.size(); i += 2) {
      if (c.args[i] == "--base") {
        args.push_back(c.args[i]);
        args.push_back(c.args[i + 1]);
      } else {
        args = with_options(args, {c.args[i], c.args[i + 1]});
      }
    }
    Result r = paks(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    for (const std::string& word : c.says) EXPECT_NE(r.err.find(word), std::string::npos) << word << "\n" << r.err;
    EXPECT_EQ(r.err.find(".paks-part"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(p("out.exe")));
    EXPECT_FALSE(std::filesystem::exists(p("release")));
    EXPECT_FALSE(any_file_with(".paks-part"));
  }

  // The other writers name the path given and the cause, never a temporary.
  Result create = paks({"create", p("newdir/x.pak"), "--drives", "#"});
  expect_failure(create, "no such folder");
  EXPECT_NE(create.err.find("x.pak"), std::string::npos) << create.err;
  EXPECT_FALSE(std::filesystem::exists(p("newdir")));

  // What may be meant after all is built, with a warning: a base that shares
  // almost nothing with the new pack, and --marker without --title.
  make_pack(p("unrelated.pak"), {{"@:\\OTHER.BIN", pattern_bytes(400000, 77)}});
  std::vector<std::string> args = {"mkupdate", "--updater", p("updater.exe"), "--game", p("new_game.exe"),
                                   "--pack", p("delta_new.pak"), "--marker", "@:\\UPDATE1.TXT", "--base",
                                   p("unrelated.pak"), "-o", p("warned.exe")};
  Result warned = paks(args);
  EXPECT_EQ(warned.code, 0) << warned.err;
  EXPECT_NE(warned.err.find("warning: --base " + p("unrelated.pak") + ": shares almost nothing"),
            std::string::npos) << warned.err;
  EXPECT_NE(warned.err.find("% of the full pack's size"), std::string::npos) << warned.err;
  EXPECT_NE(warned.err.find("warning: --marker without --title: the updater's window keeps the default title"),
            std::string::npos) << warned.err;
  EXPECT_TRUE(std::filesystem::exists(p("warned.exe")));
  // verify names each base it checked and whether a delta matched it.
  ASSERT_EQ(mkdelta(p("delta.exe"), {p("old1.pak")}).code, 0);
  Result verify = paks({"verify", p("delta.exe"), "--base", p("old1.pak"), "--base", p("unrelated.pak")});
  EXPECT_EQ(verify.code, 1) << verify.err;
  EXPECT_NE(verify.out.find(p("delta.exe") + ": base " + p("old1.pak") + " checked: #:\\TorvUpd.d01 matched it"),
            std::string::npos) << verify.out;
  EXPECT_NE(verify.err.find(p("unrelated.pak") + ": base checked; no delta"), std::string::npos) << verify.err;
}

// Ctrl-C in any long phase of mkupdate stops it within that phase: exit
// 130, the output and the temporaries not written, and the line says so.
// The test seam raises the signal at the phase's first piece of work, so
// the phase is surely running; a phase that did not look would be named
// wrongly by the one after it.
TEST_F(PaksDeltaTest, CtrlCInEveryPhaseWritesNothing) {
  if (!sys_fault_seam_built || !host_is_posix() || !host_can_signal())
    GTEST_SKIP() << "needs the fault seam's signal and POSIX signals";
  // Large enough that each phase works on more than one piece.
  Bytes game = pattern_bytes(900000, 31);
  std::memcpy(game.data(), "MZ", 2);
  write_file(p("big_game.exe"), game);
  write_file(p("package.exe"), "an older package stays as it was");
  const struct {
    const char* phase;
    std::string says;
  } phases[] = {
      {"hashing", "interrupted while hashing " + p("delta_new.pak")},
      {"delta", "interrupted while making the delta against " + p("old1.pak")},
      {"checking-delta", "interrupted while checking the delta against " + p("old1.pak")},
      {"deflating", "interrupted while deflating " + p("big_game.exe")},
      {"checking", "interrupted while checking #:\\Torvane.exe"},
  };
  for (const auto& c : phases) {
    SCOPED_TRACE(c.phase);
    set_env("PAKS_SIGNAL_IN", c.phase);
    Result r = paks({"mkupdate", "--updater", p("updater.exe"), "--game", p("big_game.exe"), "--pack",
                     p("delta_new.pak"), "--marker", "@:\\UPDATE1.TXT", "--title", "Zanthor V1.02", "--base",
                     p("old1.pak"), "-o", p("package.exe")});
    set_env("PAKS_SIGNAL_IN", "");
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("paks: " + p("package.exe") + ": " + c.says + "; not written"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(p("package.exe")), bytes_of("an older package stays as it was"));
    EXPECT_FALSE(any_file_with(".paks-part"));
  }
}

// Signing is the last long phase: the signer's work is dropped, nothing written.
TEST_F(PaksSignTest, CtrlCWhileSigningWritesNothing) {
  if (!sys_fault_seam_built || !host_can_signal()) GTEST_SKIP() << "needs the fault seam's signal";
  set_env("PAKS_SIGNAL_IN", "signing");
  Result r = mkupdate_signed(p("win_updater.exe"), p("signed.exe"), p("pass.txt"));
  set_env("PAKS_SIGNAL_IN", "");
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_NE(r.err.find("paks: " + p("signed.exe") + ": interrupted while signing; not written"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(p("signed.exe")));
  EXPECT_FALSE(any_file_with(".paks-part"));
}
