// LZW codec of archive directories over one process-wide state, reset at the
// start of each call. Nothing is allocated; builds on the standard library.
//
// Stream: a plain sequence of codes, packed least significant bit first, 9
// bits wide at the start, with no header and no end code; the last byte's
// unused high bits are 0. Codes 0..255 are bytes (the first code always is
// one), 257..8191 dictionary entries, and 256 an escape whose next code is
// 1 (every later code one bit wider; the compressor stops at 13 bits) or 2
// (prune: both sides free every entry that no other entry extends and hand
// the freed codes out again, lowest first).
//
// Both sides keep the dictionary in a form faster than the chain and prefix
// walks that define it, and produce the same streams and bytes:
// - The compressor finds (code, byte) extensions through an open-addressing
//   hash instead of walking a chain. A chain holds the same byte twice only
//   when a prune has just re-added an extension that survived it; the newer
//   copy can never be found, so it stays a leaf, and it is freed by the next
//   prune. The hash therefore keeps only the older entry of a key.
// - The expander remembers where each entry's string was last written into
//   the output and copies it from there instead of walking prefixes: an entry
//   is the previous string plus the first byte of the string that followed,
//   and those bytes lie back to back in the output. A live entry's prefix is
//   never freed (a prune frees only entries nothing extends), so the copy
//   stays what the prefix walk would give.

#include "lzw/lzw.h"

#include <cstring>

namespace {

constexpr int32_t LZW_ESCAPE = 256;
constexpr int32_t LZW_SUB_WIDEN = 1;
constexpr int32_t LZW_SUB_PRUNE = 2;
constexpr int32_t LZW_FIRST_ENTRY = 257;
constexpr int32_t LZW_CODES = 8192;  // codes 0..8191; 8192 marks "none left"
constexpr int32_t LZW_LAST_CODE = LZW_CODES - 1;
constexpr int32_t LZW_START_WIDTH = 9;
constexpr int32_t LZW_MAX_WIDTH = 13;
// The expander sets no bound of its own; wider codes could not be assembled
// in 32 bits, and only a damaged stream widens past 13 anyway.
constexpr int32_t LZW_READ_WIDTH_CAP = 31;
constexpr int32_t LZW_UNCODED_BELOW = 10;
// Results are signed 32-bit, so no call writes more than this.
constexpr uint32_t LZW_RESULT_CAP = 0x7FFFFFFFu;

constexpr int32_t LZW_HASH_BITS = 15;  // 32768 slots for at most 7935 keys
constexpr uint32_t LZW_HASH_MASK = (1u << LZW_HASH_BITS) - 1;
constexpr uint32_t LZW_NO_KEY = 0xFFFFFFFFu;

struct LzwState {
  // Shared by both sides.
  uint16_t free_codes[LZW_CODES + 1];  // positions 257..8192; 8192 holds 8192
  int32_t next_pos;
  int32_t width;
  uint8_t* out_base;
  uint8_t* out;
  uint32_t out_count;
  uint32_t out_limit;
  int32_t result;
  bool dropped;  // a byte was refused: the call ends with 0

  // Compressor.
  bool started;
  bool full;
  int32_t max_code;
  int32_t current;
  uint32_t bit_acc;
  int32_t bit_pos;
  uint32_t probe_slot;             // where the last missed lookup would insert
  uint32_t key[LZW_CODES];         // (extended code << 8) | byte; LZW_NO_KEY when free
  uint16_t extensions[LZW_CODES];  // entries whose key names this code
  uint16_t slots[LZW_HASH_MASK + 1];  // entry codes by key; 0 = empty

