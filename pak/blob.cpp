// Packed blobs over zlib; contracts in blob.h. Each call owns its stream
// record and leaves zlib's allocation to zlib.
#include "pak/blob.h"
#include "pak/pak_internal.h"

#include <zlib.h>

#include <cstring>

namespace {

// Counts fit uInt and int32_t: callers pass values in 0..2^31-1, and a
// successful call produced at most that capacity.
int32_t total_out(const z_stream& zs) { return static_cast<int32_t>(zs.total_out); }

}  // namespace

int32_t blob_inflate(void* dst, const void* src, int32_t len, int32_t capacity) {
  if (len < 0 || capacity <= 0 || !dst || (!src && len > 0)) return 0;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(src));  // zlib never writes input
  zs.avail_in = static_cast<uInt>(len);
  zs.next_out = static_cast<Bytef*>(dst);
  zs.avail_out = static_cast<uInt>(capacity);
  if (inflateInit(&zs) != Z_OK) return 0;
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END) {
    (void)inflateEnd(&zs);
    return 0;
  }
  int32_t produced = total_out(zs);
  return inflateEnd(&zs) == Z_OK ? produced : 0;
}

int32_t blob_deflate(void* dst, const void* src, int32_t len, int32_t capacity, int32_t level) {
  if (capacity == 0) capacity = BLOB_DEFAULT_CAPACITY;
  if (len < 0 || capacity < 0 || !dst || (!src && len > 0)) return 0;
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return 0;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // An empty source still needs a valid input pointer for zlib.
  static const Bytef empty = 0;
  zs.next_in = len > 0 ? static_cast<Bytef*>(const_cast<void*>(src)) : const_cast<Bytef*>(&empty);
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

int32_t blob_stored_sizes(const void* stored, int32_t len, int32_t* unpacked_size,
                          int32_t* packed_size) {
  if (!stored || len < BLOB_HEADER_SIZE) return -1;
  const auto* p = static_cast<const uint8_t*>(stored);
  uint32_t unpacked = pak_read_u32le(p);
  uint32_t packed = pak_read_u32le(p + 4);
  if (unpacked < 1 || unpacked > INT32_MAX || packed < 1 || packed > INT32_MAX) return -1;
  if (static_cast<int64_t>(packed) > static_cast<int64_t>(len) - BLOB_HEADER_SIZE) return -1;
  if (static_cast<int64_t>(unpacked) > static_cast<int64_t>(packed) * BLOB_MAX_RATIO) return -1;
  *unpacked_size = static_cast<int32_t>(unpacked);
  *packed_size = static_cast<int32_t>(packed);
  return 0;
}

int32_t blob_unpack(void* dst, int32_t capacity, const void* stored, int32_t len) {
  int32_t unpacked = 0;
  int32_t packed = 0;
  if (blob_stored_sizes(stored, len, &unpacked, &packed) != 0) return 0;
  if (unpacked > capacity) return 0;
  const auto* stream = static_cast<const uint8_t*>(stored) + BLOB_HEADER_SIZE;
  // The capacity is the claimed size: a stream that would give more fails.
  return blob_inflate(dst, stream, packed, unpacked) == unpacked ? unpacked : 0;
}

int32_t blob_pack_bound(int32_t len) {
  if (len < 0) return -1;
  // zlib's bound for a one-call compress at any level, in 64 bits.
  int64_t n = len;
  int64_t bound = n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + BLOB_HEADER_SIZE;
  return bound > INT32_MAX ? -1 : static_cast<int32_t>(bound);
}

int32_t blob_pack(void* dst, int32_t capacity, const void* src, int32_t len, int32_t level) {
  if (!dst || len <= 0 || capacity <= BLOB_HEADER_SIZE) return 0;
  auto* out = static_cast<uint8_t*>(dst);
  int32_t packed =
      blob_deflate(out + BLOB_HEADER_SIZE, src, len, capacity - BLOB_HEADER_SIZE, level);
  if (packed <= 0) return 0;
  pak_write_u32le(out, static_cast<uint32_t>(len));
  pak_write_u32le(out + 4, static_cast<uint32_t>(packed));
  return BLOB_HEADER_SIZE + packed;
}
