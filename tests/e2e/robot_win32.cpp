// The robot: drives the real updater under Wine the way a player would. It
// starts the update package, finds the confirmation dialog by its title,
// checks caption, texts, size and position, presses its buttons, answers
// the folder browser and reads the report's message box. Texts are compared
// as ANSI (GBK) bytes against an encoding of the readable text made by the
// system's own code page 936 tables, and printed as UTF-8.
//
// It talks to its driver (wine_robot.py) over standard input and output:
// "snap NAME" asks for a screenshot, answered by one line; every other line
// is the report. Exit code 0 when every case passed.
//
// Usage: robot PACKAGE DAMAGED_PACKAGE MAKER_FOLDER NEXT_PACKAGE DELTA_PACKAGE
//              [LARGE_PACKAGE]
//   MAKER_FOLDER holds old\TORVANE.EXE, old\TORVUPD.PAK (the installed game),
//   new\Torvane.exe, new\TorvUpd.pak (what the package carries),
//   new2\Torvane.exe, new2\TorvUpd.pak (what NEXT_PACKAGE, the next update of
//   the series with its own marker and title, carries), dbase\TORVUPD.PAK
//   (the pack DELTA_PACKAGE's delta was made against) and dnew\Torvane.exe,
//   dnew\TorvUpd.pak (what DELTA_PACKAGE gives: its pack only as a delta).
//   LARGE_PACKAGE carries an update pack large enough to take several
//   seconds to write: the dialog is polled from here while it runs, and
//   cancelled part-way.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// ---- texts -------------------------------------------------------------------

// The readable texts, UTF-8 as this source file is written.
const char TITLE[] = "Zanthor V1.01  更新程式";
// The next update's own title, given to paks mkupdate --title.
const char TITLE2[] = "Zanthor V1.02  更新程式";
const char QUESTION[] = "要执行更新吗？";
const char OK[] = "确定";
const char CANCEL[] = "取消";
const char BROWSE_TITLE[] = "请选择游戏资料夹：";
const char WRONG_FOLDER[] = "请选择游戏所在的资料夹";
const char DONE[] = "更新完成 !";
const char ALREADY[] = "您已经更新过了。";
const char DAMAGED[] = "更新失败，更新档案错误，您的更新档损毁无法执行。";
const char GAME_DAMAGED[] = "更新失败，游戏档案错误，请重新安装游戏。";
const char FAILED[] = "更新失败，请检查：\n是否硬碟空间不足，\n游戏是否有安装完成，\n游戏是否正在执行中。";
const char WRITING_GAME[] = "正在更新游戏程式…";
const char WRITING_PACK[] = "正在更新资料档…";
const char DOWNLOADING[] = "正在下载更新…";

