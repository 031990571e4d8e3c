// POSIX backend: Windows-form paths turned into POSIX names, each part
// resolved without regard to ASCII case when the exact name does not exist.
// Such a name is looked for among its folder's entries by folded name,
// through the name cache (sys_posix_name_cache.cpp) where it can answer and
// by reading the folder where it cannot (no memory for a table). The
// interface is in kit/sys_posix_internal.h, for the backend's files alone.
#include "kit/sys_posix_internal.h"

#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

namespace {

using namespace sys_posix_internal;

// In a folder, the entry whose name equals name[0..len) without regard to
// ASCII case; its spelling is written over name (same length by definition).
bool respell_from_folder(const char* folder, char* name, size_t len, const struct stat* known) {
  const int cached = cache_respell(folder, name, len, known, true);
  if (cached >= 0) return cached == 1;
  DIR* d = opendir(folder);
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (std::strlen(e->d_name) == len && same_ignoring_case(e->d_name, name, len) &&
        std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      std::memcpy(name, e->d_name, len);
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Respells the part out[start..end) from the entries of the folder before
// it (named as split_folder names folders). false when no entry matches.
bool respell_part(char* out, size_t start, size_t end, const struct stat* known) {
  char folder[POSIX_PATH_BUF];
  if (start == 0) {
    std::strcpy(folder, ".");
  } else {
    size_t flen = start == 1 ? 1 : start - 1;  // "/" stays; "a/b/" becomes "a/b"
    std::memcpy(folder, out, flen);
    folder[flen] = '\0';
  }
  return respell_from_folder(folder, out + start, end - start, known);
}

bool dot_part(const char* part, size_t len) {
  return (len == 1 && part[0] == '.') || (len == 2 && part[0] == '.' && part[1] == '.');
}

// For a name that is likely new (one being created or moved to): when its
// folder's table is at hand and current, the table tells whether the last
// part exists in any spelling, so a new name costs no lookup of its own in
// the folder. 1 (respelled, st filled) or 0 (missing); -1 when the table
// cannot answer and the name is looked up as usual.
int answer_from_table(char* out, struct stat* st) {
  char* slash = std::strrchr(out, '/');
  if (!slash || slash == out || slash[1] == '\0') return -1;
  char* name = slash + 1;
  const size_t len = std::strlen(name);
  if (dot_part(name, len)) return -1;
  *slash = '\0';
  const int cached = cache_respell(out, name, len, nullptr, false);
  *slash = '/';
  if (cached <= 0) return cached;
  return stat(out, st) == 0 ? 1 : -1;
}

}  // namespace

namespace sys_posix_internal {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_ignoring_case(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

bool translate_path(const char* path, char* out) {
  if (!path || !*path) return false;
  if (path[1] == ':') return false;
  size_t len = std::strlen(path);
  if (len >= static_cast<size_t>(POSIX_PATH_BUF)) return false;
  for (size_t i = 0; i <= len; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  return true;
}

// Components past the first one that cannot be found keep their spelling,
// so a new file's name is the caller's.
bool resolve_case(char* out) {
  size_t len = std::strlen(out);
  struct stat st;
  // Mostly only the last part is new or spelled otherwise: when its folder
  // exists as spelled, one look at that folder settles it.
  if (char* slash = std::strrchr(out, '/'); slash && slash != out && slash[1] != '\0') {
    *slash = '\0';
    bool folder_there = stat(out, &st) == 0 && S_ISDIR(st.st_mode);
    *slash = '/';
    size_t start = static_cast<size_t>(slash - out) + 1;
    if (folder_there)
      return !dot_part(out + start, len - start) && respell_part(out, start, len, &st);
  }
  bool respelled = false;
  size_t start = out[0] == '/' ? 1 : 0;
  while (start < len) {
    size_t end = start;
    while (end < len && out[end] != '/') ++end;
    size_t comp = end - start;
    if (comp > 0 && !dot_part(out + start, comp)) {
      char saved = out[end];
      out[end] = '\0';
      bool exists = lstat(out, &st) == 0;
      out[end] = saved;
      if (!exists) {
        if (!respell_part(out, start, end, nullptr)) return respelled;
        respelled = true;
      }
    }
    start = end + 1;
  }
  return respelled;
}

bool split_folder(const char* posix_path, char* folder, const char** name) {
  const char* slash = std::strrchr(posix_path, '/');
  if (!slash) {
    std::strcpy(folder, ".");
    *name = posix_path;
    return true;
  }
  size_t len = slash == posix_path ? 1 : static_cast<size_t>(slash - posix_path);
  if (len >= static_cast<size_t>(POSIX_PATH_BUF)) return false;
  std::memcpy(folder, posix_path, len);
  folder[len] = '\0';
  *name = slash + 1;
  return true;
}

bool map_path_in_call(const char* path, char* out, struct stat* st, bool* exists, bool likely_new) {
  if (!translate_path(path, out)) return false;
  struct stat own;
  if (!st) st = &own;
  const int answer = likely_new ? answer_from_table(out, st) : -1;
  bool there = answer == 1;
  if (answer < 0) {
    there = stat(out, st) == 0;
    if (!there && resolve_case(out)) there = stat(out, st) == 0;
  }
  if (exists) *exists = there;
  return true;
}

bool map_path(const char* path, char* out, struct stat* st, bool* exists, bool likely_new) {
  new_call();
  return map_path_in_call(path, out, st, exists, likely_new);
}

}  // namespace sys_posix_internal
