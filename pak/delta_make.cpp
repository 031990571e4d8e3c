// Delta blobs, the maker's half: the matcher that writes a blob; contracts
// in delta.h. Only the makers' tool links it. zlib's memory comes from
// sys_alloc like every other block.
#include "pak/delta.h"
#include "pak/delta_internal.h"
#include "pak/pak_internal.h"
#include "pak/vf.h"

#include "kit/scope.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t MAKER_WINDOW = 4194304;     // the new pack's sliding window
constexpr int32_t MAKER_OUT_SIZE = 65536;     // the body's write buffer
constexpr int64_t FIRST_STEP = 4096;          // the first read of a match's extension
// The rolling hash: a polynomial in this odd multiplier, modulo 2^64.
constexpr uint64_t ROLL_MUL = 0x9E3779B97F4A7C15ull;

// Version 2's near matching. Equal bytes in a run this long end a stretch
// of changed bytes (an ADD) and go as a copy; a stretch is given up once
// more than NEAR_GIVE_UP of its bytes and more than half of them changed;
// a stretch of NEAR_PENDING bytes that still mostly agrees goes out as it is.
constexpr int32_t NEAR_RUN = 32;
constexpr int32_t NEAR_GIVE_UP = 16;
constexpr int32_t NEAR_PENDING = 4096;
// Where the old and new bytes part, the old data is looked for again within
// RESYNC_SPAN new bytes and RESYNC_BACK old bytes either side, keyed by
// RESYNC_GRAM equal bytes; a place is taken where RESYNC_AGREE of the next
// RESYNC_CMP bytes (or as many of RESYNC_MIN or more as the packs hold) agree.
constexpr int32_t RESYNC_SPAN = 4096;
constexpr int32_t RESYNC_BACK = 2048;
constexpr int32_t RESYNC_GRAM = 12;
constexpr int32_t RESYNC_MIN = 64;
constexpr int32_t RESYNC_AGREE = 224;
constexpr int32_t RESYNC_CMP = 256;   // compared at most, per candidate
constexpr int32_t RESYNC_TRIES = 32;  // candidates per new position
constexpr int32_t RESYNC_BITS = 12;
constexpr int32_t RESYNC_OLD = RESYNC_SPAN + 2 * RESYNC_BACK + RESYNC_CMP;
// The maker's packed part: room beyond a segment part's bound, so a full
// buffer means a fault, not a tight fit.
constexpr int32_t MAKER_PACKED = DELTA_SEG_PACKED + 1024;
constexpr int32_t MAX_OP_SIZE = 11;  // tag and two varints

bool write_all(FileHandle h, const uint8_t* buf, int32_t len) {
  return len <= 0 || vf_write(h, buf, len) == len;
}

uint64_t mix(uint64_t h) {
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

uint64_t poly_hash(const uint8_t* p, int32_t n) {
  uint64_t h = 0;
  for (int32_t i = 0; i < n; ++i) h = h * ROLL_MUL + p[i];
  return h;
}

int32_t put_varint(uint8_t* p, uint64_t v) {
  int32_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<uint8_t>(v);
  return n;
}

uint64_t gram_hash(const uint8_t* p) {
  uint64_t a;
  uint32_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 4);
  return ((a * ROLL_MUL) ^ (static_cast<uint64_t>(b) * 0xC2B2AE3D27D4EB4Full)) >>
         (64 - RESYNC_BITS);
}

// Deflates in[0..len) into out[0..cap) through zs with flush: Z_BLOCK
// ends a deflate block there (the coder's tables then fit what follows),
// Z_SYNC_FLUSH ends a part, Z_FINISH the stream. The bytes written, or -1.
int32_t deflate_into(z_stream* zs, uint8_t* in, int32_t len, uint8_t* out, int32_t cap,
                     int flush) {
  zs->next_in = in;
  zs->avail_in = static_cast<uInt>(len);
  zs->next_out = out;
  zs->avail_out = static_cast<uInt>(cap);
  const int z = deflate(zs, flush);
  // With room to spare one call takes everything.
  if (flush == Z_FINISH ? z != Z_STREAM_END
                        : (z != Z_OK || zs->avail_in != 0 || zs->avail_out == 0))
    return -1;
  return cap - static_cast<int32_t>(zs->avail_out);
}

