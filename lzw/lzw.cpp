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
// - The compressor finds the entry for (code, byte) through a guess (the
//   extension of that code found or added last) and then an open-addressing
//   hash, instead of walking the code's chain of extensions. A chain holds
//   the same byte twice only when a prune has just re-added an extension
//   that survived it; the newer copy can never be found, so it stays a leaf
//   and goes with the next prune. The hash keeps only the older entry.
// - A prune frees exactly the entries that had no extension when it began.
//   That set is kept as a bit per code, so no tree walk (and no recursion)
//   is needed; the freed codes come out of it in ascending order.
// - The expander remembers where each entry's string was last written into
//   the output and copies it from there instead of walking prefixes: an entry
//   is the previous string plus the first byte of the string that followed,
//   and those bytes lie back to back in the output. A live entry's prefix is
//   never freed (a prune frees only entries nothing extends), so the copy
//   stays what the prefix walk would give.

#include "lzw/lzw.h"

#include <bit>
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
constexpr int32_t LZW_HASH_REBUILD = 1 << (LZW_HASH_BITS - 1);
constexpr uint32_t LZW_NO_KEY = 0xFFFFFFFFu;
// A guess is (code << 9) | byte; the byte field of "no guess" matches no byte.
constexpr uint32_t LZW_NO_GUESS = 0x1FF;
constexpr int32_t LZW_CODE_WORDS = LZW_CODES / 64;

struct LzwString {
  uint32_t pos;  // where the entry's string lies in the output
  uint32_t len;  // 0: not handed out
};

struct LzwState {
  uint16_t free_codes[LZW_CODES + 1];  // positions 257..8192; 8192 holds 8192
  int32_t next_pos;
  // Compressor: entries that nothing extends. Expander: codes that no
  // handed-out entry has as prefix (codes not handed out included).
  uint64_t unextended[LZW_CODE_WORDS];

  // Compressor.
  bool full;
  uint32_t key[LZW_CODES];         // (extended code << 8) | byte; LZW_NO_KEY when free or never found
  uint16_t parent[LZW_CODES];      // the code each entry extends
  uint16_t extensions[LZW_CODES];  // entries that extend this code
  uint32_t guess[LZW_CODES];       // per code, its extension found or added last
  // Open addressing over the entry keys: slot_key and slot_code side by side,
  // so a probe reads both at once. A prune leaves its freed codes' slots
  // behind; they are told apart by the code's own key, which no longer
  // matches, and reused by the next insert of their key. The table is
  // rebuilt once live and left-behind slots fill half of it.
  uint32_t slot_key[LZW_HASH_MASK + 1];  // LZW_NO_KEY = empty
  uint16_t slot_code[LZW_HASH_MASK + 1];
  int32_t slots_used;

  // Expander.
  int32_t prefix[LZW_CODES];  // -1: not handed out
  int32_t uses[LZW_CODES];    // handed-out entries whose prefix is this code
  LzwString strings[LZW_CODES];
};

LzwState g;

// The coder's working registers, local to one call so that they stay in
// machine registers; the helpers below are all inlined into the call.
struct LzwCursor {
  uint8_t* out_base;
  uint8_t* out;
  uint32_t out_count;
  uint32_t out_limit;
  int32_t result;
  bool dropped;  // a byte was refused: the call ends with 0
  int32_t width;
  // Compressor.
  bool started;
  int32_t max_code;
  int32_t current;
  uint64_t bit_acc;
  int32_t bit_pos;
  // Expander.
  const uint8_t* in;
  int32_t in_left;
  uint64_t in_acc;  // bits read but not yet taken
  int32_t in_bits;
};

uint32_t lzw_effective_limit(uint32_t limit) {
  if (limit == 0) return LZW_NO_LIMIT;
  return limit < LZW_RESULT_CAP ? limit : LZW_RESULT_CAP;
}

void lzw_reset_free_codes() {
  for (int32_t p = LZW_FIRST_ENTRY; p <= LZW_CODES; ++p) g.free_codes[p] = static_cast<uint16_t>(p);
  g.next_pos = LZW_FIRST_ENTRY;
}

