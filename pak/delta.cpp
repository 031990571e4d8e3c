// Delta blobs: the maker's matcher and the player's streamed apply;
// contracts in delta.h. xxHash is used header-only and stays inside this
// file; zlib's memory comes from sys_alloc like every other block.
#include "pak/delta.h"
#include "pak/pak_internal.h"
#include "pak/vf.h"

#include "kit/scope.h"

#include <zlib.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t READ_SIZE = 65536;          // body reads of the apply
constexpr int32_t MAKER_WINDOW = 4194304;     // the new pack's sliding window
constexpr int32_t MAKER_OUT_SIZE = 65536;     // the body's write buffer
constexpr int32_t PROGRESS_STEP = 1048576;
constexpr int64_t FIRST_STEP = 4096;          // the first read of a match's extension
// The rolling hash: a polynomial in this odd multiplier, modulo 2^64.
constexpr uint64_t ROLL_MUL = 0x9E3779B97F4A7C15ull;

// ---- little helpers -----------------------------------------------------------

void to_hash(XXH128_hash_t h, DeltaHash* out) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  static_assert(sizeof c.digest == DELTA_HASH_SIZE);
  std::memcpy(out->bytes, c.digest, DELTA_HASH_SIZE);
}

uint32_t header_check(const uint8_t* bytes) {
  return static_cast<uint32_t>(XXH3_64bits(bytes, DELTA_HEADER_SIZE - 4));
}

bool read_at(FileHandle h, int64_t offset, uint8_t* buf, int32_t len) {
  if (offset < 0 || offset > INT32_MAX) return false;
  const auto at = static_cast<int32_t>(offset);
  return vf_seek(h, at, 0) == at && pak_vf_read_exact(h, buf, len);
}

bool write_all(FileHandle h, const uint8_t* buf, int32_t len) {
  return len <= 0 || vf_write(h, buf, len) == len;
}

int32_t write_sink(void* context, const void* data, int32_t len) {
  return vf_write(*static_cast<FileHandle*>(context), data, len) == len ? 0 : -1;
}

bool cancelled(DeltaProgress progress, void* context, int64_t done, int64_t total) {
  return progress && progress(context, done, total) != 0;
}

// Hashes size bytes of h from offset 0 into *out through buf (room for
// DELTA_PIECE_SIZE bytes); progress goes on from done towards total.
int32_t hash_handle(FileHandle h, int32_t size, uint8_t* buf, DeltaHash* out,
                    DeltaProgress progress, void* context, int64_t done, int64_t total) {
  XXH3_state_t st;
  XXH3_INITSTATE(&st);
  (void)XXH3_128bits_reset(&st);
  if (vf_seek(h, 0, 0) != 0) return DELTA_IO_FAILED;
  for (int32_t at = 0; at < size;) {
    const int32_t n = std::min(size - at, DELTA_PIECE_SIZE);
    if (!pak_vf_read_exact(h, buf, n)) return DELTA_IO_FAILED;
    (void)XXH3_128bits_update(&st, buf, static_cast<size_t>(n));
    at += n;
    if (cancelled(progress, context, done + at, total)) return DELTA_CANCELLED;
  }
  if (size == 0 && cancelled(progress, context, done, total)) return DELTA_CANCELLED;
  to_hash(XXH3_128bits_digest(&st), out);
  return DELTA_OK;
}

// ---- the apply's body reader and operation walk ------------------------------

// Hands out the body's bytes in order from pieces read through vf_read,
// hashing each piece as it comes. A body that ends or a read that comes
// short fails take, which the walk reports as damage.
struct BodyReader {
  FileHandle in;
  uint8_t* buf;      // READ_SIZE bytes
  int32_t pos = 0;
  int32_t end = 0;
  int64_t unread;    // body bytes not yet in buf
  XXH3_state_t* hash;

  int64_t remaining() const { return unread + (end - pos); }

  bool take(uint8_t* dst, int32_t n) {
    while (n > 0) {
      if (pos == end) {
        if (unread == 0) return false;
        const auto want = static_cast<int32_t>(std::min<int64_t>(unread, READ_SIZE));
        if (!pak_vf_read_exact(in, buf, want)) return false;
        (void)XXH3_128bits_update(hash, buf, static_cast<size_t>(want));
        unread -= want;
        pos = 0;
        end = want;
      }
      const int32_t k = std::min(n, end - pos);
      std::memcpy(dst, buf + pos, static_cast<size_t>(k));
      pos += k;
      dst += k;
      n -= k;
    }
    return true;
  }
};

