// Configuration store: loading with includes and defines, queries, integer
// helpers. See cfg/cfg.h. Files come through the unified handles (pak/vf.h).
#include <cmath>
#include <cstring>

#include "cfg/cfg.h"
#include "cfg/cfg_internal.h"
#include "kit/scope.h"
#include "kit/sys.h"
#include "pak/pak.h"
#include "pak/vf.h"

namespace {

// The single store shared with cfg_parse.cpp through cfg_state(). The records in both tables hold
// byte offsets into their text rather than pointers, so moving a text to a new buffer when it
// grows leaves every record usable.
CfgState g_state{};
// Directory part of the last path passed to cfg_load, made absolute. The open helpers try it after
// the bare path. It is left empty when any piece does not fit.
char g_base_folder[CFG_BASE_FOLDER_SIZE];
// Third place cfg_open_included tries, after the bare path and the base folder.
char g_include_folder[CFG_INCLUDE_FOLDER_SIZE];
// Scratch space where join_candidate builds folder, separator and name. Every open reuses it, so
// its contents only hold until the next join.
char g_candidate[CFG_CANDIDATE_SIZE];
// Where the include text added by the running load begins; set back to 0 when
// the include text is released, so the define pass covers what was added since.
int32_t g_include_start = 0;

// Returned for keys and defines that have no value, so that null keeps its single meaning of "not
// found".
const char EMPTY_VALUE[] = "";

// Names of sections, keys and defines match as packed-file names do.
bool names_equal(const char* a, const char* b) { return pak_compare_names(a, b) == 0; }

// Used on names and values inside the store's text, whose size append_file keeps below INT32_MAX.
int32_t text_length(const char* s) { return static_cast<int32_t>(std::strlen(s)); }

// Copies s with its NUL when it fits capacity bytes; false (dst untouched) otherwise.
bool copy_out(char* dst, int32_t capacity, const char* s) {
  // A null destination only asks whether the value exists. cfg_get_int relies on this when it
  // passes null through cfg_get_text.
  if (!dst) return true;
  const size_t n = std::strlen(s) + 1;
  // n counts the NUL, so a 5-character value needs a capacity of 6. With a capacity of 5 the call
  // returns false and dst stays as it was.
  if (capacity <= 0 || n > static_cast<size_t>(capacity)) return false;
  std::memcpy(dst, s, n);
  return true;
}

void release_text(CfgText& t) {
  sys_free(t.data);
  t.data = nullptr;
  t.used = 0;
}

// Defines hold offsets into the include text, so the two are released together.
void release_include() {
  release_text(g_state.include);
  cfg_release_table(g_state.defines);
  g_include_start = 0;
}

// Appends size bytes read from h plus CR LF to t. The used length grows by the
// count actually read + 2. False when t cannot grow (nothing appended).
bool append_file(CfgText& t, FileHandle h, int32_t size) {
  // The sum is done in 64 bits so that a total near INT32_MAX is caught instead of wrapping. For
  // example, used 2147483000 plus size 1000 exceeds the limit and returns false.
  const int64_t need = static_cast<int64_t>(t.used) + size + 2;
  if (need > INT32_MAX) return false;
  void* p = t.data ? sys_realloc(t.data, static_cast<int32_t>(need))
                   : sys_alloc(static_cast<int32_t>(need));
  if (!p) return false;
  t.data = static_cast<char*>(p);
  int32_t got = size > 0 ? vf_read(h, t.data + t.used, size) : 0;
  // A failed or out-of-range read counts as 0 bytes. The region still gets its CR LF, so the
  // tokenizer always finds a line end.
  if (got < 0 || got > size) got = 0;
  t.data[t.used + got] = '\r';
  t.data[t.used + got + 1] = '\n';
  t.used += got + 2;
  return true;
}

// Joins folder and name into the candidate path; false when it does not fit.
bool join_candidate(const char* folder, const char* name) {
  const size_t folder_len = std::strlen(folder);
  // folder_len must stay below the buffer size so that its NUL fits.
  if (folder_len >= sizeof g_candidate) return false;
  std::memcpy(g_candidate, folder, folder_len + 1);
  // Any nonzero result from path_add_backslash makes the join fail.
  if (path_add_backslash(g_candidate, CFG_CANDIDATE_SIZE) != 0) return false;
  const size_t used = std::strlen(g_candidate);
  const size_t name_len = std::strlen(name);
  // The +1 is for the name's NUL, which is appended after whatever separator was added.
  if (used + name_len + 1 > sizeof g_candidate) return false;
  std::memcpy(g_candidate + used, name, name_len + 1);
  return true;
}

FileHandle open_joined(const char* folder, const char* name) {
  if (!join_candidate(folder, name)) return -1;
  return vf_open(g_candidate, SYS_READ);
}

// Sets the base folder from the directory part of path; empty when any piece
// of it does not fit its buffer.
void set_base_folder(const char* path) {
  // Cleared first, so every early return below leaves the base folder empty.
  g_base_folder[0] = 0;
  char dir[SYS_MAX_PATH];
  if (!path || std::strlen(path) >= sizeof dir) return;
  if (!path_dir_part(dir, path)) return;
  const size_t dir_len = std::strlen(dir);
  // '/' leads an absolute path as '\' does: the kit takes both as separators.
  const bool absolute = dir[0] == '\\' || dir[0] == '/' || (dir[0] != 0 && dir[1] == ':');
  if (absolute) {
    if (dir_len < sizeof g_base_folder) std::memcpy(g_base_folder, dir, dir_len + 1);
    return;
  }
  char folder[CFG_BASE_FOLDER_SIZE];
  // A relative directory is placed after the current directory. A result of 0, or one that fills
  // the whole buffer, is treated as failure.
  const int32_t n = sys_current_dir(folder, CFG_BASE_FOLDER_SIZE);
  if (n <= 0 || n >= CFG_BASE_FOLDER_SIZE) return;
  if (path_add_backslash(folder, CFG_BASE_FOLDER_SIZE) != 0) return;
  const size_t used = std::strlen(folder);
  if (used + dir_len + 1 > sizeof folder) return;
  std::memcpy(folder + used, dir, dir_len + 1);
  // The path is built in a local buffer and copied only once it is complete, so g_base_folder
  // never holds a partial path.
  std::memcpy(g_base_folder, folder, used + dir_len + 1);
}

// Entry at a byte offset already known to lie inside the table.
const CfgEntry& entry_at(int32_t off) {
  // Records are 16 bytes and offsets count bytes, so offset 32 is the third record.
  return reinterpret_cast<const CfgEntry*>(g_state.entries.data)[off / 16];
}

bool handle_ok(int32_t h) {
  // A handle is a record offset plus 1, so that 0 can mean "none". For example, the record at
  // offset 0 is handle 1 and offset 48 is handle 49.
  return h >= 1 && (h - 1) % 16 == 0 && h - 1 < g_state.entries.used;
}

// A link that may be followed; 0 and anything outside the table end a walk.
bool link_ok(int32_t link) { return link > 0 && link % 16 == 0 && link < g_state.entries.used; }

// The tokenizer put a NUL after each name inside the text, so the offset alone gives a C string.
const char* entry_name(const CfgEntry& e) { return g_state.text.data + e.name; }

// Offset 0 is no value: the byte there may begin a name.
const char* entry_value(const CfgEntry& e) {
  return e.value != 0 ? g_state.text.data + e.value : EMPTY_VALUE;
}

// Value of the first define named name (empty for one without value), or null.
const char* find_define(const char* name) {
  // Starts at define record 0, whose own name is compared like the rest, and then follows the next
  // links.
  const CfgTable& tb = g_state.defines;
  if (tb.used == 0 || !name) return nullptr;
  const auto* d = reinterpret_cast<const CfgDefine*>(tb.data);
  int32_t off = 0;
  for (;;) {
    const CfgDefine& r = d[off / 12];
    if (names_equal(g_state.include.data + r.name, name))
      return r.value != 0 ? g_state.include.data + r.value : EMPTY_VALUE;
    off = r.next;
    // 12 is the define record size. A link of 0 ends the chain, as do misaligned or out-of-range
    // links.
    if (off <= 0 || off % 12 != 0 || off >= tb.used) return nullptr;
  }
}

}  // namespace