// Version 2's segment being filled, and its three streams.
struct Segment {
  uint8_t* raw[3] = {};     // ops (DELTA_SEG_OPS), diff, literal (DELTA_SEG_DATA)
  int32_t len[3] = {};
  int32_t fed[3] = {};      // raw bytes given to the stream so far
  int32_t plen[3] = {};     // packed bytes of the part so far
  uint8_t* packed[3] = {};  // MAKER_PACKED each
  z_stream* zs = nullptr;   // three deflate streams
  int64_t old_end = 0;      // where the last COPY or ADD ended
};

// The old pack's blocks: an open-addressed table of (weak hash << 32 |
// block + 1), at most half full, and each block's strong hash. Identical
// blocks are entered once.
struct BlockIndex {
  uint64_t* slots = nullptr;
  uint64_t* strong = nullptr;
  uint64_t mask = 0;
  int32_t shift = 63;
  int32_t blocks = 0;
};

struct Maker {
  FileHandle out;
  FileHandle base;
  FileHandle result;
  int32_t block;
  int32_t base_size;
  int32_t result_size;
  DeltaProgress progress;
  void* context;
  BlockIndex index;
  uint64_t roll_out;  // ROLL_MUL^(block-1): the weight of the byte that leaves

  // The new pack's window: bytes nbase..nbase+nlen-1 of it.
  uint8_t* nbuf = nullptr;
  int64_t nbase = 0;
  int32_t nlen = 0;
  XXH3_state_t* result_hash = nullptr;
  uint8_t* obuf = nullptr;    // DELTA_PIECE_SIZE bytes of the old pack
  uint8_t* piece = nullptr;   // DELTA_MAX_PACKED: an insert's stream
  z_stream* zs = nullptr;

  // The body's output.
  uint8_t* wbuf = nullptr;
  int32_t wlen = 0;
  int64_t start = 0;
  int64_t body = 0;
  XXH3_state_t* body_hash = nullptr;

  int32_t version = DELTA_VERSION;
  Segment seg;
  uint8_t* pend = nullptr;     // NEAR_PENDING diff bytes of a changed stretch
  uint8_t* rold = nullptr;     // RESYNC_OLD bytes of the old pack
  int32_t* rhead = nullptr;    // 2^RESYNC_BITS chain heads
  int32_t* rchain = nullptr;   // RESYNC_OLD links

  // A copy not yet written, so that adjacent ones become one.
  int64_t copy_off = 0;
  int64_t copy_len = 0;
  DeltaMakeInfo info{};

  uint8_t at(int64_t pos) const { return nbuf[pos - nbase]; }

  // Makes bytes from..to-1 of the new pack present (to - from <= MAKER_WINDOW,
  // from never before an earlier from): drops what lies before from, then
  // reads as much as fits.
  bool ensure(int64_t from, int64_t to) {
    if (to <= nbase + nlen) return true;
    const auto drop = static_cast<int32_t>(from - nbase);
    std::memmove(nbuf, nbuf + drop, static_cast<size_t>(nlen - drop));
    nlen -= drop;
    nbase = from;
    const auto want = static_cast<int32_t>(
        std::min<int64_t>(MAKER_WINDOW - nlen, result_size - (nbase + nlen)));
    if (want > 0) {
      if (!pak_vf_read_exact(result, nbuf + nlen, want)) return false;
      (void)XXH3_128bits_update(result_hash, nbuf + nlen, static_cast<size_t>(want));
      nlen += want;
    }
    return to <= nbase + nlen;
  }

  bool put(const uint8_t* data, int32_t len) {
    body += len;
    if (start + DELTA_HEADER_SIZE + body > INT32_MAX) return false;
    (void)XXH3_128bits_update(body_hash, data, static_cast<size_t>(len));
    if (wlen + len > MAKER_OUT_SIZE) {
      if (!write_all(out, wbuf, wlen)) return false;
      wlen = 0;
    }
    if (len > MAKER_OUT_SIZE) return write_all(out, data, len);
    std::memcpy(wbuf + wlen, data, static_cast<size_t>(len));
    wlen += len;
    return true;
  }

  bool put_op(uint8_t tag, int64_t a, int64_t b) {
    uint8_t op[DELTA_COPY_OP_SIZE];
    op[0] = tag;
    pak_write_u32le(op + 1, static_cast<uint32_t>(a));
    pak_write_u32le(op + 5, static_cast<uint32_t>(b));
    ++info.op_count;
    return put(op, DELTA_COPY_OP_SIZE);
  }

  bool flush_copy() {
    if (copy_len == 0) return true;
    info.copy_bytes += copy_len;
    const bool ok = version == DELTA_VERSION ? put_op(DELTA_OP_COPY, copy_off, copy_len)
                                             : seg_op(DELTA_OP_COPY, copy_off, copy_len);
    copy_len = 0;
    return ok;
  }