// Without branches: whether a count dropped to 0 is not predictable. Marks
// on codes below 257 are harmless; the listing drops them.
inline void lzw_mark_if(int32_t code, bool on) {
  g.unextended[code >> 6] |= static_cast<uint64_t>(on) << (code & 63);
}
inline void lzw_unmark(int32_t code) { g.unextended[code >> 6] &= ~(uint64_t{1} << (code & 63)); }

// Moves the marked codes of 257..8191 to the end of free_codes in ascending
// order and returns the position of the first.
int32_t lzw_list_marked() {
  // Codes 0..256 are never entries.
  for (int32_t i = 0; i < (LZW_FIRST_ENTRY >> 6); ++i) g.unextended[i] = 0;
  g.unextended[LZW_FIRST_ENTRY >> 6] &= ~((uint64_t{1} << (LZW_FIRST_ENTRY & 63)) - 1);
  int32_t count = 0;
  for (uint64_t w : g.unextended) count += std::popcount(w);
  int32_t pos = LZW_CODES - count;
  for (int32_t i = 0, p = pos; i < LZW_CODE_WORDS; ++i) {
    for (uint64_t w = g.unextended[i]; w != 0; w &= w - 1) {
      g.free_codes[p++] = static_cast<uint16_t>(i * 64 + std::countr_zero(w));
    }
  }
  return pos;
}

LzwCursor lzw_reset_output(uint8_t* dst, uint32_t limit) {
  LzwCursor k{};
  k.out_base = dst;
  k.out = dst;
  k.out_limit = limit;
  return k;
}

inline void lzw_put_byte(LzwCursor& k, uint8_t v) {
  if (k.out_count >= k.out_limit) {
    k.result = 0;
    k.dropped = true;
    return;
  }
  *k.out++ = v;
  ++k.out_count;
  ++k.result;
}

// ---- compressor ------------------------------------------------------------

LzwCursor lzw_reset_compressor(uint8_t* dst, uint32_t limit) {
  for (int32_t c = 0; c < LZW_CODES; ++c) {
    g.key[c] = LZW_NO_KEY;
    g.guess[c] = LZW_NO_GUESS;
  }
  std::memset(g.extensions, 0, sizeof g.extensions);
  std::memset(g.unextended, 0, sizeof g.unextended);
  std::memset(g.slot_key, 0xFF, sizeof g.slot_key);
  g.slots_used = 0;
  lzw_reset_free_codes();
  g.full = false;
  LzwCursor k = lzw_reset_output(dst, limit);
  k.started = true;
  return k;
}

inline uint32_t lzw_key(int32_t code, int32_t byte) {
  return (static_cast<uint32_t>(code) << 8) | static_cast<uint32_t>(byte);
}

inline uint32_t lzw_home_slot(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - LZW_HASH_BITS); }

// True with the slot of key's entry, or false with the slot where it goes.
// The table is never more than half full, so the probe ends.
inline bool lzw_lookup(uint32_t key, uint32_t& slot) {
  uint32_t s = lzw_home_slot(key);
  uint32_t reuse = LZW_NO_KEY;
  for (;;) {
    uint32_t k = g.slot_key[s];
    if (k == key) {
      if (g.key[g.slot_code[s]] == key) {
        slot = s;
        return true;
      }
      if (reuse == LZW_NO_KEY) reuse = s;
    } else if (k == LZW_NO_KEY) {
      slot = reuse != LZW_NO_KEY ? reuse : s;
      return false;
    }
    s = (s + 1) & LZW_HASH_MASK;
  }
}

void lzw_rebuild_slots() {
  std::memset(g.slot_key, 0xFF, sizeof g.slot_key);
  g.slots_used = 0;
  for (int32_t c = LZW_FIRST_ENTRY; c < LZW_CODES; ++c) {
    uint32_t key = g.key[c];
    if (key == LZW_NO_KEY) continue;
    uint32_t s = lzw_home_slot(key);
    while (g.slot_key[s] != LZW_NO_KEY) s = (s + 1) & LZW_HASH_MASK;
    g.slot_key[s] = key;
    g.slot_code[s] = static_cast<uint16_t>(c);
    ++g.slots_used;
  }
}

