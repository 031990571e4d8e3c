// The updater's window side through the terminal stand-in of kit/win.h:
// the player's texts against an independent GBK encoding (glibc iconv), the
// game-folder test at the path-length limit, the main window's procedure,
// and the dialog's busy guard with messages arriving while the browser is
// open. Native only: it answers the stand-in on standard input.
#include "app/upd.h"
#include "app/upd_win.h"
#include "kit/win.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string gbk_of(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = utf8;
  char* src = in.data();
  size_t left = in.size();
  char out[1024];
  char* dst = out;
  size_t room = sizeof out;
  size_t r = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  EXPECT_NE(r, static_cast<size_t>(-1)) << utf8;
  return std::string(out, static_cast<size_t>(dst - out));
}

TEST(UpdWinTest, PlayerTextsAreTheGbkOfTheReadableText) {
  struct Case {
    const char* gbk;
    const char* utf8;
  };
  const Case cases[] = {
      {UPD_WINDOW_TITLE, "Zanthor V1.01  更新程式"},
      {UPD_TEXT_QUESTION, "要执行更新吗？"},
      {UPD_TEXT_OK, "确定"},
      {UPD_TEXT_CANCEL, "取消"},
      {UPD_TEXT_BROWSE_TITLE, "请选择游戏资料夹："},
      {UPD_TEXT_WRONG_FOLDER, "请选择游戏所在的资料夹"},
      {upd_report_text(UPD_DONE), "更新完成 !"},
      {upd_report_text(UPD_ALREADY_APPLIED), "您已经更新过了。"},
      {upd_report_text(UPD_GAME_DAMAGED), "更新失败，游戏档案错误，请重新安装游戏。"},
      {upd_report_text(UPD_PACKAGE_DAMAGED), "更新失败，更新档案错误，您的更新档损毁无法执行。"},
      {upd_report_text(UPD_FAILED),
       "更新失败，请检查：\n是否硬碟空间不足，\n游戏是否有安装完成，\n游戏是否正在执行中。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    ASSERT_NE(c.gbk, nullptr);
    EXPECT_EQ(std::string(c.gbk), gbk_of(c.utf8));
  }
}

// The test path is the folder, a backslash and TORVANE.EXE: 259 bytes fit,
// 260 do not, and are not cut either (a file named like the cut path is
// there to be found by mistake).
TEST(UpdWinTest, GameExeTestAtThePathLimit) {
  TempDir tmp;
  std::string name = "TORVANE.EXE";
  for (size_t total : {259u, 260u}) {
    SCOPED_TRACE(total);
    std::string folder = tmp.path() + "/" + std::to_string(total);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    size_t want = total - 1 - name.size();
    while (folder.size() < want) {
      size_t left = want - folder.size();  // with the separator
      folder += "/" + std::string(left > 80 ? 60 : left - 1, 'd');
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    }
    ASSERT_EQ(folder.size(), want);
    write_file(folder + "/" + name, "game");
    write_file(folder + "/" + name.substr(0, name.size() - (total - 259)), "not the game");
    EXPECT_EQ(upd_game_exe_present(folder.c_str()), total == 259 ? 1 : 0);
    // With and without the separator at the end: the same file.
    EXPECT_EQ(upd_game_exe_present((folder + "\\").c_str()), total == 259 ? 1 : 0);
  }
  EXPECT_EQ(upd_file_exists(tmp.path().c_str()), 0);  // a folder is no file
  EXPECT_EQ(upd_game_exe_present(tmp.path().c_str()), 0);
}

TEST(UpdWinTest, MainWindowQuitsOnDestroyOnly) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = upd_main_window_proc;
  wc.lpszClassName = "UpdWinTest";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND w = CreateWindowExA(0, "UpdWinTest", nullptr, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                           nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  MSG m;
  EXPECT_EQ(upd_main_window_proc(w, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(upd_main_window_proc(w, WM_DESTROY, 0, 0), 0);
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 0u);
}

// The single-instance check that holds whatever the title: a second holder
// of the name, in this process as in another, finds it taken until the
// first handle is closed.
TEST(UpdWinTest, NamedMutexIsTakenUntilItsHandleCloses) {
  TempDir tmp;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_value = saved ? saved : "";
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1), 0);

  HANDLE first = CreateMutexA(nullptr, FALSE, UPD_INSTANCE_MUTEX);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE second = CreateMutexA(nullptr, FALSE, UPD_INSTANCE_MUTEX);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE other = CreateMutexA(nullptr, FALSE, "another name");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_FALSE(CloseHandle(first));
  HANDLE again = CreateMutexA(nullptr, FALSE, UPD_INSTANCE_MUTEX);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_TRUE(CloseHandle(other));
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, nullptr), nullptr);

  if (saved) setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

DWORD WINAPI note_run(LPVOID flag) {
  *static_cast<int*>(flag) = 1;
  return 0;
}

