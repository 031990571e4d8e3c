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
// - The compressor finds the entry for (code, byte) in a table indexed by
//   both bytes when the code is a byte, else in one of eight ways under the
//   code, picked by the byte, and past those in an open-addressing hash,
//   instead of walking the code's chain of extensions. What the first two
//   give is checked against the key of the entry found, so a prune clears
//   only the keys of the codes it frees and never touches those tables.
//   Each byte of a string costs one load that the next byte's lookup waits
//   for. A chain holds the same byte twice only when a prune has just
//   re-added an extension that survived it; the newer copy can never be
//   found, so it stays a leaf and goes with the next prune. The tables keep
//   only the older entry.
// - A prune frees exactly the entries that had no extension when it began:
//   the compressor counts each entry's extensions, the expander keeps a bit
//   per code. No tree walk (and no recursion) is needed, and the freed codes
//   come out in ascending order.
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

// A longer entry's extensions go to one of eight ways under it, chosen by
// the low bits of the byte; those that find their way taken go to an
// open-addressing table of codes, keyed by (code << 8) | byte: 16384 slots
// for at most 7935 keys.
constexpr int32_t LZW_WAY_BITS = 3;
constexpr uint32_t LZW_PAIRS = 256 * 256;
constexpr uint32_t LZW_WAYS = 1u << LZW_WAY_BITS;
constexpr int32_t LZW_SLOT_BITS = 14;
constexpr uint32_t LZW_SLOT_MASK = (1u << LZW_SLOT_BITS) - 1;
constexpr uint32_t LZW_STAGE_BYTES = 4096;
constexpr int32_t LZW_CODE_WORDS = LZW_CODES / 64;

struct LzwString {
  uint32_t pos;  // where the entry's string lies in the output
  uint32_t len;  // 0: not handed out
};

struct LzwState {
  uint16_t free_codes[LZW_CODES + 1];  // positions 257..8192; 8192 holds 8192
  int32_t next_pos;
  // Expander: codes that no handed-out entry has as prefix (codes not
  // handed out included).
  uint64_t unextended[LZW_CODE_WORDS];

  // Compressor. Each handed-out entry is found through exactly one of
  // pair (entries that extend a byte), way (entries that extend a longer
  // one) or slot (those whose way was taken), unless an older entry has its
  // key. Pair and way are never cleaned: a code found there is the entry
  // only when its key says so, so a prune or a reset need not touch them.
  bool full;
  // The tables below are all 0 at program start; after the first call
  // the ones that must be are reset in full.
  bool used;
  // One word per code (layout at LZW_KEY_BITS): its key, and the counts
  // that a lookup or an add needs just after reading that key.
  uint32_t key[LZW_CODES];
  // Below LZW_PAIRS, by the key of a byte's extension: that extension. Above,
  // by lzw_way_link: a longer entry's extension in that way.
  uint16_t link[LZW_PAIRS + LZW_CODES * LZW_WAYS];
  uint8_t overflow[LZW_CODES];  // extensions of this code in slot; at most 255
  // Linear probing with no deleted markers: a prune takes its freed codes
  // out and moves later codes of the same run back, so a probe still ends
  // at the first empty slot.
  uint16_t slot[LZW_SLOT_MASK + 1];  // 0: empty
  uint8_t stage[LZW_STAGE_BYTES + 8];  // output not yet under the limit

  // Expander.
  int32_t prefix[LZW_CODES];  // -1: not handed out
  int32_t uses[LZW_CODES];    // handed-out entries whose prefix is this code
  LzwString strings[LZW_CODES];
};

LzwState g;

