// Dialog utilities: filter extensions, the record and result handling of the
// file dialogs, the 16-bit bitmap buffer; on Windows also the message pump
// and the real open and save dialogs, answered by a second thread.
#include "kit/dlg.h"

#include "kit/dlg_internal.h"
#include "kit/sys.h"
#include "kit/sys_fault.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <atomic>
#include <chrono>
#include <thread>
#endif

namespace {

const char TEXT_FILTER[] = "Text (*.txt)\0*.txt\0All files (*.*)\0*.*\0";

// The strings of a NUL-separated list up to its empty end mark.
std::vector<std::string> list_of(const char* buf) {
  std::vector<std::string> out;
  for (const char* s = buf; s; s = path_next_in_list(s)) out.emplace_back(s);
  return out;
}

// A file buffer as the system dialog leaves it: the strings one after the
// other, each with its NUL, zeros behind them.
std::vector<char> result_buffer(const std::vector<std::string>& strings) {
  std::vector<char> file(DLG_FILE_BUFFER_SIZE, '\0');
  size_t at = 0;
  for (const std::string& s : strings) {
    std::memcpy(&file[at], s.c_str(), s.size() + 1);
    at += s.size() + 1;
  }
  return file;
}

std::string record_name(const std::vector<char>& record) { return std::string(&record[1]); }

std::vector<char> make_record(uint8_t index, const std::string& name, size_t size) {
  std::vector<char> r(size, '\x7F');
  r[0] = static_cast<char>(index);
  std::memcpy(&r[1], name.c_str(), name.size() + 1);
  return r;
}

uint32_t header_u32(const void* block, int offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(block) + offset, 4);
  return v;
}

}  // namespace

TEST(DlgTest, FilterExtension) {
  struct Case {
    const char* name;
    const char* filter;  // its first description is what counts
    int32_t capacity;
    const char* result;
    int32_t ret;
  };
  const Case cases[] = {
      {"report", "Text (*.txt)", 64, "report.txt", 0},
      {"report", "Text (*.txt;*.log)", 64, "report.txt;*.log", 0},
      {"report.old", "Text (*.txt)", 64, "report.old", 0},
      {"C:\\my.dir\\report", "Text (*.txt)", 64, "C:\\my.dir\\report", 0},
      {"report", "All files", 64, "report", 0},
      {"report", "Text *.txt", 64, "report", 0},
      {"", "Text (*.txt)", 64, ".txt", 0},
      {"report", "Text (*.txt)", 11, "report.txt", 0},  // exactly fits with the NUL
      {"report", "Text (*.txt)", 10, "report", -1},     // refused, not cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.filter);
    char name[64];
    std::strcpy(name, c.name);
    EXPECT_EQ(dlg_append_filter_ext(name, c.capacity, c.filter), c.ret);
    EXPECT_STREQ(name, c.result);
  }
  // The pattern of the first pair follows its description: the description wins.
  char name[32] = "report";
  ASSERT_EQ(dlg_append_filter_ext(name, sizeof name, TEXT_FILTER), 0);
  EXPECT_STREQ(name, "report.txt");
}

