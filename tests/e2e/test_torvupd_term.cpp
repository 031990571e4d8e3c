// The native updater as a player runs it in a terminal: an update package
// made by `paks mkupdate` from the built torvupd, started as a process with
// the settings in TORVANE_WINDIR, the answers on standard input, and what it
// prints, its exit code and the game folder checked afterwards.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The texts as the player reads them (UTF-8).
const std::string kTitle = "Zanthor V1.01  更新程式";
const std::string kQuestion = "要执行更新吗？";
const std::string kBrowseTitle = "请选择游戏资料夹：";
const std::string kWrongFolder = "请选择游戏所在的资料夹";
const std::string kDone = "更新完成 !";
const std::string kAlready = "您已经更新过了。";
const std::string kDamaged = "更新失败，更新档案错误，您的更新档损毁无法执行。";
const std::string kGameDamaged = "更新失败，游戏档案错误，请重新安装游戏。";
const std::string kWritingGame = "正在更新游戏程式…";
const std::string kWritingPack = "正在更新资料档…";
const std::string kFinishing = "正在完成更新…";

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// A started program with its standard input and output as pipes.
struct Process {
  pid_t pid = -1;
  int in = -1;   // the program's standard input (we write)
  int out = -1;  // its standard output (we read)
  int err = -1;  // the terminal its standard error is, when it has one (we read)
};

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

class TorvupdTermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers written to a program that has already ended must not end the test.
    signal(SIGPIPE, SIG_IGN);
    game_ = tmp_.path() + "/game";
    win_ = tmp_.path() + "/windows";
    run_ = tmp_.path() + "/run";
    for (const std::string& d : {game_, win_, run_, tmp_.path() + "/maker"})
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    write_file(game_ + "/TORVANE.EXE", "old game\n");
    new_game_ = bytes_of("MZ new game " + std::string(3000, 'x') + "\n");
    write_file(tmp_.path() + "/maker/Torvane.exe", new_game_);
    write_file(tmp_.path() + "/maker/UPDATE0.TXT", "update 1.01\r\n");
    std::string pack = tmp_.path() + "/maker/TorvUpd.pak";
    ASSERT_EQ(paks({"create", pack, "--drives", "?-@"}), 0);
    ASSERT_EQ(paks({"add", pack, tmp_.path() + "/maker/UPDATE0.TXT", "--name", "@:\\UPDATE0.TXT"}), 0);
    new_pack_ = read_file(pack);
    package_ = tmp_.path() + "/TorvUpd-1.01.exe";
    ASSERT_EQ(paks({"mkupdate", "--updater", TORVUPD_EXE, "--game", tmp_.path() + "/maker/Torvane.exe",
                    "--pack", pack, "-o", package_}),
              0);
  }

  int paks(std::vector<std::string> args) {
    args.insert(args.begin(), PAKS_EXE);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, PAKS_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void write_settings(const std::string& text) { write_file(win_ + "/TORVANE.INI", text); }

  // Starts the package (package_ by default) with TORVANE_WINDIR set to
  // windir (the windows folder by default); "-" leaves it unset. Its
  // standard error goes to the file err_path(), or with tty to a terminal of
  // its own.
  Process start(const std::string& windir = "", bool tty = false, std::string package = "") {
    if (package.empty()) package = package_;
    Process p;
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return p;
    int terminal = -1;
    std::string terminal_name;
    if (tty) {
      p.err = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (p.err == -1 || grantpt(p.err) != 0 || unlockpt(p.err) != 0) return p;
      terminal_name = ptsname(p.err);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("TORVANE_WINDIR=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
      env.push_back(v);
    }
    if (windir != "-") env.push_back("TORVANE_WINDIR=" + (windir.empty() ? win_ : windir));
    env.push_back("XDG_RUNTIME_DIR=" + run_);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (tty) {
      posix_spawn_file_actions_addopen(&actions, 2, terminal_name.c_str(), O_WRONLY | O_NOCTTY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    (void)terminal;
    posix_spawn_file_actions_addchdir_np(&actions, tmp_.path().c_str());
    char* argv[] = {package.data(), nullptr};
    int spawned = posix_spawn(&p.pid, package.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
      close(in[1]);
      close(out[0]);
      p.pid = -1;
      return p;
    }
    p.in = in[1];
    p.out = out[0];
    return p;
  }

  // Reads the program's output until it holds what (true) or it ends.
  static bool read_until(Process& p, std::string* out, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out->find(what) == std::string::npos) {
      pollfd fd{p.out, POLLIN, 0};
      if (poll(&fd, 1, 1000) < 0) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!(fd.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(p.out, buf, sizeof buf);
      if (n <= 0) return false;
      out->append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  std::string err_path() const { return tmp_.path() + "/stderr.txt"; }

  // Closes the input, reads everything and waits for the end.
  Result finish(Process& p, std::string out = "") {
    Result r;
    if (p.in != -1) close(p.in);
    p.in = -1;
    (void)read_until(p, &out, std::string(1, '\0'));  // to the end of output
    close(p.out);
    int status = 0;
    waitpid(p.pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = out;
    if (p.err != -1) {
      // The program has ended: what its terminal holds is all there is.
      (void)fcntl(p.err, F_SETFL, O_NONBLOCK);
      char buf[4096];
      ssize_t n;
      while ((n = read(p.err, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
      close(p.err);
      p.err = -1;
    } else {
      r.err = text_of(read_file(err_path()));
    }
    return r;
  }

  Result run(const std::string& answers, const std::string& windir = "",
             const std::string& package = "") {
    Process p = start(windir, false, package);
    EXPECT_NE(p.pid, -1);
    if (p.pid == -1) return {};
    // A program that ends at once (a second start) leaves the answers unread.
    (void)!write(p.in, answers.data(), answers.size());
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
    std::string maker = tmp_.path() + "/maker";
    new_game_2_ = bytes_of("MZ game 1.02 " + std::string(2000, 'y') + "\n");
    write_file(maker + "/Torvane-1.02.exe", new_game_2_);
    write_file(maker + "/UPDATE1.TXT", "update 1.02\r\n");
    std::string pack = maker + "/TorvUpd-1.02.pak";
    EXPECT_EQ(paks({"create", pack, "--drives", "?-@"}), 0);
    EXPECT_EQ(paks({"add", pack, maker + "/UPDATE0.TXT", "--name", "@:\\UPDATE0.TXT"}), 0);
    EXPECT_EQ(paks({"add", pack, maker + "/UPDATE1.TXT", "--name", "@:\\UPDATE1.TXT"}), 0);
    new_pack_2_ = read_file(pack);
    std::string out = tmp_.path() + "/TorvUpd-1.02.exe";
    std::vector<std::string> args = {"mkupdate", "--updater", TORVUPD_EXE, "--game",
                                     maker + "/Torvane-1.02.exe", "--pack", pack, "-o", out,
                                     "--marker", "@:\\UPDATE1.TXT"};
    args.insert(args.end(), more.begin(), more.end());
    if (more.empty()) args.insert(args.end(), {"--title", kTitle2});
    EXPECT_EQ(paks(args), 0);
    return out;
  }

  bool updated_to_102() {
    return game_file("TORVANE.EXE") == new_game_2_ && game_file("TORVUPD.PAK") == new_pack_2_;
  }

  const std::string kTitle2 = "Zanthor V1.02  更新程式";
  Bytes new_game_2_, new_pack_2_;

  bool updated() { return game_file("TORVANE.EXE") == new_game_ && game_file("TORVUPD.PAK") == new_pack_; }
  bool untouched() {
    return text_of(game_file("TORVANE.EXE")) == "old game\n" && path_any_case(game_, "TORVUPD.PAK").empty();
  }

  std::vector<std::string> game_files() const {
    std::vector<std::string> names;
    DIR* d = opendir(game_.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Makes the package again with a pack that unpacks to size bytes, mostly
  // zeros: an update that takes a while to write.
  void make_large_package(int64_t size) {
    std::string big = tmp_.path() + "/maker/BIG.BIN";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    std::string pack = tmp_.path() + "/maker/TorvUpd.pak";
    ASSERT_EQ(paks({"add", pack, big, "--name", "@:\\BIG.BIN"}), 0);
    unlink(big.c_str());
    new_pack_ = read_file(pack);
    ASSERT_EQ(paks({"mkupdate", "--updater", TORVUPD_EXE, "--game", tmp_.path() + "/maker/Torvane.exe",
                    "--pack", pack, "-o", package_}),
              0);
  }

  TempDir tmp_;
  std::string game_, win_, run_, package_;
  Bytes new_game_, new_pack_;
};

// The answer to the report is typed ahead: the end of input while the update
// runs would cancel it.
TEST_F(TorvupdTermTest, SettingsThenOkUpdatesAndASecondRunKnowsIt) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  Result r = run("\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "== " + kTitle + " ==\n" + kQuestion + "\n[确定: Enter or y]  [取消: n]\n"
            "== " + kTitle + " ==\n" + kDone + "\n[OK: Enter]\n");
  EXPECT_TRUE(updated());

  r = run("y\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, kAlready), 1) << r.out;
  EXPECT_EQ(count_of(r.out, kBrowseTitle), 0) << r.out;
  EXPECT_TRUE(updated());
}

TEST_F(TorvupdTermTest, NoSettingsBrowsesUntilTheGameIsFound) {
  std::string empty = tmp_.path() + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  // OK; a folder without the game; the wrong-folder message; the right one.
  Result r = run("\n" + empty + "\n\n" + game_ + "\n\n", "-");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, kBrowseTitle), 2) << r.out;
  size_t wrong = r.out.find(kWrongFolder);
  ASSERT_NE(wrong, std::string::npos) << r.out;
  EXPECT_LT(r.out.find(kBrowseTitle), wrong);
  EXPECT_LT(wrong, r.out.rfind(kBrowseTitle));
  EXPECT_EQ(count_of(r.out, kDone), 1) << r.out;
  EXPECT_TRUE(updated());
}

// Each case leaves the game folder "_A_A_A_", so OK opens the browser. The
// over-long values would name the game folder if they were cut to fit.
TEST_F(TorvupdTermTest, SettingsWithoutUsableGameDirAskForTheFolder) {
  std::string good = "[INI]\r\nGAMEDIR=" + game_ + "\r\n";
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
    Result r = run("\n\nn\n", c.windir);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(count_of(r.out, kBrowseTitle), 1) << r.out;
    EXPECT_EQ(count_of(r.out, kQuestion), 2) << r.out;
    EXPECT_TRUE(untouched());
  }
}

TEST_F(TorvupdTermTest, CancelEndsWithoutReportOrUpdate) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  for (const char* answers : {"n\n", ""}) {
    SCOPED_TRACE(answers);
    Result r = run(answers);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "== " + kTitle + " ==\n" + kQuestion + "\n[确定: Enter or y]  [取消: n]\n");
    EXPECT_TRUE(untouched());
  }
}

TEST_F(TorvupdTermTest, EndOfInputAtTheBrowserKeepsTheDialogUntilCancel) {
  Result r = run("\n", "-");
  EXPECT_EQ(r.code, 0);
  // The dialog, the browser (end of input: cancelled), the dialog again
  // (end of input: Cancel), and no report.
  EXPECT_EQ(count_of(r.out, kQuestion), 2) << r.out;
  EXPECT_EQ(count_of(r.out, kBrowseTitle), 1) << r.out;
  EXPECT_EQ(r.out.find("[OK: Enter]"), std::string::npos) << r.out;
  EXPECT_TRUE(untouched());
}

// A choice without a file-system path must not leave its display name in the
// game folder: here that name, taken as a relative folder, holds the game.
TEST_F(TorvupdTermTest, FailedBrowseLeavesTheGameFolderAlone) {
  Result r = run("\n" + tmp_.path() + "/missing/game\n\n\nn\n", "-");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, kBrowseTitle), 2) << r.out;
  EXPECT_EQ(r.out.find(kDone), std::string::npos) << r.out;
  EXPECT_TRUE(untouched());
}

TEST_F(TorvupdTermTest, DamagedPackageIsReported) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  Bytes bytes = read_file(package_);
  // The trailer's offset now points past the file.
  bytes[bytes.size() - 1] = 0x7F;
  write_file(package_, bytes);
  ASSERT_EQ(chmod(package_.c_str(), 0700), 0);
  Result r = run("\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, kDamaged), 1) << r.out;
  EXPECT_TRUE(untouched());
}

TEST_F(TorvupdTermTest, SecondStartWhileTheFirstWaitsEndsAtOnceSilently) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  Process first = start();
  ASSERT_NE(first.pid, -1);
  std::string first_out;
  ASSERT_TRUE(read_until(first, &first_out, "[取消: n]\n")) << first_out;

  Result second = run("\n");
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(untouched());

  // The first one still answers: OK updates (and the report's answer is
  // typed ahead, as the end of input would cancel the update).
  ASSERT_EQ(write(first.in, "\n\n", 2), 2);
  Result r = finish(first, first_out);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, kDone), 1) << r.out;
  EXPECT_TRUE(updated());
}

// Without a terminal, standard error gets one line per step of the update,
// not one per figure; the report follows as usual.
TEST_F(TorvupdTermTest, ProgressLinesOnStandardError) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  Result r = run("\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, kDone), 1) << r.out;
  EXPECT_TRUE(updated());
  EXPECT_EQ(count_of(r.err, "\n"), 3) << r.err;
  size_t game = r.err.find(kWritingGame + " 0%\n");
  size_t pack = r.err.find(kWritingPack);
  size_t finish = r.err.find(kFinishing + " 100%\n");
  ASSERT_NE(game, std::string::npos) << r.err;
  ASSERT_NE(pack, std::string::npos) << r.err;
  ASSERT_NE(finish, std::string::npos) << r.err;
  EXPECT_LT(game, pack);
  EXPECT_LT(pack, finish);
}

// On a terminal the progress is one line, rewritten in place.
TEST_F(TorvupdTermTest, ProgressOnATerminalIsOneLine) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  Process p = start("", true);
  ASSERT_NE(p.pid, -1);
  ASSERT_EQ(write(p.in, "\n\n", 2), 2);
  Result r = finish(p);
  EXPECT_EQ(count_of(r.out, kDone), 1) << r.out;
  EXPECT_TRUE(updated());
  EXPECT_GE(count_of(r.err, "\r"), 3) << r.err;
  EXPECT_NE(r.err.find("\r\x1b[K" + kFinishing + " 100%"), std::string::npos) << r.err;
  // The line ends once, when the update does (a terminal shows "\n" as "\r\n").
  EXPECT_EQ(count_of(r.err, "\n"), 1) << r.err;
}