// found/slot: what lzw_lookup gave for this extension since the table last
// changed.
inline void lzw_add_extension(int32_t code, int32_t byte, bool found, uint32_t slot) {
  if (g.next_pos > LZW_LAST_CODE) return;
  int32_t n = g.free_codes[g.next_pos++];
  g.parent[n] = static_cast<uint16_t>(code);
  lzw_mark_if(n, true);
  ++g.extensions[code];
  lzw_unmark(code);
  if (!found) {
    uint32_t key = lzw_key(code, byte);
    g.key[n] = key;
    g.guess[code] = (static_cast<uint32_t>(n) << 9) | static_cast<uint32_t>(byte);
    g.slots_used += g.slot_key[slot] == LZW_NO_KEY;
    g.slot_key[slot] = key;
    g.slot_code[slot] = static_cast<uint16_t>(n);
    if (g.slots_used > LZW_HASH_REBUILD) lzw_rebuild_slots();
  }
  // else an older entry has this key and stays the one found; n is never
  // found, never extended, and goes with the next prune.
  if (g.next_pos > LZW_LAST_CODE) g.full = true;
}

inline bool lzw_find_extension(LzwCursor& k, int32_t byte, uint32_t& slot) {
  uint32_t guess = g.guess[k.current];
  if ((guess & LZW_NO_GUESS) == static_cast<uint32_t>(byte)) {
    k.current = static_cast<int32_t>(guess >> 9);
    return true;
  }
  if (!lzw_lookup(lzw_key(k.current, byte), slot)) return false;
  uint16_t found = g.slot_code[slot];
  g.guess[k.current] = (static_cast<uint32_t>(found) << 9) | static_cast<uint32_t>(byte);
  k.current = found;
  return true;
}

inline void lzw_put_code(LzwCursor& k, int32_t code) {
  if (code < 0) {
    // The last partial byte, and any whole ones still gathered.
    for (; k.bit_pos > 0; k.bit_pos -= 8, k.bit_acc >>= 8) lzw_put_byte(k, static_cast<uint8_t>(k.bit_acc));
    k.bit_pos = 0;
    return;
  }
  k.bit_acc |= static_cast<uint64_t>(static_cast<uint32_t>(code) & ((1u << k.width) - 1)) << k.bit_pos;
  k.bit_pos += k.width;
  if (k.bit_pos < 32) return;
  if (k.out_limit - k.out_count >= 4) {
    k.out[0] = static_cast<uint8_t>(k.bit_acc);
    k.out[1] = static_cast<uint8_t>(k.bit_acc >> 8);
    k.out[2] = static_cast<uint8_t>(k.bit_acc >> 16);
    k.out[3] = static_cast<uint8_t>(k.bit_acc >> 24);
    k.out += 4;
    k.out_count += 4;
    k.result += 4;
  } else {
    for (int32_t i = 0; i < 4; ++i) lzw_put_byte(k, static_cast<uint8_t>(k.bit_acc >> (8 * i)));
  }
  k.bit_acc >>= 32;
  k.bit_pos -= 32;
}

void lzw_prune_leaves() {
  int32_t pos = lzw_list_marked();
  for (int32_t p = pos; p < LZW_CODES; ++p) {
    int32_t c = g.free_codes[p];
    int32_t up = g.parent[c];
    // Left unmarked until the code is handed out again; an entry whose
    // extensions all go now is a leaf for the next prune.
    lzw_unmark(c);
    lzw_mark_if(up, --g.extensions[up] == 0);
    uint32_t guess = g.guess[up];
    g.guess[up] = (guess >> 9) == static_cast<uint32_t>(c) ? LZW_NO_GUESS : guess;
    g.guess[c] = LZW_NO_GUESS;
    g.key[c] = LZW_NO_KEY;
  }
  g.next_pos = pos;
  if (pos < LZW_CODES) g.full = false;
}