  // Expander.
  const uint8_t* in;
  int32_t in_left;
  uint64_t in_acc;  // bits read but not yet taken
  int32_t in_bits;
  int32_t prefix[LZW_CODES];     // -1: not handed out
  int32_t uses[LZW_CODES];       // handed-out entries whose prefix is this code
  uint32_t str_pos[LZW_CODES];   // where the entry's string lies in the output
  uint32_t str_len[LZW_CODES];   // 0: not handed out
};

LzwState g;

uint32_t lzw_effective_limit(uint32_t limit) {
  if (limit == 0) return LZW_NO_LIMIT;
  return limit < LZW_RESULT_CAP ? limit : LZW_RESULT_CAP;
}

void lzw_reset_free_codes() {
  for (int32_t p = LZW_FIRST_ENTRY; p <= LZW_CODES; ++p) g.free_codes[p] = static_cast<uint16_t>(p);
  g.next_pos = LZW_FIRST_ENTRY;
}

void lzw_reset_output(uint8_t* dst, uint32_t limit) {
  g.out_base = dst;
  g.out = dst;
  g.out_count = 0;
  g.out_limit = limit;
  g.result = 0;
  g.dropped = false;
}

inline void lzw_put_byte(uint8_t v) {
  if (g.out_count >= g.out_limit) {
    g.result = 0;
    g.dropped = true;
    return;
  }
  *g.out++ = v;
  ++g.out_count;
  ++g.result;
}

// ---- compressor ------------------------------------------------------------

void lzw_reset_compressor(uint8_t* dst, uint32_t limit) {
  for (int32_t c = 0; c < LZW_CODES; ++c) g.key[c] = LZW_NO_KEY;
  std::memset(g.extensions, 0, sizeof g.extensions);
  std::memset(g.slots, 0, sizeof g.slots);
  lzw_reset_free_codes();
  lzw_reset_output(dst, limit);
  g.full = false;
  g.started = true;
}

inline uint32_t lzw_key(int32_t code, int32_t byte) {
  return (static_cast<uint32_t>(code) << 8) | static_cast<uint32_t>(byte);
}

// The slot that holds key's entry, or the empty slot where it would go. The
// table is never more than a quarter full, so the probe ends.
inline uint32_t lzw_probe(uint32_t key) {
  uint32_t s = (key * 0x9E3779B1u) >> (32 - LZW_HASH_BITS);
  for (;;) {
    uint16_t c = g.slots[s];
    if (c == 0 || g.key[c] == key) return s;
    s = (s + 1) & LZW_HASH_MASK;
  }
}

inline bool lzw_find_extension(int32_t code, int32_t byte) {
  uint32_t s = lzw_probe(lzw_key(code, byte));
  if (g.slots[s] == 0) {
    g.probe_slot = s;
    return false;
  }
  g.current = g.slots[s];
  return true;
}

// slot: what lzw_probe gave for this key since the table last changed.
inline void lzw_add_extension(int32_t code, int32_t byte, uint32_t slot) {
  if (g.next_pos > LZW_LAST_CODE) return;
  int32_t n = g.free_codes[g.next_pos++];
  g.key[n] = lzw_key(code, byte);
  g.extensions[n] = 0;
  ++g.extensions[code];
  if (g.slots[slot] == 0) g.slots[slot] = static_cast<uint16_t>(n);  // else the older entry stays the one found
  if (g.next_pos > LZW_LAST_CODE) g.full = true;
}

inline void lzw_put_code(int32_t code) {
  if (code < 0) {
    if (g.bit_pos > 0) lzw_put_byte(static_cast<uint8_t>(g.bit_acc));
    return;
  }
  g.bit_acc |= (static_cast<uint32_t>(code) & ((1u << g.width) - 1)) << g.bit_pos;
  g.bit_pos += g.width;
  while (g.bit_pos >= 8) {
    lzw_put_byte(static_cast<uint8_t>(g.bit_acc));
    g.bit_acc >>= 8;
    g.bit_pos -= 8;
  }
}

// Frees exactly the entries that no entry extended when the prune began; an
// entry whose extensions all go now is a leaf for the next prune. A flat scan
// of the codes does this without walking the tree, so no recursion and no
// depth limit. Only called when every code is handed out.
void lzw_prune_leaves() {
  int32_t pos = LZW_CODES;
  // Descending, so the freed codes lie in ascending order below 8192.
  for (int32_t c = LZW_LAST_CODE; c >= LZW_FIRST_ENTRY; --c) {
    if (g.extensions[c] == 0) g.free_codes[--pos] = static_cast<uint16_t>(c);
  }
  for (int32_t p = pos; p < LZW_CODES; ++p) {
    int32_t c = g.free_codes[p];
    --g.extensions[g.key[c] >> 8];
    g.key[c] = LZW_NO_KEY;
  }
  g.next_pos = pos;
  if (pos < LZW_CODES) g.full = false;

  std::memset(g.slots, 0, sizeof g.slots);
  for (int32_t c = LZW_FIRST_ENTRY; c < LZW_CODES; ++c) {
    if (g.key[c] == LZW_NO_KEY) continue;
    uint32_t s = lzw_probe(g.key[c]);
    if (g.slots[s] == 0) g.slots[s] = static_cast<uint16_t>(c);
  }
}

inline int32_t lzw_next_code() {
  return g.next_pos <= LZW_LAST_CODE ? g.free_codes[g.next_pos] : LZW_CODES;
}

inline void lzw_encode_byte(int32_t b) {
  if (g.started) {
    g.bit_acc = 0;
    g.bit_pos = 0;
    g.width = LZW_START_WIDTH;
    g.max_code = (1 << LZW_START_WIDTH) - 1;
    g.current = b;
    g.started = false;
    return;
  }
  if (b < 0) {
    lzw_put_code(g.current);
    lzw_put_code(-1);
    return;
  }
  if (g.full) {
    // current is a single byte here: the add that took the last code was
    // followed by current = b.
    lzw_put_code(g.current);
    lzw_put_code(LZW_ESCAPE);
    lzw_put_code(LZW_SUB_PRUNE);
    lzw_prune_leaves();
    lzw_add_extension(g.current, b, lzw_probe(lzw_key(g.current, b)));
    g.current = b;
    return;
  }
  if (lzw_find_extension(g.current, b)) return;
  lzw_put_code(g.current);
  lzw_add_extension(g.current, b, g.probe_slot);
  g.current = b;
  if (g.width < LZW_MAX_WIDTH && lzw_next_code() > g.max_code) {
    lzw_put_code(LZW_ESCAPE);
    lzw_put_code(LZW_SUB_WIDEN);
    ++g.width;
    g.max_code = (1 << g.width) - 1;
  }
}

// ---- expander --------------------------------------------------------------

void lzw_reset_expander(uint8_t* dst, const uint8_t* src, int32_t len, uint32_t limit) {
  for (int32_t c = 0; c < LZW_CODES; ++c) g.prefix[c] = -1;
  std::memset(g.uses, 0, sizeof g.uses);
  std::memset(g.str_len, 0, sizeof g.str_len);
  lzw_reset_free_codes();
  lzw_reset_output(dst, limit);
  g.width = LZW_START_WIDTH;
  g.in = src;
  g.in_left = len;
  g.in_acc = 0;
  g.in_bits = 0;
}

inline bool lzw_get_byte() {
  if (g.in_left <= 0) return false;
  g.in_acc |= static_cast<uint64_t>(*g.in++) << g.in_bits;
  g.in_bits += 8;
  --g.in_left;
  return true;
}

// The next code, or -1 when the input holds no further complete code.
inline int32_t lzw_get_code() {
  while (g.in_bits < g.width) {
    if (!lzw_get_byte()) return -1;
  }
  uint32_t code = static_cast<uint32_t>(g.in_acc) & ((1u << g.width) - 1);
  g.in_acc >>= g.width;
  g.in_bits -= g.width;
  return static_cast<int32_t>(code);
}

// Appends n bytes from earlier output at from (from + n never passes the
// write position). What does not fit the limit is cut and the call fails.
inline bool lzw_put_copy(uint32_t from, uint32_t n) {
  uint32_t room = g.out_limit - g.out_count;
  if (n > room) {
    std::memcpy(g.out, g.out_base + from, room);
    g.out += room;
    g.out_count = g.out_limit;
    g.result = 0;
    g.dropped = true;
    return false;
  }
  std::memcpy(g.out, g.out_base + from, n);
  g.out += n;
  g.out_count += n;
  g.result += static_cast<int32_t>(n);  // out_limit keeps result within int32
  return true;
}

// The entry for the previous string, which lies at prev_pos with prev_len
// bytes and is followed in the output by the byte the entry appends.
inline bool lzw_add_entry(int32_t prev, uint32_t prev_pos, uint32_t prev_len) {
  if (g.next_pos > LZW_LAST_CODE) return true;
  // A prune freed the previous string: only a damaged stream goes on from it.
  if (prev >= LZW_FIRST_ENTRY && g.str_len[prev] == 0) return false;
  int32_t n = g.free_codes[g.next_pos++];
  g.prefix[n] = prev;
  g.str_pos[n] = prev_pos;
  g.str_len[n] = prev_len + 1;
  ++g.uses[prev];
  return true;
}

void lzw_release_leaves() {
  // List first, then release: a release can leave a prefix unused, and that
  // prefix waits for the next prune.
  int32_t pos = LZW_CODES;
  for (int32_t c = LZW_LAST_CODE; c >= LZW_FIRST_ENTRY; --c) {
    if (g.uses[c] == 0) g.free_codes[--pos] = static_cast<uint16_t>(c);
  }
  for (int32_t p = pos; p < LZW_CODES; ++p) {
    int32_t c = g.free_codes[p];
    if (g.prefix[c] >= 0) --g.uses[g.prefix[c]];
    g.prefix[c] = -1;
    g.str_len[c] = 0;
    g.uses[c] = 0;
  }
  g.next_pos = pos;
}

}  // namespace

