// Packed blobs over zlib; contracts in blob.h. Each call owns its stream
// record; zlib's own memory comes from sys_alloc like every other block.
#include "pak/blob.h"
#include "pak/pak_internal.h"

#include "kit/scope.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

// Counts fit uInt and int32_t: callers pass values in 0..2^31-1, and a
// successful call produced at most that capacity.
int32_t total_out(const z_stream& zs) { return static_cast<int32_t>(zs.total_out); }

// Multiplies in 64 bits so that items times size cannot wrap: 65536 items of 65536 bytes give
// 2^32, which is refused rather than wrapping to 0. A zero or oversized request returns Z_NULL,
// which zlib reports as a memory error.
voidpf z_alloc(voidpf, uInt items, uInt size) {
  const uint64_t n = static_cast<uint64_t>(items) * size;
  if (n == 0 || n > INT32_MAX) return Z_NULL;
  return sys_alloc(static_cast<int32_t>(n));
}

// The opaque pointer zlib passes back is unused; each block goes straight to sys_free.
void z_free(voidpf, voidpf block) { sys_free(block); }

// The context is a FileHandle; 0 only when every byte was written, -1 otherwise, since the
// unpacker treats any nonzero return from its sink as a failure.
int32_t write_sink(void* context, const void* data, int32_t len) {
  return vf_write(*static_cast<FileHandle*>(context), data, len) == len ? 0 : -1;
}

// The two pieces of a streaming call, input first.
uint8_t* alloc_pieces() { return static_cast<uint8_t*>(sys_alloc(2 * BLOB_CHUNK_SIZE)); }

}  // namespace

// Inflates in one call. It succeeds only if the whole stream ends within capacity: output that
// needs more room stops short of Z_STREAM_END and gives 0, as does trailing damage or a truncated
// stream.
int32_t blob_inflate(void* dst, const void* src, int32_t len, int32_t capacity) {
  if (len < 0 || capacity <= 0 || !dst || (!src && len > 0)) return 0;
  z_stream zs;
  blob_init_stream(&zs);
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(src));  // zlib never writes input
  zs.avail_in = static_cast<uInt>(len);
  zs.next_out = static_cast<Bytef*>(dst);
  zs.avail_out = static_cast<uInt>(capacity);
  // blob_init_stream must come first: inflateInit reads the allocation hooks and opaque from the
  // zeroed record.
  if (inflateInit(&zs) != Z_OK) return 0;
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END) {
    (void)inflateEnd(&zs);
    return 0;
  }
  int32_t produced = total_out(zs);
  return inflateEnd(&zs) == Z_OK ? produced : 0;
}

// A capacity of 0 means BLOB_DEFAULT_CAPACITY. Levels run from Z_DEFAULT_COMPRESSION (-1) to
// Z_BEST_COMPRESSION (9). Output that does not fit leaves deflate short of Z_STREAM_END, so the
// call gives 0 rather than a partial length.
int32_t blob_deflate(void* dst, const void* src, int32_t len, int32_t capacity, int32_t level) {
  if (capacity == 0) capacity = BLOB_DEFAULT_CAPACITY;
  if (len < 0 || capacity < 0 || !dst || (!src && len > 0)) return 0;
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return 0;
  z_stream zs;
  blob_init_stream(&zs);
  // An empty source still needs a valid input pointer for zlib.
  static const Bytef EMPTY_INPUT = 0;
  zs.next_in = len > 0 ? static_cast<Bytef*>(const_cast<void*>(src))
                       : const_cast<Bytef*>(&EMPTY_INPUT);
  zs.avail_in = static_cast<uInt>(len);
  zs.next_out = static_cast<Bytef*>(dst);
  zs.avail_out = static_cast<uInt>(capacity);
  if (deflateInit(&zs, level) != Z_OK) return 0;
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
    (void)deflateEnd(&zs);
    return 0;
  }
  int32_t produced = total_out(zs);
  return deflateEnd(&zs) == Z_OK ? produced : 0;
}

int32_t blob_deflate_default(void* dst, const void* src, int32_t len, int32_t capacity) {
  return blob_deflate(dst, src, len, capacity, Z_DEFAULT_COMPRESSION);
}

// The header holds two little-endian 32-bit sizes, unpacked then packed, each 1..INT32_MAX. On -1
// neither output is written. Example: packed 200 with len equal to the header size plus 150 fails,
// because the claimed stream would pass the end of the buffer.
int32_t blob_header_sizes(const void* head, int32_t len, int32_t* unpacked_size,
                          int32_t* packed_size) {
  if (!head || len < BLOB_HEADER_SIZE) return -1;
  const auto* p = static_cast<const uint8_t*>(head);
  uint32_t unpacked = pak_read_u32le(p);
  uint32_t packed = pak_read_u32le(p + 4);
  if (unpacked < 1 || unpacked > INT32_MAX || packed < 1 || packed > INT32_MAX) return -1;
  // The 64-bit arithmetic keeps len minus the header and packed times the ratio from overflowing
  // int32.
  if (static_cast<int64_t>(packed) > static_cast<int64_t>(len) - BLOB_HEADER_SIZE) return -1;
  if (static_cast<int64_t>(unpacked) > static_cast<int64_t>(packed) * BLOB_MAX_RATIO) return -1;
  *unpacked_size = static_cast<int32_t>(unpacked);
  *packed_size = static_cast<int32_t>(packed);
  return 0;
}