CfgState& cfg_state() { return g_state; }

// With data null afterwards, the next reserve_table call allocates afresh instead of reallocating.
void cfg_release_table(CfgTable& table) {
  sys_free(table.data);
  table.data = nullptr;
  table.capacity = 0;
  table.used = 0;
}

// ---- loading ---------------------------------------------------------------

int32_t cfg_load(const char* path) {
  // Set before the open, so the relative fallback in cfg_open_main sees this path's folder. It is
  // set even if the open fails.
  set_base_folder(path);
  const FileHandle h = cfg_open_main(path);
  if (h == -1) return 0;
  // Closes the file on every early return. It is released below once the read is done.
  auto close_file = on_scope_exit([&] { (void)vf_close(h); });
  const int32_t size = vf_size(h);
  if (size < 0) return 0;
  CfgText& text = g_state.text;
  const int32_t start = text.used;
  if (!append_file(text, h, size)) {
    // The entries refer to the text, so they go with it.
    release_text(text);
    cfg_release_table(g_state.entries);
    return 0;
  }
  close_file.release();
  (void)vf_close(h);
  // The passes see the store as it was before this file; the new region
  // follows it.
  const int32_t length = text.used - start;
  // Example: 100 bytes already stored and a 50-byte file give a region at offsets 100 to 151. used
  // stays 100 during the passes and becomes 152 afterwards.
  text.used = start;
  // Include text added by this load's directives begins here, so the define pass reads only that
  // part.
  g_include_start = g_state.include.used;
  cfg_scan_entries(text.data + start, length);
  if (g_state.include.used > g_include_start)
    cfg_scan_defines(g_state.include.data + g_include_start,
                     g_state.include.used - g_include_start);
  text.used = start + length;
  return 1;
}