TEST(DlgTest, StartRecordSetsIndexAndInitialName) {
  std::vector<char> file(DLG_FILE_BUFFER_SIZE, 'x');
  uint32_t index = 0;

  ASSERT_EQ(dlg_start_record(file.data(), nullptr, 0, &index), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\0'), DLG_FILE_BUFFER_SIZE);

  std::vector<char> record = make_record(3, "report.old", 16);
  std::fill(file.begin(), file.end(), 'x');
  ASSERT_EQ(dlg_start_record(file.data(), record.data(), 16, &index), 0);
  EXPECT_EQ(index, 3u);
  EXPECT_STREQ(file.data(), "report.old");
  // Zeroed past the name, so a leftover tail cannot pass for a second name.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\0'), DLG_FILE_BUFFER_SIZE - 10);

  record = make_record(0, "stale", 16);
  ASSERT_EQ(dlg_start_record(file.data(), record.data(), 16, &index), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(record[1], '\0');
  EXPECT_EQ(file[0], '\0');

  // A name that runs to the end of the record has no NUL in it: refused.
  record.assign({2, 'a', 'b', 'c'});
  EXPECT_EQ(dlg_start_record(file.data(), record.data(), 4, &index), -1);
  EXPECT_EQ(dlg_start_record(file.data(), record.data(), 1, &index), -1);
}

TEST(DlgTest, ShapeResultFillsFolderAndRecord) {
  struct Case {
    const char* what;
    int32_t kind;
    std::vector<std::string> result;  // the strings the system dialog left
    std::vector<std::string> list;    // the buffer's strings afterwards
    const char* folder;
    const char* name;
  };
  const Case cases[] = {
      {"save adds the first filter's extension", DLG_SAVE, {"C:\\d\\report"},
       {"C:\\d\\report.txt"}, "C:\\d\\", "report.txt"},
      {"a name with a dot keeps it", DLG_OPEN, {"C:\\d\\report.old"}, {"C:\\d\\report.old"},
       "C:\\d\\", "report.old"},
      {"several files: folder, names, end mark", DLG_OPEN_MULTI, {"C:\\d", "a.txt", "b.txt"},
       {"C:\\d", "a.txt", "b.txt"}, "C:\\d\\", "a.txt"},
      {"several files in a drive's root", DLG_OPEN_MULTI, {"C:\\", "a", "b"}, {"C:\\", "a", "b"},
       "C:\\", "a"},
      {"one file takes the list shape", DLG_OPEN_MULTI, {"C:\\d\\a.txt"}, {"C:\\d", "a.txt"},
       "C:\\d\\", "a.txt"},
      {"one file gets the extension too", DLG_OPEN_MULTI, {"C:\\d\\a"}, {"C:\\d", "a.txt"},
       "C:\\d\\", "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> file = result_buffer(c.result);
    char folder[DLG_FOLDER_SIZE] = "unchanged";
    std::vector<char> record = make_record(1, "", 32);
    ASSERT_EQ(dlg_shape_result(file.data(), c.kind, 2, TEXT_FILTER, folder, record.data(), 32), 0);
    EXPECT_EQ(list_of(file.data()), c.list);
    EXPECT_STREQ(folder, c.folder);
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(record_name(record), c.name);

    // Folder and record are optional.
    file = result_buffer(c.result);
    ASSERT_EQ(dlg_shape_result(file.data(), c.kind, 2, TEXT_FILTER, nullptr, nullptr, 0), 0);
    EXPECT_EQ(list_of(file.data()), c.list);
  }
}

TEST(DlgTest, ShapeResultRefusesWhatDoesNotFit) {
  const std::string long_dir = "C:\\" + std::string(300, 'd');
  struct Case {
    const char* what;
    int32_t kind;
    std::vector<std::string> result;
    int32_t record_size;
    uint32_t index;
  };
  const Case cases[] = {
      // "a.txt" needs 7 record bytes: index, five name bytes, the NUL.
      {"name one byte over the record", DLG_OPEN, {"C:\\d\\a.txt"}, 6, 1},
      {"first of several names over the record", DLG_OPEN_MULTI, {"C:\\d", "a.txt", "b"}, 6, 1},
      {"extension pushes the name over", DLG_SAVE, {"C:\\d\\a"}, 6, 1},
      {"folder over 259 bytes", DLG_OPEN, {long_dir + "\\a.txt"}, 64, 1},
      {"folder of several over 259 bytes", DLG_OPEN_MULTI, {long_dir, "a.txt", "b"}, 64, 1},
      {"folder of 259 bytes has no room for the backslash", DLG_OPEN_MULTI,
       {"C:\\" + std::string(256, 'd'), "a", "b"}, 64, 1},
      {"index beyond one byte", DLG_OPEN, {"C:\\d\\a.txt"}, 64, 256},
      {"one file without a folder has no list shape", DLG_OPEN_MULTI, {"a.txt"}, 64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> file = result_buffer(c.result);
    char folder[DLG_FOLDER_SIZE] = "unchanged";
    std::vector<char> record = make_record(9, "old", static_cast<size_t>(c.record_size));
    const std::vector<char> before = record;
    EXPECT_EQ(dlg_shape_result(file.data(), c.kind, c.index, TEXT_FILTER, folder, record.data(),
                               c.record_size),
              -1);
    EXPECT_STREQ(folder, "unchanged");
    EXPECT_EQ(record, before);
  }
  // The same name fits a record one byte larger.
  std::vector<char> file(DLG_FILE_BUFFER_SIZE, '\0');
  std::strcpy(file.data(), "C:\\d\\a.txt");
  std::vector<char> record(7, '\x7F');
  ASSERT_EQ(dlg_shape_result(file.data(), DLG_OPEN, 1, TEXT_FILTER, nullptr, record.data(), 7), 0);
  EXPECT_EQ(record_name(record), "a.txt");
}

class DibTest : public KitFixture {};

TEST_F(DibTest, AllocRgb565LaysOutHeaderMasksAndBlackPixels) {
  void* block = nullptr;
  uint16_t* pixels = nullptr;
  uint32_t* masks = nullptr;
  ASSERT_EQ(dib_alloc_rgb565(4, 3, &block, &pixels, &masks), 0);
  auto* b = static_cast<uint8_t*>(block);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(pixels), b + 1064);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(masks), b + 40);

  const uint8_t header[40] = {40, 0, 0, 0,  4, 0, 0, 0,  0xFD, 0xFF, 0xFF, 0xFF,  // size, w, -3
                              1,  0, 16, 0, 3, 0, 0, 0,  24, 0, 0, 0};            // planes..image
  EXPECT_EQ(std::memcmp(b, header, 40), 0);
  EXPECT_EQ(header_u32(b, 40), 0xF800u);
  EXPECT_EQ(header_u32(b, 44), 0x07E0u);
  EXPECT_EQ(header_u32(b, 48), 0x001Fu);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(b[1064 + i], 0) << "pixel byte " << i;
  b[1087] = 0xFF;  // the last byte of the 1088 belongs to the block (ASan checks)

  dib_flip_rows(b);
  EXPECT_EQ(static_cast<int32_t>(header_u32(b, 8)), 3);
  dib_flip_rows(b);
  EXPECT_EQ(std::memcmp(b, header, 40), 0);
  sys_free(block);

  // Block and masks places are optional.
  ASSERT_EQ(dib_alloc_rgb565(2, 1, nullptr, &pixels, nullptr), 0);
  sys_free(reinterpret_cast<uint8_t*>(pixels) - DIB_PIXELS_OFFSET);
}

TEST_F(DibTest, AllocRgb565RefusesAndWritesNothing) {
  struct Case {
    int32_t width, height;
    const char* what;
  };
  const Case cases[] = {
      {3, 2, "odd width: rows would not be a four-byte multiple"},
      {0, 2, "no columns"},
      {2, 0, "no rows"},
      {-2, 2, "negative width"},
      {2, -2, "negative height"},
      {32768, 32768, "2 GiB of pixels"},
      {2, INT32_MAX, "size overflows 32 bits"},
      {65536, 16384, "image size alone is 2 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* block = &block;
    uint16_t* pixels = reinterpret_cast<uint16_t*>(&pixels);
    uint32_t* masks = nullptr;
    EXPECT_EQ(dib_alloc_rgb565(c.width, c.height, &block, &pixels, &masks), -1);
    EXPECT_EQ(block, &block);
    EXPECT_EQ(pixels, reinterpret_cast<uint16_t*>(&pixels));
    EXPECT_EQ(masks, nullptr);
  }
  uint16_t* pixels = nullptr;
  EXPECT_EQ(dib_alloc_rgb565(2, 2, nullptr, nullptr, nullptr), -1);

  // A failed allocation writes nothing either.
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs TORV_FAULT_SEAM";
  sys_fault_arm(1);
  void* block = nullptr;
  EXPECT_EQ(dib_alloc_rgb565(2, 2, &block, &pixels, nullptr), -1);
  EXPECT_EQ(sys_fault_calls(), 1) << "the allocation was tried";
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(pixels, nullptr);
}

#ifdef _WIN32
// ---- Windows: the pump and the real dialogs -----------------------------------

namespace {

// Control ids of the explorer-style file dialog: the file name field (an
// edit box in Wine, a combo box on Windows) and the file type list.
constexpr int NAME_EDIT = 0x480;
constexpr int NAME_COMBO = 0x47C;
constexpr int TYPE_LIST = 0x470;

BOOL CALLBACK match_own_dialog(HWND w, LPARAM found) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  char cls[16] = "";
  GetClassNameA(w, cls, sizeof cls);
  if (pid != GetCurrentProcessId() || std::strcmp(cls, "#32770") != 0 || !IsWindowVisible(w))
    return TRUE;
  *reinterpret_cast<HWND*>(found) = w;
  return FALSE;
}

// A visible dialog of this process, or null.
HWND find_own_dialog() {
  HWND found = nullptr;
  EnumWindows(match_own_dialog, reinterpret_cast<LPARAM>(&found));
  return found;
}

// What the answering thread saw in the dialog, and what it typed.
struct Answer {
  std::string type;          // into the file name field; empty = press Cancel
  std::string title_seen;
  std::string name_seen;
  int type_index_seen = -1;  // 0-based selection of the file type list
  bool found = false;
};

// Runs dialog() while a second thread waits for the dialog, reads it, fills
// in the name and presses OK (or Cancel).
template <typename F>
char* answer_dialog(Answer& a, F dialog) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    HWND d = nullptr;
    while (!done && !(d = find_own_dialog()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!d) return;
    // Let the dialog finish its start-up (the initial name and filter).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.found = true;
    char buf[512] = "";
    GetWindowTextA(d, buf, sizeof buf);
    a.title_seen = buf;
    HWND name = GetDlgItem(d, NAME_EDIT);
    if (!name) name = GetDlgItem(d, NAME_COMBO);
    buf[0] = '\0';
    if (name) GetWindowTextA(name, buf, sizeof buf);
    a.name_seen = buf;
    a.type_index_seen = static_cast<int>(SendDlgItemMessageA(d, TYPE_LIST, CB_GETCURSEL, 0, 0));
    if (a.type.empty()) {
      PostMessageA(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    } else {
      SetWindowTextA(name, a.type.c_str());
      PostMessageA(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(d, IDOK)));
    }
  });
  char* result = dialog();
  done = true;
  t.join();
  return result;
}

// A window of ours that counts the WM_USER messages dispatched to it.
int g_dispatched = 0;
LRESULT CALLBACK counting_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_USER) {
    ++g_dispatched;
    return 0;
  }
  return DefWindowProcA(w, m, wp, lp);
}

