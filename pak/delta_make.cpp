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
    const bool ok = put_op(DELTA_OP_COPY, copy_off, copy_len);
    copy_len = 0;
    return ok;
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

  int32_t scan() {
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
        const int64_t back = extend_back(ps, p, o);
        if (back < 0 || !insert(ps, p - back)) return DELTA_IO_FAILED;
        const int64_t fwd = extend_forward(p + block, o + block);
        if (fwd < 0 || !copy(o - back, back + block + fwd)) return DELTA_IO_FAILED;
        p += block + fwd;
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
    if (!ensure(ps, n) || !insert(ps, n) || !flush_copy()) return DELTA_IO_FAILED;
    if (nbase + nlen != n) return DELTA_IO_FAILED;
    if (delta_cancelled(progress, context, total, total)) return DELTA_CANCELLED;
    return DELTA_OK;
  }
};

}  // namespace

void delta_header_encode(uint8_t* bytes, const DeltaHeader* h) {
  std::memcpy(bytes, DELTA_MAGIC, 4);
  pak_write_u32le(bytes + 4, DELTA_VERSION);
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
  if (m.base_size < 0 || m.result_size < 0) return DELTA_IO_FAILED;
  m.roll_out = 1;
  for (int32_t i = 1; i < block_size; ++i) m.roll_out *= ROLL_MUL;

  const int32_t start = vf_seek(out, 0, 1);
  if (start < 0) return DELTA_IO_FAILED;
  m.start = start;
  // The header's fields are known only at the end: zeros stand in.
  uint8_t head[DELTA_HEADER_SIZE] = {};
  if (!write_all(out, head, DELTA_HEADER_SIZE)) return DELTA_IO_FAILED;

  auto* block = static_cast<uint8_t*>(
      sys_alloc(MAKER_WINDOW + DELTA_PIECE_SIZE + DELTA_MAX_PACKED + MAKER_OUT_SIZE));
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

  z_stream zs;
  blob_init_stream(&zs);
  if (deflateInit(&zs, level) != Z_OK) return DELTA_IO_FAILED;
  auto end_stream = on_scope_exit([&] { (void)deflateEnd(&zs); });
  m.zs = &zs;
  XXH3_state_t result_state, body_state;
  XXH3_INITSTATE(&result_state);
  XXH3_INITSTATE(&body_state);
  (void)XXH3_128bits_reset(&result_state);
  (void)XXH3_128bits_reset(&body_state);
  m.result_hash = &result_state;
  m.body_hash = &body_state;

  if (int32_t e = m.build_index(MAKER_WINDOW / block_size); e != DELTA_OK) return e;
  if (vf_seek(result, 0, 0) != 0) return DELTA_IO_FAILED;
  if (int32_t e = m.scan(); e != DELTA_OK) return e;
  if (!write_all(out, m.wbuf, m.wlen)) return DELTA_IO_FAILED;

  DeltaHeader h;
  h.base_size = m.base_size;
  h.result_size = m.result_size;
  h.body_size = static_cast<int32_t>(m.body);  // below 2^31: checked by put
  h.op_count = m.info.op_count;
  h.insert_size = static_cast<int32_t>(m.info.insert_bytes);
  h.base_hash = m.info.base_hash;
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