int32_t cfg_load_text(const char* src, int32_t len) {
  // A negative length, or a null source with a positive length, is refused before anything
  // changes. A null source with length 0 loads a region holding just CR LF.
  if (len < 0 || (!src && len > 0)) return 0;
  CfgText& text = g_state.text;
  const int64_t need = static_cast<int64_t>(text.used) + len + 2;
  void* p = need > INT32_MAX ? nullptr
            : text.data      ? sys_realloc(text.data, static_cast<int32_t>(need))
                             : sys_alloc(static_cast<int32_t>(need));
  // A failed growth drops all loaded text and the entries that point into it. Include text and
  // defines stay.
  if (!p) {
    release_text(text);
    cfg_release_table(g_state.entries);
    return 0;
  }
  text.data = static_cast<char*>(p);
  const int32_t start = text.used;
  if (len > 0) std::memcpy(text.data + start, src, static_cast<size_t>(len));
  text.data[start + len] = '\r';
  text.data[start + len + 1] = '\n';
  // While this flag is set, cfg_include ignores every include directive in the in-memory text.
  g_state.no_includes = true;
  cfg_scan_entries(text.data + start, len + 2);
  g_state.no_includes = false;
  // As in cfg_load, used stays at start during the pass and covers the new region only afterwards.
  text.used = start + len + 2;
  return 1;
}

void cfg_free() {
  release_text(g_state.text);
  cfg_release_table(g_state.entries);
  release_include();
}

void cfg_set_include_folder(const char* folder) {
  if (!folder) {
    g_include_folder[0] = 0;
    return;
  }
  const size_t n = std::strlen(folder);
  // A folder that is too long is ignored, and the previous include folder stays.
  if (n >= sizeof g_include_folder) return;
  std::memcpy(g_include_folder, folder, n + 1);
}

void cfg_include(const char* path) {
  if (!path || !*path || g_state.no_includes) return;
  const FileHandle h = cfg_open_included(path);
  if (h == -1) return;
  auto close_file = on_scope_exit([&] { (void)vf_close(h); });
  const int32_t size = vf_size(h);
  if (size < 0) return;
  // A failed append drops all include text and every define, not just this file.
  if (!append_file(g_state.include, h, size)) release_include();
}

FileHandle cfg_open_main(const char* path) {
  if (!path || !*path) return -1;
  const FileHandle h = vf_open(path, SYS_READ);
  if (h != -1) return h;
  return open_joined(g_base_folder, path);
}

FileHandle cfg_open_included(const char* path) {
  if (!path || !*path) return -1;
  FileHandle h = vf_open(path, SYS_READ);
  if (h != -1) return h;
  h = open_joined(g_base_folder, path);
  if (h != -1) return h;
  return open_joined(g_include_folder, path);
}

// ---- queries ---------------------------------------------------------------