// The end of input while the update writes is a Cancel: the program ends
// soon, with no report, and the game folder is as it was.
TEST_F(TorvupdTermTest, EndOfInputDuringTheUpdateCancelsIt) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  make_large_package(int64_t{96} << 20);
  Process p = start();
  ASSERT_NE(p.pid, -1);
  ASSERT_EQ(write(p.in, "\n", 1), 1);
  // The update has begun once its first line is there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text_of(read_file(err_path())).find(kWritingGame) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    usleep(2000);
  auto cancelled = std::chrono::steady_clock::now();
  Result r = finish(p);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("[OK: Enter]"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kFinishing), std::string::npos) << r.err;
  EXPECT_TRUE(untouched());
  EXPECT_EQ(game_files(), std::vector<std::string>{"TORVANE.EXE"});
  std::printf("cancel to exit: %lld ms\n", static_cast<long long>(took.count()));
}

// A maker ships 1.01 and then 1.02 from one prebuilt updater; the player
// sees each update's own title, and each applies once, whatever the order.
TEST_F(TorvupdTermTest, SeriesOfUpdatesEachWithItsOwnTitleAndMarker) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  std::string update2 = make_update_102();
  auto shown = [](const std::string& title, const std::string& report) {
    return "== " + title + " ==\n" + kQuestion + "\n[确定: Enter or y]  [取消: n]\n== " + title +
           " ==\n" + report + "\n[OK: Enter]\n";
  };
  struct Step {
    const char* what;
    std::string package;
    std::string title;
    std::string report;
    bool at_102;
  };
  const Step steps[] = {{"1.01", package_, kTitle, kDone, false},
                        {"1.02", update2, kTitle2, kDone, true},
                        {"1.02 again", update2, kTitle2, kAlready, true},
                        {"1.01 after 1.02", package_, kTitle, kAlready, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Result r = run("\n\n", "", step.package);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, shown(step.title, step.report));
    EXPECT_TRUE(step.at_102 ? updated_to_102() : updated());
  }
}

