// Delta blobs, the player's half: hashing, the header, the streamed apply
// and the check without a base; contracts in delta.h. The maker's half is
// delta_make.cpp, so the updater links none of it. zlib's memory comes from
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

constexpr int32_t READ_SIZE = 65536;  // body reads of the apply

int32_t write_sink(void* context, const void* data, int32_t len) {
  return vf_write(*static_cast<FileHandle*>(context), data, len) == len ? 0 : -1;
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
    if (delta_cancelled(progress, context, done + at, total)) return DELTA_CANCELLED;
  }
  if (size == 0 && delta_cancelled(progress, context, done, total)) return DELTA_CANCELLED;
  delta_to_hash(XXH3_128bits_digest(&st), out);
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

// The checks once the body is walked: the counts, the body's hash and, when
// the result was made, its hash.
int32_t finish(const DeltaHeader& h, const BodyReader& r, const WalkTarget& t, int32_t ops,
               int64_t produced, int64_t inserted) {
  if (ops != h.op_count || produced != h.result_size || inserted != h.insert_size)
    return DELTA_DAMAGED;
  DeltaHash body;
  delta_to_hash(XXH3_128bits_digest(r.hash), &body);
  if (!delta_hash_equal(&body, &h.body_hash)) return DELTA_DAMAGED;
  if (t.result_hash) {
    DeltaHash result;
    delta_to_hash(XXH3_128bits_digest(t.result_hash), &result);
    if (!delta_hash_equal(&result, &h.result_hash)) return DELTA_DAMAGED;
  }
  if (delta_cancelled(t.progress, t.context, t.done + produced, t.total)) return DELTA_CANCELLED;
  return DELTA_OK;
}

// Runs every operation of a version 1 body; piece holds DELTA_PIECE_SIZE bytes,
// packed DELTA_MAX_PACKED, zs is an initialised inflate stream.
int32_t walk(const DeltaHeader& h, BodyReader& r, const WalkTarget& t, uint8_t* piece,
             uint8_t* packed, z_stream* zs) {
  int64_t produced = 0;
  int64_t inserted = 0;
  int32_t ops = 0;
  int64_t next_report = DELTA_PROGRESS_STEP;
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
          if (!delta_read_at(t.base, at, piece, n)) return DELTA_IO_FAILED;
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
      next_report = produced + DELTA_PROGRESS_STEP;
      if (delta_cancelled(t.progress, t.context, t.done + produced, t.total)) return DELTA_CANCELLED;
    }
  }
  return finish(h, r, t, ops, produced, inserted);
}

// ---- version 2 ------------------------------------------------------------------

// The next varint of ops[*pos..end): LEB128, at most 5 bytes, up to 2^32-1.
bool get_varint(const uint8_t* ops, int32_t end, int32_t* pos, int64_t* v) {
  uint64_t x = 0;
  for (int32_t i = 0; i < 5; ++i) {
    if (*pos >= end) return false;
    const uint8_t b = ops[(*pos)++];
    x |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      if (x > UINT32_MAX) return false;
      *v = static_cast<int64_t>(x);
      return true;
    }
  }
  return false;
}