int32_t cfg_find_section(const char* name, int32_t n) {
  if (g_state.entries.used == 0 || !name) return 0;
  // The count starts at 1, and n below 1 means the first match. If two sections named A sit at
  // offsets 16 and 64, n = 2 returns handle 65.
  if (n < 1) n = 1;
  int32_t off = 0;
  for (;;) {
    const CfgEntry& e = entry_at(off);
    if (names_equal(entry_name(e), name) && --n == 0) return off + 1;
    off = e.next_section;
    if (!link_ok(off)) return 0;
  }
}

int32_t cfg_find_next_section(const char* name, int32_t handle) {
  if (g_state.entries.used == 0 || !name) return 0;
  // 0 starts the search from record 0. The section the handle points at is never compared; the
  // search begins at its next_section.
  if (handle == 0) handle = 1;
  if (!handle_ok(handle)) return 0;
  int32_t off = entry_at(handle - 1).next_section;
  while (link_ok(off)) {
    const CfgEntry& e = entry_at(off);
    if (names_equal(entry_name(e), name)) return off + 1;
    off = e.next_section;
  }
  return 0;
}

int32_t cfg_next_section(int32_t handle, char* name_out, int32_t capacity) {
  if (!handle_ok(handle)) return 0;
  const int32_t off = entry_at(handle - 1).next_section;
  if (!link_ok(off)) return 0;
  // A name that does not fit makes the call return 0 even though a next section exists.
  if (!copy_out(name_out, capacity, entry_name(entry_at(off)))) return 0;
  return off + 1;
}

int32_t cfg_next_key(int32_t handle, char* name_out, int32_t name_capacity, char* value_out,
                     int32_t value_capacity) {
  if (!handle_ok(handle)) return 0;
  // Each key's record is linked from the record just before it. So the chain runs from a section
  // to its keys in order and ends at the next section.
  const int32_t off = entry_at(handle - 1).next_key;
  if (!link_ok(off)) return 0;
  const CfgEntry& e = entry_at(off);
  const char* name = entry_name(e);
  const char* value = entry_value(e);
  // Both or neither: check the fit before touching either buffer.
  if (name_out && (name_capacity <= 0 || text_length(name) >= name_capacity)) return 0;
  if (value_out && (value_capacity <= 0 || text_length(value) >= value_capacity)) return 0;
  (void)copy_out(name_out, name_capacity, name);
  (void)copy_out(value_out, value_capacity, value);
  return off + 1;
}

int32_t cfg_count_sections(const char* name, int32_t handle) {
  if (!handle_ok(handle)) return 0;
  int32_t off = handle - 1;
  // Without a name, counts every section from the handle's own to the end of the chain. With a
  // name, counts the matches among those same sections.
  int32_t count = name ? 0 : 1;
  for (;;) {
    const CfgEntry& e = entry_at(off);
    if (name && names_equal(entry_name(e), name)) ++count;
    off = e.next_section;
    if (!link_ok(off)) return count;
    if (!name) ++count;
  }
}

int32_t cfg_count_keys(const char* name, int32_t handle) {
  if (!handle_ok(handle)) return 0;
  int32_t count = 0;
  // Counts the keys that follow the handle up to the next section, and all of them when name is
  // null.
  int32_t off = entry_at(handle - 1).next_key;
  while (link_ok(off)) {
    const CfgEntry& e = entry_at(off);
    if (!name || names_equal(entry_name(e), name)) ++count;
    off = e.next_key;
  }
  return count;
}

const char* cfg_get_text(const char* key, int32_t n, int32_t section, char* dst,
                         int32_t capacity) {
  if (!handle_ok(section)) return nullptr;
  if (n < 1) n = 1;
  int32_t off = entry_at(section - 1).next_key;
  while (link_ok(off)) {
    const CfgEntry& e = entry_at(off);
    // A null key matches every key, so n then picks the n-th key of the section.
    if ((!key || names_equal(entry_name(e), key)) && --n == 0) {
      const char* value = entry_value(e);
      // Returns a pointer into the store's text, or null when dst is given and the value does not
      // fit.
      return copy_out(dst, capacity, value) ? value : nullptr;
    }
    off = e.next_key;
  }
  return nullptr;
}

int32_t cfg_get_int(const char* key, int32_t n, int32_t section, int32_t* out) {
  // A null destination with capacity 0 only fetches the pointer, as copy_out allows.
  const char* value = cfg_get_text(key, n, section, nullptr, 0);
  if (!value) return 0;
  return cfg_text_to_int(value, out);
}

