// The native updater as a player runs it in a terminal: an update package
// made by `paks mkupdate` from the built torvupd, started as a process with
// the settings in TORVANE_WINDIR, the answers on standard input, and what it
// prints, its exit code and the game folder checked afterwards.
#include "tests/support/child.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// The texts as the player reads them (UTF-8).
const std::string TITLE = "Zanthor V1.01  更新程式";
const std::string QUESTION = "要执行更新吗？";
const std::string BROWSE_TITLE = "请选择游戏资料夹：";
const std::string WRONG_FOLDER = "请选择游戏所在的资料夹";
const std::string DONE = "更新完成 !";
const std::string ALREADY = "您已经更新过了。";
const std::string DAMAGED = "更新失败，更新档案错误，您的更新档损毁无法执行。";
const std::string GAME_DAMAGED = "更新失败，游戏档案错误，请重新安装游戏。";
const std::string WRITING_GAME = "正在更新游戏程式…";
const std::string WRITING_PACK = "正在更新资料档…";
const std::string FINISHING = "正在完成更新…";

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

namespace fs = std::filesystem;

// What the package reads and writes needs the owner's rights only.
void owner_only(const std::string& path) {
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

class TorvupdTermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = tmp_.path() + "/game";
    win_ = tmp_.path() + "/windows";
    run_ = tmp_.path() + "/run";
    for (const std::string& d : {game_, win_, run_, tmp_.path() + "/maker"})
      ASSERT_TRUE(fs::create_directory(d)) << d;
    write_file(game_ + "/TORVANE.EXE", "old game\n");
    new_game_ = bytes_of("MZ new game " + std::string(3000, 'x') + "\n");
    write_file(tmp_.path() + "/maker/Torvane.exe", new_game_);
    write_file(tmp_.path() + "/maker/UPDATE0.TXT", "update 1.01\r\n");
    std::string pack = tmp_.path() + "/maker/TorvUpd.pak";
    ASSERT_TRUE(pack_files(pack, {"UPDATE0.TXT"}, true));
    new_pack_ = read_file(pack);
    package_ = tmp_.path() + "/TorvUpd-1.01.exe";
    ASSERT_EQ(mkupdate(tmp_.path() + "/maker/Torvane.exe", pack, package_), 0);
  }

  int paks(const std::vector<std::string>& args) {
    return run_paks(PAKS_EXE, args, tmp_.path() + "/paks_err.txt").code;
  }

  // Adds files of the maker's folder to pack under @:\NAME, making the pack
  // first when create. true when paks took them all.
  bool pack_files(const std::string& pack, const std::vector<std::string>& names, bool create) {
    bool ok = !create || paks({"create", pack, "--drives", "?-@"}) == 0;
    for (const std::string& name : names)
      ok = ok && paks({"add", pack, tmp_.path() + "/maker/" + name, "--name", "@:\\" + name}) == 0;
    return ok;
  }

  // paks mkupdate of the built updater with game and pack into out.
  int mkupdate(const std::string& game, const std::string& pack, const std::string& out,
               const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"mkupdate", "--updater", TORVUPD_EXE, "--game", game,
                                     "--pack", pack, "-o", out};
    args.insert(args.end(), more.begin(), more.end());
    return paks(args);
  }

  // 1.02's game, and its pack of the maker's files names: the pack's path.
  std::string make_102_pack(const std::vector<std::string>& names) {
    std::string maker = tmp_.path() + "/maker";
    new_game_2_ = bytes_of("MZ game 1.02 " + std::string(2000, 'y') + "\n");
    write_file(maker + "/Torvane-1.02.exe", new_game_2_);
    write_file(maker + "/UPDATE1.TXT", "update 1.02\r\n");
    std::string pack = maker + "/TorvUpd-1.02.pak";
    EXPECT_TRUE(pack_files(pack, names, true));
    new_pack_2_ = read_file(pack);
    return pack;
  }

  void write_settings(const std::string& text) { write_file(win_ + "/TORVANE.INI", text); }
  static std::string game_dir_settings(const std::string& folder) {
    return "[INI]\r\nGAMEDIR=" + folder + "\r\n";
  }
  // The settings that name folder (the game folder by default) as the game's.
  void set_game_dir(const std::string& folder = "") {
    write_settings(game_dir_settings(folder.empty() ? game_ : folder));
  }

  // Starts the package (package_ by default) with TORVANE_WINDIR set to
  // windir (the windows folder by default); "-" leaves it unset. Its
  // standard error goes to the file err_path(), or with tty to a terminal of
  // its own.
  Child start(const std::string& windir = "", bool tty = false, const std::string& package = "") {
    ChildStart how;
    how.program = package.empty() ? package_ : package;
    how.folder = tmp_.path();
    how.env = {windir == "-" ? "TORVANE_WINDIR" : "TORVANE_WINDIR=" + (windir.empty() ? win_ : windir),
               "XDG_RUNTIME_DIR=" + run_};
    how.err_terminal = tty;
    how.err_path = err_path();
    return child_start(how);
  }

  std::string err_path() const { return tmp_.path() + "/stderr.txt"; }

  // Closes the input, reads everything and waits for the end.
  ChildEnd finish(Child& p, const std::string& out = "") {
    const bool tty = p.err != -1;
    ChildEnd r = child_finish(p, out);
    if (!tty) r.err = text_of(read_file(err_path()));
    return r;
  }

  ChildEnd run(const std::string& answers, const std::string& windir = "",
               const std::string& package = "") {
    Child p = start(windir, false, package);
    EXPECT_NE(p.pid, -1);
    if (p.pid == -1) return {};
    // A program that ends at once (a second start) leaves the answers unread.
    (void)child_write(p, answers);
    return finish(p);
  }

  // The game's files by name without regard to case, as the game finds them.
  Bytes game_file(const char* name) {
    std::string path = path_any_case(game_, name);
    return path.empty() ? Bytes() : read_file(path);
  }

  // Update 1.02: its own game, and a pack that keeps 1.01's marker beside
  // its own; made with paks mkupdate --marker --title (more options may follow).
  std::string make_update_102(const std::vector<std::string>& more = {}) {
    std::string pack = make_102_pack({"UPDATE0.TXT", "UPDATE1.TXT"});
    std::string out = tmp_.path() + "/TorvUpd-1.02.exe";
    std::vector<std::string> args = {"--marker", "@:\\UPDATE1.TXT"};
    args.insert(args.end(), more.begin(), more.end());
    if (more.empty()) args.insert(args.end(), {"--title", TITLE2});
    EXPECT_EQ(mkupdate(tmp_.path() + "/maker/Torvane-1.02.exe", pack, out, args), 0);
    return out;
  }

  bool updated_to_102() {
    return game_file("TORVANE.EXE") == new_game_2_ && game_file("TORVUPD.PAK") == new_pack_2_;
  }

  const std::string TITLE2 = "Zanthor V1.02  更新程式";
  Bytes new_game_2_, new_pack_2_;

  bool updated() { return game_file("TORVANE.EXE") == new_game_ && game_file("TORVUPD.PAK") == new_pack_; }
  bool untouched() {
    return text_of(game_file("TORVANE.EXE")) == "old game\n" && path_any_case(game_, "TORVUPD.PAK").empty();
  }

  std::vector<std::string> game_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(game_, ec))
      if (e.path().filename().string()[0] != '.') names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts the package and, while it waits at its question, the package
  // second: that one ends at once and silently with nothing touched, and
  // the first still answers: OK updates (the report's answer is typed
  // ahead, as the end of input would cancel the update).
  void expect_second_start_ends_at_once(const std::string& second) {
    Child first = start();
    ASSERT_NE(first.pid, -1);
    std::string first_out;
    ASSERT_TRUE(child_read_until(first, &first_out, "[取消: n]\n")) << first_out;

    ChildEnd r = run("\n\n", "", second);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(untouched());

    ASSERT_TRUE(child_write(first, "\n\n"));
    r = finish(first, first_out);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(count_of(r.out, DONE), 1) << r.out;
    EXPECT_TRUE(updated());
  }

  // Makes the package again with a pack that unpacks to size bytes, mostly
  // zeros: an update that takes a while to write.
  void make_large_package(int64_t size) {
    std::string big = tmp_.path() + "/maker/BIG.BIN";
    write_file(big, "");
    fs::resize_file(big, static_cast<uintmax_t>(size));
    std::string pack = tmp_.path() + "/maker/TorvUpd.pak";
    ASSERT_TRUE(pack_files(pack, {"BIG.BIN"}, false));
    fs::remove(big);
    new_pack_ = read_file(pack);
    ASSERT_EQ(mkupdate(tmp_.path() + "/maker/Torvane.exe", pack, package_), 0);
  }

  TempDir tmp_;
  std::string game_, win_, run_, package_;
  Bytes new_game_, new_pack_;
};