// Where the walk's bytes go. base -1: nowhere (delta_check); the copies are
// then only checked.
struct WalkTarget {
  FileHandle base;
  BlobSink sink;
  void* sink_context;
  XXH3_state_t* result_hash;
  DeltaProgress progress;
  void* context;
  int64_t done;   // progress already reported before the walk
  int64_t total;
};

int32_t give(const WalkTarget& t, const uint8_t* data, int32_t len) {
  if (t.result_hash) (void)XXH3_128bits_update(t.result_hash, data, static_cast<size_t>(len));
  if (t.sink && t.sink(t.sink_context, data, len) != 0) return DELTA_IO_FAILED;
  return DELTA_OK;
}

// Runs every operation of the body; piece holds DELTA_PIECE_SIZE bytes,
// packed DELTA_MAX_PACKED, zs is an initialised inflate stream.
int32_t walk(const DeltaHeader& h, BodyReader& r, const WalkTarget& t, uint8_t* piece,
             uint8_t* packed, z_stream* zs) {
  int64_t produced = 0;
  int64_t inserted = 0;
  int32_t ops = 0;
  int64_t next_report = PROGRESS_STEP;
  while (r.remaining() > 0) {
    uint8_t op[DELTA_COPY_OP_SIZE];
    if (!r.take(op, DELTA_COPY_OP_SIZE)) return DELTA_DAMAGED;
    if (++ops > h.op_count) return DELTA_DAMAGED;
    const int64_t a = pak_read_u32le(op + 1);
    const int64_t b = pak_read_u32le(op + 5);
    int64_t gives = 0;
    if (op[0] == DELTA_OP_COPY) {
      gives = b;
      // a: offset, b: length
      if (b < 1 || a + b > h.base_size || produced + b > h.result_size) return DELTA_DAMAGED;
      if (t.base != -1) {
        for (int64_t at = a; at < a + b;) {
          const auto n = static_cast<int32_t>(std::min<int64_t>(a + b - at, DELTA_PIECE_SIZE));
          if (!read_at(t.base, at, piece, n)) return DELTA_IO_FAILED;
          if (int32_t e = give(t, piece, n); e != DELTA_OK) return e;
          at += n;
        }
      }
    } else if (op[0] == DELTA_OP_INSERT) {
      // a: length, b: its stream's length
      if (a < 1 || a > DELTA_PIECE_SIZE || b < 1 || b > DELTA_MAX_PACKED) return DELTA_DAMAGED;
      if (produced + a > h.result_size || inserted + a > h.insert_size) return DELTA_DAMAGED;
      gives = a;
      const auto len = static_cast<int32_t>(a);
      const auto plen = static_cast<int32_t>(b);
      if (!r.take(packed, plen)) return DELTA_DAMAGED;
      if (inflateReset(zs) != Z_OK) return DELTA_IO_FAILED;
      zs->next_in = packed;
      zs->avail_in = static_cast<uInt>(plen);
      zs->next_out = piece;
      zs->avail_out = static_cast<uInt>(len);
      // The stream must end exactly at its last byte and its length.
      if (inflate(zs, Z_FINISH) != Z_STREAM_END || zs->avail_in != 0 || zs->avail_out != 0)
        return DELTA_DAMAGED;
      inserted += a;
      if (int32_t e = give(t, piece, len); e != DELTA_OK) return e;
    } else {
      return DELTA_DAMAGED;
    }
    produced += gives;
    if (produced >= next_report) {
      next_report = produced + PROGRESS_STEP;
      if (cancelled(t.progress, t.context, t.done + produced, t.total)) return DELTA_CANCELLED;
    }
  }
  if (ops != h.op_count || produced != h.result_size || inserted != h.insert_size)
    return DELTA_DAMAGED;
  DeltaHash body;
  to_hash(XXH3_128bits_digest(r.hash), &body);
  if (!delta_hash_equal(&body, &h.body_hash)) return DELTA_DAMAGED;
  if (t.result_hash) {
    DeltaHash result;
    to_hash(XXH3_128bits_digest(t.result_hash), &result);
    if (!delta_hash_equal(&result, &h.result_hash)) return DELTA_DAMAGED;
  }
  if (cancelled(t.progress, t.context, t.done + produced, t.total)) return DELTA_CANCELLED;
  return DELTA_OK;
}

