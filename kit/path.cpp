// Path string operations of sys.h; the contracts are there. Real paths are
// scanned a character at a time by the code page's lead-byte rule; packed
// names (the path_packed_ forms) byte by byte, as archives have always
// stored them.
#include "kit/sys.h"

#include <cstring>

namespace {

// The length of the character at s (not at its NUL): 2 for a lead byte with
// a second byte, else 1. A lead byte right before the NUL is one byte: the
// string ends there whatever the code page says.
int32_t char_length(const char* s, bool by_character) {
  return by_character && sys_is_lead_byte(s[0]) && s[1] ? 2 : 1;
}

// Offset just behind the last separator of path, 0 when it has none.
int32_t file_offset(const char* path, bool by_character) {
  int32_t start = 0;
  // Paths are far below 2^31 bytes; the kit never holds one over 260.
  for (int32_t i = 0; path[i]; i += char_length(path + i, by_character))
    if (path_is_separator(path[i])) start = i + 1;
  return start;
}

// Whether the last character of path (not empty) is '\' or '/'.
bool ends_with_slash(const char* path, bool by_character) {
  int32_t last = 0;
  for (int32_t i = 0; path[i]; i += char_length(path + i, by_character)) last = i;
  return path[last] == '\\' || path[last] == '/';
}

char* dir_part(char* dst, const char* src, bool by_character) {
  if (!src[0]) {
    dst[0] = '\0';
    return nullptr;
  }
  size_t keep = static_cast<size_t>(file_offset(src, by_character));
  if (dst != src) std::memmove(dst, src, keep);
  dst[keep] = '\0';
  return dst;
}

int32_t add_backslash(char* path, int32_t capacity, bool by_character) {
  size_t len = std::strlen(path);
  if (len == 0 || ends_with_slash(path, by_character)) return 0;
  if (capacity < 0 || len + 2 > static_cast<size_t>(capacity)) return -1;
  path[len] = '\\';
  path[len + 1] = '\0';
  return 0;
}

size_t file_part_start(const char* src) { return static_cast<size_t>(path_file_offset(src)); }

}  // namespace

int32_t path_is_separator(char c) { return c == '\\' || c == '/' || c == ':' ? 1 : 0; }

int32_t path_file_offset(const char* path) { return file_offset(path, true); }

char* path_dir_part(char* dst, const char* src) { return dir_part(dst, src, true); }

int32_t path_file_part(char* dst, const char* src) {
  const char* part = src + file_part_start(src);
  size_t len = std::strlen(part);
  std::memmove(dst, part, len + 1);
  return static_cast<int32_t>(len + 1);  // a path part is far below 2^31
}

int32_t path_extension(char* dst, const char* src) {
  // '.' is below every second byte of a double-byte character: a plain
  // search finds the first real one.
  const char* dot = std::strchr(src + file_part_start(src), '.');
  if (!dot) {
    dst[0] = '\0';
    return 0;
  }
  size_t len = std::strlen(dot + 1);
  std::memmove(dst, dot + 1, len + 1);
  return static_cast<int32_t>(len + 1);
}

int32_t path_add_backslash(char* path, int32_t capacity) { return add_backslash(path, capacity, true); }

void path_command_word(const char* cmdline, int32_t n, char* dst, int32_t capacity) {
  if (!dst || capacity <= 0) return;
  dst[0] = '\0';
  if (n == 0) {
    // Anything but a whole path (too long, or no answer) leaves dst empty.
    int32_t len = sys_module_path(dst, capacity);
    if (len <= 0 || len >= capacity) dst[0] = '\0';
    return;
  }
  if (n < 0 || !cmdline) return;
  const char* s = cmdline;
  for (int32_t word = 1;; ++word) {
    while (*s == ' ') ++s;
    if (!*s) return;
    if (*s == '-' || *s == '/') ++s;
    const char* end = s;
    while (*end && *end != ' ') ++end;
    if (word == n) {
      size_t len = static_cast<size_t>(end - s);
      if (len + 1 > static_cast<size_t>(capacity)) return;
      std::memcpy(dst, s, len);
      dst[len] = '\0';
      return;
    }
    s = end;
  }
}

int32_t path_replace_extension(char* path, int32_t capacity, const char* ext) {
  if (!ext) return -1;
  size_t len = std::strlen(path);
  const char* dot = std::strrchr(path, '.');
  size_t keep = dot ? static_cast<size_t>(dot - path) : len;
  size_t ext_len = std::strlen(ext);
  if (capacity < 0 || keep + ext_len + 1 > static_cast<size_t>(capacity)) return -1;
  std::memmove(path + keep, ext, ext_len + 1);
  return 0;
}

const char* path_next_in_list(const char* s) {
  const char* next = s + std::strlen(s) + 1;
  return *next ? next : nullptr;
}

char* path_packed_dir_part(char* dst, const char* src) { return dir_part(dst, src, false); }

int32_t path_packed_add_backslash(char* path, int32_t capacity) {
  return add_backslash(path, capacity, false);
}
