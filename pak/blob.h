// Packed blobs: the stored form of the update package's files (u32 unpacked
// size, u32 packed size, one zlib stream; little-endian) and the calls that
// inflate and deflate them, whole in memory or streamed between file
// handles in fixed-size pieces. Builds on zlib, the heap of kit/sys.h and
// the handles of pak/vf.h; keeps no state between calls.
#pragma once

#include "kit/sys.h"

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

// The header check alone: head holds the first 8 bytes of a stored blob of
// len bytes; the rest need not be in memory. Results as blob_stored_sizes.
[[nodiscard]] int32_t blob_header_sizes(const void* head, int32_t len, int32_t* unpacked_size,
                                        int32_t* packed_size);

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

// ---- streamed blobs -------------------------------------------------------------
// Whatever a blob's size, these hold two pieces of BLOB_CHUNK_SIZE bytes and
// zlib's state (every allocation through sys_alloc), and read and write
// through vf_ handles, real or packed, at most a piece per call.

constexpr int32_t BLOB_CHUNK_SIZE = 262144;

// Receives unpacked bytes in order (len >= 1). 0 to go on; -1 stops the
// unpack, which then fails.
using BlobSink = int32_t (*)(void* context, const void* data, int32_t len);
// Fills buf with exactly len source bytes (1..BLOB_CHUNK_SIZE), the next in
// order. Returns len; anything else stops the pack, which then fails.
using BlobSource = int32_t (*)(void* context, void* buf, int32_t len);

// Reads and checks the header of the stored blob that the whole file in
// holds (a vf_ handle, real or packed, at the file's start) before anything
// is unpacked. 0 with *stored_len (the file's size) and *unpacked_size set
// and in back at the blob's start, ready for blob_unpack_stream; -1 (outputs
// untouched) when the file is shorter than a header, the header fails
// blob_header_sizes, or a read or the seek back fails (in's position is then
// anywhere). in stays open either way: the caller closes it.
[[nodiscard]] int32_t blob_read_header(FileHandle in, int32_t* stored_len, int32_t* unpacked_size);

// Unpacks the stored blob of stored_len bytes that in reads from its current
// position: the header must pass blob_header_sizes, then at most packed_size
// stream bytes are read and inflated piece by piece into sink. Returns
// unpacked_size once the stream has ended, its checksum valid, after exactly
// unpacked_size bytes; -1 on any failure: the header, a short read, a
// damaged stream, one that ends early or would give more than unpacked_size
// bytes (the sink never receives a byte past it), a sink that stops, no
// memory. After a failure the sink may have had part of the output.
[[nodiscard]] int32_t blob_unpack_stream(FileHandle in, int32_t stored_len, BlobSink sink,
                                         void* context);

// blob_unpack_stream whose sink writes to out (vf_write); a short write
// fails it. On failure out holds part of the output.
[[nodiscard]] int32_t blob_unpack_file(FileHandle out, FileHandle in, int32_t stored_len);

// Writes a stored blob of len source bytes (1..2^31-1) to out at its current
// position: the header, then the stream deflated at level (as blob_deflate)
// piece by piece; the header's packed size is written last (out is seeked
// back to it, then to the blob's end). Returns the blob's length, 8 + the
// stream's; -1 on any failure: len or level out of range, a source that
// stops, a short write (a full disk, a packed file that cannot grow, an
// archive at its 2^31-1 byte limit), a blob that would pass 2^31-1 bytes, no
// memory. On failure out holds part of the blob.
[[nodiscard]] int32_t blob_pack_stream(FileHandle out, int32_t len, BlobSource source,
                                       void* context, int32_t level);