// The answer to the report is typed ahead: the end of input while the update
// runs would cancel it.
TEST_F(TorvupdTermTest, SettingsThenOkUpdatesAndASecondRunKnowsIt) {
  set_game_dir();
  ChildEnd r = run("\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "== " + TITLE + " ==\n" + QUESTION + "\n[确定: Enter or y]  [取消: n]\n"
            "== " + TITLE + " ==\n" + DONE + "\n[OK: Enter]\n");
  EXPECT_TRUE(updated());

  r = run("y\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, ALREADY), 1) << r.out;
  EXPECT_EQ(count_of(r.out, BROWSE_TITLE), 0) << r.out;
  EXPECT_TRUE(updated());
}

TEST_F(TorvupdTermTest, NoSettingsBrowsesUntilTheGameIsFound) {
  std::string empty = tmp_.path() + "/empty";
  ASSERT_TRUE(fs::create_directory(empty));
  // OK; a folder without the game; the wrong-folder message; the right one.
  ChildEnd r = run("\n" + empty + "\n\n" + game_ + "\n\n", "-");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, BROWSE_TITLE), 2) << r.out;
  size_t wrong = r.out.find(WRONG_FOLDER);
  ASSERT_NE(wrong, std::string::npos) << r.out;
  EXPECT_LT(r.out.find(BROWSE_TITLE), wrong);
  EXPECT_LT(wrong, r.out.rfind(BROWSE_TITLE));
  EXPECT_EQ(count_of(r.out, DONE), 1) << r.out;
  EXPECT_TRUE(updated());
}