// The expander's working registers, local to one call so that they stay in
// machine registers; the helpers below are all inlined into the call.
struct LzwCursor {
  uint8_t* out_base;
  uint8_t* out;
  uint32_t out_count;
  uint32_t out_limit;
  int32_t result;
  bool dropped;  // a byte was refused: the call ends with 0
  int32_t width;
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

// The word of a code in key: bits 0-20 (code << 8) | byte of a handed-out
// entry, or LZW_NO_KEY, which no lookup asks for (the escape is never
// extended), so that a stale or empty (0) link matches nothing; bits 21-29
// the entries that extend the code (a byte's count may wrap into bit 30 and
// beyond: it is never read); bit 30 the entry is in slot; bit 31 some
// extension of the code is.
constexpr uint32_t LZW_KEY_BITS = 21;
constexpr uint32_t LZW_KEY_MASK = (1u << LZW_KEY_BITS) - 1;
constexpr uint32_t LZW_ONE_EXTENSION = 1u << LZW_KEY_BITS;
constexpr uint32_t LZW_EXTENSION_MASK = 0x1FFu << LZW_KEY_BITS;
constexpr uint32_t LZW_IN_SLOT = 1u << 30;
constexpr uint32_t LZW_HAS_SLOT = 1u << 31;
constexpr uint32_t LZW_NO_KEY = static_cast<uint32_t>(LZW_ESCAPE) << 8;

inline bool lzw_key_is(uint32_t word, uint32_t key) { return ((word ^ key) & LZW_KEY_MASK) == 0; }

inline uint32_t lzw_key(uint32_t code, uint32_t byte) { return (code << 8) | byte; }
inline uint32_t lzw_way_link(uint32_t code, uint32_t byte) {
  return LZW_PAIRS + code * LZW_WAYS + (byte & (LZW_WAYS - 1));
}

// The bit packer's state, local to one call: inlined helpers take it by
// reference, and nothing out of line sees it, so the compiler may keep it
// in registers.
struct LzwBits {
  uint64_t acc;    // bits not yet stored as whole bytes
  uint32_t pos;    // bits in acc, 0 to 7 between codes
  uint32_t fill;   // complete bytes in the stage
  uint32_t width;  // current code width
};

// Where the stage goes; touched only when the stage is emptied.
struct LzwSink {
  uint8_t* out;
  uint32_t room;  // bytes the limit still allows
  int32_t result;
};

void lzw_reset_compressor() {
  // Zero pages that a call never writes are never faulted in; link needs
  // no reset at all, since no key matches yet.
  for (uint32_t& word : g.key) word = LZW_NO_KEY;
  if (g.used) {
    std::memset(g.overflow, 0, sizeof g.overflow);
    std::memset(g.slot, 0, sizeof g.slot);
  }
  g.used = true;
  lzw_reset_free_codes();
  g.full = false;
}

inline uint32_t lzw_home_slot(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - LZW_SLOT_BITS); }

// The slot that holds the entry for key, or else the empty slot where it
// goes. The table is never more than half full, so the probe ends.
inline uint32_t lzw_probe(uint32_t key) {
  uint32_t s = lzw_home_slot(key);
  for (uint32_t c; (c = g.slot[s]) != 0 && !lzw_key_is(g.key[c], key);) s = (s + 1) & LZW_SLOT_MASK;
  return s;
}

// Empties slot s and closes the gap: a later code of the run moves back
// into it when its own probe passes s.
void lzw_remove_slot(uint32_t s) {
  for (uint32_t j = (s + 1) & LZW_SLOT_MASK;; j = (j + 1) & LZW_SLOT_MASK) {
    uint32_t c = g.slot[j];
    if (c == 0) break;
    if (((j - lzw_home_slot(g.key[c] & LZW_KEY_MASK)) & LZW_SLOT_MASK) >= ((j - s) & LZW_SLOT_MASK)) {
      g.slot[s] = static_cast<uint16_t>(c);
      s = j;
    }
  }
  g.slot[s] = 0;
}

// The extension of entry code (257 or more) by byte that is not in its
// way, 0 when there is none.
[[gnu::noinline]] uint32_t lzw_find_overflow(uint32_t code, uint32_t byte) {
  return g.slot[lzw_probe(lzw_key(code, byte))];
}

[[gnu::noinline]] void lzw_add_overflow(uint32_t code, uint32_t key, uint32_t n) {
  g.slot[lzw_probe(key)] = static_cast<uint16_t>(n);
  ++g.overflow[code];
  g.key[code] |= LZW_HAS_SLOT;
  g.key[n] |= LZW_IN_SLOT;
}

