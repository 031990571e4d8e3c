// The Windows part of the dialog utilities: the message pump and the common
// open and save dialogs around the portable record handling of dlg.cpp.
// Contracts in dlg.h.
#include "kit/dlg.h"

#include "kit/dlg_internal.h"
#include "kit/sys.h"

#include <cstddef>
#include <cstring>

namespace {

// Made on the first dialog and kept for the life of the process: the result
// pointer handed to callers points into g_file.
char* g_file = nullptr;
char* g_file_title = nullptr;

bool have_buffers() {
  if (!g_file) g_file = static_cast<char*>(sys_alloc(DLG_FILE_BUFFER_SIZE));
  if (!g_file_title) g_file_title = static_cast<char*>(sys_alloc(DLG_FILE_TITLE_SIZE));
  return g_file && g_file_title;
}

// The structure as it was before the fields of later versions, which every
// system's dialog accepts.
constexpr DWORD OFN_STRUCT_SIZE =
    offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(OPENFILENAMEA::lpTemplateName);
#ifndef _WIN64
static_assert(OFN_STRUCT_SIZE == 76, "32-bit OPENFILENAMEA without the later fields");
#endif

}  // namespace

int32_t dlg_pump_messages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
    if (GetMessageA(&msg, nullptr, 0, 0) <= 0) break;  // the quit message is taken
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}

char* dlg_file_dialog(const char* title, const char* filter, char* folder, char* record,
                      int32_t record_size, int32_t kind, const char* template_name,
                      LPOFNHOOKPROC hook) {
  if (!have_buffers()) return nullptr;
  uint32_t filter_index = 1;
  if (dlg_start_record(g_file, record, record_size, &filter_index) != 0) {
    dlg_pump_messages();
    return nullptr;
  }
  std::memset(g_file_title, 0, DLG_FILE_TITLE_SIZE);

  OPENFILENAMEA ofn;
  std::memset(&ofn, 0, sizeof ofn);
  ofn.lStructSize = OFN_STRUCT_SIZE;
  HWND owner = dlg_main_window();
  ofn.hwndOwner = owner;
  ofn.hInstance = owner ? reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(owner, GWLP_HINSTANCE))
                        : GetModuleHandleA(nullptr);
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = filter_index;
  ofn.lpstrFile = g_file;
  ofn.nMaxFile = DLG_FILE_BUFFER_SIZE;
  ofn.lpstrFileTitle = g_file_title;
  ofn.nMaxFileTitle = DLG_FILE_TITLE_SIZE;
  ofn.lpstrInitialDir = folder;
  ofn.lpstrTitle = title;
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY;
  if (template_name) {
    ofn.Flags |= OFN_ENABLETEMPLATE;
    ofn.lpTemplateName = template_name;
  }
  if (hook) {
    ofn.Flags |= OFN_ENABLEHOOK;
    ofn.lpfnHook = hook;
  }

  BOOL chosen = FALSE;
  switch (kind) {
    case DLG_OPEN:
      ofn.Flags |= OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
      chosen = GetOpenFileNameA(&ofn);
      break;
    case DLG_SAVE:
      ofn.Flags |= OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
      chosen = GetSaveFileNameA(&ofn);
      break;
    case DLG_OPEN_MULTI:
      ofn.Flags |= OFN_ALLOWMULTISELECT | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
      chosen = GetOpenFileNameA(&ofn);
      break;
    default:
      break;
  }
  char* result = nullptr;
  if (chosen && dlg_shape_result(g_file, kind, ofn.nFilterIndex, filter, folder, record,
                                 record_size) == 0)
    result = g_file;
  dlg_pump_messages();
  return result;
}