int32_t blob_stored_sizes(const void* stored, int32_t len, int32_t* unpacked_size,
                          int32_t* packed_size) {
  return blob_header_sizes(stored, len, unpacked_size, packed_size);
}

// Fails unless the stream gives exactly the claimed size. A short stream returns fewer bytes, and
// a longer one runs out of the capacity set to that size.
int32_t blob_unpack(void* dst, int32_t capacity, const void* stored, int32_t len) {
  int32_t unpacked = 0;
  int32_t packed = 0;
  if (blob_stored_sizes(stored, len, &unpacked, &packed) != 0) return 0;
  if (unpacked > capacity) return 0;
  const auto* stream = static_cast<const uint8_t*>(stored) + BLOB_HEADER_SIZE;
  // The capacity is the claimed size: a stream that would give more fails.
  return blob_inflate(dst, stream, packed, unpacked) == unpacked ? unpacked : 0;
}

// For len 4096 the bound is 4096 + 1 + 0 + 0 + 13 plus the header; -1 once the sum passes
// INT32_MAX.
int32_t blob_pack_bound(int32_t len) {
  if (len < 0) return -1;
  // zlib's bound for a one-call compress at any level, in 64 bits.
  int64_t n = len;
  int64_t bound = n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + BLOB_HEADER_SIZE;
  return bound > INT32_MAX ? -1 : static_cast<int32_t>(bound);
}

int32_t blob_pack(void* dst, int32_t capacity, const void* src, int32_t len, int32_t level) {
  // An empty input is refused because a header with size 0 would fail blob_header_sizes on
  // reading.
  if (!dst || len <= 0 || capacity <= BLOB_HEADER_SIZE) return 0;
  auto* out = static_cast<uint8_t*>(dst);
  int32_t packed =
      blob_deflate(out + BLOB_HEADER_SIZE, src, len, capacity - BLOB_HEADER_SIZE, level);
  if (packed <= 0) return 0;
  // The header is written only once deflate has succeeded.
  pak_write_u32le(out, static_cast<uint32_t>(len));
  pak_write_u32le(out + 4, static_cast<uint32_t>(packed));
  return BLOB_HEADER_SIZE + packed;
}

// Checks the header against the file size, then seeks back to offset 0 so that blob_unpack_stream
// can read the header again.
int32_t blob_read_header(FileHandle in, int32_t* stored_len, int32_t* unpacked_size) {
  const int32_t len = vf_size(in);
  uint8_t head[BLOB_HEADER_SIZE];
  int32_t unpacked = 0;
  int32_t packed = 0;
  if (len < BLOB_HEADER_SIZE || !pak_vf_read_exact(in, head, BLOB_HEADER_SIZE)) return -1;
  if (blob_header_sizes(head, len, &unpacked, &packed) != 0) return -1;
  if (vf_seek(in, 0, 0) != 0) return -1;
  *stored_len = len;
  *unpacked_size = unpacked;
  return 0;
}

// Reads the header at the current position, then inflates in chunks of BLOB_CHUNK_SIZE. Reads
// never go past the packed size the header claims, and each piece of output goes to sink. The call
// returns unpacked only when exactly that many bytes came out.
int32_t blob_unpack_stream(FileHandle in, int32_t stored_len, BlobSink sink, void* context) {
  if (!sink) return -1;
  uint8_t head[BLOB_HEADER_SIZE];
  int32_t unpacked = 0;
  int32_t packed = 0;
  if (stored_len < BLOB_HEADER_SIZE || !pak_vf_read_exact(in, head, BLOB_HEADER_SIZE)) return -1;
  if (blob_header_sizes(head, stored_len, &unpacked, &packed) != 0) return -1;

  uint8_t* pieces = alloc_pieces();
  if (!pieces) return -1;
  auto free_pieces = on_scope_exit([&] { sys_free(pieces); });
  uint8_t* const in_buf = pieces;
  uint8_t* const out_buf = pieces + BLOB_CHUNK_SIZE;
  z_stream zs;
  blob_init_stream(&zs);
  if (inflateInit(&zs) != Z_OK) return -1;
  auto end_stream = on_scope_exit([&] { (void)inflateEnd(&zs); });

  int32_t stream_left = packed;  // never read past the stream the header claims
  int32_t produced = 0;
  for (;;) {
    if (zs.avail_in == 0) {
      // There is no input left, yet zlib has not reached the stream end, so the stream is
      // truncated.
      if (stream_left == 0) return -1;  // the stream ends early
      const int32_t want = std::min(stream_left, BLOB_CHUNK_SIZE);
      if (!pak_vf_read_exact(in, in_buf, want)) return -1;
      stream_left -= want;
      zs.next_in = in_buf;
      zs.avail_in = static_cast<uInt>(want);
    }
    // Room for what is still promised and one byte more: a stream that runs
    // past its unpacked size shows it in that byte, which goes nowhere.
    const int32_t room = static_cast<int32_t>(
        std::min<int64_t>(BLOB_CHUNK_SIZE, static_cast<int64_t>(unpacked) - produced + 1));
    zs.next_out = out_buf;
    zs.avail_out = static_cast<uInt>(room);
    const uInt had_in = zs.avail_in;
    const int z = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR means only that no progress was possible in this call; the stall check below
    // decides whether that is final.
    if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) return -1;
    const int32_t got = room - static_cast<int32_t>(zs.avail_out);
    // Example: unpacked 10 and produced 10 give a room of 1. Any byte that lands there means the
    // stream is longer than claimed.
    if (got > unpacked - produced) return -1;
    if (got > 0 && sink(context, out_buf, got) != 0) return -1;
    produced += got;
    if (z == Z_STREAM_END) break;
    // Input and room both left, yet nothing moved: zlib can go no further.
    if (got == 0 && zs.avail_in != 0 && zs.avail_in == had_in) return -1;
  }
  return produced == unpacked ? unpacked : -1;
}

