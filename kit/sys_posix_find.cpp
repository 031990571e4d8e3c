// POSIX backend: the real-folder search, Windows wildcards over one readdir
// at a time; contracts in kit/sys.h. Builds on the backend's private
// interface (kit/sys_posix_internal.h) for names and kept attributes.
#include "kit/sys.h"

#include "kit/sys_posix_internal.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>

using namespace sys_posix_internal;

namespace {

// Windows wildcard match of one name: '*' any run, '?' exactly one byte
// (never the end of the name), ASCII letters without regard to case.
bool wildcard_match_plain(const char* pat, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pat == '*') {
      star = pat++;
      resume = name;
    } else if (*pat && (*pat == '?' || ascii_upper(*pat) == ascii_upper(*name))) {
      ++pat;
      ++name;
    } else if (star) {
      pat = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == '\0';
}

// Windows also lets a trailing ".*" stand for no extension at all, so "*.*"
// finds every name and "a*.*" finds "abc".
bool wildcard_match(const char* pat, const char* name) {
  if (wildcard_match_plain(pat, name)) return true;
  size_t n = std::strlen(pat);
  if (n < 2 || pat[n - 2] != '.' || pat[n - 1] != '*' || std::strchr(name, '.')) return false;
  char cut[SYS_MAX_PATH];
  if (n - 2 >= sizeof cut) return false;
  std::memcpy(cut, pat, n - 2);
  cut[n - 2] = '\0';
  return wildcard_match_plain(cut, name);
}

// The real-folder search: one at a time, process-wide. Folders list "." and
// ".." first as on Windows, whatever readdir gives.
struct FolderSearch {
  DIR* dir = nullptr;
  uint32_t filter = 0;
  int32_t dots_given = 0;
  char folder[POSIX_PATH_BUF] = {};
  char pattern[SYS_MAX_PATH] = {};
};

FolderSearch g_search;

void close_search() {
  if (g_search.dir) closedir(g_search.dir);
  g_search.dir = nullptr;
}

// Whether an entry of the searched folder passes the filter. The listing's
// entry type settles most entries without a system call: a folder or a
// plain file passes on its kind alone when the filter takes that kind, and
// only the others need their kept attributes. DT_UNKNOWN and links (which
// count as what they lead to) are looked at.
bool entry_passes(const char* name, unsigned char type) {
  uint32_t kind = 0;
  if (type == DT_DIR) kind = SYS_FA_DIRECTORY;
  else if (type == DT_REG) kind = SYS_FA_ARCHIVE;
  else if (type != DT_UNKNOWN && type != DT_LNK) return false;
  if ((kind & g_search.filter) != 0) return true;
  size_t flen = std::strlen(g_search.folder);
  size_t nlen = std::strlen(name);
  char full[POSIX_PATH_BUF];
  if (flen + 1 + nlen >= sizeof full) return false;
  std::memcpy(full, g_search.folder, flen);
  full[flen] = '/';
  std::memcpy(full + flen + 1, name, nlen + 1);
  if (kind == 0) {
    const int32_t attrs = attributes_of(full);
    return attrs >= 0 && (static_cast<uint32_t>(attrs) & g_search.filter) != 0;
  }
  return ((kind | kept_attrs_of_path(full)) & g_search.filter) != 0;
}

int32_t search_step(char* name) {
  name[0] = '\0';
  if (!g_search.dir) return -1;
  for (;;) {
    const char* entry;
    unsigned char type = DT_DIR;
    if (g_search.dots_given < 2) {
      entry = g_search.dots_given == 0 ? "." : "..";
      ++g_search.dots_given;
    } else {
      errno = 0;
      dirent* e = readdir(g_search.dir);
      if (!e) break;
      entry = e->d_name;
      type = e->d_type;
      if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
    }
    if (std::strlen(entry) >= static_cast<size_t>(SYS_MAX_PATH)) continue;
    if (!wildcard_match(g_search.pattern, entry)) continue;
    if (!entry_passes(entry, type)) continue;
    std::strcpy(name, entry);
    return 0;
  }
  close_search();
  return -1;
}

}  // namespace

int32_t sys_find_first(const char* pattern, uint32_t filter, char* name) {
  if (!name) return -1;
  name[0] = '\0';
  // Releasing an abandoned search keeps descriptors from piling up.
  close_search();
  if (!pattern || (pattern[0] && pattern[1] == ':')) return -1;
  g_search.filter = filter == SYS_FA_NORMAL ? (SYS_FA_NORMAL | SYS_FA_ARCHIVE) : filter;

  const char* last = nullptr;
  for (const char* s = pattern; *s; ++s)
    if (*s == '\\' || *s == '/') last = s;
  const char* tail = last ? last + 1 : pattern;
  size_t tail_len = std::strlen(tail);
  if (tail_len == 0 || tail_len >= sizeof g_search.pattern) return -1;

  char folder_win[POSIX_PATH_BUF];
  size_t folder_len = static_cast<size_t>(tail - pattern);
  if (folder_len + 2 > sizeof folder_win) return -1;
  if (folder_len == 0) {
    std::strcpy(folder_win, ".");
  } else {
    std::memcpy(folder_win, pattern, folder_len);
    folder_win[folder_len] = '\0';
  }
  if (!map_path(folder_win, g_search.folder)) return -1;
  std::memcpy(g_search.pattern, tail, tail_len + 1);
  g_search.dir = opendir(g_search.folder);
  if (!g_search.dir) return -1;
  g_search.dots_given = 0;
  return search_step(name);
}

int32_t sys_find_next(char* name) {
  if (!name) return -1;
  return search_step(name);
}