  // ---- version 2's segments ----

  // Gives kind k's raw bytes not yet given to its stream, with flush.
  bool feed(int32_t k, int flush) {
    const int32_t n = deflate_into(&seg.zs[k], seg.raw[k] + seg.fed[k], seg.len[k] - seg.fed[k],
                                   seg.packed[k] + seg.plen[k], MAKER_PACKED - seg.plen[k], flush);
    if (n < 0) return false;
    seg.fed[k] = seg.len[k];
    seg.plen[k] += n;
    return true;
  }

  // Writes the segment out: its head, then each kind's part.
  bool flush_segment(bool last) {
    if (!last && seg.len[0] == 0 && seg.len[1] == 0 && seg.len[2] == 0) return true;
    uint8_t head[DELTA_SEG_HEAD_SIZE];
    for (int32_t k = 0; k < 3; ++k) {
      // A kind with no bytes in a segment has no part, except in the last.
      if ((last || seg.len[k] > 0) && !feed(k, last ? Z_FINISH : Z_SYNC_FLUSH)) return false;
      if (seg.plen[k] > DELTA_SEG_PACKED) return false;
      pak_write_u32le(head + 8 * k, static_cast<uint32_t>(seg.len[k]));
      pak_write_u32le(head + 8 * k + 4, static_cast<uint32_t>(seg.plen[k]));
    }
    if (!put(head, DELTA_SEG_HEAD_SIZE)) return false;
    for (int32_t k = 0; k < 3; ++k) {
      if (!put(seg.packed[k], seg.plen[k])) return false;
    }
    info.insert_packed += seg.plen[2];
    for (int32_t k = 0; k < 3; ++k) seg.len[k] = seg.fed[k] = seg.plen[k] = 0;
    return true;
  }

  // Room for an operation and need bytes of kind (1 diff, 2 literal, 0
  // none): a new segment when the current one is full.
  bool seg_room(int32_t kind, int32_t need) {
    if (seg.len[0] + MAX_OP_SIZE <= DELTA_SEG_OPS &&
        (kind == 0 || seg.len[kind] + need <= DELTA_SEG_DATA))
      return true;
    return flush_segment(false);
  }

  // A COPY or ADD of old off..off+len-1 (len within a segment's room).
  bool seg_op(uint8_t tag, int64_t off, int64_t len) {
    if (!seg_room(0, 0)) return false;
    uint8_t* p = seg.raw[0] + seg.len[0];
    const int64_t d = off - seg.old_end;
    int32_t n = 0;
    p[n++] = tag;
    n += put_varint(p + n, d < 0 ? (static_cast<uint64_t>(-d) << 1) - 1
                                 : static_cast<uint64_t>(d) << 1);
    n += put_varint(p + n, static_cast<uint64_t>(len));
    seg.len[0] += n;
    seg.old_end = off + len;
    ++info.op_count;
    return true;
  }

  bool seg_insert(const uint8_t* data, int64_t len) {
    // New bytes of another kind may start here (another file): a deflate
    // block ends before them.
    if (seg.len[2] > seg.fed[2] && !feed(2, Z_BLOCK)) return false;
    while (len > 0) {
      if (!seg_room(2, 1)) return false;
      const auto n = static_cast<int32_t>(std::min<int64_t>(len, DELTA_SEG_DATA - seg.len[2]));
      uint8_t* p = seg.raw[0] + seg.len[0];
      p[0] = DELTA_OP_INSERT;
      seg.len[0] += 1 + put_varint(p + 1, static_cast<uint64_t>(n));
      std::memcpy(seg.raw[2] + seg.len[2], data, static_cast<size_t>(n));
      seg.len[2] += n;
      ++info.op_count;
      info.insert_bytes += n;
      data += n;
      len -= n;
    }
    return true;
  }

  // An ADD: old off..off+len-1 plus diff.
  bool add(int64_t off, const uint8_t* diff, int64_t len) {
    if (!flush_copy()) return false;
    while (len > 0) {
      if (!seg_room(1, 1)) return false;
      const auto n = static_cast<int32_t>(std::min<int64_t>(len, DELTA_SEG_DATA - seg.len[1]));
      if (!seg_op(DELTA_OP_ADD, off, n)) return false;
      std::memcpy(seg.raw[1] + seg.len[1], diff, static_cast<size_t>(n));
      seg.len[1] += n;
      info.copy_bytes += n;
      info.add_bytes += n;
      diff += n;
      off += n;
      len -= n;
    }
    return true;
  }

