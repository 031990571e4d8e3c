// The update feed: reading it for the updater, writing it for paks publish,
// and the FEED setting's form of its URL; contracts in upd_feed.h. The text
// is read with the configuration reader from memory (no file, no include).
#include "app/upd_feed.h"

#include "cfg/cfg.h"
#include "kit/http.h"
#include "kit/scope.h"
#include "kit/sys.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char HEAD[] =
    "; Update feed, written by paks publish. Signature: <feed name>.sig\r\n"
    "[FEED]\r\n"
    "VERSION = 1\r\n";
constexpr char KEY_VERSION[] = "VERSION";
constexpr char KEY_MARKER[] = "MARKER";
constexpr char KEY_TITLE[] = "TITLE";
constexpr char KEY_FULL[] = "FULL";
constexpr char KEY_FULL_SIZE[] = "FULL_SIZE";
constexpr char KEY_FULL_SHA256[] = "FULL_SHA256";
constexpr char KEY_DELTA[] = "DELTA";

// Room for a key's name and for its value: a DELTA line is the longest
// field (32 + 1 + 95 + 1 + 10 + 1 + 64 bytes); a longer one is not sound.
constexpr int32_t KEY_NAME_SIZE = 32;
constexpr int32_t VALUE_SIZE = 256;

bool same_word(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

int32_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * n hex digits at s (then s's end or a blank) into dst. The
// digits' end, or null (dst untouched).
const char* read_hex(const char* s, uint8_t* dst, int32_t n) {
  for (int32_t i = 0; i < 2 * n; ++i)
    if (hex_digit(s[i]) < 0) return nullptr;
  if (s[2 * n] != 0 && s[2 * n] != ' ') return nullptr;
  for (int32_t i = 0; i < n; ++i)
    dst[i] = static_cast<uint8_t>(hex_digit(s[2 * i]) * 16 + hex_digit(s[2 * i + 1]));
  return s + 2 * n;
}

void write_hex(const uint8_t* bytes, int32_t n, char* dst) {
  static const char digits[] = "0123456789abcdef";
  for (int32_t i = 0; i < n; ++i) {
    dst[2 * i] = digits[bytes[i] >> 4];
    dst[2 * i + 1] = digits[bytes[i] & 15];
  }
  dst[2 * n] = 0;
}

// A decimal size 1..INT32_MAX at s, no sign or leading zero, ended by the
// text's end or a blank. Its end, or null.
const char* read_size(const char* s, int32_t* out) {
  if (*s < '1' || *s > '9') return nullptr;
  int64_t v = 0;
  const char* p = s;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return nullptr;
  }
  if (*p != 0 && *p != ' ') return nullptr;
  *out = static_cast<int32_t>(v);
  return p;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A plain file name of n bytes at s.
bool plain_name(const char* s, size_t n) {
  if (n == 0 || n >= static_cast<size_t>(UPD_FEED_NAME_SIZE) || s[0] == '.') return false;
  for (size_t i = 0; i < n; ++i)
    if (!name_char(s[i])) return false;
  return true;
}

bool copy_name(const char* s, size_t n, char* dst) {
  if (!plain_name(s, n)) return false;
  std::memcpy(dst, s, n);
  dst[n] = 0;
  return true;
}

// "<32 hex> <name> <size> <64 hex>", one blank between fields.
bool read_delta(const char* v, UpdFeedDelta* out) {
  UpdFeedDelta d{};
  const char* p = read_hex(v, d.base.bytes, DELTA_HASH_SIZE);
  if (!p || *p != ' ') return false;
  const char* name = p + 1;
  const char* end = std::strchr(name, ' ');
  if (!end || !copy_name(name, static_cast<size_t>(end - name), d.file.name)) return false;
  p = read_size(end + 1, &d.file.size);
  if (!p || *p != ' ') return false;
  p = read_hex(p + 1, d.file.sha256, 32);
  if (!p || *p != 0) return false;
  *out = d;
  return true;
}

// What a walk over the feed wants besides soundness: the releases in order,
// and the newest's delta for a base.
struct Walk {
  UpdFeedRelease* releases;  // may be null
  int32_t capacity;
  int32_t count;
  UpdFeedRelease newest;
  const DeltaHash* want;  // may be null
  UpdFeedFile delta;      // the newest release's, when found
  bool delta_found;
};

// One RELEASE section (handle) into *out; false when it is not sound.
// *match is set when it holds a delta for want.
bool read_release(int32_t section, const DeltaHash* want, UpdFeedRelease* out,
                  UpdFeedFile* match, bool* found) {
  *found = false;
  UpdFeedRelease r{};
  bool have_marker = false, have_title = false, have_full = false, have_size = false,
       have_sha = false;
  DeltaHash bases[UPD_FEED_MAX_DELTAS];
  int32_t deltas = 0;
  const int32_t keys = cfg_count_keys(nullptr, section);
  int32_t walked = 0;
  char name[KEY_NAME_SIZE];
  char value[VALUE_SIZE];
  for (int32_t h = cfg_next_key(section, name, sizeof name, value, sizeof value); h != 0;
       h = cfg_next_key(h, name, sizeof name, value, sizeof value)) {
    ++walked;
    if (same_word(name, KEY_MARKER)) {
      if (have_marker || std::strlen(value) >= sizeof r.marker || upd_marker_problem(value))
        return false;
      std::memcpy(r.marker, value, std::strlen(value) + 1);
      have_marker = true;
    } else if (same_word(name, KEY_TITLE)) {
      if (have_title || std::strlen(value) >= sizeof r.title || upd_title_problem(value))
        return false;
      std::memcpy(r.title, value, std::strlen(value) + 1);
      have_title = true;
    } else if (same_word(name, KEY_FULL)) {
      if (have_full || !copy_name(value, std::strlen(value), r.full.name)) return false;
      have_full = true;
    } else if (same_word(name, KEY_FULL_SIZE)) {
      const char* end = read_size(value, &r.full.size);
      if (have_size || !end || *end != 0) return false;
      have_size = true;
    } else if (same_word(name, KEY_FULL_SHA256)) {
      const char* end = read_hex(value, r.full.sha256, 32);
      if (have_sha || !end || *end != 0) return false;
      have_sha = true;
    } else if (same_word(name, KEY_DELTA)) {
      UpdFeedDelta d{};
      if (deltas == UPD_FEED_MAX_DELTAS || !read_delta(value, &d)) return false;
      for (int32_t i = 0; i < deltas; ++i)
        if (delta_hash_equal(&bases[i], &d.base)) return false;
      bases[deltas++] = d.base;
      if (want && delta_hash_equal(want, &d.base)) {
        *match = d.file;
        *found = true;
      }
    }
  }
  // A name or value too long for its buffer ends the walk early: not sound.
  if (walked != keys) return false;
  if (!have_marker || !have_title || !have_full || !have_size || !have_sha) return false;
  *out = r;
  return true;
}

// Walks the whole loaded feed; false when it is not sound.
bool walk_loaded(Walk* w) {
  const int32_t feed = cfg_find_section(UPD_FEED_SECTION, 1);
  if (feed == 0) return false;
  char value[VALUE_SIZE];
  char version[16];
  if (!cfg_get_text(KEY_VERSION, 1, feed, version, sizeof version) ||
      cfg_get_text(KEY_VERSION, 2, feed, value, sizeof value))
    return false;
  int32_t v = 0;
  const char* end = read_size(version, &v);
  if (!end || *end != 0 || v != UPD_FEED_VERSION) return false;
  for (int32_t s = cfg_find_section(UPD_FEED_RELEASE_SECTION, 1); s != 0;
       s = cfg_find_next_section(UPD_FEED_RELEASE_SECTION, s)) {
    UpdFeedRelease r{};
    UpdFeedFile match{};
    bool found = false;
    if (!read_release(s, w->want, &r, &match, &found)) return false;
    if (w->releases && w->count < w->capacity) w->releases[w->count] = r;
    if (w->count == INT32_MAX) return false;
    ++w->count;
    w->newest = r;
    w->delta_found = found;
    if (found) w->delta = match;
  }
  return true;
}

// Loads text and walks it; the store is released before and after.
bool walk(const char* text, int32_t len, Walk* w) {
  if (!text || len < 0 || len > UPD_FEED_MAX) return false;
  cfg_free();
  auto release = on_scope_exit([] { cfg_free(); });
  if (!cfg_load_text(text, len)) return false;
  return walk_loaded(w);
}

// Appends s to dst at *at when it fits capacity (the NUL too).
bool put(char* dst, int32_t capacity, int32_t* at, const char* s) {
  const size_t n = std::strlen(s);
  if (static_cast<int64_t>(*at) + static_cast<int64_t>(n) + 1 > capacity) return false;
  std::memcpy(dst + *at, s, n + 1);
  *at += static_cast<int32_t>(n);
  return true;
}

bool scheme_of(const char* url, size_t* scheme_len) {
  if (std::strncmp(url, "http:", 5) == 0) {
    *scheme_len = 5;
    return true;
  }
  if (std::strncmp(url, "https:", 6) == 0) {
    *scheme_len = 6;
    return true;
  }
  return false;
}

// What follows "scheme://": a host and a path that ends in a file name, with
// no control byte, blank, ';', '\', "//", query or fragment.
bool url_rest_ok(const char* rest) {
  const char* slash = std::strchr(rest, '/');
  if (!slash || slash == rest) return false;  // no host, or no path
  for (const char* p = rest; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c >= 0x7F || c == ';' || c == '\\' || c == '?' || c == '#') return false;
    if (c == '/' && p[1] == '/') return false;
  }
  const char* file = std::strrchr(rest, '/') + 1;
  return *file != 0 && std::strcmp(file, ".") != 0 && std::strcmp(file, "..") != 0;
}

}  // namespace