int32_t cfg_text_to_int(const char* text, int32_t* out) {
  if (!text) return 0;
  if (cfg_parse_int(text, out)) return 1;
  // When the text is not a number, it is taken as a define name. For example, a define SIZE with
  // value 0x10 turns "SIZE" into 16.
  const char* value = find_define(text);
  return value && cfg_parse_int(value, out) ? 1 : 0;
}

int32_t cfg_define_text(char* dst, int32_t capacity, const char* name) {
  const char* value = find_define(name);
  if (!value) return 0;
  return copy_out(dst, capacity, value) ? 1 : 0;
}

int32_t cfg_read_entry(int32_t handle, CfgEntry* out) {
  if (!handle_ok(handle) || !out) return 0;
  *out = entry_at(handle - 1);
  return 1;
}

int32_t cfg_read_define(int32_t handle, CfgDefine* out) {
  const CfgTable& tb = g_state.defines;
  // The same checks as handle_ok, but for the 12-byte define records.
  if (handle < 1 || (handle - 1) % 12 != 0 || handle - 1 >= tb.used || !out) return 0;
  *out = reinterpret_cast<const CfgDefine*>(tb.data)[(handle - 1) / 12];
  return 1;
}

// ---- number conversions ----------------------------------------------------

const char* cfg_parse_int(const char* text, int32_t* out) {
  if (!text) return nullptr;
  const char* p = text;
  while (*p == ' ') ++p;
  if (!*p) return nullptr;
  // '-' negates and '~' takes the bitwise complement, so "~5" gives -6. The prefix may be followed
  // by spaces.
  const char sign = (*p == '-' || *p == '~') ? *p++ : 0;
  if (sign) {
    while (*p == ' ') ++p;
    if (!*p) return nullptr;
  }
  uint32_t base = 10;
  // The hex prefix comes after the sign, so "-0x10" gives -16. "0x" with no digits after it gives
  // 0.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // Unsigned so that the documented wrap is defined behaviour.
  uint32_t v = 0;
  for (; *p; ++p) {
    const char c = *p;
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return nullptr;
    }
    // Wraps modulo 2^32, so "4294967295" gives -1.
    v = v * base + digit;
  }
  if (sign == '-') v = 0u - v;
  if (sign == '~') v = ~v;
  *out = static_cast<int32_t>(v);  // two's complement pattern
  return p + 1;
}

void cfg_format_int(int32_t value, char* dst, int32_t radix, int32_t width, char fill) {
  if (!dst) return;
  if (radix < 2 || radix > 16) {
    dst[0] = 0;
    return;
  }
  const bool plus = (width & CFG_FORMAT_PLUS) != 0;
  // The low 31 bits of width cap the number of characters written, not counting the NUL. 0 means
  // no cap.
  int32_t left = width & INT32_MAX;  // characters still allowed
  const bool limited = left != 0;
  int32_t at = 0;
  const auto put = [&](char c) {
    if (limited && left == 0) return false;
    dst[at++] = c;
    if (limited) --left;
    return true;
  };
  bool room = true;
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (plus && value >= 0) room = put('+');
  // Only radix 10 shows a minus sign. Other radixes print the raw 32-bit pattern, so -1 in radix
  // 16 gives "ffffffff".
  if (radix == 10 && value < 0) {
    magnitude = 0u - magnitude;
    if (room) room = put('-');
  }
  static const char digits[] = "0123456789abcdef";
  char work[32];  // radix 2 needs all 32
  int32_t count = 0;
  do {
    work[count++] = digits[magnitude % static_cast<uint32_t>(radix)];
    magnitude /= static_cast<uint32_t>(radix);
  } while (magnitude != 0);
  // The fill pads on the left until the cap is reached. For example, 42 with width 5 and fill '0'
  // gives "00042", and with the plus flag gives "+0042".
  if (room && fill != 0 && limited) {
    while (left > count) (void)put(fill);
  }
  while (room && count > 0) room = put(work[--count]);
  dst[at] = 0;
}

int32_t cfg_isqrt(int32_t x) {
  if (x < 0) return 0;
  // Truncates toward zero, so 10 gives 3. Negative input gives 0.
  return static_cast<int32_t>(std::sqrt(static_cast<double>(x)));
}