// Hands out the next code for the extension of code by byte, which the
// lookup did not find. When an older entry has the same key (a prune has
// just kept it), it stays the one found, and the new one, never found and
// never extended, goes with the next prune.
inline void lzw_add_extension(uint32_t code, uint32_t byte) {
  if (g.next_pos > LZW_LAST_CODE) return;
  uint32_t n = g.free_codes[g.next_pos++];
  uint32_t key = lzw_key(code, byte);
  // Whether code is a byte is not predictable: selects, not branches. A
  // byte's link is taken only by a live entry of the same key, a longer
  // entry's way by any live extension of code in that way. The link is read
  // before n's key is set, since it may still name n from an earlier life.
  uint32_t root = code < LZW_ESCAPE;
  uint32_t at = root ? key : lzw_way_link(code, byte);
  uint32_t match = root ? LZW_KEY_MASK : LZW_KEY_MASK ^ 0xFFu ^ (LZW_WAYS - 1);
  uint32_t old = g.link[at];
  uint32_t taken = ((g.key[old] ^ key) & match) == 0;
  g.key[n] = key;
  g.key[code] += LZW_ONE_EXTENSION;
  if (g.next_pos > LZW_LAST_CODE) g.full = true;
  g.link[at] = static_cast<uint16_t>(taken ? old : n);
  if ((taken & (root ^ 1)) != 0) lzw_add_overflow(code, key, n);
}

[[gnu::noinline]] void lzw_forget_overflow(uint32_t code, uint32_t key) {
  lzw_remove_slot(lzw_probe(key));
  if (--g.overflow[code] == 0) g.key[code] &= ~LZW_HAS_SLOT;
}

// Frees entry c. Links may go on naming it: its cleared key stops them
// matching. The slot table must not keep it, since its probes end at the
// first empty slot; every code still in it keeps its key.
inline void lzw_forget(uint32_t c) {
  uint32_t word = g.key[c];
  uint32_t key = word & LZW_KEY_MASK;
  uint32_t code = key >> 8;
  g.key[code] -= LZW_ONE_EXTENSION;
  if ((word & LZW_IN_SLOT) != 0) lzw_forget_overflow(code, key);
  g.key[c] = LZW_NO_KEY;
}

// Codes are gathered in the stage, eight bytes stored at a time: the bytes
// past the complete ones are scratch that the next code overwrites, so no
// branch depends on how many bytes a code completes. The stage goes to the
// caller's buffer, under the limit, whenever it fills and at the end.
// False when the limit cut it: the call ends with 0.
[[gnu::noinline]] bool lzw_flush_stage(LzwSink& s, uint32_t n) {
  uint32_t m = n < s.room ? n : s.room;
  std::memcpy(s.out, g.stage, m);
  s.out += m;
  s.room -= m;
  s.result += static_cast<int32_t>(m);  // the limit keeps result within int32
  return m == n;
}

// Every code written fits the width (a widening follows each code that
// reaches the limit of the old one), so no masking is needed.
[[nodiscard]] inline bool lzw_put_code(LzwSink& s, LzwBits& w, uint32_t code) {
  w.acc |= static_cast<uint64_t>(code) << w.pos;
  w.pos += w.width;
  uint8_t* at = g.stage + w.fill;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &w.acc, sizeof w.acc);
  } else {
    for (int32_t i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(w.acc >> (8 * i));
  }
  uint32_t n = w.pos >> 3;
  w.fill += n;
  w.acc >>= 8 * n;
  w.pos &= 7;
  if (w.fill < LZW_STAGE_BYTES) return true;
  uint32_t full = w.fill;
  w.fill = 0;
  return lzw_flush_stage(s, full);
}

