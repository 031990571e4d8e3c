// The folder browser; contract in dlg.h.
#include "kit/dlg.h"

#include "kit/sys.h"

#include <cstring>

int32_t dlg_browse_folder(HWND owner, char* path, const char* title) {
  // The browser writes the chosen item's display name into its buffer
  // before the path is asked for: a local buffer keeps that name, and any
  // failed conversion, out of the caller's path.
  char chosen[SYS_MAX_PATH] = {};
  BROWSEINFOA info{};
  info.hwndOwner = owner;
  info.pidlRoot = nullptr;
  info.pszDisplayName = chosen;
  info.lpszTitle = title;
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  info.lpfn = nullptr;
  info.lParam = 0;
  PIDLIST_ABSOLUTE item = SHBrowseForFolderA(&info);
  if (!item) return 0;
  BOOL converted = SHGetPathFromIDListA(item, chosen);
  IMalloc* task_allocator = nullptr;
  if (SUCCEEDED(CoGetMalloc(MEMCTX_TASK, &task_allocator))) {
    task_allocator->Free(item);
    task_allocator->Release();
  }
  if (!converted) return 0;
  size_t len = strnlen(chosen, sizeof chosen);
  if (len == sizeof chosen) return 0;
  std::memcpy(path, chosen, len + 1);
  return 1;
}