// Each case leaves the game folder "_A_A_A_", so OK opens the browser. The
// over-long values would name the game folder if they were cut to fit.
TEST_F(TorvupdTermTest, SettingsWithoutUsableGameDirAskForTheFolder) {
  std::string good = game_dir_settings(game_);
  // "/." parts still name the same folders once cut.
  std::string long_game = game_;
  while (long_game.size() < 300) long_game += "/.";
  std::string long_win = win_;
  while (long_win.size() < 140) long_win += "/.";
  struct Case {
    const char* what;
    std::string settings;
    std::string windir;
  };
  const Case cases[] = {
      {"no settings file", "", "-"},
      {"empty file", "", ""},
      {"no section INI", "[OTHER]\r\nGAMEDIR=" + game_ + "\r\n", ""},
      {"no key GAMEDIR", "[INI]\r\nGAMEDIRS=" + game_ + "\r\n", ""},
      {"GAMEDIR longer than 259 bytes", "[INI]\r\nGAMEDIR=" + long_game + "\r\n", ""},
      {"Windows folder longer than 127 bytes", good, long_win},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_settings(c.settings);
    // OK opens the browser, which is cancelled; then Cancel.
    ChildEnd r = run("\n\nn\n", c.windir);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(count_of(r.out, BROWSE_TITLE), 1) << r.out;
    EXPECT_EQ(count_of(r.out, QUESTION), 2) << r.out;
    EXPECT_TRUE(untouched());
  }
}

TEST_F(TorvupdTermTest, CancelEndsWithoutReportOrUpdate) {
  set_game_dir();
  for (const char* answers : {"n\n", ""}) {
    SCOPED_TRACE(answers);
    ChildEnd r = run(answers);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "== " + TITLE + " ==\n" + QUESTION + "\n[确定: Enter or y]  [取消: n]\n");
    EXPECT_TRUE(untouched());
  }
}

TEST_F(TorvupdTermTest, EndOfInputAtTheBrowserKeepsTheDialogUntilCancel) {
  ChildEnd r = run("\n", "-");
  EXPECT_EQ(r.code, 0);
  // The dialog, the browser (end of input: cancelled), the dialog again
  // (end of input: Cancel), and no report.
  EXPECT_EQ(count_of(r.out, QUESTION), 2) << r.out;
  EXPECT_EQ(count_of(r.out, BROWSE_TITLE), 1) << r.out;
  EXPECT_EQ(r.out.find("[OK: Enter]"), std::string::npos) << r.out;
  EXPECT_TRUE(untouched());
}

// A choice without a file-system path must not leave its display name in the
// game folder: here that name, taken as a relative folder, holds the game.
TEST_F(TorvupdTermTest, FailedBrowseLeavesTheGameFolderAlone) {
  ChildEnd r = run("\n" + tmp_.path() + "/missing/game\n\n\nn\n", "-");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, BROWSE_TITLE), 2) << r.out;
  EXPECT_EQ(r.out.find(DONE), std::string::npos) << r.out;
  EXPECT_TRUE(untouched());
}