HWND counting_window() {
  WNDCLASSA wc{};
  wc.lpfnWndProc = counting_proc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "DlgTestCounter";
  RegisterClassA(&wc);  // a second registration fails harmlessly
  return CreateWindowExA(0, "DlgTestCounter", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

}  // namespace

class DlgWinTest : public KitFixture {
 protected:
  // The file buffers live for the process: made here, before the fixture
  // counts live blocks.
  static void SetUpTestSuite() { (void)dlg_file_dialog("", TEXT_FILTER, nullptr, nullptr, 0, 3, nullptr, nullptr); }
};

TEST_F(DlgWinTest, PumpDispatchesAndStopsAtQuit) {
  HWND w = counting_window();
  ASSERT_NE(w, nullptr);
  g_dispatched = 0;
  PostMessageA(w, WM_USER, 0, 0);
  PostMessageA(w, WM_USER, 0, 0);
  EXPECT_EQ(dlg_pump_messages(), 0);
  EXPECT_EQ(g_dispatched, 2);

  // The quit message (which Windows hands out after every posted message)
  // ends the pump and is taken from the queue.
  PostQuitMessage(0);
  PostMessageA(w, WM_USER, 0, 0);
  EXPECT_EQ(dlg_pump_messages(), 0);
  EXPECT_EQ(g_dispatched, 3);
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(w);
}

TEST_F(DlgWinTest, UnknownKindShowsNothingAndPumps) {
  HWND w = counting_window();
  ASSERT_NE(w, nullptr);
  g_dispatched = 0;
  PostMessageA(w, WM_USER, 0, 0);
  std::vector<char> record = make_record(0, "report", 16);
  char folder[DLG_FOLDER_SIZE] = "C:\\";
  EXPECT_EQ(dlg_file_dialog("t", TEXT_FILTER, folder, record.data(), 16, 3, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(g_dispatched, 1);
  EXPECT_EQ(record[1], '\0') << "a byte 0 of 0 empties the name even without a dialog";
  EXPECT_STREQ(folder, "C:\\");
  DestroyWindow(w);
}

TEST_F(DlgWinTest, RecordIndexZeroOpensEmptyWithFirstFilter) {
  std::vector<char> record = make_record(0, "stale.txt", 32);
  Answer a;  // cancels
  char* r = answer_dialog(a, [&] {
    return dlg_file_dialog("Pick one", TEXT_FILTER, nullptr, record.data(), 32, DLG_OPEN, nullptr,
                           nullptr);
  });
  ASSERT_TRUE(a.found) << "no dialog appeared";
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(a.title_seen, "Pick one");
  EXPECT_EQ(a.name_seen, "");
  EXPECT_EQ(a.type_index_seen, 0);
  EXPECT_EQ(record[1], '\0');
}

TEST_F(DlgWinTest, SaveAddsTheFilterExtension) {
  struct Case {
    const char* initial;  // the record's name on entry
    uint8_t index;
    const char* typed;
    const char* file;     // expected name in the folder
  };
  const Case cases[] = {
      {"report", 1, "report", "report.txt"},
      {"report.old", 2, "report.old", "report.old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    char folder[DLG_FOLDER_SIZE];
    std::strcpy(folder, dir().c_str());
    std::vector<char> record = make_record(c.index, c.initial, 32);
    Answer a;
    a.type = c.typed;
    char* r = answer_dialog(a, [&] {
      return dlg_file_dialog("Save", TEXT_FILTER, folder, record.data(), 32, DLG_SAVE, nullptr,
                             nullptr);
    });
    ASSERT_TRUE(a.found) << "no dialog appeared";
    EXPECT_EQ(a.name_seen, c.initial);
    EXPECT_EQ(a.type_index_seen, c.index - 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), join(c.file));
    EXPECT_EQ(std::string(folder), dir() + "\\");
    EXPECT_EQ(record[0], static_cast<char>(c.index));
    EXPECT_EQ(record_name(record), c.file);
  }
}

TEST_F(DlgWinTest, MultiSelectGivesAList) {
  write_file(join("a.txt"), "a");
  write_file(join("b.txt"), "b");
  struct Case {
    const char* typed;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"\"a.txt\" \"b.txt\"", {"a.txt", "b.txt"}},
      {"a.txt", {"a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    char folder[DLG_FOLDER_SIZE];
    std::strcpy(folder, dir().c_str());
    std::vector<char> record = make_record(1, "", 32);
    Answer a;
    a.type = c.typed;
    char* r = answer_dialog(a, [&] {
      return dlg_file_dialog("Open", TEXT_FILTER, folder, record.data(), 32, DLG_OPEN_MULTI,
                             nullptr, nullptr);
    });
    ASSERT_TRUE(a.found) << "no dialog appeared";
    ASSERT_NE(r, nullptr);
    std::vector<std::string> expected{dir()};
    expected.insert(expected.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(list_of(r), expected);
    EXPECT_EQ(std::string(folder), dir() + "\\");
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record_name(record), "a.txt");
  }
}
#endif
