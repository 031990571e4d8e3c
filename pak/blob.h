// Packed blobs: the stored form of the update package's files (u32 unpacked
// size, u32 packed size, one zlib stream; little-endian) and the calls that
// inflate and deflate them. Builds on zlib and the heap of kit/sys.h; keeps
// no state between calls.
#pragma once

#include <cstdint>

constexpr int32_t BLOB_HEADER_SIZE = 8;
// A capacity of 0 given to blob_deflate stands for this many bytes.
constexpr int32_t BLOB_DEFAULT_CAPACITY = 1073741824;
// No zlib stream inflates to more than this many bytes per stream byte; an
// unpacked size beyond it is a damaged header, refused before allocating.
constexpr int32_t BLOB_MAX_RATIO = 1032;

// ---- zlib streams -----------------------------------------------------------

// Inflates one zlib stream of len bytes into dst (room for capacity bytes)
// in one call. Returns the bytes produced; 0 on any failure: a negative len,
// a capacity of 0 or less, an output that does not fit, a stream that ends
// early or is damaged. Never reads beyond len bytes of src.
int32_t blob_inflate(void* dst, const void* src, int32_t len, int32_t capacity);

// Deflates len bytes of src into one zlib stream in dst (room for capacity
// bytes; 0 stands for BLOB_DEFAULT_CAPACITY) at level 0..9, or -1 for
// zlib's default. Returns the stream's length; 0 on any failure: a negative
// len or capacity, a bad level, an output that does not fit.
int32_t blob_deflate(void* dst, const void* src, int32_t len, int32_t capacity, int32_t level);
// blob_deflate at zlib's default level (streams begin with 0x78 0x9C).
int32_t blob_deflate_default(void* dst, const void* src, int32_t len, int32_t capacity);

// ---- stored blobs -----------------------------------------------------------

// Reads the header of a stored blob of len bytes. 0 with *unpacked_size and
// *packed_size set when it is sound: len >= 8, both sizes in 1..2^31-1, the
// stream within the stored bytes (packed_size <= len - 8) and unpacked_size
// at most BLOB_MAX_RATIO times packed_size. -1 (outputs untouched) otherwise.
[[nodiscard]] int32_t blob_stored_sizes(const void* stored, int32_t len, int32_t* unpacked_size,
                                        int32_t* packed_size);

// Unpacks a stored blob of len bytes into dst (room for capacity bytes):
// its header must pass blob_stored_sizes, unpacked_size must fit capacity
// and the stream must inflate to exactly unpacked_size bytes. Returns
// unpacked_size; 0 on any failure (dst may then hold partial output).
int32_t blob_unpack(void* dst, int32_t capacity, const void* stored, int32_t len);

// Room that blob_pack needs for len source bytes at any level; -1 when len
// is negative or the bound passes 2^31-1.
int32_t blob_pack_bound(int32_t len);

// Builds a stored blob of len bytes of src in dst (room for capacity bytes,
// blob_pack_bound(len) always suffices): the header, then the stream
// deflated at level (as blob_deflate). Returns 8 + the stream's length; 0 on
// any failure, also for an empty source, which no stored blob may hold.
int32_t blob_pack(void* dst, int32_t capacity, const void* src, int32_t len, int32_t level);