TEST_F(TorvupdTermTest, DamagedPackageIsReported) {
  set_game_dir();
  Bytes bytes = read_file(package_);
  // The trailer's offset now points past the file.
  bytes[bytes.size() - 1] = 0x7F;
  write_file(package_, bytes);
  owner_only(package_);
  ChildEnd r = run("\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, DAMAGED), 1) << r.out;
  EXPECT_TRUE(untouched());
}

TEST_F(TorvupdTermTest, SecondStartWhileTheFirstWaitsEndsAtOnceSilently) {
  set_game_dir();
  expect_second_start_ends_at_once(package_);
}

// Without a terminal, standard error gets one line per step of the update,
// not one per figure; the report follows as usual.
TEST_F(TorvupdTermTest, ProgressLinesOnStandardError) {
  set_game_dir();
  ChildEnd r = run("\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, DONE), 1) << r.out;
  EXPECT_TRUE(updated());
  EXPECT_EQ(count_of(r.err, "\n"), 3) << r.err;
  size_t game = r.err.find(WRITING_GAME + " 0%\n");
  size_t pack = r.err.find(WRITING_PACK);
  size_t finish = r.err.find(FINISHING + " 100%\n");
  ASSERT_NE(game, std::string::npos) << r.err;
  ASSERT_NE(pack, std::string::npos) << r.err;
  ASSERT_NE(finish, std::string::npos) << r.err;
  EXPECT_LT(game, pack);
  EXPECT_LT(pack, finish);
}

// On a terminal the progress is one line, rewritten in place.
TEST_F(TorvupdTermTest, ProgressOnATerminalIsOneLine) {
  set_game_dir();
  Child p = start("", true);
  ASSERT_NE(p.pid, -1);
  ASSERT_TRUE(child_write(p, "\n\n"));
  ChildEnd r = finish(p);
  EXPECT_EQ(count_of(r.out, DONE), 1) << r.out;
  EXPECT_TRUE(updated());
  EXPECT_GE(count_of(r.err, "\r"), 3) << r.err;
  EXPECT_NE(r.err.find("\r\x1b[K" + FINISHING + " 100%"), std::string::npos) << r.err;
  // The line ends once, when the update does (a terminal shows "\n" as "\r\n").
  EXPECT_EQ(count_of(r.err, "\n"), 1) << r.err;
}

// An update that finds itself applied before writes nothing, so it shows
// no progress either: the report alone.
TEST_F(TorvupdTermTest, AnUpdateAppliedBeforeShowsNoProgress) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  ASSERT_EQ(run("\n\n").code, 0);
  ASSERT_TRUE(updated());
  ChildEnd r = run("\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, ALREADY), 1) << r.out;
  EXPECT_EQ(r.err.find('%'), std::string::npos) << r.err;
}

// The end of input while the update writes is a Cancel: the program ends
// soon, with no report, and the game folder is as it was.
TEST_F(TorvupdTermTest, EndOfInputDuringTheUpdateCancelsIt) {
  set_game_dir();
  make_large_package(int64_t{96} << 20);
  Child p = start();
  ASSERT_NE(p.pid, -1);
  ASSERT_TRUE(child_write(p, "\n"));
  // The update has begun once its first line is there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text_of(read_file(err_path())).find(WRITING_GAME) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto cancelled = std::chrono::steady_clock::now();
  ChildEnd r = finish(p);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("[OK: Enter]"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(FINISHING), std::string::npos) << r.err;
  EXPECT_TRUE(untouched());
  EXPECT_EQ(game_files(), std::vector<std::string>{"TORVANE.EXE"});
  std::printf("cancel to exit: %lld ms\n", static_cast<long long>(took.count()));
}

// A maker ships 1.01 and then 1.02 from one prebuilt updater; the player
// sees each update's own title, and each applies once, whatever the order.
TEST_F(TorvupdTermTest, SeriesOfUpdatesEachWithItsOwnTitleAndMarker) {
  set_game_dir();
  std::string update2 = make_update_102();
  auto shown = [](const std::string& title, const std::string& report) {
    return "== " + title + " ==\n" + QUESTION + "\n[确定: Enter or y]  [取消: n]\n== " + title +
           " ==\n" + report + "\n[OK: Enter]\n";
  };
  struct Step {
    const char* what;
    std::string package;
    std::string title;
    std::string report;
    bool at_102;
  };
  const Step steps[] = {{"1.01", package_, TITLE, DONE, false},
                        {"1.02", update2, TITLE2, DONE, true},
                        {"1.02 again", update2, TITLE2, ALREADY, true},
                        {"1.01 after 1.02", package_, TITLE, ALREADY, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ChildEnd r = run("\n\n", "", step.package);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, shown(step.title, step.report));
    EXPECT_TRUE(step.at_102 ? updated_to_102() : updated());
  }
}

// Another update's package has another title, so the window test cannot
// see the first one: the check that holds whatever the title must.
TEST_F(TorvupdTermTest, SecondStartOfAnotherUpdateWhileTheFirstWaitsEndsAtOnce) {
  set_game_dir();
  std::string update2 = make_update_102();
  expect_second_start_ends_at_once(update2);
  // Once the first has ended, the other update runs.
  ChildEnd r = run("\n\n", "", update2);
  EXPECT_EQ(count_of(r.out, "== " + TITLE2 + " ==\n" + DONE), 1) << r.out;
  EXPECT_TRUE(updated_to_102());
}

// Settings that cannot be read: the default title, and the package is
// reported damaged with nothing touched.
TEST_F(TorvupdTermTest, DamagedSettingsAreReportedAsADamagedPackage) {
  set_game_dir();
  std::string update2 = make_update_102();
  Bytes bytes = read_file(update2);
  std::string text = text_of(bytes);
  size_t at = text.find("MARKER = @:");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 9] = '#';  // a marker on the package's own drive
  write_file(update2, bytes);
  owner_only(update2);
  ChildEnd r = run("\n\n", "", update2);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, "== " + TITLE + " ==\n"), 2) << r.out;
  EXPECT_EQ(count_of(r.out, DAMAGED), 1) << r.out;
  EXPECT_TRUE(untouched());
}