void lzw_prune_leaves() {
  // A prune runs only with every code handed out, so the entries that
  // nothing extends are exactly those with no extension counted. Listed in
  // ascending order before any is freed: an entry whose extensions all go
  // now is a leaf for the next prune. The list is gathered at positions
  // 257.., all taken, then moved to the end.
  uint16_t* list = g.free_codes + LZW_FIRST_ENTRY;
  int32_t count = 0;
  int32_t c = LZW_FIRST_ENTRY;
  for (; c + 4 <= LZW_CODES; c += 4) {
    for (int32_t i = c; i < c + 4; ++i) {
      list[count] = static_cast<uint16_t>(i);
      count += (g.key[i] & LZW_EXTENSION_MASK) == 0;
    }
  }
  for (; c < LZW_CODES; ++c) {
    list[count] = static_cast<uint16_t>(c);
    count += (g.key[c] & LZW_EXTENSION_MASK) == 0;
  }
  int32_t pos = LZW_CODES - count;
  std::memmove(g.free_codes + pos, list, static_cast<size_t>(count) * sizeof *list);
  for (int32_t p = pos; p < LZW_CODES; ++p) lzw_forget(g.free_codes[p]);
  g.next_pos = pos;
  if (count > 0) g.full = false;
}

// The byte after the add that took the last code, once the one-byte string
// in hand and the prune escape are written: prunes, then extends the string
// by byte with no lookup and no widening.
[[gnu::noinline]] void lzw_prune_step(uint32_t cur, uint32_t byte) {
  lzw_prune_leaves();
  lzw_add_extension(cur, byte);
}

// The end of the input: writes the string in hand and the last partial byte.
inline int32_t lzw_finish(LzwSink& s, LzwBits& w, uint32_t cur) {
  if (!lzw_put_code(s, w, cur)) return 0;
  if (w.pos > 0) g.stage[w.fill++] = static_cast<uint8_t>(w.acc);
  return lzw_flush_stage(s, w.fill) ? s.result : 0;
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
  lzw_reset_compressor();
  LzwSink s{dst, lzw_effective_limit(limit), 0};
  LzwBits w{0, 0, 0, LZW_START_WIDTH};
  // Before the first prune the codes go out in order, so the code handed
  // out next is next_pos, and the widenings all come before that prune.
  uint32_t widen_after = (1u << LZW_START_WIDTH) - 1;
  // The byte loop keeps its state in locals. The first byte of a string
  // looks up the link of the pair, every further byte one way, checked
  // against the key of the entry found there; the slots only for entries
  // that have some.
  const uint8_t* p = src + 1;
  const uint8_t* const end = src + len;
  uint32_t cur = src[0];
  while (p != end) {
    uint32_t b = *p++;
    uint32_t next = g.link[lzw_key(cur, b)];
    uint32_t word = g.key[next];
    if (lzw_key_is(word, lzw_key(cur, b))) {
      for (;;) {
        // word is cur's.
        cur = next;
        if (p == end) return lzw_finish(s, w, cur);
        b = *p++;
        // An entry that nothing extends needs no lookup.
        if ((word & LZW_EXTENSION_MASK) == 0) break;
        uint32_t cur_word = word;
        next = g.link[lzw_way_link(cur, b)];
        word = g.key[next];
        if (lzw_key_is(word, lzw_key(cur, b))) continue;
        if ((cur_word & LZW_HAS_SLOT) == 0) break;
        next = lzw_find_overflow(cur, b);
        if (next == 0) break;
        word = g.key[next];
      }
    }
    if (!lzw_put_code(s, w, cur)) return 0;
    lzw_add_extension(cur, b);
    if (static_cast<uint32_t>(g.next_pos) > widen_after) {
      // The escape goes out in the old width.
      if (!lzw_put_code(s, w, LZW_ESCAPE) || !lzw_put_code(s, w, LZW_SUB_WIDEN)) return 0;
      ++w.width;
      widen_after = w.width < LZW_MAX_WIDTH ? (1u << w.width) - 1 : ~0u;
    }
    cur = b;
    while (g.full && p != end) {
      b = *p++;
      if (!lzw_put_code(s, w, cur) || !lzw_put_code(s, w, LZW_ESCAPE) || !lzw_put_code(s, w, LZW_SUB_PRUNE)) {
        return 0;
      }
      lzw_prune_step(cur, b);
      cur = b;
    }
  }
  return lzw_finish(s, w, cur);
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