  bool copy(int64_t off, int64_t len) {
    if (copy_len > 0 && copy_off + copy_len == off) {
      copy_len += len;
      return true;
    }
    if (!flush_copy()) return false;
    copy_off = off;
    copy_len = len;
    return true;
  }

  // Inserts new bytes from..to-1 (present in the window) in pieces.
  bool insert(int64_t from, int64_t to) {
    if (version != DELTA_VERSION)
      return from >= to || (flush_copy() && seg_insert(nbuf + (from - nbase), to - from));
    while (from < to) {
      const auto len = static_cast<int32_t>(std::min<int64_t>(to - from, DELTA_PIECE_SIZE));
      if (!flush_copy() || deflateReset(zs) != Z_OK) return false;
      zs->next_in = nbuf + (from - nbase);
      zs->avail_in = static_cast<uInt>(len);
      zs->next_out = piece;
      zs->avail_out = static_cast<uInt>(DELTA_MAX_PACKED);
      if (deflate(zs, Z_FINISH) != Z_STREAM_END) return false;
      const auto packed = static_cast<int32_t>(DELTA_MAX_PACKED - zs->avail_out);
      if (!put_op(DELTA_OP_INSERT, len, packed) || !put(piece, packed)) return false;
      info.insert_bytes += len;
      info.insert_packed += packed;
      from += len;
    }
    return true;
  }

  int32_t build_index(int32_t chunk_blocks) {
    const int32_t n = base_size / block;
    int64_t slots = 2;
    int32_t bits = 1;
    while (slots < 2 * static_cast<int64_t>(n)) {
      slots *= 2;
      ++bits;
    }
    if (slots * 8 > INT32_MAX || static_cast<int64_t>(n) * 8 > INT32_MAX) return DELTA_IO_FAILED;
    index.slots = static_cast<uint64_t*>(sys_alloc(static_cast<int32_t>(slots * 8)));
    index.strong = static_cast<uint64_t*>(sys_alloc(n * 8));
    if (!index.slots || !index.strong) return DELTA_IO_FAILED;
    std::memset(index.slots, 0, static_cast<size_t>(slots * 8));
    index.mask = static_cast<uint64_t>(slots - 1);
    index.shift = 64 - bits;

    XXH3_state_t st;
    XXH3_INITSTATE(&st);
    (void)XXH3_128bits_reset(&st);
    if (vf_seek(base, 0, 0) != 0) return DELTA_IO_FAILED;
    const int32_t chunk = chunk_blocks * block;
    int32_t k = 0;
    for (int32_t at = 0; at < base_size;) {
      const int32_t len = std::min(base_size - at, chunk);
      if (!pak_vf_read_exact(base, nbuf, len)) return DELTA_IO_FAILED;
      (void)XXH3_128bits_update(&st, nbuf, static_cast<size_t>(len));
      for (int32_t i = 0; i + block <= len; i += block, ++k) {
        const uint64_t m = mix(poly_hash(nbuf + i, block));
        const uint64_t strong = XXH3_64bits(nbuf + i, static_cast<size_t>(block));
        index.strong[k] = strong;
        const uint64_t weak = m & 0xFFFFFFFFull;
        for (uint64_t s = m >> index.shift;; s = (s + 1) & index.mask) {
          const uint64_t v = index.slots[s];
          if (v == 0) {
            index.slots[s] = weak << 32 | static_cast<uint64_t>(k + 1);
            break;
          }
          if ((v >> 32) == weak && index.strong[(v & 0xFFFFFFFFull) - 1] == strong) break;
        }
      }
      at += len;
      if (delta_cancelled(progress, context, at, static_cast<int64_t>(base_size) + result_size))
        return DELTA_CANCELLED;
    }
    index.blocks = n;
    delta_to_hash(XXH3_128bits_digest(&st), &info.base_hash);
    return DELTA_OK;
  }

