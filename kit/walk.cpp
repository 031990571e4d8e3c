// The wildcards of a command-line argument, expanded over the real-folder
// search of kit/sys.h, the same on every platform; contracts in kit/walk.h.
#include "kit/walk.h"

#include "kit/sys.h"

#include <cstring>

int32_t walk_has_wildcard(const char* path) {
  return std::strpbrk(path + path_file_offset(path), "*?") != nullptr ? 1 : 0;
}

int32_t walk_expand(const char* pattern, WalkPathSink sink, void* context) {
  const size_t len = std::strlen(pattern);
  if (len >= static_cast<size_t>(SYS_MAX_PATH)) return -1;
  // The folder part as written, then each name: below SYS_MAX_PATH bytes each.
  char path[2 * SYS_MAX_PATH];
  const auto folder_len = static_cast<size_t>(path_file_offset(pattern));
  std::memcpy(path, pattern, folder_len);
  constexpr uint32_t any = SYS_FA_NORMAL | SYS_FA_ARCHIVE | SYS_FA_READONLY | SYS_FA_HIDDEN |
                           SYS_FA_SYSTEM | SYS_FA_DIRECTORY;
  char name[SYS_MAX_PATH];
  int32_t given = 0;
  for (int32_t r = sys_find_first(pattern, any, name); r == 0; r = sys_find_next(name)) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const size_t name_len = std::strlen(name);  // the search keeps names below SYS_MAX_PATH
    std::memcpy(path + folder_len, name, name_len + 1);
    sink(context, path);
    ++given;
  }
  return given;
}