// Inflates one part of a kind's stream, in[0..in_len), to exactly out_len
// bytes; the part must end at a sync flush, or the last one at the stream's
// end. Parts without bytes are left alone (no raw bytes then).
int32_t inflate_part(z_stream* zs, uint8_t* in, int32_t in_len, uint8_t* out, int32_t out_len,
                     bool last) {
  if (!last && in_len == 0) return out_len == 0 ? DELTA_OK : DELTA_DAMAGED;
  zs->next_in = in;
  zs->avail_in = static_cast<uInt>(in_len);
  zs->next_out = out;
  zs->avail_out = static_cast<uInt>(out_len);
  for (;;) {
    // Each call makes progress or says Z_BUF_ERROR, so this ends.
    const int z = inflate(zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (z == Z_STREAM_END) {
      if (!last) return DELTA_DAMAGED;
      break;
    }
    if (z == Z_MEM_ERROR) return DELTA_IO_FAILED;
    if (z != Z_OK) return DELTA_DAMAGED;
    if (!last && zs->avail_in == 0) break;
  }
  return zs->avail_in == 0 && zs->avail_out == 0 ? DELTA_OK : DELTA_DAMAGED;
}

// A segment's raw parts and the packed part being read.
struct SegmentBuffers {
  uint8_t* raw[3];  // ops (DELTA_SEG_OPS), diff and literal (DELTA_SEG_DATA)
  uint8_t* packed;  // DELTA_SEG_PACKED
};

// Runs every segment of a version 2 body; piece holds DELTA_PIECE_SIZE
// bytes, zs are three initialised inflate streams (ops, diff, literal).
int32_t walk_v2(const DeltaHeader& h, BodyReader& r, const WalkTarget& t, uint8_t* piece,
                const SegmentBuffers& b, z_stream* zs) {
  static constexpr int32_t raw_limit[3] = {DELTA_SEG_OPS, DELTA_SEG_DATA, DELTA_SEG_DATA};
  int64_t produced = 0;
  int64_t inserted = 0;
  int64_t old_end = 0;  // where the last COPY or ADD ended
  int32_t ops = 0;
  int64_t next_report = DELTA_PROGRESS_STEP;
  bool ended = false;
  while (!ended) {
    uint8_t head[DELTA_SEG_HEAD_SIZE];
    if (!r.take(head, DELTA_SEG_HEAD_SIZE)) return DELTA_DAMAGED;
    int32_t raw[3];
    int32_t packed[3];
    int64_t parts = 0;
    for (int32_t k = 0; k < 3; ++k) {
      const uint32_t rk = pak_read_u32le(head + 8 * k);
      const uint32_t pk = pak_read_u32le(head + 8 * k + 4);
      if (rk > static_cast<uint32_t>(raw_limit[k]) || pk > static_cast<uint32_t>(DELTA_SEG_PACKED))
        return DELTA_DAMAGED;
      raw[k] = static_cast<int32_t>(rk);
      packed[k] = static_cast<int32_t>(pk);
      parts += pk;
    }
    if (parts > r.remaining()) return DELTA_DAMAGED;
    ended = parts == r.remaining();
    for (int32_t k = 0; k < 3; ++k) {
      if (!r.take(b.packed, packed[k])) return DELTA_DAMAGED;
      if (int32_t e = inflate_part(&zs[k], b.packed, packed[k], b.raw[k], raw[k], ended);
          e != DELTA_OK)
        return e;
    }

    const uint8_t* diff = b.raw[1];
    const uint8_t* lit = b.raw[2];
    int32_t at = 0;
    int32_t diff_at = 0;
    int32_t lit_at = 0;
    while (at < raw[0]) {
      const uint8_t tag = b.raw[0][at++];
      if (++ops > h.op_count) return DELTA_DAMAGED;
      int64_t len = 0;
      if (tag == DELTA_OP_INSERT) {
        if (!get_varint(b.raw[0], raw[0], &at, &len)) return DELTA_DAMAGED;
        if (len < 1 || len > raw[2] - lit_at || produced + len > h.result_size ||
            inserted + len > h.insert_size)
          return DELTA_DAMAGED;
        if (int32_t e = give(t, lit + lit_at, static_cast<int32_t>(len)); e != DELTA_OK) return e;
        lit_at += static_cast<int32_t>(len);
        inserted += len;
      } else if (tag == DELTA_OP_COPY || tag == DELTA_OP_ADD) {
        int64_t zig = 0;
        if (!get_varint(b.raw[0], raw[0], &at, &zig) || !get_varint(b.raw[0], raw[0], &at, &len))
          return DELTA_DAMAGED;
        const int64_t off = old_end + ((zig >> 1) ^ -(zig & 1));
        const bool add = tag == DELTA_OP_ADD;
        if (len < 1 || off < 0 || off + len > h.base_size || produced + len > h.result_size ||
            (add && len > raw[1] - diff_at))
          return DELTA_DAMAGED;
        old_end = off + len;
        for (int64_t done = 0; t.base != -1 && done < len;) {
          const auto n = static_cast<int32_t>(std::min<int64_t>(len - done, DELTA_PIECE_SIZE));
          if (!delta_read_at(t.base, off + done, piece, n)) return DELTA_IO_FAILED;
          if (add) {
            const uint8_t* d = diff + diff_at + done;
            for (int32_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>(piece[i] + d[i]);
          }
          if (int32_t e = give(t, piece, n); e != DELTA_OK) return e;
          done += n;
          if (t.done + produced + done >= next_report) {
            next_report = t.done + produced + done + DELTA_PROGRESS_STEP;
            if (delta_cancelled(t.progress, t.context, t.done + produced + done, t.total))
              return DELTA_CANCELLED;
          }
        }
        if (add) diff_at += static_cast<int32_t>(len);
      } else {
        return DELTA_DAMAGED;
      }
      produced += len;
      if (t.done + produced >= next_report) {
        next_report = t.done + produced + DELTA_PROGRESS_STEP;
        if (delta_cancelled(t.progress, t.context, t.done + produced, t.total))
          return DELTA_CANCELLED;
      }
    }
    if (diff_at != raw[1] || lit_at != raw[2]) return DELTA_DAMAGED;
  }
  return finish(h, r, t, ops, produced, inserted);
}

// ---- both versions ---------------------------------------------------------------

// The pieces every reading call holds in one block: the body's read
// buffer and a piece of the old pack or of an insert, then version 1's
// insert stream or version 2's segment.
struct ApplyPieces {
  uint8_t* block = nullptr;
  uint8_t* read() const { return block; }
  uint8_t* piece() const { return block + READ_SIZE; }
  uint8_t* rest() const { return block + READ_SIZE + DELTA_PIECE_SIZE; }
  static int32_t size(int32_t version) {
    return READ_SIZE + DELTA_PIECE_SIZE +
           (version == 1 ? DELTA_MAX_PACKED
                         : DELTA_SEG_OPS + 2 * DELTA_SEG_DATA + DELTA_SEG_PACKED);
  }
};

// delta_check and delta_apply_stream after the header is read. base -1
// for the check alone.
int32_t run_walk(const DeltaHeader& h, FileHandle in, FileHandle base, const DeltaHash* base_hash,
                 BlobSink sink, void* sink_context, DeltaProgress progress, void* context) {
  ApplyPieces p;
  p.block = static_cast<uint8_t*>(sys_alloc(ApplyPieces::size(h.version)));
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

  XXH3_state_t body_state;
  XXH3_INITSTATE(&body_state);
  (void)XXH3_128bits_reset(&body_state);
  BodyReader r{in, p.read(), 0, 0, h.body_size, &body_state};
  const int32_t streams = h.version == 1 ? 1 : 3;
  z_stream zs[3];
  int32_t live = 0;
  auto end_streams = on_scope_exit([&] {
    for (int32_t k = 0; k < live; ++k) (void)inflateEnd(&zs[k]);
  });
  for (; live < streams; ++live) {
    blob_init_stream(&zs[live]);
    if (inflateInit(&zs[live]) != Z_OK) return DELTA_IO_FAILED;
  }
  if (h.version == 1) return walk(h, r, t, p.piece(), p.rest(), &zs[0]);
  uint8_t* rest = p.rest();
  const SegmentBuffers b{{rest, rest + DELTA_SEG_OPS, rest + DELTA_SEG_OPS + DELTA_SEG_DATA},
                         rest + DELTA_SEG_OPS + 2 * DELTA_SEG_DATA};
  return walk_v2(h, r, t, p.piece(), b, zs);
}
}  // namespace

void delta_hash_bytes(const void* data, int32_t len, DeltaHash* out) {
  delta_to_hash(XXH3_128bits(data, len > 0 ? static_cast<size_t>(len) : 0), out);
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

int32_t delta_header_decode(const uint8_t* bytes, int32_t stored_len, DeltaHeader* h) {
  if (!bytes || stored_len < DELTA_HEADER_SIZE) return DELTA_DAMAGED;
  const uint32_t version = pak_read_u32le(bytes + 4);
  if (std::memcmp(bytes, DELTA_MAGIC, 4) != 0 ||
      (version != DELTA_VERSION && version != DELTA_VERSION_2))
    return DELTA_DAMAGED;
  if (pak_read_u32le(bytes + 80) != delta_header_check(bytes)) return DELTA_DAMAGED;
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
  // Every operation gives a byte at least; in version 1 it takes 9 bytes at
  // least, in version 2 the body holds a segment at least.
  if (op_count > result_size) return DELTA_DAMAGED;
  if (version == DELTA_VERSION && static_cast<int64_t>(op_count) * DELTA_COPY_OP_SIZE > body_size)
    return DELTA_DAMAGED;
  if (version == DELTA_VERSION_2 && body_size < DELTA_SEG_HEAD_SIZE) return DELTA_DAMAGED;
  h->base_size = static_cast<int32_t>(base_size);
  h->result_size = static_cast<int32_t>(result_size);
  h->body_size = static_cast<int32_t>(body_size);
  h->op_count = static_cast<int32_t>(op_count);
  h->insert_size = static_cast<int32_t>(insert_size);
  h->version = static_cast<int32_t>(version);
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