  // The old block that new bytes p..p+block-1 (present) equal, checked byte
  // for byte, or -1. err is set when a read fails.
  int64_t find(uint64_t rolled, int64_t p, bool* err) {
    if (index.blocks == 0) return -1;
    const uint64_t m = mix(rolled);
    const uint64_t weak = m & 0xFFFFFFFFull;
    const uint8_t* window = nbuf + (p - nbase);
    bool have_strong = false;
    uint64_t strong = 0;
    for (uint64_t s = m >> index.shift;; s = (s + 1) & index.mask) {
      const uint64_t v = index.slots[s];
      if (v == 0) return -1;
      if ((v >> 32) != weak) continue;
      if (!have_strong) {
        strong = XXH3_64bits(window, static_cast<size_t>(block));
        have_strong = true;
      }
      const int64_t k = static_cast<int64_t>(v & 0xFFFFFFFFull) - 1;
      if (index.strong[k] != strong) continue;
      if (!delta_read_at(base, k * block, obuf, block)) {
        *err = true;
        return -1;
      }
      if (std::memcmp(obuf, window, static_cast<size_t>(block)) == 0) return k * block;
    }
  }

  // How many bytes before new p (no further back than from) equal those
  // before old o; -1 when a read fails.
  int64_t extend_back(int64_t from, int64_t p, int64_t o) {
    int64_t k = 0;
    int64_t step = FIRST_STEP;  // most extensions end soon: read little first
    while (k < p - from && k < o) {
      const auto n = static_cast<int32_t>(std::min({p - from - k, o - k, step}));
      step = std::min<int64_t>(2 * step, DELTA_PIECE_SIZE);
      if (!delta_read_at(base, o - k - n, obuf, n)) return -1;
      for (int32_t i = n - 1; i >= 0; --i) {
        if (obuf[i] != at(p - k - n + i)) return k + (n - 1 - i);
      }
      k += n;
    }
    return k;
  }

  // How many bytes from new q equal those from old oq; -1 when a read fails.
  int64_t extend_forward(int64_t q, int64_t oq) {
    int64_t k = 0;
    int64_t step = FIRST_STEP;
    while (q + k < result_size && oq + k < base_size) {
      const auto n = static_cast<int32_t>(
          std::min({result_size - (q + k), base_size - (oq + k), step}));
      step = std::min<int64_t>(2 * step, DELTA_PIECE_SIZE);
      if (!ensure(q + k, q + k + n) || !delta_read_at(base, oq + k, obuf, n)) return -1;
      const uint8_t* w = nbuf + (q + k - nbase);
      int32_t i = 0;
      while (i < n && w[i] == obuf[i]) ++i;
      k += i;
      if (i < n) break;
    }
    return k;
  }

  // ---- version 2's near matching ----

  // Follows the old data from new q and old oq along their diagonal, where
  // an exact match ended: runs of equal bytes go as copies, stretches of
  // changed bytes between them as ADDs. Stops where the two part (a stretch
  // given up) or a pack ends. Returns where the written bytes end (q at
  // least): the rest is the caller's. -1 when a read or write fails.
  int64_t follow_near(int64_t q, int64_t oq) {
    const int64_t delta = oq - q;  // old offset = new offset + delta
    int64_t c = q;                 // new bytes before c are written
    bool copying = true;           // c..pos are equal bytes, else a stretch in pend
    int32_t run = 0;               // equal bytes that end the stretch
    int32_t changed = 0;           // changed bytes in the stretch
    int64_t pos = q;
    int64_t step = FIRST_STEP;
    while (pos < result_size && pos + delta < base_size) {
      const auto n = static_cast<int32_t>(
          std::min({result_size - pos, base_size - (pos + delta), step}));
      step = std::min<int64_t>(2 * step, DELTA_PIECE_SIZE);
      if (!ensure(c, pos + n) || !delta_read_at(base, pos + delta, obuf, n)) return -1;
      const uint8_t* w = nbuf + (pos - nbase);
      for (int32_t i = 0; i < n; ++i) {
        const auto d = static_cast<uint8_t>(w[i] - obuf[i]);
        if (copying) {
          if (d == 0) continue;
          if (!copy(c + delta, pos + i - c)) return -1;
          c = pos + i;
          copying = false;
          run = 0;
          changed = 0;
        }
        const int64_t len = pos + i + 1 - c;
        pend[len - 1] = d;
        if (d == 0) {
          ++run;
        } else {
          run = 0;
          ++changed;
        }
        if (run >= NEAR_RUN) {
          // The stretch ends; its last run goes on as a copy.
          if (!add(c + delta, pend, len - run)) return -1;
          c += len - run;
          copying = true;
        } else if (changed > NEAR_GIVE_UP && 2 * changed > len) {
          return c;
        } else if (len == NEAR_PENDING) {
          if (!add(c + delta, pend, len - run)) return -1;
          c += len - run;
          std::memset(pend, 0, static_cast<size_t>(run));
          changed = 0;
        }
      }
      pos += n;
      // A copy is written as it grows, so the window holds no more than a
      // stretch and a step.
      if (copying && pos > c) {
        if (!copy(c + delta, pos - c)) return -1;
        c = pos;
      }
    }
    return c;
  }