inline int32_t lzw_next_code() {
  return g.next_pos <= LZW_LAST_CODE ? g.free_codes[g.next_pos] : LZW_CODES;
}

inline void lzw_encode_byte(LzwCursor& k, int32_t b) {
  if (k.started) {
    k.bit_acc = 0;
    k.bit_pos = 0;
    k.width = LZW_START_WIDTH;
    k.max_code = (1 << LZW_START_WIDTH) - 1;
    k.current = b;
    k.started = false;
    return;
  }
  if (b < 0) {
    lzw_put_code(k, k.current);
    lzw_put_code(k, -1);
    return;
  }
  uint32_t slot = 0;
  if (g.full) {
    // current is a single byte here: the add that took the last code was
    // followed by current = b.
    lzw_put_code(k, k.current);
    lzw_put_code(k, LZW_ESCAPE);
    lzw_put_code(k, LZW_SUB_PRUNE);
    lzw_prune_leaves();
    bool found = lzw_lookup(lzw_key(k.current, b), slot);
    lzw_add_extension(k.current, b, found, slot);
    k.current = b;
    return;
  }
  if (lzw_find_extension(k, b, slot)) return;
  lzw_put_code(k, k.current);
  lzw_add_extension(k.current, b, false, slot);
  k.current = b;
  if (k.width < LZW_MAX_WIDTH && lzw_next_code() > k.max_code) {
    lzw_put_code(k, LZW_ESCAPE);
    lzw_put_code(k, LZW_SUB_WIDEN);
    ++k.width;
    k.max_code = (1 << k.width) - 1;
  }
}

// ---- expander --------------------------------------------------------------

LzwCursor lzw_reset_expander(uint8_t* dst, const uint8_t* src, int32_t len, uint32_t limit) {
  for (int32_t c = 0; c < LZW_CODES; ++c) g.prefix[c] = -1;
  std::memset(g.uses, 0, sizeof g.uses);
  std::memset(g.strings, 0, sizeof g.strings);
  std::memset(g.unextended, 0xFF, sizeof g.unextended);
  lzw_reset_free_codes();
  LzwCursor k = lzw_reset_output(dst, limit);
  k.width = LZW_START_WIDTH;
  k.in = src;
  k.in_left = len;
  return k;
}

inline bool lzw_get_byte(LzwCursor& k) {
  if (k.in_left <= 0) return false;
  k.in_acc |= static_cast<uint64_t>(*k.in++) << k.in_bits;
  k.in_bits += 8;
  --k.in_left;
  return true;
}

// The next code, or -1 when the input holds no further complete code.
inline int32_t lzw_get_code(LzwCursor& k) {
  while (k.in_bits < k.width) {
    if (!lzw_get_byte(k)) return -1;
  }
  uint32_t code = static_cast<uint32_t>(k.in_acc) & ((1u << k.width) - 1);
  k.in_acc >>= k.width;
  k.in_bits -= k.width;
  return static_cast<int32_t>(code);
}

// Appends n bytes from earlier output at from (from + n never passes the
// write position). What does not fit the limit is cut and the call fails.
inline bool lzw_put_copy(LzwCursor& k, uint32_t from, uint32_t n) {
  uint32_t room = k.out_limit - k.out_count;
  if (n > room) {
    std::memcpy(k.out, k.out_base + from, room);
    k.out += room;
    k.out_count = k.out_limit;
    k.result = 0;
    k.dropped = true;
    return false;
  }
  std::memcpy(k.out, k.out_base + from, n);
  k.out += n;
  k.out_count += n;
  k.result += static_cast<int32_t>(n);  // out_limit keeps result within int32
  return true;
}