int32_t upd_feed_newest(const char* text, int32_t len, UpdFeedRelease* out) {
  Walk w{};
  if (!walk(text, len, &w)) return -1;
  if (w.count == 0) return 0;
  *out = w.newest;
  return 1;
}

int32_t upd_feed_delta_for(const char* text, int32_t len, const DeltaHash* base,
                           UpdFeedFile* out) {
  if (!base) return -1;
  Walk w{};
  w.want = base;
  if (!walk(text, len, &w)) return -1;
  if (w.count == 0 || !w.delta_found) return 0;
  *out = w.delta;
  return 1;
}

int32_t upd_feed_releases(const char* text, int32_t len, UpdFeedRelease* out, int32_t capacity) {
  Walk w{};
  w.releases = out;
  w.capacity = out ? capacity : 0;
  if (!walk(text, len, &w)) return -1;
  return w.count;
}

int32_t upd_feed_name_ok(const char* name) {
  return name && plain_name(name, std::strlen(name)) ? 1 : 0;
}

int32_t upd_feed_append(const char* text, int32_t len, const UpdFeedRelease* release,
                        const UpdFeedDelta* deltas, int32_t count, char* dst, int32_t capacity) {
  if (!release || !dst || capacity <= 0 || count < 0 || count > UPD_FEED_MAX_DELTAS ||
      (count > 0 && !deltas) || len < 0 || (len > 0 && !text))
    return -1;
  if (upd_marker_problem(release->marker) || upd_title_problem(release->title) ||
      !upd_feed_name_ok(release->full.name) || release->full.size < 1)
    return -1;
  for (int32_t i = 0; i < count; ++i) {
    if (!upd_feed_name_ok(deltas[i].file.name) || deltas[i].file.size < 1) return -1;
    for (int32_t k = 0; k < i; ++k)
      if (delta_hash_equal(&deltas[k].base, &deltas[i].base)) return -1;
  }
  int32_t at = 0;
  if (len == 0) {
    if (!put(dst, capacity, &at, HEAD)) return -1;
  } else {
    Walk w{};
    if (!walk(text, len, &w)) return -1;
    if (static_cast<int64_t>(len) + 1 > capacity) return -1;
    std::memcpy(dst, text, static_cast<size_t>(len));
    dst[len] = 0;
    at = len;
    // Only CR ends a line for the reader: a last line without CR LF would
    // run on into the new section.
    if ((len < 2 || text[len - 2] != '\r' || text[len - 1] != '\n') &&
        !put(dst, capacity, &at, "\r\n"))
      return -1;
  }
  char sha[65];
  char line[VALUE_SIZE + 32];
  write_hex(release->full.sha256, 32, sha);
  std::snprintf(line, sizeof line, "[%s]\r\n", UPD_FEED_RELEASE_SECTION);
  if (!put(dst, capacity, &at, line)) return -1;
  // Marker and title are checked above to fit and to read back as written.
  const char* fields[][2] = {{KEY_MARKER, release->marker}, {KEY_TITLE, release->title},
                             {KEY_FULL, release->full.name}};
  for (const auto& f : fields) {
    if (!put(dst, capacity, &at, f[0]) || !put(dst, capacity, &at, " = ") ||
        !put(dst, capacity, &at, f[1]) || !put(dst, capacity, &at, "\r\n"))
      return -1;
  }
  std::snprintf(line, sizeof line, "%s = %d\r\n%s = %s\r\n", KEY_FULL_SIZE, release->full.size,
                KEY_FULL_SHA256, sha);
  if (!put(dst, capacity, &at, line)) return -1;
  for (int32_t i = 0; i < count; ++i) {
    char base[2 * DELTA_HASH_SIZE + 1];
    delta_hash_hex(&deltas[i].base, base);
    write_hex(deltas[i].file.sha256, 32, sha);
    std::snprintf(line, sizeof line, "%s = %s %s %d %s\r\n", KEY_DELTA, base, deltas[i].file.name,
                  deltas[i].file.size, sha);
    if (!put(dst, capacity, &at, line)) return -1;
  }
  return at <= UPD_FEED_MAX ? at : -1;
}