  // Looks for the old data again near old oq for new bytes from q on: the
  // first new position within RESYNC_SPAN where RESYNC_MIN bytes equal old
  // ones within RESYNC_BACK of the diagonal. 1 with *nq, *noq set, 0 when
  // none, -1 when a read fails.
  int32_t resync(int64_t q, int64_t oq, int64_t* nq, int64_t* noq) {
    const int64_t ostart = std::max<int64_t>(0, oq - RESYNC_BACK);
    const auto olen = static_cast<int32_t>(
        std::min<int64_t>(base_size - ostart, RESYNC_OLD));
    const auto new_len = static_cast<int32_t>(
        std::min<int64_t>(result_size - q, RESYNC_SPAN + RESYNC_CMP));
    if (olen < RESYNC_MIN || new_len < RESYNC_MIN) return 0;
    if (!ensure(q, q + new_len) || !delta_read_at(base, ostart, rold, olen)) return -1;
    std::memset(rhead, 0xFF, sizeof(int32_t) << RESYNC_BITS);
    for (int32_t i = 0; i + RESYNC_GRAM <= olen; ++i) {
      const uint64_t g = gram_hash(rold + i);
      rchain[i] = rhead[g];
      rhead[g] = i;
    }
    const uint8_t* w = nbuf + (q - nbase);
    const int32_t span = std::min(new_len - RESYNC_MIN, RESYNC_SPAN);
    for (int32_t j = 0; j <= span; ++j) {
      int32_t best = 0;
      int32_t best_at = -1;
      int32_t tries = 0;
      for (int32_t k = rhead[gram_hash(w + j)]; k >= 0 && tries < RESYNC_TRIES;
           k = rchain[k], ++tries) {
        // Equal bytes among the next RESYNC_CMP: a record whose few fields
        // changed counts as found, as a stretch of chance agreement does not.
        const int32_t most = std::min({olen - k, new_len - j, RESYNC_CMP});
        if (most < RESYNC_MIN) continue;
        int32_t equal = 0;
        for (int32_t m = 0; m < most; ++m) equal += rold[k + m] == w[j + m];
        const int32_t score = equal * RESYNC_CMP / most;
        if (score > best) {
          best = score;
          best_at = k;
        }
      }
      if (best >= RESYNC_AGREE) {
        *nq = q + j;
        *noq = ostart + best_at;
        return 1;
      }
    }
    return 0;
  }

  // From a block match at p (old o), with the bytes from ps pending: the
  // match extended byte by byte backwards and forwards (version 1), or, in
  // version 2, followed on through changed stretches and short inserts and
  // deletes (follow_near, resync). The first byte not yet written, or -1.
  int64_t take_match(int64_t ps, int64_t p, int64_t o, bool near) {
    const int64_t back = extend_back(ps, p, o);
    if (back < 0 || !insert(ps, p - back)) return -1;
    if (!near) {
      const int64_t fwd = extend_forward(p + block, o + block);
      if (fwd < 0 || !copy(o - back, back + block + fwd)) return -1;
      return p + block + fwd;
    }
    if (!copy(o - back, back + block)) return -1;
    int64_t q = p + block;
    int64_t oq = o + block;
    for (;;) {
      const int64_t e = follow_near(q, oq);
      if (e < 0) return -1;
      oq += e - q;
      q = e;
      int64_t nq = 0, noq = 0;
      const int32_t r = q < result_size ? resync(q, oq, &nq, &noq) : 0;
      if (r < 0) return -1;
      if (r == 0) return q;
      if (!insert(q, nq)) return -1;
      q = nq;
      oq = noq;
    }
  }