// The entry for the previous string, which lies at prev_pos with prev_len
// bytes and is followed in the output by the byte the entry appends.
inline bool lzw_add_entry(int32_t prev, uint32_t prev_pos, uint32_t prev_len) {
  if (g.next_pos > LZW_LAST_CODE) return true;
  // A prune freed the previous string: only a damaged stream goes on from it.
  if (prev >= LZW_FIRST_ENTRY && g.strings[prev].len == 0) return false;
  int32_t n = g.free_codes[g.next_pos++];
  g.prefix[n] = prev;
  g.strings[n] = {prev_pos, prev_len + 1};
  ++g.uses[prev];
  lzw_unmark(prev);
  return true;
}

void lzw_release_leaves() {
  // Listed before any release: an entry that a release leaves unused waits
  // for the next prune.
  int32_t pos = lzw_list_marked();
  for (int32_t p = pos; p < LZW_CODES; ++p) {
    int32_t c = g.free_codes[p];
    int32_t up = g.prefix[c];
    if (up >= 0) lzw_mark_if(up, --g.uses[up] == 0);
    g.prefix[c] = -1;
    g.strings[c].len = 0;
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
  LzwCursor k = lzw_reset_compressor(dst, lzw_effective_limit(limit));
  lzw_encode_byte(k, src[0]);
  int32_t i = 1;
  while (i < len && !k.dropped) {
    // The common step, a string that goes on as it did last time, in a
    // tight loop; everything else in lzw_encode_byte.
    if (!g.full) {
      int32_t cur = k.current;
      for (uint32_t guess; i < len && ((guess = g.guess[cur]) & LZW_NO_GUESS) == src[i]; ++i) {
        cur = static_cast<int32_t>(guess >> 9);
      }
      k.current = cur;
      if (i == len) break;
    }
    lzw_encode_byte(k, src[i++]);
  }
  if (!k.dropped) lzw_encode_byte(k, -1);
  return k.result;
}

int32_t lzw_expand(uint8_t* dst, const uint8_t* src, int32_t len, uint32_t limit) {
  if (len < 0) return 0;
  if (limit >= 1 && limit < static_cast<uint32_t>(LZW_UNCODED_BELOW)) {
    // Stored uncoded: the limit alone says so.
    int32_t n = len < static_cast<int32_t>(limit) ? len : static_cast<int32_t>(limit);
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
    return n;
  }
  LzwCursor k = lzw_reset_expander(dst, src, len, lzw_effective_limit(limit));

  int32_t code = lzw_get_code(k);
  if (code < 0 || code > 255) return 0;  // no code at all, or not a byte
  lzw_put_byte(k, static_cast<uint8_t>(code));
  int32_t prev = code;
  uint32_t prev_pos = 0;
  uint32_t prev_len = 1;

  for (;;) {
    code = lzw_get_code(k);
    if (code < 0) break;
    if (code == LZW_ESCAPE) {
      int32_t sub = lzw_get_code(k);
      if (sub == LZW_SUB_WIDEN) {
        if (++k.width > LZW_READ_WIDTH_CAP) return 0;
      } else if (sub == LZW_SUB_PRUNE) {
        lzw_release_leaves();
      } else {
        return 0;
      }
      continue;
    }
    if (code > LZW_LAST_CODE) return 0;

    uint32_t pos = k.out_count;
    uint32_t len_now;
    if (code < LZW_ESCAPE) {
      lzw_put_byte(k, static_cast<uint8_t>(code));
      if (k.dropped) return 0;
      len_now = 1;
    } else if (g.strings[code].len != 0) {
      len_now = g.strings[code].len;
      if (!lzw_put_copy(k, g.strings[code].pos, len_now)) return 0;
    } else if (g.next_pos <= LZW_LAST_CODE && code == g.free_codes[g.next_pos]) {
      // The code being defined by this very step: the previous string
      // followed by its own first byte.
      len_now = prev_len + 1;
      if (!lzw_put_copy(k, prev_pos, prev_len)) return 0;
      lzw_put_byte(k, k.out_base[prev_pos]);
      if (k.dropped) return 0;
    } else {
      return 0;  // not handed out
    }
    if (!lzw_add_entry(prev, prev_pos, prev_len)) return 0;
    prev = code;
    prev_pos = pos;
    prev_len = len_now;
  }
  return k.result;
}
