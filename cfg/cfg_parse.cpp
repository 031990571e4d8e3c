// Tokenizer, entry and define passes, table growth. See cfg/cfg.h.
#include <cstring>

#include "cfg/cfg.h"
#include "cfg/cfg_internal.h"
#include "pak/pak.h"
#include "kit/sys.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// ';' or "//"; a '/' at the region's last byte has no partner, so it is text.
bool comment_at(const char* t, int32_t i, int32_t len) {
  return t[i] == ';' || (t[i] == '/' && i + 1 < len && t[i + 1] == '/');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


// Where one key-like token lies: name from name_start to name_end (the byte
// that becomes its NUL), the value (value_start -1 when there is none) up to
// value_nul, and stop, the byte that ended the token.
struct KeySpan {
  int32_t name_start;
  int32_t name_end;
  int32_t value_start;
  int32_t value_nul;
  int32_t stop;
};

// Scans name, separator and value of a key or directive whose name begins at
// k. False when a NUL would have to go at or past len; nothing is written.
bool scan_key(const char* t, int32_t len, int32_t k, KeySpan& s) {
  s.name_start = k;
  s.value_start = -1;
  int32_t j = k;
  while (j < len && !is_blank(t[j]) && t[j] != '=' && t[j] != '\r' && !comment_at(t, j, len)) ++j;
  if (j >= len) return false;
  s.name_end = j;
  s.stop = j;
  if (!is_blank(t[j]) && t[j] != '=') return true;  // ';', comment or CR: no value
  int32_t m = j + 1;
  while (m < len && (is_blank(t[m]) || t[m] == '=')) ++m;
  if (m >= len) return false;
  s.stop = m;
  if (t[m] == '\r' || comment_at(t, m, len)) return true;
  int32_t e = m;
  while (e < len && t[e] != '\r' && !comment_at(t, e, len)) ++e;
  if (e >= len) return false;
  int32_t last = e - 1;
  while (is_blank(t[last])) --last;  // stops at t[m] at the latest, which is no blank
  s.value_start = m;
  s.value_nul = last + 1;
  s.stop = e;
  return true;
}

// Skips the rest of the line from i: the position after the next LF, or len.
int32_t line_end(const char* t, int32_t i, int32_t len) {
  while (i < len && t[i] != '\n') ++i;
  return i < len ? i + 1 : len;
}

bool define_word_at(const char* t, int32_t i, int32_t len) {
  static const char word[] = "define";
  if (len - i < 6) return false;
  for (int32_t k = 0; k < 6; ++k)
    if (lower(t[i + k]) != word[k]) return false;
  return true;
}

// Grows a table by one step when size passes its capacity. A failed growth
// releases the table, so a failed load leaves it empty and consistent.
int32_t reserve_table(CfgTable& tb, int32_t step, int32_t size) {
  if (size <= tb.capacity) return 1;
  const int64_t grown = static_cast<int64_t>(tb.capacity) + step;
  void* p = nullptr;
  if (grown <= INT32_MAX && size <= grown) {
    p = tb.data ? sys_realloc(tb.data, static_cast<int32_t>(grown))
                : sys_alloc(static_cast<int32_t>(grown));
  }
  if (!p) {
    cfg_release_table(tb);
    return 0;
  }
  tb.data = static_cast<uint8_t*>(p);
  tb.capacity = static_cast<int32_t>(grown);
  return 1;
}

}  // namespace