// A handle carries its kind: closing one that is stale, of another kind, or
// no handle at all is refused and lets go of nothing.
TEST(UpdWinTest, CloseHandleRefusesWhatIsNoLiveHandle) {
  TempDir tmp;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_value = saved ? saved : "";
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1), 0);

  int ran = 0;
  HANDLE thread = CreateThread(nullptr, 0, note_run, &ran, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_FAILED) << "a thread is waited for once";
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_FALSE(CloseHandle(thread));
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_FAILED);

  // A mutex made in the slot the thread left: the old thread handle does
  // not reach it, and a mutex handle is not waited on as a thread.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "kinds");
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(CloseHandle(thread));
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_FAILED);
  HANDLE second = CreateMutexA(nullptr, FALSE, "kinds");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the first mutex still holds the name";
  EXPECT_TRUE(CloseHandle(second));

  // Addresses that are no handle: a local, a heap block, null.
  int local = 0;
  void* block = std::malloc(16);
  EXPECT_FALSE(CloseHandle(&local));
  EXPECT_FALSE(CloseHandle(block));
  EXPECT_FALSE(CloseHandle(nullptr));
  std::free(block);  // still ours: CloseHandle did not free it

  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_FALSE(CloseHandle(mutex));
  if (saved) setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

// Standard input from text, standard output to a file, for one dialog run.
class Terminal {
 public:
  Terminal(const TempDir& tmp, const std::string& answers) {
    std::string in = tmp.path() + "/answers.txt";
    out_path_ = tmp.path() + "/output.txt";
    write_file(in, answers);
    std::fflush(stdout);
    clearerr(stdin);
    saved_in_ = dup(0);
    saved_out_ = dup(1);
    int fd = open(in.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~Terminal() { restore(); }
  std::string output() {
    restore();
    Bytes b = read_file(out_path_);
    return std::string(b.begin(), b.end());
  }

 private:
  void restore() {
    if (saved_in_ == -1) return;
    std::fflush(stdout);
    dup2(saved_in_, 0);
    dup2(saved_out_, 1);
    close(saved_in_);
    close(saved_out_);
    clearerr(stdin);
    saved_in_ = saved_out_ = -1;
  }
  std::string out_path_;
  int saved_in_ = -1;
  int saved_out_ = -1;
};

int presses = 0;

// The dialog procedure, with a second OK and a Cancel posted to the dialog
// by the first OK: the browser's message loop delivers them while it is open.
INT_PTR CALLBACK impatient_player(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND && wparam == static_cast<WPARAM>(IDOK) && presses++ == 0) {
    (void)PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    (void)PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
  }
  return upd_confirm_dialog_proc(dialog, message, wparam, lparam);
}

TEST(UpdWinTest, OkAndCancelWhileTheBrowserIsOpenDoNothing) {
  TempDir tmp;
  std::string game = tmp.path() + "/game";
  ASSERT_EQ(mkdir(game.c_str(), 0700), 0);
  write_file(game + "/TORVANE.EXE", "game");
  ASSERT_EQ(upd_set_game_folder(UPD_GAME_FOLDER_START), 0);
  upd_set_outcome(0);
  presses = 0;
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));

  // OK, then the game folder in the browser.
  Terminal term(tmp, "\n" + game + "\n");
  INT_PTR result = DialogBoxParamA(nullptr, MAKEINTRESOURCEA(101), nullptr, impatient_player, 0);
  std::string out = term.output();
  CoUninitialize();

  EXPECT_EQ(result, 1);
  EXPECT_EQ(presses, 2) << out;  // the posted OK did reach the dialog
  size_t first = out.find("请选择游戏资料夹：");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("请选择游戏资料夹：", first + 1), std::string::npos) << out;
  // The update ran: this test program carries no package.
  EXPECT_EQ(upd_outcome(), UPD_PACKAGE_DAMAGED);
  EXPECT_STREQ(upd_game_folder(), game.c_str());
  EXPECT_FALSE(PeekMessageA(nullptr, nullptr, 0, 0, PM_NOREMOVE));
  ASSERT_EQ(upd_set_game_folder(UPD_GAME_FOLDER_START), 0);
}

// Where the keyboard focus is as OK is pressed, and right after OK has
// started the update (and disabled itself).
HWND focus_at_ok = nullptr;
HWND focus_after_ok = nullptr;
HWND question_line = nullptr;

INT_PTR CALLBACK watched_focus(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  const bool ok = message == WM_COMMAND && wparam == static_cast<WPARAM>(IDOK);
  if (ok) focus_at_ok = GetFocus();
  INT_PTR r = upd_confirm_dialog_proc(dialog, message, wparam, lparam);
  if (ok) {
    focus_after_ok = GetFocus();
    question_line = GetDlgItem(dialog, 1000);
  }
  return r;
}

// OK has the focus until the update starts; disabled with it, it would take
// the focus nowhere and Esc would no longer reach the dialog.
TEST(UpdWinTest, StartingTheUpdateKeepsTheFocusInTheDialog) {
  TempDir tmp;
  std::string game = tmp.path() + "/game";
  ASSERT_EQ(mkdir(game.c_str(), 0700), 0);
  write_file(game + "/TORVANE.EXE", "game");
  ASSERT_EQ(upd_set_game_folder(game.c_str()), 0);
  upd_set_outcome(0);
  focus_at_ok = focus_after_ok = question_line = nullptr;

  Terminal term(tmp, "\n");
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(101), nullptr, watched_focus, 0), 1);
  std::string out = term.output();
  EXPECT_NE(focus_at_ok, nullptr) << out;
  ASSERT_NE(focus_after_ok, nullptr) << "the focus went nowhere";
  EXPECT_EQ(focus_after_ok, question_line);
  EXPECT_EQ(GetFocus(), nullptr) << "the dialog has ended";
  ASSERT_EQ(upd_set_game_folder(UPD_GAME_FOLDER_START), 0);
}

}  // namespace