// Another update's package has another title, so the window test cannot
// see the first one: the check that holds whatever the title must.
TEST_F(TorvupdTermTest, SecondStartOfAnotherUpdateWhileTheFirstWaitsEndsAtOnce) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  std::string update2 = make_update_102();
  Process first = start();
  ASSERT_NE(first.pid, -1);
  std::string first_out;
  ASSERT_TRUE(read_until(first, &first_out, "[取消: n]\n")) << first_out;

  Result second = run("\n\n", "", update2);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(untouched());

  ASSERT_EQ(write(first.in, "\n\n", 2), 2);
  Result r = finish(first, first_out);
  EXPECT_EQ(count_of(r.out, kDone), 1) << r.out;
  EXPECT_TRUE(updated());
  // Once the first has ended, the other update runs.
  r = run("\n\n", "", update2);
  EXPECT_EQ(count_of(r.out, "== " + kTitle2 + " ==\n" + kDone), 1) << r.out;
  EXPECT_TRUE(updated_to_102());
}

// Settings that cannot be read: the default title, and the package is
// reported damaged with nothing touched.
TEST_F(TorvupdTermTest, DamagedSettingsAreReportedAsADamagedPackage) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  std::string update2 = make_update_102();
  Bytes bytes = read_file(update2);
  std::string text = text_of(bytes);
  size_t at = text.find("MARKER = @:");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 9] = '#';  // a marker on the package's own drive
  write_file(update2, bytes);
  ASSERT_EQ(chmod(update2.c_str(), 0700), 0);
  Result r = run("\n\n", "", update2);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, "== " + kTitle + " ==\n"), 2) << r.out;
  EXPECT_EQ(count_of(r.out, kDamaged), 1) << r.out;
  EXPECT_TRUE(untouched());
}