  // The rolling block search over the new pack, each match taken by
  // take_match; near: version 2.
  int32_t scan(bool near) {
    const int64_t total = static_cast<int64_t>(base_size) + result_size;
    const int64_t n = result_size;
    int64_t p = 0;   // the window's start
    int64_t ps = 0;  // the first byte not yet written
    uint64_t h = 0;
    bool have_hash = false;
    int64_t next_report = DELTA_PROGRESS_STEP;
    while (p + block <= n) {
      if (!ensure(ps, p + block)) return DELTA_IO_FAILED;
      if (!have_hash) {
        h = poly_hash(nbuf + (p - nbase), block);
        have_hash = true;
      }
      bool err = false;
      const int64_t o = find(h, p, &err);
      if (err) return DELTA_IO_FAILED;
      if (o >= 0) {
        p = take_match(ps, p, o, near);
        if (p < 0) return DELTA_IO_FAILED;
        ps = p;
        have_hash = false;
      } else {
        // Pending bytes beyond a piece and a block can no longer be
        // reached by a backward extension: they go now.
        if (p - ps >= DELTA_PIECE_SIZE + block) {
          if (!insert(ps, ps + DELTA_PIECE_SIZE)) return DELTA_IO_FAILED;
          ps += DELTA_PIECE_SIZE;
        }
        if (p + block == n) {
          ++p;
          break;
        }
        if (!ensure(ps, p + block + 1)) return DELTA_IO_FAILED;
        h = (h - at(p) * roll_out) * ROLL_MUL + at(p + block);
        ++p;
      }
      if (p >= next_report) {
        next_report = p + DELTA_PROGRESS_STEP;
        if (delta_cancelled(progress, context, base_size + p, total)) return DELTA_CANCELLED;
      }
    }
    // The tail: fewer than a piece and two blocks from ps to the end.
    if (!ensure(ps, n) || !insert(ps, n) || !flush_copy() || (near && !flush_segment(true)))
      return DELTA_IO_FAILED;
    if (nbase + nlen != n) return DELTA_IO_FAILED;
    if (delta_cancelled(progress, context, total, total)) return DELTA_CANCELLED;
    return DELTA_OK;
  }
};

}  // namespace

void delta_header_encode(uint8_t* bytes, const DeltaHeader* h) {
  std::memcpy(bytes, DELTA_MAGIC, 4);
  pak_write_u32le(bytes + 4, h->version == 0 ? DELTA_VERSION : static_cast<uint32_t>(h->version));
  pak_write_u32le(bytes + 8, static_cast<uint32_t>(h->base_size));
  pak_write_u32le(bytes + 12, static_cast<uint32_t>(h->result_size));
  pak_write_u32le(bytes + 16, static_cast<uint32_t>(h->body_size));
  pak_write_u32le(bytes + 20, static_cast<uint32_t>(h->op_count));
  pak_write_u32le(bytes + 24, static_cast<uint32_t>(h->insert_size));
  pak_write_u32le(bytes + 28, 0);
  std::memcpy(bytes + 32, h->base_hash.bytes, DELTA_HASH_SIZE);
  std::memcpy(bytes + 48, h->result_hash.bytes, DELTA_HASH_SIZE);
  std::memcpy(bytes + 64, h->body_hash.bytes, DELTA_HASH_SIZE);
  pak_write_u32le(bytes + 80, delta_header_check(bytes));
}

int32_t delta_make(FileHandle out, FileHandle base, FileHandle result, int32_t block_size,
                   int32_t level, DeltaProgress progress, void* context, DeltaMakeInfo* info) {
  return delta_make_version(out, base, result, block_size, level, DELTA_VERSION_2, progress,
                            context, info);
}