std::string convert(const std::string& s, UINT from, UINT to) {
  if (s.empty()) return s;
  int wide = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                 nullptr, 0);
  if (wide <= 0) return "<not valid in code page " + std::to_string(from) + ">";
  std::wstring w(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(from, 0, s.data(), static_cast<int>(s.size()), w.data(), wide);
  int bytes = WideCharToMultiByte(to, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(to, 0, w.data(), wide, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string gbk(const char* utf8) { return convert(utf8, CP_UTF8, 936); }
std::string utf8(const std::string& ansi) { return convert(ansi, 936, CP_UTF8); }

// ---- report ------------------------------------------------------------------

int g_failures = 0;
std::string g_case;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void fail(const std::string& what) {
  ++g_failures;
  say("FAIL [" + g_case + "] " + what);
}

bool check(bool ok, const std::string& what) {
  if (!ok) fail(what);
  return ok;
}

// Compares an ANSI text read from a window with the expected readable text.
bool check_text(const std::string& read, const char* expected_utf8, const std::string& what) {
  say("  read " + what + ": \"" + utf8(read) + "\"");
  return check(read == gbk(expected_utf8),
               what + " is not \"" + expected_utf8 + "\" in GBK bytes");
}

void snap(const std::string& name) {
  say("snap " + name);
  char answer[256];
  if (!std::fgets(answer, sizeof answer, stdin)) fail("no answer to snap " + name);
}

// Asks the driver to act through the X server, as a player's keyboard and
// mouse do: request is "key XID KEYSYM" (the window given the X input focus
// first) or "click X Y" (screen coordinates). False when it could not.
bool ask_driver(const std::string& request) {
  say("x " + request);
  char answer[256];
  if (!std::fgets(answer, sizeof answer, stdin)) return check(false, "no answer to x " + request);
  return check(std::strncmp(answer, "ok", 2) == 0, "the driver could not " + request + ": " + answer);
}

// ---- windows -----------------------------------------------------------------

std::string window_text(HWND w) {
  char buf[1024] = "";
  GetWindowTextA(w, buf, sizeof buf);
  return buf;
}

std::string class_of(HWND w) {
  char buf[64] = "";
  GetClassNameA(w, buf, sizeof buf);
  return buf;
}

struct WindowWalk {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK collect_process_window(HWND w, LPARAM p) {
  auto* walk = reinterpret_cast<WindowWalk*>(p);
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  if (owner == walk->pid && IsWindowVisible(w)) walk->found.push_back(w);
  return TRUE;
}

// The visible top-level windows of a process.
std::vector<HWND> process_windows(DWORD pid) {
  WindowWalk walk{pid, {}};
  EnumWindows(collect_process_window, reinterpret_cast<LPARAM>(&walk));
  return walk.found;
}

struct TextWalk {
  const std::string* text;
  bool found;
};

BOOL CALLBACK match_child_text(HWND w, LPARAM p) {
  auto* walk = reinterpret_cast<TextWalk*>(p);
  if (window_text(w) == *walk->text) walk->found = true;
  return !walk->found;
}

bool has_child_text(HWND parent, const std::string& text) {
  TextWalk walk{&text, false};
  EnumChildWindows(parent, match_child_text, reinterpret_cast<LPARAM>(&walk));
  return walk.found;
}

// The kinds of dialog boxes the updater shows.
bool is_confirm(HWND w) { return class_of(w) == "#32770" && GetDlgItem(w, 1000) != nullptr; }
bool is_browser(HWND w) {
  return class_of(w) == "#32770" && has_child_text(w, gbk(BROWSE_TITLE));
}
// A message box keeps its text in the static control 0xFFFF.
bool is_message_box(HWND w) {
  return class_of(w) == "#32770" && !is_confirm(w) && !is_browser(w) &&
         GetDlgItem(w, 0xFFFF) != nullptr;
}

std::vector<HWND> windows_where(DWORD pid, bool (*kind)(HWND)) {
  std::vector<HWND> out;
  for (HWND w : process_windows(pid))
    if (kind(w)) out.push_back(w);
  return out;
}

using Clock = std::chrono::steady_clock;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits for one window of a kind; null after timeout_s seconds.
HWND wait_for(DWORD pid, bool (*kind)(HWND), int timeout_s) {
  auto until = Clock::now() + std::chrono::seconds(timeout_s);
  while (Clock::now() < until) {
    std::vector<HWND> found = windows_where(pid, kind);
    if (!found.empty()) {
      pause_ms(300);  // let it finish WM_INITDIALOG and paint
      return found.front();
    }
    pause_ms(100);
  }
  return nullptr;
}

void press(HWND dialog, int id) {
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// ---- the program under test --------------------------------------------------

struct Updater {
  PROCESS_INFORMATION pi{};
  bool running = false;

  bool start(const std::string& package) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    std::string cmd = "\"" + package + "\"";
    running = CreateProcessA(package.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi) != 0;
    return check(running, "cannot start " + package);
  }
  DWORD pid() const { return pi.dwProcessId; }
  // The exit code, or -1 after timeout_s seconds (the process is then ended).
  long finish(int timeout_s) {
    if (!running) return -1;
    running = false;
    DWORD code = 0;
    bool ended = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout_s) * 1000) ==
                 WAIT_OBJECT_0;
    if (!ended) TerminateProcess(pi.hProcess, 99);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return ended ? static_cast<long>(code) : -1;
  }
  ~Updater() { finish(0); }
};

// ---- files -------------------------------------------------------------------

std::string read_all(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing " + path + ">";
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

bool write_all(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// -1 when the file is missing.
long long file_size(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// Files of different sizes are told apart without reading them: an update
// that was not cancelled leaves a pack too large for this 32-bit program.
bool same_file(const std::string& a, const std::string& b) {
  return file_size(a) == file_size(b) && read_all(a) == read_all(b);
}

std::string windows_dir() {
  char buf[MAX_PATH] = "";
  GetWindowsDirectoryA(buf, MAX_PATH);
  return buf;
}

std::string desktop_dir() {
  char buf[MAX_PATH] = "";
  SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, buf);
  return buf;
}

// ---- the cases -----------------------------------------------------------------

struct Setup {
  std::string package, damaged, maker, package2, delta;
  std::string game = "C:\\Torvane";
  std::string ini() const { return windows_dir() + "\\TORVANE.INI"; }
  std::string old_file(const char* n) const { return maker + "\\old\\" + n; }
  std::string new_file(const char* n) const { return maker + "\\new\\" + n; }
  std::string new2_file(const char* n) const { return maker + "\\new2\\" + n; }
  std::string delta_base() const { return maker + "\\dbase\\TORVUPD.PAK"; }
  std::string dnew_file(const char* n) const { return maker + "\\dnew\\" + n; }
};

// An installed game: the given executable and update pack, nothing else of
// an earlier run left beside them.
bool install_game(const std::string& folder, const std::string& exe, const std::string& pack) {
  CreateDirectoryA(folder.c_str(), nullptr);
  DeleteFileA((folder + "\\Torvane.EXE").c_str());
  DeleteFileA((folder + "\\TorvUpd.pak").c_str());
  return check(CopyFileA(exe.c_str(), (folder + "\\TORVANE.EXE").c_str(), FALSE) &&
                   CopyFileA(pack.c_str(), (folder + "\\TORVUPD.PAK").c_str(), FALSE),
               "cannot install the game into " + folder);
}

// The installed game before the update: old executable, old update pack.
bool install_old_game(const Setup& s, const std::string& folder) {
  return install_game(folder, s.old_file("TORVANE.EXE"), s.old_file("TORVUPD.PAK"));
}

// Neither temporary file of an update nor the old executable kept until
// the pack is in place is left in the game folder.
void check_no_temps(const Setup& s) {
  for (const char* temp : {"\\Torvane.new", "\\TorvUpd.new", "\\Torvane.old"}) {
    check(GetFileAttributesA((s.game + temp).c_str()) == INVALID_FILE_ATTRIBUTES,
          std::string("the update left ") + temp);
  }
}

bool write_settings(const Setup& s, bool with_gamedir) {
  std::string text = with_gamedir ? "[INI]\r\nGAMEDIR=" + s.game + "\r\n" : "";
  if (!with_gamedir) return DeleteFileA(s.ini().c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
  return check(write_all(s.ini(), text), "cannot write " + s.ini());
}

// A rectangle in the dialog's client coordinates.
RECT client_rect_of(HWND dialog, HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Dialog units become pixels through the dialog font's base units, which
// another process cannot ask for (MapDialogRect works in the dialog's own
// process only). So: find the base units under which all four controls sit
// where the template puts them, then check the dialog's client area is
// 187 x 85 dialog units under the same units.
void check_dialog_units(HWND d) {
  struct Placed {
    int id;
    RECT units;  // x, y, width, height in dialog units
  };
  const Placed controls[] = {{IDOK, {35, 60, 50, 14}}, {IDCANCEL, {105, 60, 50, 14}},
                             {1000, {35, 20, 125, 20}}};
  std::vector<std::pair<HWND, RECT>> placed;
  for (const Placed& c : controls) placed.push_back({GetDlgItem(d, c.id), c.units});
  // The group box has no id of its own (-1): the only other child.
  for (HWND child = GetWindow(d, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    if (GetDlgCtrlID(child) == 0xFFFF || GetDlgCtrlID(child) == -1)
      placed.push_back({child, RECT{15, 5, 160, 45}});
  if (!check(placed.size() == 4, "the dialog does not have its four controls")) return;

  RECT client;
  GetClientRect(d, &client);
  for (int bx = 1; bx <= 64; ++bx) {
    for (int by = 1; by <= 128; ++by) {
      bool fits = true;
      for (const auto& [w, u] : placed) {
        RECT px = client_rect_of(d, w);
        // Position and size convert separately, as the dialog manager does.
        fits = fits && px.left == MulDiv(u.left, bx, 4) && px.top == MulDiv(u.top, by, 8) &&
               px.right - px.left == MulDiv(u.right, bx, 4) &&
               px.bottom - px.top == MulDiv(u.bottom, by, 8);
      }
      if (!fits) continue;
      say("  base units " + std::to_string(bx) + "x" + std::to_string(by) +
          " place all four controls; dialog client area " + std::to_string(client.right) + "x" +
          std::to_string(client.bottom) + " pixels");
      check(client.right == MulDiv(187, bx, 4) && client.bottom == MulDiv(85, by, 8),
            "the dialog is not 187x85 dialog units");
      return;
    }
  }
  fail("no base units place the controls where the template puts them");
}

// Checks everything about the confirmation dialog a player sees.
void check_confirm(HWND d) {
  check_text(window_text(d), TITLE, "dialog caption");
  check_text(window_text(GetDlgItem(d, 1000)), QUESTION, "question");
  check_text(window_text(GetDlgItem(d, IDOK)), OK, "OK button");
  check_text(window_text(GetDlgItem(d, IDCANCEL)), CANCEL, "Cancel button");

  check_dialog_units(d);

  RECT r;
  GetWindowRect(d, &r);
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  int w = r.right - r.left, h = r.bottom - r.top;
  say("  dialog at " + std::to_string(r.left) + "," + std::to_string(r.top) + ", " +
      std::to_string(w) + "x" + std::to_string(h) + " on a " + std::to_string(sw) + "x" +
      std::to_string(sh) + " screen");
  check(r.left == (sw - w) / 2 && r.top == (sh - h) / 2, "the dialog is not centred");
}

// Waits for the report box, checks caption, text and its single OK button,
// takes its picture and presses OK.
void read_report(DWORD pid, const char* expected, const std::string& shot,
                 const char* title = TITLE) {
  HWND box = wait_for(pid, is_message_box, 120);
  if (!check(box != nullptr, "no message box")) return;
  check_text(window_text(box), title, "message box caption");
  check_text(window_text(GetDlgItem(box, 0xFFFF)), expected, "message box text");
  for (int id : {IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO}) {
    HWND b = GetDlgItem(box, id);
    check(!b || !IsWindowVisible(b), "the message box has a button besides OK");
  }
  check(GetDlgItem(box, IDOK) != nullptr, "the message box has no OK button");
  if (!shot.empty()) snap(shot);
  press(box, IDOK);
}

// The process ends with code 0 and showed no message box on the way.
void expect_quiet_end(Updater& u) {
  auto until = Clock::now() + std::chrono::seconds(60);
  bool boxed = false;
  while (Clock::now() < until && WaitForSingleObject(u.pi.hProcess, 100) == WAIT_TIMEOUT)
    boxed = boxed || !windows_where(u.pid(), is_message_box).empty();
  check(!boxed, "a message box appeared");
  check(u.finish(5) == 0, "the updater did not end with exit code 0");
}

void expect_end(Updater& u) { check(u.finish(60) == 0, "the updater did not end with exit code 0"); }

// A player's whole run of package: OK in the confirmation dialog (whose
// caption must be title), then the report, which must say report (a
// screenshot shot unless empty), and the updater's end with code 0.
void run_to_report(const std::string& package, const char* report, const std::string& shot,
                   const char* title = TITLE) {
  Updater u;
  if (!u.start(package)) return;
  HWND d = wait_for(u.pid(), is_confirm, 120);
  if (!check(d != nullptr, "no confirmation dialog")) return;
  check_text(window_text(d), title, "dialog caption");
  press(d, IDOK);
  read_report(u.pid(), report, shot, title);
  expect_end(u);
}

// Whether the game folder holds exe and pack byte for byte (whose: the
// release they are, for the report). Windows keeps the installed files'
// spelling and looks names up without regard to case, as this does.
void expect_game(const Setup& s, const std::string& exe, const std::string& pack, const std::string& whose) {
  check(same_file(s.game + "\\TORVANE.EXE", exe), "the game executable is not " + whose + " byte for byte");
  check(same_file(s.game + "\\TORVUPD.PAK", pack), "the update pack is not " + whose + " byte for byte");
}

// Whether TORV_ROBOT_ONLY (environment: texts separated by '|') leaves the
// case to run: unset, or a text that its name holds. For trying cases by
// hand; later cases may rely on what earlier ones left.
bool selected(const std::string& name) {
  const char* only = std::getenv("TORV_ROBOT_ONLY");
  if (!only || !*only) return true;
  std::string texts = only;
  for (size_t start = 0; start <= texts.size();) {
    size_t end = texts.find('|', start);
    if (end == std::string::npos) end = texts.size();
    if (end > start && name.find(texts.substr(start, end - start)) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

void run_case(const char* name, const std::function<void()>& body) {
  if (!selected(name)) return;
  g_case = name;
  int before = g_failures;
  say("case " + std::string(name));
  body();
  say(std::string(g_failures == before ? "ok   " : "FAILED ") + name);
}

// The percentage at the end of a progress line, or -1 when it has none.
int percent_of(const std::string& text) {
  size_t end = text.rfind('%');
  if (end == std::string::npos) return -1;
  size_t start = end;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == end) return -1;
  return std::atoi(text.substr(start, end - start).c_str());
}

// A long update polled from outside: every poll (WM_NULL, 200 ms at most)
// is answered, the text line shows a rising percentage, the dialog moves, a
// second OK does nothing, and Cancel ends the process soon with no report
// and the game folder as it was.
void long_update_case(const Setup& s, const std::string& large) {
  if (!install_old_game(s, s.game) || !write_settings(s, true)) return;
  Updater u;
  if (!u.start(large)) return;
  HWND d = wait_for(u.pid(), is_confirm, 120);
  if (!check(d != nullptr, "no confirmation dialog")) return;
  RECT before{};
  GetWindowRect(d, &before);
  press(d, IDOK);
  int polls = 0;
  int unanswered = 0;
  long long longest = 0;
  int first_percent = -1;
  int last_percent = -1;
  int rises = 0;
  bool fell = false;
  bool moved = false;
  bool ok_disabled = false;
  bool stage_text = false;
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(600) &&
         WaitForSingleObject(u.pi.hProcess, 0) == WAIT_TIMEOUT) {
    auto asked = Clock::now();
    DWORD_PTR result = 0;
    bool answered = SendMessageTimeoutA(d, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 200,
                                        &result) != 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    ++polls;
    if (!answered) ++unanswered;
    if (ms > longest) longest = ms;
    char text[256] = "";
    if (SendMessageTimeoutA(GetDlgItem(d, 1000), WM_GETTEXT, sizeof text,
                            reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG | SMTO_BLOCK, 200,
                            &result) != 0) {
      std::string line = text;
      stage_text = stage_text || line.find(gbk(WRITING_GAME)) == 0 || line.find(gbk(WRITING_PACK)) == 0;
      int percent = percent_of(line);
      if (percent >= 0) {
        if (first_percent < 0) first_percent = percent;
        if (last_percent >= 0 && percent < last_percent) fell = true;
        if (last_percent >= 0 && percent > last_percent) ++rises;
        last_percent = percent;
      }
    }
    if (polls == 3) {
      SetWindowPos(d, nullptr, before.left + 40, before.top + 30, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (polls == 5) {
      RECT now{};
      GetWindowRect(d, &now);
      moved = now.left == before.left + 40 && now.top == before.top + 30;
      ok_disabled = !IsWindowEnabled(GetDlgItem(d, IDOK));
      press(d, IDOK);  // the busy guard: nothing happens
    }
    if (polls >= 20 && rises >= 3) break;
    pause_ms(100);
  }
  bool running = WaitForSingleObject(u.pi.hProcess, 0) == WAIT_TIMEOUT;
  if (!check(running, "the update ended before it could be cancelled; use a larger pack")) return;
  snap("progress");
  auto cancelled = Clock::now();
  press(d, IDCANCEL);
  bool boxed = false;
  long long to_close = -1;
  while (WaitForSingleObject(u.pi.hProcess, 20) == WAIT_TIMEOUT &&
         Clock::now() - cancelled < std::chrono::seconds(60)) {
    boxed = boxed || !windows_where(u.pid(), is_message_box).empty();
    if (to_close < 0 && !IsWindow(d)) {
      to_close =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled).count();
    }
  }
  auto to_exit =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled).count();
  if (to_close < 0) to_close = to_exit;
  say("  " + std::to_string(polls) + " polls, longest answer " + std::to_string(longest) +
      " ms, unanswered " + std::to_string(unanswered) + ", percent " +
      std::to_string(first_percent) + " to " + std::to_string(last_percent) +
      ", Cancel to the dialog's end " + std::to_string(to_close) + " ms, to the process's end " +
      std::to_string(to_exit) + " ms");
  check(unanswered == 0, "a poll went unanswered within 200 ms");
  check(stage_text, "the text line never showed the update's progress");
  check(rises >= 2 && !fell, "the percentage did not rise steadily");
  check(moved, "the dialog did not move");
  check(ok_disabled, "OK was enabled during the update");
  check(!boxed, "a message box appeared after Cancel");
  // "A second or two" for a player; Wine under emulation, as here, runs
  // several times slower, so three seconds is the bound.
  check(to_close <= 3000, "the dialog took more than three seconds to close after Cancel");
  check(to_exit <= 3000, "the process took more than three seconds to end after Cancel");
  check(u.finish(5) == 0, "the updater did not end with exit code 0");
  check(same_file(s.game + "\\TORVANE.EXE", s.old_file("TORVANE.EXE")),
        "the game executable changed");
  check(same_file(s.game + "\\TORVUPD.PAK", s.old_file("TORVUPD.PAK")), "the update pack changed");
  check_no_temps(s);
}

// The X window that shows a Wine window, or 0 (Wine keeps its id in a
// window property that any process can read).
unsigned long x_window_of(HWND w) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(GetPropA(w, "__wine_x11_whole_window")));
}

// A screen point of the dialog's close box, found by asking the dialog what
// lies under points of its caption; false when none is the close box.
bool close_box_point(HWND d, POINT* at) {
  RECT r{};
  GetWindowRect(d, &r);
  const int caption = GetSystemMetrics(SM_CYCAPTION);
  for (int dy = caption / 2; dy < caption + 8; dy += 2) {
    int first = -1;
    int last = -1;
    for (int x = r.right - 1; x > r.right - 80 && x > r.left; --x) {
      DWORD_PTR hit = 0;
      LPARAM where = MAKELPARAM(x, r.top + dy);
      if (!SendMessageTimeoutA(d, WM_NCHITTEST, 0, where, SMTO_ABORTIFHUNG, 2000, &hit)) return false;
      if (hit == HTCLOSE) {
        if (last < 0) last = x;
        first = x;
      } else if (last >= 0) {
        break;
      }
    }
    if (last >= 0) {
      *at = POINT{(first + last) / 2, r.top + dy};
      return true;
    }
  }
  return false;
}

// OK on the large package, then a wait until the update has written part
// of the new files (the text line shows a figure above 0); the dialog, or
// null when the update did not get that far.
HWND start_long_update(const Setup& s, Updater& u, const std::string& large) {
  if (!install_old_game(s, s.game) || !write_settings(s, true)) return nullptr;
  if (!u.start(large)) return nullptr;
  HWND d = wait_for(u.pid(), is_confirm, 120);
  if (!check(d != nullptr, "no confirmation dialog")) return nullptr;
  press(d, IDOK);
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(300) &&
         WaitForSingleObject(u.pi.hProcess, 0) == WAIT_TIMEOUT) {
    char text[256] = "";
    DWORD_PTR result = 0;
    if (SendMessageTimeoutA(GetDlgItem(d, 1000), WM_GETTEXT, sizeof text,
                            reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 1000, &result) &&
        percent_of(text) > 0 && percent_of(text) < 50) {
      say("  the update shows \"" + utf8(text) + "\"");
      return d;
    }
    pause_ms(20);
  }
  check(false, "the update never showed a figure between 0% and 50%; use a larger pack");
  return nullptr;
}

// A player ends a running update by act (which goes through the X server):
// it ends as the Cancel button ends it, at once, with no report and the game
// folder byte for byte as it was.
void cancel_running_update_by(const Setup& s, const std::string& large,
                              const std::function<bool(HWND)>& act) {
  Updater u;
  HWND d = start_long_update(s, u, large);
  if (!d || !act(d)) return;
  auto acted = Clock::now();
  bool boxed = false;
  while (WaitForSingleObject(u.pi.hProcess, 20) == WAIT_TIMEOUT &&
         Clock::now() - acted < std::chrono::seconds(60))
    boxed = boxed || !windows_where(u.pid(), is_message_box).empty();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - acted).count();
  say("  the process ended " + std::to_string(ms) + " ms later");
  check(WaitForSingleObject(u.pi.hProcess, 0) == WAIT_OBJECT_0, "the update went on: not cancelled");
  // The same bound as for Cancel (Wine under emulation runs slowly).
  check(ms <= 3000, "the process took more than three seconds to end");
  check(!boxed, "a message box appeared");
  check(u.finish(5) == 0, "the updater did not end with exit code 0");
  expect_game(s, s.old_file("TORVANE.EXE"), s.old_file("TORVUPD.PAK"), "the installed one");
  check_no_temps(s);
}

bool type_escape(HWND d) {
  const unsigned long xid = x_window_of(d);
  if (!check(xid != 0, "the dialog has no X window to type into")) return false;
  return ask_driver("key " + std::to_string(xid) + " Escape");
}

bool click_close_box(HWND d) {
  POINT at{};
  if (!check(close_box_point(d, &at), "no point of the caption is the close box")) return false;
  return ask_driver("click " + std::to_string(at.x) + " " + std::to_string(at.y));
}

// A game folder whose last character is 誠 (D5 5C in GBK): its second byte
// is the byte of '\'. The update must find the game there and write there.
const char GBK_PARENT[] = "C:\\游戏 目录";
const char GBK_GAME[] = "C:\\游戏 目录\\忠誠";

Setup gbk_setup(const Setup& s) {
  Setup g = s;
  g.game = gbk(GBK_GAME);
  return g;
}

bool make_gbk_folder(const Setup& g) {
  CreateDirectoryA(gbk(GBK_PARENT).c_str(), nullptr);
  return install_old_game(g, g.game);
}

void gbk_folder_from_settings_case(const Setup& s) {
  const Setup g = gbk_setup(s);
  if (!check(g.game.back() == '\\', "誠 does not end in the byte 0x5C in code page 936")) return;
  if (!make_gbk_folder(g) || !write_settings(g, true)) return;
  run_to_report(s.package, DONE, "report-gbk-folder");
  expect_game(g, s.new_file("Torvane.exe"), s.new_file("TorvUpd.pak"), "the new one");
  check_no_temps(g);
}

// The browser offers the desktop first; the player's desktop folder is the
// GBK one here (the shell's Desktop setting, restored afterwards).
void gbk_folder_from_browser_case(const Setup& s) {
  const Setup g = gbk_setup(s);
  if (!make_gbk_folder(g) || !write_settings(s, false)) return;
  HKEY key = nullptr;
  const char* folders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  if (!check(RegOpenKeyExA(HKEY_CURRENT_USER, folders, 0, KEY_READ | KEY_WRITE, &key) == ERROR_SUCCESS,
             "cannot open the shell's folder settings"))
    return;
  char saved[1024];
  DWORD saved_size = sizeof saved;
  DWORD saved_type = 0;
  bool had = RegQueryValueExA(key, "Desktop", nullptr, &saved_type, reinterpret_cast<BYTE*>(saved),
                              &saved_size) == ERROR_SUCCESS;
  bool set = RegSetValueExA(key, "Desktop", 0, REG_SZ, reinterpret_cast<const BYTE*>(g.game.c_str()),
                            static_cast<DWORD>(g.game.size() + 1)) == ERROR_SUCCESS;
  if (check(set, "cannot point the desktop at the GBK folder")) {
    Updater u;
    if (u.start(s.package)) {
      HWND d = wait_for(u.pid(), is_confirm, 120);
      if (check(d != nullptr, "no confirmation dialog")) {
        press(d, IDOK);
        HWND b = wait_for(u.pid(), is_browser, 120);
        if (check(b != nullptr, "no folder browser after OK")) {
          snap("browser-gbk");
          press(b, IDOK);
          read_report(u.pid(), DONE, "report-gbk-browsed");
          expect_end(u);
        }
      }
    }
  }
  if (had) RegSetValueExA(key, "Desktop", 0, saved_type, reinterpret_cast<BYTE*>(saved), saved_size);
  else RegDeleteValueA(key, "Desktop");
  RegCloseKey(key);
  expect_game(g, s.new_file("Torvane.exe"), s.new_file("TorvUpd.pak"), "the new one");
  check_no_temps(g);
}

// Files copied from a CD keep their read-only mark; the update replaces them.
void read_only_game_case(const Setup& s) {
  Setup r = s;
  r.game = "C:\\TorvaneCD";
  if (!install_old_game(r, r.game) || !write_settings(r, true)) return;
  for (const char* name : {"\\TORVANE.EXE", "\\TORVUPD.PAK"}) {
    const std::string path = r.game + name;
    if (!check(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY) != 0,
               "cannot mark " + path + " read-only"))
      return;
  }
  run_to_report(s.package, DONE, "");
  expect_game(r, s.new_file("Torvane.exe"), s.new_file("TorvUpd.pak"), "the new one");
  check_no_temps(r);
}

// Another program holds one of the game's files open and lets others only
// read it, as the running game does; the robot's own handle is such a
// program to the updater. The update fails with the failure report before
// it replaces either file: both stay the old ones byte for byte, and
// nothing of the update is left beside them. Once the file is let go, the
// next run updates.
void held_file_case(const Setup& s, const char* held, const std::string& shot) {
  if (!install_old_game(s, s.game) || !write_settings(s, true)) return;
  const std::string path = s.game + "\\" + held;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!check(h != INVALID_HANDLE_VALUE, "cannot open " + path)) return;
  run_to_report(s.package, FAILED, shot);
  expect_game(s, s.old_file("TORVANE.EXE"), s.old_file("TORVUPD.PAK"), "the installed one");
  check_no_temps(s);
  CloseHandle(h);
  run_to_report(s.package, DONE, "");
  expect_game(s, s.new_file("Torvane.exe"), s.new_file("TorvUpd.pak"), "the new one");
  check_no_temps(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 9) {
    std::fprintf(stderr,
                 "usage: robot PACKAGE DAMAGED_PACKAGE MAKER_FOLDER NEXT_PACKAGE DELTA_PACKAGE "
                 "[LARGE_PACKAGE [ONLINE_UPDATER STALLING_ONLINE_UPDATER]]\n");
    return 2;
  }
  Setup s{argv[1], argv[2], argv[3], argv[4], argv[5]};
  const std::string large = argc >= 7 ? argv[6] : "";
  const std::string online = argc == 9 ? argv[7] : "";
  const std::string stalling = argc == 9 ? argv[8] : "";
  say("robot: ANSI code page " + std::to_string(GetACP()) + ", screen " +
      std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" +
      std::to_string(GetSystemMetrics(SM_CYSCREEN)) + ", Windows folder " + windows_dir() +
      ", desktop " + desktop_dir());
  if (GetACP() != 936) {
    say("FAIL the ANSI code page is not 936: is the zh_CN.UTF-8 locale generated?");
    return 1;
  }

  run_case("second start while the dialog is open", [&] {
    if (!install_old_game(s, s.game) || !write_settings(s, true)) return;
    Updater first;
    if (!first.start(s.package)) return;
    HWND d = wait_for(first.pid(), is_confirm, 120);
    if (!check(d != nullptr, "no confirmation dialog")) return;
    check_confirm(d);
    snap("dialog");
    Updater second;
    auto t0 = Clock::now();
    if (!second.start(s.package)) return;
    bool showed = false;
    while (WaitForSingleObject(second.pi.hProcess, 50) == WAIT_TIMEOUT &&
           Clock::now() - t0 < std::chrono::seconds(60))
      showed = showed || !process_windows(second.pid()).empty();
    long code = second.finish(5);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    say("  second start ended after " + std::to_string(ms) + " ms with code " +
        std::to_string(code));
    check(code == 0, "the second start did not end with code 0");
    check(!showed, "the second start showed a window");
    check(windows_where(first.pid(), is_confirm).size() == 1, "the first dialog went away");
    press(d, IDCANCEL);
    expect_quiet_end(first);
  });

  struct Closer {
    const char* name;
    void (*close)(HWND);
  };
  const Closer closers[] = {
      {"Cancel ends without a report", [](HWND d) { press(d, IDCANCEL); }},
      {"the close box ends without a report",
       [](HWND d) { PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"Esc ends without a report",
       [](HWND d) {
         HWND focus = GetDlgItem(d, IDOK);
         PostMessageA(focus, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
         PostMessageA(focus, WM_KEYUP, VK_ESCAPE, 0xC0010001);
       }},
  };
  for (const Closer& c : closers) {
    run_case(c.name, [&] {
      Updater u;
      if (!u.start(s.package)) return;
      HWND d = wait_for(u.pid(), is_confirm, 120);
      if (!check(d != nullptr, "no confirmation dialog")) return;
      c.close(d);
      expect_quiet_end(u);
      check(same_file(s.game + "\\TORVANE.EXE", s.old_file("TORVANE.EXE")),
            "the game executable changed");
    });
  }

  run_case("OK with the settings' game folder updates", [&] {
    run_to_report(s.package, DONE, "report-done");
    expect_game(s, s.new_file("Torvane.exe"), s.new_file("TorvUpd.pak"), "the new one");
  });

  run_case("a second run says the update was applied", [&] {
    run_to_report(s.package, ALREADY, "report-already");
    expect_game(s, s.new_file("Torvane.exe"), s.new_file("TorvUpd.pak"), "the new one");
  });

  // The next update of the series: its own marker and title, made by paks
  // mkupdate from the same updater. The game folder holds 1.01 here.
  run_case("another update's package while the first waits ends at once", [&] {
    Updater first;
    if (!first.start(s.package)) return;
    HWND d = wait_for(first.pid(), is_confirm, 120);
    if (!check(d != nullptr, "no confirmation dialog")) return;
    Updater second;
    if (!second.start(s.package2)) return;
    bool showed = false;
    auto t0 = Clock::now();
    while (WaitForSingleObject(second.pi.hProcess, 50) == WAIT_TIMEOUT &&
           Clock::now() - t0 < std::chrono::seconds(60))
      showed = showed || !process_windows(second.pid()).empty();
    check(second.finish(5) == 0, "the second start did not end with code 0");
    check(!showed, "the other update's package showed a window");
    check(windows_where(first.pid(), is_confirm).size() == 1, "the first dialog went away");
    press(d, IDCANCEL);
    expect_quiet_end(first);
  });

  struct SeriesStep {
    const char* name;
    std::string package;
    const char* title;
    const char* report;
    std::string shot;
  };
  const SeriesStep series[] = {
      {"update 1.02 applies under its own title", s.package2, TITLE2, DONE, "report-1.02"},
      {"update 1.02 again says it was applied", s.package2, TITLE2, ALREADY, ""},
      {"update 1.01 after 1.02 says it was applied", s.package, TITLE, ALREADY, ""},
  };
  for (const SeriesStep& step : series) {
    run_case(step.name, [&] {
      run_to_report(step.package, step.report, step.shot, step.title);
      expect_game(s, s.new2_file("Torvane.exe"), s.new2_file("TorvUpd.pak"), "1.02's");
    });
  }

  run_case("a damaged package says so", [&] {
    if (!install_old_game(s, s.game)) return;
    run_to_report(s.damaged, DAMAGED, "report-damaged");
    expect_game(s, s.old_file("TORVANE.EXE"), s.old_file("TORVUPD.PAK"), "the installed one");
  });

  // The delta package carries the new pack only as operations on the pack
  // it was made against: the folder holding that pack gets the new one byte
  // for byte; one holding any other pack gets the game-files report and
  // keeps its files.
  run_case("a delta package updates the pack it was made for", [&] {
    if (!install_game(s.game, s.old_file("TORVANE.EXE"), s.delta_base()) ||
        !write_settings(s, true))
      return;
    run_to_report(s.delta, DONE, "report-delta");
    expect_game(s, s.dnew_file("Torvane.exe"), s.dnew_file("TorvUpd.pak"), "the delta package's");
    check_no_temps(s);
  });

  run_case("a delta package on a pack it was not made for touches nothing", [&] {
    if (!install_old_game(s, s.game) || !write_settings(s, true)) return;
    run_to_report(s.delta, GAME_DAMAGED, "report-game-damaged");
    expect_game(s, s.old_file("TORVANE.EXE"), s.old_file("TORVUPD.PAK"), "the installed one");
    check_no_temps(s);
  });

  struct Held {
    const char* name;
    const char* file;
    const char* shot;
  };
  const Held helds[] = {
      {"an update pack held open by the game fails with both old files", "TORVUPD.PAK",
       "report-failed"},
      {"a game executable held open fails with both old files", "TORVANE.EXE", ""},
  };
  for (const Held& h : helds) run_case(h.name, [&] { held_file_case(s, h.file, h.shot); });

  run_case("without settings the player browses for the game", [&] {
    if (!write_settings(s, false)) return;
    const std::string desktop = desktop_dir();
    DeleteFileA((desktop + "\\TORVANE.EXE").c_str());
    Updater u;
    if (!u.start(s.package)) return;
    HWND d = wait_for(u.pid(), is_confirm, 120);
    if (!check(d != nullptr, "no confirmation dialog")) return;

    press(d, IDOK);
    HWND b = wait_for(u.pid(), is_browser, 120);
    if (!check(b != nullptr, "no folder browser after OK")) return;
    say("  the folder browser shows \"" + utf8(gbk(BROWSE_TITLE)) + "\"");
    snap("browser");

    // The busy guard: while the browser is open, OK and Cancel do nothing.
    DWORD_PTR ignored = 0;
    bool answered = SendMessageTimeoutA(d, WM_COMMAND, IDOK, 0, SMTO_NORMAL, 10000, &ignored) != 0;
    check(answered, "a second OK did not return (a second browser nested?)");
    answered = SendMessageTimeoutA(d, WM_COMMAND, IDCANCEL, 0, SMTO_NORMAL, 10000, &ignored) != 0;
    check(answered, "Cancel during the browse did not return");
    pause_ms(1000);
    check(windows_where(u.pid(), is_browser).size() == 1, "a second OK opened another browser");
    check(IsWindow(d) != 0, "Cancel during the browse ended the dialog");

    // Cancelling the browser keeps the dialog.
    press(b, IDCANCEL);
    pause_ms(1500);
    check(windows_where(u.pid(), is_browser).empty(), "the browser did not close");
    check(IsWindow(d) && IsWindowVisible(d), "cancelling the browser ended the dialog");
    check(windows_where(u.pid(), is_message_box).empty(), "cancelling the browser showed a box");

    // OK again: the browser starts at the desktop, which has no game yet.
    press(d, IDOK);
    b = wait_for(u.pid(), is_browser, 120);
    if (!check(b != nullptr, "no folder browser after the second OK")) return;
    press(b, IDOK);
    HWND box = wait_for(u.pid(), is_message_box, 120);
    if (!check(box != nullptr, "no message for a folder without the game")) return;
    check_text(window_text(box), TITLE, "wrong-folder caption");
    check_text(window_text(GetDlgItem(box, 0xFFFF)), WRONG_FOLDER, "wrong-folder text");
    snap("wrong-folder");
    press(box, IDOK);

    // The browser comes back; now the desktop holds the game.
    b = wait_for(u.pid(), is_browser, 120);
    if (!check(b != nullptr, "the browser did not come back")) return;
    if (!install_old_game(s, desktop)) return;
    press(b, IDOK);
    read_report(u.pid(), DONE, "report-browsed");
    expect_end(u);
    check(same_file(desktop + "\\Torvane.EXE", s.new_file("Torvane.exe")),
          "the browsed folder did not get the new game executable");
    check(same_file(desktop + "\\TorvUpd.pak", s.new_file("TorvUpd.pak")),
          "the browsed folder did not get the new update pack");
  });

  if (!large.empty()) {
    run_case("a long update answers every poll, shows its progress and takes Cancel",
             [&] { long_update_case(s, large); });
  }

  run_case("a game folder ending in a GBK character with the byte of '\\' (settings)",
           [&] { gbk_folder_from_settings_case(s); });
  run_case("a game folder ending in a GBK character with the byte of '\\' (browser)",
           [&] { gbk_folder_from_browser_case(s); });
  run_case("read-only game files are updated", [&] { read_only_game_case(s); });
  if (!large.empty()) {
    run_case("Esc typed during a long update cancels it",
             [&] { cancel_running_update_by(s, large, type_escape); });
    run_case("the close box clicked during a long update cancels it",
             [&] { cancel_running_update_by(s, large, click_close_box); });
  }

  // The online updater: the site (made and served by wine_robot.py) offers
  // the delta package's release, whole and as a delta against its base.
  struct OnlineStep {
    const char* name;
    bool on_base;
    const char* report;
    std::string shot;
  };
  const OnlineStep online_steps[] = {
      {"the online updater fetches the delta for the installed pack", true, DONE, "report-online"},
      {"the online updater again says the update was applied", false, ALREADY, ""},
      {"the online updater gives a pack without a delta the full package", false, DONE, ""},
  };
  if (!stalling.empty()) {
    run_case("Cancel while the download stalls ends at once, the game as it was", [&] {
      if (!install_game(s.game, s.old_file("TORVANE.EXE"), s.delta_base()) ||
          !write_settings(s, true))
        return;
      DeleteFileA((s.game + "\\TorvUpd.part").c_str());
      DeleteFileA((s.game + "\\TorvUpd.pst").c_str());
      Updater u;
      if (!u.start(stalling)) return;
      HWND d = wait_for(u.pid(), is_confirm, 120);
      if (!check(d != nullptr, "no confirmation dialog")) return;
      press(d, IDOK);
      // The download has begun once its progress line shows, then stalls.
      auto t0 = Clock::now();
      while (window_text(GetDlgItem(d, 1000)).find(gbk(DOWNLOADING)) == std::string::npos &&
             Clock::now() - t0 < std::chrono::seconds(60))
        pause_ms(100);
      check_text(window_text(GetDlgItem(d, 1000)).substr(0, gbk(DOWNLOADING).size()), DOWNLOADING,
                 "progress line while downloading");
      pause_ms(2000);
      auto cancelled = Clock::now();
      press(d, IDCANCEL);
      long code = u.finish(10);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled).count();
      say("  Cancel to the end of the process: " + std::to_string(ms) + " ms");
      check(ms < 1000, "Cancel during a stalled download took a second or more");
      check(code == 0, "the updater did not end with code 0");
      check(windows_where(u.pid(), is_message_box).empty(), "Cancel showed a report");
      expect_game(s, s.old_file("TORVANE.EXE"), s.delta_base(), "the installed one");
      check(GetFileAttributesA((s.game + "\\TorvUpd.part").c_str()) != INVALID_FILE_ATTRIBUTES,
            "the download was not kept for the next run");
      DeleteFileA((s.game + "\\TorvUpd.part").c_str());
      DeleteFileA((s.game + "\\TorvUpd.pst").c_str());
    });
  }
  for (const OnlineStep& step : online_steps) {
    if (online.empty()) break;
    run_case(step.name, [&] {
      bool installed = step.report == ALREADY ||
                       (step.on_base ? install_game(s.game, s.old_file("TORVANE.EXE"), s.delta_base())
                                     : install_old_game(s, s.game));
      if (!installed || !write_settings(s, true)) return;
      run_to_report(online, step.report, step.shot);
      expect_game(s, s.dnew_file("Torvane.exe"), s.dnew_file("TorvUpd.pak"), "the site's release");
      check_no_temps(s);
      for (const char* left : {"\\TorvUpd.part", "\\TorvUpd.pst", "\\TorvUpd.dl.exe"})
        check(GetFileAttributesA((s.game + left).c_str()) == INVALID_FILE_ATTRIBUTES,
              std::string("the online update left ") + left);
    });
  }

  say(g_failures == 0 ? "robot: all cases passed"
                      : "robot: " + std::to_string(g_failures) + " checks failed");
  return g_failures == 0 ? 0 : 1;
}