// The longest title the updater holds: 127 bytes once in GBK.
TEST_F(TorvupdTermTest, LongestTitleIsShownWhole) {
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  std::string title;
  for (int i = 0; i < 63; ++i) title += "更";
  title += "!";
  std::string update2 = make_update_102({"--title", title});
  Result r = run("\n\n", "", update2);
  EXPECT_EQ(count_of(r.out, "== " + title + " ==\n"), 2) << r.out;
  EXPECT_EQ(count_of(r.out, kDone), 1) << r.out;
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
  ASSERT_EQ(paks({"add", pack101, maker + "/SHARED.BIN", "--name", "@:\\SHARED.BIN"}), 0);
  new_pack_ = read_file(pack101);
  ASSERT_EQ(paks({"mkupdate", "--updater", TORVUPD_EXE, "--game", maker + "/Torvane.exe", "--pack",
                  pack101, "-o", package_}),
            0);
  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  ASSERT_EQ(run("\n\n").code, 0);
  ASSERT_TRUE(updated());

  new_game_2_ = bytes_of("MZ game 1.02 " + std::string(2000, 'y') + "\n");
  write_file(maker + "/Torvane-1.02.exe", new_game_2_);
  write_file(maker + "/UPDATE1.TXT", "update 1.02\r\n");
  std::string pack102 = maker + "/TorvUpd-1.02.pak";
  ASSERT_EQ(paks({"create", pack102, "--drives", "?-@"}), 0);
  ASSERT_EQ(paks({"add", pack102, maker + "/UPDATE1.TXT", "--name", "@:\\UPDATE1.TXT"}), 0);
  ASSERT_EQ(paks({"add", pack102, maker + "/UPDATE0.TXT", "--name", "@:\\UPDATE0.TXT"}), 0);
  ASSERT_EQ(paks({"add", pack102, maker + "/SHARED.BIN", "--name", "@:\\SHARED.BIN"}), 0);
  new_pack_2_ = read_file(pack102);
  std::string delta = tmp_.path() + "/TorvUpd-1.02-delta.exe";
  ASSERT_EQ(paks({"mkupdate", "--updater", TORVUPD_EXE, "--game", maker + "/Torvane-1.02.exe", "--pack",
                  pack102, "-o", delta, "--marker", "@:\\UPDATE1.TXT", "--title", kTitle2,
                  "--base", pack101}),
            0);
  EXPECT_LT(read_file(delta).size(), read_file(TORVUPD_EXE).size() + shared.size() / 4);

  // A game folder whose pack is none of the bases: the report, nothing written.
  std::string other = tmp_.path() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  write_file(other + "/TORVANE.EXE", "old game\n");
  write_file(other + "/TORVUPD.PAK", "some other pack");
  write_settings("[INI]\r\nGAMEDIR=" + other + "\r\n");
  Result r = run("\n\n", "", delta);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, kGameDamaged), 1) << r.out;
  EXPECT_EQ(text_of(read_file(other + "/TORVANE.EXE")), "old game\n");
  EXPECT_EQ(text_of(read_file(other + "/TORVUPD.PAK")), "some other pack");

  write_settings("[INI]\r\nGAMEDIR=" + game_ + "\r\n");
  r = run("\n\n", "", delta);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(count_of(r.out, kDone), 1) << r.out;
  EXPECT_TRUE(updated_to_102());
  EXPECT_EQ(game_files().size(), 2u);
}

}  // namespace