int32_t lzw_compress(uint8_t* dst, const uint8_t* src, int32_t len, uint32_t limit) {
  if (len < 0) return 0;
  if (len < LZW_UNCODED_BELOW) {
    // Stored uncoded. A limit below the input cuts the copy like a coded stream.
    if (limit != 0 && limit < static_cast<uint32_t>(len)) {
      std::memcpy(dst, src, limit);
      return 0;
    }
    if (len > 0) std::memcpy(dst, src, static_cast<size_t>(len));
    return len;
  }
  lzw_reset_compressor(dst, lzw_effective_limit(limit));
  for (int32_t i = 0; i < len && !g.dropped; ++i) lzw_encode_byte(src[i]);
  if (!g.dropped) lzw_encode_byte(-1);
  return g.result;
}

int32_t lzw_expand(uint8_t* dst, const uint8_t* src, int32_t len, uint32_t limit) {
  if (len < 0) return 0;
  if (limit >= 1 && limit < static_cast<uint32_t>(LZW_UNCODED_BELOW)) {
    // Stored uncoded: the limit alone says so.
    int32_t n = len < static_cast<int32_t>(limit) ? len : static_cast<int32_t>(limit);
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
    return n;
  }
  lzw_reset_expander(dst, src, len, lzw_effective_limit(limit));

  int32_t code = lzw_get_code();
  if (code < 0 || code > 255) return 0;  // no code at all, or not a byte
  lzw_put_byte(static_cast<uint8_t>(code));
  int32_t prev = code;
  uint32_t prev_pos = 0;
  uint32_t prev_len = 1;

  for (;;) {
    code = lzw_get_code();
    if (code < 0) break;
    if (code == LZW_ESCAPE) {
      int32_t sub = lzw_get_code();
      if (sub == LZW_SUB_WIDEN) {
        if (++g.width > LZW_READ_WIDTH_CAP) return 0;
      } else if (sub == LZW_SUB_PRUNE) {
        lzw_release_leaves();
      } else {
        return 0;
      }
      continue;
    }
    if (code > LZW_LAST_CODE) return 0;

    uint32_t pos = g.out_count;
    uint32_t len_now;
    if (code < LZW_ESCAPE) {
      lzw_put_byte(static_cast<uint8_t>(code));
      if (g.dropped) return 0;
      len_now = 1;
    } else if (g.str_len[code] != 0) {
      len_now = g.str_len[code];
      if (!lzw_put_copy(g.str_pos[code], len_now)) return 0;
    } else if (g.next_pos <= LZW_LAST_CODE && code == g.free_codes[g.next_pos]) {
      // The code being defined by this very step: the previous string
      // followed by its own first byte.
      len_now = prev_len + 1;
      if (!lzw_put_copy(prev_pos, prev_len)) return 0;
      lzw_put_byte(g.out_base[prev_pos]);
      if (g.dropped) return 0;
    } else {
      return 0;  // not handed out
    }
    if (!lzw_add_entry(prev, prev_pos, prev_len)) return 0;
    prev = code;
    prev_pos = pos;
    prev_len = len_now;
  }
  return g.result;
}