int32_t delta_make_version(FileHandle out, FileHandle base, FileHandle result, int32_t block_size,
                           int32_t level, int32_t version, DeltaProgress progress, void* context,
                           DeltaMakeInfo* info) {
  if (version != static_cast<int32_t>(DELTA_VERSION) &&
      version != static_cast<int32_t>(DELTA_VERSION_2))
    return DELTA_BAD_ARGUMENT;
  if (block_size == 0) block_size = DELTA_DEFAULT_BLOCK;
  if (block_size < DELTA_MIN_BLOCK || block_size > DELTA_MAX_BLOCK) return DELTA_BAD_ARGUMENT;
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return DELTA_BAD_ARGUMENT;
  Maker m{};
  m.out = out;
  m.base = base;
  m.result = result;
  m.block = block_size;
  m.base_size = vf_size(base);
  m.result_size = vf_size(result);
  m.progress = progress;
  m.context = context;
  m.version = version;
  if (m.base_size < 0 || m.result_size < 0) return DELTA_IO_FAILED;
  m.roll_out = 1;
  for (int32_t i = 1; i < block_size; ++i) m.roll_out *= ROLL_MUL;

  const int32_t start = vf_seek(out, 0, 1);
  if (start < 0) return DELTA_IO_FAILED;
  m.start = start;
  // The header's fields are known only at the end: zeros stand in.
  uint8_t head[DELTA_HEADER_SIZE] = {};
  if (!write_all(out, head, DELTA_HEADER_SIZE)) return DELTA_IO_FAILED;

  const bool near = version == static_cast<int32_t>(DELTA_VERSION_2);
  // Version 2's segment, stretch and resync pieces follow the common ones.
  // common is rounded up so that the chain tables behind it are aligned.
  const int64_t common = (static_cast<int64_t>(MAKER_WINDOW) + DELTA_PIECE_SIZE +
                          DELTA_MAX_PACKED + MAKER_OUT_SIZE + 7) & ~int64_t{7};
  const int64_t extra = near ? static_cast<int64_t>(DELTA_SEG_OPS) + 2 * DELTA_SEG_DATA +
                                   3 * static_cast<int64_t>(MAKER_PACKED) + NEAR_PENDING +
                                   RESYNC_OLD + 4 * ((1 << RESYNC_BITS) + RESYNC_OLD)
                             : 0;
  auto* block = static_cast<uint8_t*>(sys_alloc(static_cast<int32_t>(common + extra)));
  if (!block) return DELTA_IO_FAILED;
  auto free_all = on_scope_exit([&] {
    sys_free(block);
    sys_free(m.index.slots);
    sys_free(m.index.strong);
  });
  m.nbuf = block;
  m.obuf = block + MAKER_WINDOW;
  m.piece = m.obuf + DELTA_PIECE_SIZE;
  m.wbuf = m.piece + DELTA_MAX_PACKED;
  if (near) {
    uint8_t* p = block + common;
    m.rhead = reinterpret_cast<int32_t*>(p);
    m.rchain = m.rhead + (1 << RESYNC_BITS);
    p += 4 * ((1 << RESYNC_BITS) + RESYNC_OLD);
    m.seg.raw[0] = p;
    m.seg.raw[1] = p + DELTA_SEG_OPS;
    m.seg.raw[2] = m.seg.raw[1] + DELTA_SEG_DATA;
    p = m.seg.raw[2] + DELTA_SEG_DATA;
    for (auto& part : m.seg.packed) {
      part = p;
      p += MAKER_PACKED;
    }
    m.pend = p;
    m.rold = p + NEAR_PENDING;
  }

  // Version 1 deflates each insert in a stream of its own (zs[0]); version
  // 2 keeps three streams going.
  z_stream zs[3];
  int32_t live = 0;
  auto end_streams = on_scope_exit([&] {
    for (int32_t k = 0; k < live; ++k) (void)deflateEnd(&zs[k]);
  });
  for (const int32_t streams = near ? 3 : 1; live < streams; ++live) {
    blob_init_stream(&zs[live]);
    const int z = near ? deflateInit2(&zs[live], level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY)
                       : deflateInit(&zs[live], level);
    if (z != Z_OK) return DELTA_IO_FAILED;
  }
  m.zs = &zs[0];
  m.seg.zs = zs;
  XXH3_state_t result_state, body_state;
  XXH3_INITSTATE(&result_state);
  XXH3_INITSTATE(&body_state);
  (void)XXH3_128bits_reset(&result_state);
  (void)XXH3_128bits_reset(&body_state);
  m.result_hash = &result_state;
  m.body_hash = &body_state;

  if (int32_t e = m.build_index(MAKER_WINDOW / block_size); e != DELTA_OK) return e;
  if (vf_seek(result, 0, 0) != 0) return DELTA_IO_FAILED;
  if (int32_t e = m.scan(near); e != DELTA_OK) return e;
  if (!write_all(out, m.wbuf, m.wlen)) return DELTA_IO_FAILED;

  DeltaHeader h;
  h.base_size = m.base_size;
  h.result_size = m.result_size;
  h.body_size = static_cast<int32_t>(m.body);  // below 2^31: checked by put
  h.op_count = m.info.op_count;
  h.insert_size = static_cast<int32_t>(m.info.insert_bytes);
  h.base_hash = m.info.base_hash;
  h.version = version;
  delta_to_hash(XXH3_128bits_digest(&result_state), &h.result_hash);
  delta_to_hash(XXH3_128bits_digest(&body_state), &h.body_hash);
  delta_header_encode(head, &h);
  const int64_t end = m.start + DELTA_HEADER_SIZE + m.body;
  if (vf_seek(out, start, 0) != start || !write_all(out, head, DELTA_HEADER_SIZE))
    return DELTA_IO_FAILED;
  if (vf_seek(out, static_cast<int32_t>(end), 0) != end) return DELTA_IO_FAILED;
  if (info) {
    *info = m.info;
    info->blob_size = DELTA_HEADER_SIZE + h.body_size;
    info->result_hash = h.result_hash;
  }
  return DELTA_OK;
}
