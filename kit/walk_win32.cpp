// Windows folder listings through the kit's real-folder search; contracts
// in kit/walk.h. Searches give no links here, and no sizes: the caller
// takes them before the archive changes.
#include "kit/walk.h"

#include "kit/sys.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Every name a search of pattern gives with the filter, "." and ".." left out.
std::vector<std::string> search_names(const std::string& pattern, uint32_t filter) {
  std::vector<std::string> out;
  char name[SYS_MAX_PATH];
  for (int32_t r = sys_find_first(pattern.c_str(), filter, name); r == 0; r = sys_find_next(name))
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) out.emplace_back(name);
  return out;
}

}  // namespace

int32_t walk_root(const char* root, char* dst, int32_t capacity) {
  const size_t len = std::strlen(root);
  if (capacity < 1 || len >= static_cast<size_t>(capacity)) return -1;
  std::memcpy(dst, root, len + 1);
  return 0;
}

int32_t walk_list(const char* folder, const char* real_root, WalkSink sink, void* context) {
  (void)real_root;
  const std::string pattern = std::string(folder) + "*";
  std::vector<std::string> dirs = search_names(pattern, SYS_FA_DIRECTORY);
  std::set<std::string> dir_set(dirs.begin(), dirs.end());
  for (const std::string& d : dirs) {
    WalkEntry entry = {d.c_str(), WALK_FOLDER, 0, nullptr};
    sink(context, &entry);
  }
  const uint32_t any_file = SYS_FA_NORMAL | SYS_FA_ARCHIVE | SYS_FA_READONLY | SYS_FA_HIDDEN | SYS_FA_SYSTEM;
  for (const std::string& f : search_names(pattern, any_file)) {
    if (dir_set.count(f) != 0) continue;
    WalkEntry entry = {f.c_str(), WALK_FILE, WALK_SIZE_UNKNOWN, nullptr};
    sink(context, &entry);
  }
  return 0;
}