// The longest title the updater holds: 127 bytes once in GBK.
TEST_F(TorvupdTermTest, LongestTitleIsShownWhole) {
  set_game_dir();
  std::string title;
  for (int i = 0; i < 63; ++i) title += "更";
  title += "!";
  std::string update2 = make_update_102({"--title", title});
  ChildEnd r = run("\n\n", "", update2);
  EXPECT_EQ(count_of(r.out, "== " + title + " ==\n"), 2) << r.out;
  EXPECT_EQ(count_of(r.out, DONE), 1) << r.out;
  EXPECT_TRUE(updated_to_102());
}

}  // namespace

namespace {

// A delta package: 1.01 and 1.02 share a large file, which 1.02's package
// does not carry but copies from the player's 1.01 pack.
TEST_F(TorvupdTermTest, DeltaPackageUpdatesThePackItWasMadeFor) {
  std::string maker = tmp_.path() + "/maker";
  Bytes shared(300000);
  uint32_t x = 7;
  for (uint8_t& b : shared) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  write_file(maker + "/SHARED.BIN", shared);
  std::string pack101 = maker + "/TorvUpd.pak";
  ASSERT_TRUE(pack_files(pack101, {"SHARED.BIN"}, false));
  new_pack_ = read_file(pack101);
  ASSERT_EQ(mkupdate(maker + "/Torvane.exe", pack101, package_), 0);
  set_game_dir();
  ASSERT_EQ(run("\n\n").code, 0);
  ASSERT_TRUE(updated());

  std::string pack102 = make_102_pack({"UPDATE1.TXT", "UPDATE0.TXT", "SHARED.BIN"});
  std::string delta = tmp_.path() + "/TorvUpd-1.02-delta.exe";
  ASSERT_EQ(mkupdate(maker + "/Torvane-1.02.exe", pack102, delta,
                     {"--marker", "@:\\UPDATE1.TXT", "--title", TITLE2, "--base", pack101}),
            0);
  EXPECT_LT(read_file(delta).size(), read_file(TORVUPD_EXE).size() + shared.size() / 4);

  // A game folder whose pack is none of the bases: the report, nothing written.
  std::string other = tmp_.path() + "/other";
  ASSERT_TRUE(fs::create_directory(other));
  write_file(other + "/TORVANE.EXE", "old game\n");
  write_file(other + "/TORVUPD.PAK", "some other pack");
  set_game_dir(other);
  ChildEnd r = run("\n\n", "", delta);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, GAME_DAMAGED), 1) << r.out;
  EXPECT_EQ(text_of(read_file(other + "/TORVANE.EXE")), "old game\n");
  EXPECT_EQ(text_of(read_file(other + "/TORVUPD.PAK")), "some other pack");

  set_game_dir();
  r = run("\n\n", "", delta);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, DONE), 1) << r.out;
  EXPECT_TRUE(updated_to_102());
  EXPECT_EQ(game_files().size(), 2u);
}

}  // namespace