// Passes the address of the parameter out, which stays valid for the whole synchronous call.
int32_t blob_unpack_file(FileHandle out, FileHandle in, int32_t stored_len) {
  return blob_unpack_stream(in, stored_len, write_sink, &out);
}

// Writes the header with a packed size of 0, streams deflate output after it, then patches the
// real packed size at start + 4. The file is left positioned at the end of the blob, and the
// blob's total length is returned.
int32_t blob_pack_stream(FileHandle out, int32_t len, BlobSource source, void* context,
                         int32_t level) {
  if (len <= 0 || !source) return -1;
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return -1;
  // Seeking by 0 from the current position yields the blob's start offset, which the patch needs
  // later.
  const int32_t start = vf_seek(out, 0, 1);
  if (start < 0) return -1;
  // The packed size is not known yet: 0 stands in until the stream is done.
  uint8_t head[BLOB_HEADER_SIZE];
  pak_write_u32le(head, static_cast<uint32_t>(len));
  pak_write_u32le(head + 4, 0);
  if (vf_write(out, head, BLOB_HEADER_SIZE) != BLOB_HEADER_SIZE) return -1;

  uint8_t* pieces = alloc_pieces();
  if (!pieces) return -1;
  auto free_pieces = on_scope_exit([&] { sys_free(pieces); });
  uint8_t* const in_buf = pieces;
  uint8_t* const out_buf = pieces + BLOB_CHUNK_SIZE;
  z_stream zs;
  blob_init_stream(&zs);
  if (deflateInit(&zs, level) != Z_OK) return -1;
  auto end_stream = on_scope_exit([&] { (void)deflateEnd(&zs); });

  int32_t source_left = len;
  int64_t packed = 0;
  int z = Z_OK;
  while (z != Z_STREAM_END) {
    if (zs.avail_in == 0 && source_left > 0) {
      const int32_t want = std::min(source_left, BLOB_CHUNK_SIZE);
      // The source must deliver exactly the requested count; a short read fails the whole call.
      if (source(context, in_buf, want) != want) return -1;
      source_left -= want;
      zs.next_in = in_buf;
      zs.avail_in = static_cast<uInt>(want);
    }
    zs.next_out = out_buf;
    zs.avail_out = static_cast<uInt>(BLOB_CHUNK_SIZE);
    // Once the source is used up, deflate is called repeatedly with Z_FINISH until it reports
    // Z_STREAM_END; no refill happens, since source_left stays 0.
    z = deflate(&zs, source_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) return -1;
    const int32_t got = BLOB_CHUNK_SIZE - static_cast<int32_t>(zs.avail_out);
    // Keeps start plus the header plus the packed bytes within INT32_MAX, because the later seeks
    // take int32 positions.
    if (packed + got > static_cast<int64_t>(INT32_MAX) - BLOB_HEADER_SIZE - start) return -1;
    if (got > 0 && vf_write(out, out_buf, got) != got) return -1;
    packed += got;
  }

  uint8_t size_field[4];
  pak_write_u32le(size_field, static_cast<uint32_t>(packed));
  const int32_t total = BLOB_HEADER_SIZE + static_cast<int32_t>(packed);
  if (vf_seek(out, start + 4, 0) != start + 4 || vf_write(out, size_field, 4) != 4) return -1;
  // The final seek past the patched field returns the file to the blob's end so that writing can
  // continue after it.
  if (vf_seek(out, start + total, 0) != start + total) return -1;
  return total;
}

// Zeroes the whole record, including next_in, avail_in and opaque, which zlib reads at init.
// Installs the hooks so that zlib's memory comes from sys_alloc.
void blob_init_stream(z_stream_s* zs) {
  std::memset(zs, 0, sizeof *zs);
  zs->zalloc = z_alloc;
  zs->zfree = z_free;
}