int32_t upd_feed_url_to_setting(const char* url, char* dst, int32_t capacity) {
  size_t scheme = 0;
  if (!url || !dst || !scheme_of(url, &scheme)) return -1;
  const size_t len = std::strlen(url);
  if (len >= static_cast<size_t>(HTTP_URL_SIZE) || len < scheme + 2 || url[scheme] != '/' ||
      url[scheme + 1] != '/' || !url_rest_ok(url + scheme + 2))
    return -1;
  if (len - 2 >= static_cast<size_t>(capacity)) return -1;
  std::memcpy(dst, url, scheme);
  std::memcpy(dst + scheme, url + scheme + 2, len - scheme - 2 + 1);
  return 0;
}

int32_t upd_feed_url_from_setting(const char* setting, char* dst, int32_t capacity) {
  size_t scheme = 0;
  if (!setting || !dst || !scheme_of(setting, &scheme) || !url_rest_ok(setting + scheme))
    return -1;
  const size_t len = std::strlen(setting) + 2;
  if (len >= static_cast<size_t>(HTTP_URL_SIZE) || len >= static_cast<size_t>(capacity)) return -1;
  std::memcpy(dst, setting, scheme);
  dst[scheme] = '/';
  dst[scheme + 1] = '/';
  std::memcpy(dst + scheme + 2, setting + scheme, len - 2 - scheme + 1);
  return 0;
}