// The pieces every reading call holds: the body's read buffer, a piece and
// a stream's bytes, in one block.
struct ApplyPieces {
  uint8_t* block = nullptr;
  uint8_t* read() const { return block; }
  uint8_t* piece() const { return block + READ_SIZE; }
  uint8_t* packed() const { return block + READ_SIZE + DELTA_PIECE_SIZE; }
  static constexpr int32_t size = READ_SIZE + DELTA_PIECE_SIZE + DELTA_MAX_PACKED;
};

// delta_check and delta_apply_stream after the header is read. base -1
// for the check alone.
int32_t run_walk(const DeltaHeader& h, FileHandle in, FileHandle base, const DeltaHash* base_hash,
                 BlobSink sink, void* sink_context, DeltaProgress progress, void* context) {
  ApplyPieces p;
  p.block = static_cast<uint8_t*>(sys_alloc(ApplyPieces::size));
  if (!p.block) return DELTA_IO_FAILED;
  auto free_block = on_scope_exit([&] { sys_free(p.block); });

  WalkTarget t{base, sink, sink_context, nullptr, progress, context, 0, h.result_size};
  XXH3_state_t result_state;
  if (base != -1) {
    if (!base_hash) {
      DeltaHash have;
      t.total += h.base_size;
      if (int32_t e = hash_handle(base, h.base_size, p.piece(), &have, progress, context, 0,
                                  t.total);
          e != DELTA_OK)
        return e;
      if (!delta_hash_equal(&have, &h.base_hash)) return DELTA_BASE_MISMATCH;
      t.done = h.base_size;
    } else if (!delta_hash_equal(base_hash, &h.base_hash)) {
      return DELTA_BASE_MISMATCH;
    }
    XXH3_INITSTATE(&result_state);
    (void)XXH3_128bits_reset(&result_state);
    t.result_hash = &result_state;
  }

  z_stream zs;
  blob_init_stream(&zs);
  if (inflateInit(&zs) != Z_OK) return DELTA_IO_FAILED;
  auto end_stream = on_scope_exit([&] { (void)inflateEnd(&zs); });
  XXH3_state_t body_state;
  XXH3_INITSTATE(&body_state);
  (void)XXH3_128bits_reset(&body_state);
  BodyReader r{in, p.read(), 0, 0, h.body_size, &body_state};
  return walk(h, r, t, p.piece(), p.packed(), &zs);
}

// ---- the maker -----------------------------------------------------------------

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
      if (cancelled(progress, context, at, static_cast<int64_t>(base_size) + result_size))
        return DELTA_CANCELLED;
    }
    index.blocks = n;
    to_hash(XXH3_128bits_digest(&st), &info.base_hash);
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
      if (!read_at(base, k * block, obuf, block)) {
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
      if (!read_at(base, o - k - n, obuf, n)) return -1;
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
      if (!ensure(q + k, q + k + n) || !read_at(base, oq + k, obuf, n)) return -1;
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
    int64_t next_report = PROGRESS_STEP;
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
        next_report = p + PROGRESS_STEP;
        if (cancelled(progress, context, base_size + p, total)) return DELTA_CANCELLED;
      }
    }
    // The tail: fewer than a piece and two blocks from ps to the end.
    if (!ensure(ps, n) || !insert(ps, n) || !flush_copy()) return DELTA_IO_FAILED;
    if (nbase + nlen != n) return DELTA_IO_FAILED;
    if (cancelled(progress, context, total, total)) return DELTA_CANCELLED;
    return DELTA_OK;
  }
};

}  // namespace

void delta_hash_bytes(const void* data, int32_t len, DeltaHash* out) {
  to_hash(XXH3_128bits(data, len > 0 ? static_cast<size_t>(len) : 0), out);
}

int32_t delta_hash_file(FileHandle h, DeltaHash* out, DeltaProgress progress, void* context) {
  const int32_t size = vf_size(h);
  if (size < 0) return DELTA_IO_FAILED;
  auto* buf = static_cast<uint8_t*>(sys_alloc(DELTA_PIECE_SIZE));
  if (!buf) return DELTA_IO_FAILED;
  auto free_buf = on_scope_exit([&] { sys_free(buf); });
  return hash_handle(h, size, buf, out, progress, context, 0, size);
}

int32_t delta_hash_equal(const DeltaHash* a, const DeltaHash* b) {
  return std::memcmp(a->bytes, b->bytes, DELTA_HASH_SIZE) == 0 ? 1 : 0;
}

void delta_hash_hex(const DeltaHash* h, char* hex) {
  static const char digits[] = "0123456789abcdef";
  for (int32_t i = 0; i < DELTA_HASH_SIZE; ++i) {
    hex[2 * i] = digits[h->bytes[i] >> 4];
    hex[2 * i + 1] = digits[h->bytes[i] & 15];
  }
  hex[2 * DELTA_HASH_SIZE] = 0;
}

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
  pak_write_u32le(bytes + 80, header_check(bytes));
}