CfgTokenKind cfg_next_token(char* text, int32_t* pos, int32_t length, int32_t* name,
                            int32_t* value, const char* base) {
  *name = 0;
  *value = 0;
  if (!text || length <= 0 || *pos < 0 || *pos >= length) return CFG_END;
  char* t = text;
  const int32_t len = length;
  // Offsets from base: the region lies inside base's buffer, which holds at
  // most 2^31-1 bytes, so the difference fits.
  const auto off = [&](int32_t i) { return static_cast<int32_t>(t + i - base); };
  int32_t i = *pos;
  for (;;) {
    // Seek the first character of a token.
    while (i < len) {
      const char c = t[i];
      if (is_blank(c) || c == '\r' || c == '\n') {
        ++i;
      } else if (comment_at(t, i, len)) {
        while (i < len && t[i] != '\n') ++i;
        if (i >= len) return CFG_END;
        ++i;
      } else {
        break;
      }
    }
    if (i + 1 >= len) return CFG_END;

    if (t[i] == '[') {
      int32_t j = i + 1;
      while (j < len && t[j] != ']' && t[j] != '=' && t[j] != '\r' && !comment_at(t, j, len)) ++j;
      if (j >= len) return CFG_END;
      t[j] = 0;
      *name = off(i + 1);
      *pos = line_end(t, j, len);
      return CFG_SECTION;
    }

    KeySpan s{};
    CfgTokenKind kind = CFG_KEY;
    if (t[i] != '#') {
      if (!scan_key(t, len, i, s)) return CFG_END;
    } else if (define_word_at(t, i + 1, len)) {
      // "#define" and any longer word: the key stands after it.
      int32_t w = i + 7;
      while (w < len && !is_blank(t[w]) && t[w] != '\r' && t[w] != '\n' && t[w] != '=' &&
             t[w] != ';')
        ++w;
      if (w >= len) return CFG_END;
      if (is_blank(t[w])) {
        while (w < len && is_blank(t[w])) ++w;
        if (w >= len) return CFG_END;
      }
      if (t[w] == '\r' || t[w] == '\n') {  // no key on this line: seek on
        i = w;
        continue;
      }
      if (!scan_key(t, len, w, s)) return CFG_END;
    } else {
      kind = CFG_DIRECTIVE;
      if (!scan_key(t, len, i + 1, s)) return CFG_END;
    }
    t[s.name_end] = 0;
    *name = off(s.name_start);
    if (s.value_start >= 0) {
      t[s.value_nul] = 0;
      *value = off(s.value_start);
    }
    *pos = line_end(t, s.stop, len);
    return kind;
  }
}

int32_t cfg_reserve_entries(int32_t size) {
  return reserve_table(cfg_state().entries, CFG_ENTRY_STEP, size);
}

int32_t cfg_reserve_defines(int32_t size) {
  return reserve_table(cfg_state().defines, CFG_DEFINE_STEP, size);
}

void cfg_scan_entries(char* text, int32_t length) {
  CfgState& st = cfg_state();
  CfgTable& tb = st.entries;
  int32_t i = tb.used;
  int32_t b = i != 0 ? tb.last : 0;
  int32_t pos = 0;
  for (;;) {
    if (i > INT32_MAX - 16 || !cfg_reserve_entries(i + 16)) {
      cfg_release_table(tb);
      return;
    }
    int32_t name = 0;
    int32_t value = 0;
    const CfgTokenKind kind = cfg_next_token(text, &pos, length, &name, &value, st.text.data);
    auto* e = reinterpret_cast<CfgEntry*>(tb.data);
    e[i / 16] = CfgEntry{0, 0, 0, 0};
    switch (kind) {
      case CFG_END:
        tb.used = i;
        tb.last = b;
        return;
      case CFG_SECTION:
        e[b / 16].next_section = i;
        e[i / 16].name = name;
        b = i;
        i += 16;
        break;
      case CFG_KEY:
        if (i != 0) e[i / 16 - 1].next_key = i;
        e[i / 16].name = name;
        e[i / 16].value = value;
        i += 16;
        break;
      case CFG_DIRECTIVE:
        // The include only appends to the include text; text and table stay put.
        if (value != 0 && pak_compare_names(st.text.data + name, "include") == 0)
          cfg_include(st.text.data + value);
        break;
    }
  }
}

void cfg_scan_defines(char* text, int32_t length) {
  CfgState& st = cfg_state();
  CfgTable& tb = st.defines;
  int32_t i = tb.used;
  int32_t b = i != 0 ? tb.last : 0;
  int32_t pos = 0;
  for (;;) {
    if (i > INT32_MAX - 12 || !cfg_reserve_defines(i + 12)) {
      cfg_release_table(tb);
      return;
    }
    int32_t name = 0;
    int32_t value = 0;
    const CfgTokenKind kind = cfg_next_token(text, &pos, length, &name, &value, st.include.data);
    auto* d = reinterpret_cast<CfgDefine*>(tb.data);
    d[i / 12] = CfgDefine{0, 0, 0};
    if (kind == CFG_END) {
      tb.used = i;
      tb.last = b;
      return;
    }
    if (kind != CFG_KEY) continue;
    d[b / 12].next = i;
    d[i / 12].name = name;
    d[i / 12].value = value;
    b = i;
    i += 12;
  }
}
