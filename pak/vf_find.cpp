// Directory search over archives and real folders; contracts in pak/vf.h.
// An archive search is a scanning lookup of the archive table whose key is
// the pattern; the table's resume point (a slot and a record number, never a
// pointer) carries it from one call to the next. Real folders go to the
// search of kit/sys.h.
#include "pak/pak_internal.h"

#include <cstring>

namespace {

// Lookup modes the search sets around its lookups (pak_internal.h).
constexpr int32_t MODE_SCAN = 0;      // the search's own lookup: scan, save the resume point
constexpr int32_t MODE_ARCHIVE = 1;   // an archive search is current
constexpr int32_t MODE_REAL_FOLDER = -1;

char g_search_pattern[VF_FIND_BUFFER_SIZE];
int32_t g_prefix_length = 0;  // bytes cut from the front of each stored name

// After a failed start, vf_find_next must not continue an older search of
// either kind: an archive search with nothing left to resume gives -1.
void end_search() {
  pak_clear_resume();
  pak_set_lookup_mode(MODE_ARCHIVE);
}

// The stored name of a match without the pattern's directory part. A
// directory part longer than the name (wildcards in it can match fewer
// bytes) leaves an empty name.
void store_match(const DirRecord* r, char* name) {
  const int32_t len = pak_bounded_length(r->name, PAK_NAME_SIZE);  // >= 0: names end within the field
  if (len < 0 || g_prefix_length >= len) {
    name[0] = 0;
    return;
  }
  std::memcpy(name, r->name + g_prefix_length, static_cast<size_t>(len - g_prefix_length) + 1);
}

// One archive lookup of the search; the name on success.
int32_t archive_step(int32_t resume, char* name) {
  pak_set_lookup_mode(MODE_SCAN);
  const DirRecord* r = pak_lookup(g_search_pattern, resume);
  pak_set_lookup_mode(MODE_ARCHIVE);
  if (!r) return -1;
  store_match(r, name);
  return 0;
}

// path receives the pattern's directory part, a '\' where needed and name;
// -1 (path untouched) when that does not fit.
int32_t compose_path(const char* name, char* path) {
  char out[VF_FIND_BUFFER_SIZE];
  // The pattern fits the buffer, so its part does too. A packed name keeps
  // its byte-wise rules: its folder ends where the stored prefix ends.
  if (pak_slot_for_path(g_search_pattern) >= 0) {
    path_packed_dir_part(out, g_search_pattern);
    if (path_packed_add_backslash(out, VF_FIND_BUFFER_SIZE) != 0) return -1;
  } else {
    path_dir_part(out, g_search_pattern);
    if (path_add_backslash(out, VF_FIND_BUFFER_SIZE) != 0) return -1;
  }
  const size_t dir_len = std::strlen(out);
  const size_t name_len = std::strlen(name);
  if (dir_len + name_len + 1 > static_cast<size_t>(VF_FIND_BUFFER_SIZE)) return -1;
  std::memcpy(out + dir_len, name, name_len + 1);
  std::memcpy(path, out, dir_len + name_len + 1);
  return 0;
}

}  // namespace

int32_t vf_find_first(const char* pattern, uint32_t filter, char* name) {
  // Cleared first: a failed search leaves nothing for vf_find_next.
  pak_clear_resume();
  const int32_t len = pak_bounded_length(pattern, VF_FIND_BUFFER_SIZE);
  if (len < 0) {
    end_search();
    return -1;
  }
  std::memcpy(g_search_pattern, pattern, static_cast<size_t>(len) + 1);

  if (pak_slot_for_path(g_search_pattern) < 0) {
    pak_set_lookup_mode(MODE_REAL_FOLDER);
    return sys_find_first(g_search_pattern, filter, name);
  }

  char dir[VF_FIND_BUFFER_SIZE];
  path_packed_dir_part(dir, pak_stored_name(g_search_pattern));
  g_prefix_length = static_cast<int32_t>(std::strlen(dir));
  // Archives hold no folders; every packed file counts as a plain file.
  if (filter & SYS_FA_DIRECTORY) {
    end_search();
    return -1;
  }
  return archive_step(0, name);
}

int32_t vf_find_next(char* name) {
  if (pak_lookup_mode() != MODE_ARCHIVE) return sys_find_next(name);
  return archive_step(1, name);
}

int32_t vf_find_first_path(const char* pattern, uint32_t filter, char* path) {
  char name[VF_FIND_BUFFER_SIZE];
  if (vf_find_first(pattern, filter, name) != 0) return -1;
  return compose_path(name, path);
}

int32_t vf_find_next_path(char* path) {
  char name[VF_FIND_BUFFER_SIZE];
  if (vf_find_next(name) != 0) return -1;
  return compose_path(name, path);
}