int32_t delta_header_decode(const uint8_t* bytes, int32_t stored_len, DeltaHeader* h) {
  if (!bytes || stored_len < DELTA_HEADER_SIZE) return DELTA_DAMAGED;
  if (std::memcmp(bytes, DELTA_MAGIC, 4) != 0 || pak_read_u32le(bytes + 4) != DELTA_VERSION)
    return DELTA_DAMAGED;
  if (pak_read_u32le(bytes + 80) != header_check(bytes)) return DELTA_DAMAGED;
  uint32_t field[5];
  for (int32_t i = 0; i < 5; ++i) {
    field[i] = pak_read_u32le(bytes + 8 + 4 * i);
    if (field[i] > INT32_MAX) return DELTA_DAMAGED;
  }
  const uint32_t base_size = field[0], result_size = field[1], body_size = field[2],
                 op_count = field[3], insert_size = field[4];
  if (static_cast<int64_t>(body_size) != static_cast<int64_t>(stored_len) - DELTA_HEADER_SIZE)
    return DELTA_DAMAGED;
  if (insert_size > result_size) return DELTA_DAMAGED;
  // Every operation takes 9 bytes at least and gives a byte at least.
  if (static_cast<int64_t>(op_count) * DELTA_COPY_OP_SIZE > body_size || op_count > result_size)
    return DELTA_DAMAGED;
  h->base_size = static_cast<int32_t>(base_size);
  h->result_size = static_cast<int32_t>(result_size);
  h->body_size = static_cast<int32_t>(body_size);
  h->op_count = static_cast<int32_t>(op_count);
  h->insert_size = static_cast<int32_t>(insert_size);
  std::memcpy(h->base_hash.bytes, bytes + 32, DELTA_HASH_SIZE);
  std::memcpy(h->result_hash.bytes, bytes + 48, DELTA_HASH_SIZE);
  std::memcpy(h->body_hash.bytes, bytes + 64, DELTA_HASH_SIZE);
  return DELTA_OK;
}

int32_t delta_read_header(FileHandle in, int32_t stored_len, DeltaHeader* h) {
  uint8_t bytes[DELTA_HEADER_SIZE];
  if (stored_len < DELTA_HEADER_SIZE || !pak_vf_read_exact(in, bytes, DELTA_HEADER_SIZE))
    return DELTA_DAMAGED;
  return delta_header_decode(bytes, stored_len, h);
}

int32_t delta_apply_stream(FileHandle in, int32_t stored_len, FileHandle base,
                           const DeltaHash* base_hash, BlobSink sink, void* sink_context,
                           DeltaProgress progress, void* context) {
  DeltaHeader h;
  if (delta_read_header(in, stored_len, &h) != DELTA_OK) return DELTA_DAMAGED;
  if (base == -1) return DELTA_IO_FAILED;
  const int32_t size = vf_size(base);
  if (size < 0) return DELTA_IO_FAILED;
  if (size != h.base_size) return DELTA_BASE_MISMATCH;
  return run_walk(h, in, base, base_hash, sink, sink_context, progress, context);
}

int32_t delta_apply(FileHandle out, FileHandle in, int32_t stored_len, FileHandle base,
                    const DeltaHash* base_hash, DeltaProgress progress, void* context) {
  return delta_apply_stream(in, stored_len, base, base_hash, write_sink, &out, progress, context);
}

int32_t delta_check(FileHandle in, int32_t stored_len, DeltaProgress progress, void* context) {
  DeltaHeader h;
  if (delta_read_header(in, stored_len, &h) != DELTA_OK) return DELTA_DAMAGED;
  return run_walk(h, in, -1, nullptr, nullptr, nullptr, progress, context);
}

int32_t delta_make(FileHandle out, FileHandle base, FileHandle result, int32_t block_size,
                   int32_t level, DeltaProgress progress, void* context, DeltaMakeInfo* info) {
  if (block_size == 0) block_size = DELTA_DEFAULT_BLOCK;
  if (block_size < DELTA_MIN_BLOCK || block_size > DELTA_MAX_BLOCK) return DELTA_IO_FAILED;
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return DELTA_IO_FAILED;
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
  to_hash(XXH3_128bits_digest(&result_state), &h.result_hash);
  to_hash(XXH3_128bits_digest(&body_state), &h.body_hash);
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
