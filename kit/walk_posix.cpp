// POSIX folder listings through readdir and fstatat; contracts in
// kit/walk.h.
#include "kit/walk.h"

#include "kit/scope.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A symbolic link is followed only to a file inside the tree; links to
// folders (which could loop) and out of the tree are left.
int32_t link_kind(const std::string& path, const std::string& base_real, std::string* target) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return WALK_LINK_NOWHERE;
  std::string t = real.string();
  bool inside = base_real == "/" || t.compare(0, base_real.size() + 1, base_real + "/") == 0;
  if (!inside) {
    *target = t;
    return WALK_LINK_OUTSIDE;
  }
  if (std::filesystem::is_directory(real, ec)) return WALK_LINK_TO_FOLDER;
  return WALK_FILE;
}

// Whether this process may read the file: its mode settles the usual
// cases without a system call.
bool readable(int dir, const char* name, const struct stat& st) {
  constexpr mode_t all_read = S_IRUSR | S_IRGRP | S_IROTH;
  if ((st.st_mode & all_read) == all_read) return true;
  if (st.st_uid == geteuid() && (st.st_mode & S_IRUSR) != 0) return true;
  return faccessat(dir, name, R_OK, AT_EACCESS) == 0;
}

}  // namespace

int32_t walk_root(const char* root, char* dst, int32_t capacity) {
  std::error_code ec;
  const std::string real = std::filesystem::canonical(root, ec).string();
  if (ec || capacity < 1 || real.size() >= static_cast<size_t>(capacity)) return -1;
  std::memcpy(dst, real.c_str(), real.size() + 1);
  return 0;
}

// One listing gives each entry's kind, and one look at each file its size.
int32_t walk_list(const char* folder, const char* real_root, WalkSink sink, void* context) {
  DIR* d = opendir(folder);
  if (!d) return -1;
  auto close_d = on_scope_exit([&] { closedir(d); });
  const int fd = dirfd(d);
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    WalkEntry entry = {n, WALK_FOLDER, 0, nullptr};
    if (e->d_type == DT_DIR) {
      sink(context, &entry);
      continue;
    }
    struct stat st;
    if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    std::string target;
    if (S_ISLNK(st.st_mode)) {
      const int32_t kind = link_kind(std::string(folder) + n, real_root, &target);
      if (kind != WALK_FILE) {
        entry.kind = kind;
        entry.target = kind == WALK_LINK_OUTSIDE ? target.c_str() : nullptr;
        sink(context, &entry);
        continue;
      }
      if (fstatat(fd, n, &st, 0) != 0) continue;
    }
    if (S_ISDIR(st.st_mode)) {
      sink(context, &entry);
    } else if (S_ISREG(st.st_mode)) {
      entry.kind = WALK_FILE;
      entry.size = readable(fd, n, st) ? st.st_size : WALK_SIZE_UNREADABLE;
      sink(context, &entry);
    }
  }
  return 0;
}
