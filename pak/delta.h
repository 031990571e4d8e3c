// Delta blobs: a new update pack described as operations on an older one
// (copy a range of the old pack, copy a range with some bytes changed,
// insert new bytes), made by the makers' tool and applied by the updater in
// constant memory. Builds on zlib through pak/blob.h, the handles of
// pak/vf.h and the heap of kit/sys.h; keeps no state between calls.
//
// The blob, little-endian, is a header and a body of operations:
//
//   header (DELTA_HEADER_SIZE = 84 bytes)
//     0  magic[4]       "PDLT"
//     4  u32 version    DELTA_VERSION (1) or DELTA_VERSION_2
//     8  u32 base_size  bytes of the old pack it applies to, 0..2^31-1
//    12  u32 result_size  bytes of the new pack it gives, 0..2^31-1
//    16  u32 body_size  bytes of operations behind the header; the blob is
//                       exactly header + body
//    20  u32 op_count   operations in the body
//    24  u32 insert_size  bytes that the inserts give, at most result_size
//    28  u32 reserved   written 0, never interpreted
//    32  base_hash[16]    XXH3-128 of the whole old pack  } canonical form:
//    48  result_hash[16]  XXH3-128 of the whole new pack  } high 64 bits
//    64  body_hash[16]    XXH3-128 of the body's bytes    } first, big-endian
//    80  u32 header_check the low 32 bits of XXH3-64 of bytes 0..79
//
//   version 1: operations, each a tag byte and its fields, producing the new
//   pack in order
//     COPY   0x01  u32 offset, u32 length: the old pack's bytes
//                  offset..offset+length-1; length >= 1 and the range within
//                  base_size (checked in 64 bits)
//     INSERT 0x02  u32 length (1..DELTA_PIECE_SIZE), u32 packed
//                  (1..DELTA_MAX_PACKED), then packed bytes: one zlib stream
//                  that inflates to exactly length bytes
//   The lengths add up to result_size, the inserts' to insert_size; the
//   operations number op_count and fill the body exactly.
//
//   version 2: segments, each a 24-byte head and three packed parts
//      0 u32 ops_raw      0..DELTA_SEG_OPS       } bytes each part inflates
//      4 u32 ops_packed   0..DELTA_SEG_PACKED    } to, and its packed bytes;
//      8 u32 diff_raw     0..DELTA_SEG_DATA      } a part of no packed bytes
//     12 u32 diff_packed  0..DELTA_SEG_PACKED    } gives none (the last
//     16 u32 lit_raw      0..DELTA_SEG_DATA      } segment's parts are never
//     20 u32 lit_packed   0..DELTA_SEG_PACKED    } empty: they end the streams)
//     24 ops part, diff part, literal part
//   Each kind's parts, segment after segment, are one zlib stream: a part
//   ends at a sync flush, the last segment's (the one the body ends with) at
//   the stream's end. Keeping the kinds apart and the streams whole lets the
//   coder see each kind's history across the whole blob. A segment's
//   operations use exactly its diff and literal bytes:
//     COPY   0x01  zigzag-varint delta, varint length: old bytes o..o+length-1
//     INSERT 0x02  varint length: the next length literal bytes
//     ADD    0x03  zigzag-varint delta, varint length: old byte o+i plus the
//                  next diff byte, modulo 256, for i in 0..length-1
//   where o is the end of the previous COPY or ADD (0 at first) plus delta,
//   and the range o..o+length-1 lies within base_size; varints are LEB128
//   of at most 5 bytes and values up to 2^32-1; length >= 1. The lengths add
//   up to result_size, the inserts' to insert_size; op_count counts them.
//   An ADD costs what changed: an old range whose bytes mostly agree (a
//   directory whose offsets moved, a record edited in place) gives diff bytes
//   that are nearly all zero.
//
// The header check tells a damaged header from one naming another base, and
// the body hash lets a delta be checked whole without its base. The hash is
// XXH3-128: 128 bits, so an accidental match of two different packs is out
// of reach, and several GB/s on one core with no platform library; it does
// not stand against a forger (nor is it asked to: the package is trusted as
// a whole, and the hash tells which pack a player has, not who made it).
#pragma once

#include "kit/sys.h"
#include "pak/blob.h"

#include <cstdint>

constexpr int32_t DELTA_HEADER_SIZE = 84;
constexpr uint8_t DELTA_MAGIC[4] = {0x50, 0x44, 0x4C, 0x54};  // "PDLT"
constexpr uint32_t DELTA_VERSION = 1;
constexpr uint32_t DELTA_VERSION_2 = 2;
constexpr int32_t DELTA_HASH_SIZE = 16;

constexpr uint8_t DELTA_OP_COPY = 0x01;
constexpr uint8_t DELTA_OP_INSERT = 0x02;
constexpr int32_t DELTA_COPY_OP_SIZE = 9;     // tag, offset, length
constexpr int32_t DELTA_INSERT_OP_SIZE = 9;   // tag, length, packed; the stream follows

constexpr uint8_t DELTA_OP_ADD = 0x03;      // version 2 only
constexpr int32_t DELTA_SEG_HEAD_SIZE = 24;

// Version 2's limits of one segment: raw bytes of its operations, of its
// diff or literal bytes, and of any part's packed bytes.
constexpr int32_t DELTA_SEG_OPS = 262144;
constexpr int32_t DELTA_SEG_DATA = 1048576;
constexpr int32_t DELTA_SEG_PACKED = DELTA_SEG_DATA + (DELTA_SEG_DATA >> 12) +
                                     (DELTA_SEG_DATA >> 14) + (DELTA_SEG_DATA >> 25) + 64;

// Inserted bytes go in zlib streams of at most this many bytes each, so a
// reader holds one piece and its stream, whatever the insert's size.
constexpr int32_t DELTA_PIECE_SIZE = 262144;
// zlib's bound for one piece: no stream of a piece is longer.
constexpr int32_t DELTA_MAX_PACKED = DELTA_PIECE_SIZE + (DELTA_PIECE_SIZE >> 12) +
                                     (DELTA_PIECE_SIZE >> 14) + (DELTA_PIECE_SIZE >> 25) + 13;

// The maker's block size when none is given, and its limits.
constexpr int32_t DELTA_DEFAULT_BLOCK = 2048;
constexpr int32_t DELTA_MIN_BLOCK = 16;
constexpr int32_t DELTA_MAX_BLOCK = 65536;

// Results of the calls below.
constexpr int32_t DELTA_OK = 0;
constexpr int32_t DELTA_DAMAGED = 1;        // the blob breaks a rule above, or its
                                            // result fails its size or hash
constexpr int32_t DELTA_BASE_MISMATCH = 2;  // the old pack is not the one it names
constexpr int32_t DELTA_CANCELLED = 3;      // the progress callback asked to stop
constexpr int32_t DELTA_IO_FAILED = 4;      // a read of the old or new pack or a write
                                            // failed, or no memory
constexpr int32_t DELTA_BAD_ARGUMENT = 5;   // delta_make only: a block size or level
                                            // outside its range; nothing was written

// ---- records ---------------------------------------------------------------

struct DeltaHash {
  uint8_t bytes[DELTA_HASH_SIZE];  // canonical XXH3-128
};
static_assert(sizeof(DeltaHash) == DELTA_HASH_SIZE);

// The header's fields, decoded. Sizes are in 0..2^31-1 once decoded.
// version is DELTA_VERSION or DELTA_VERSION_2 once decoded; the encoder
// writes 0 as DELTA_VERSION.
struct DeltaHeader {
  int32_t base_size;
  int32_t result_size;
  int32_t body_size;
  int32_t op_count;
  int32_t insert_size;
  DeltaHash base_hash;
  DeltaHash result_hash;
  DeltaHash body_hash;
  int32_t version;
};

// Called as work goes on with the bytes done and the bytes the whole call
// will do (done <= total); 0 to go on, anything else stops the call, which
// then gives DELTA_CANCELLED. Called at least once per DELTA_PIECE_SIZE
// bytes and once at the end. May be null.
using DeltaProgress = int32_t (*)(void* context, int64_t done, int64_t total);

// ---- hashing ---------------------------------------------------------------

// XXH3-128 of len bytes (len >= 0) into *out.
void delta_hash_bytes(const void* data, int32_t len, DeltaHash* out);

// XXH3-128 of the whole file h (from offset 0 to vf_size, read through vf_
// in pieces; h is left at an unspecified position) into *out. DELTA_OK;
// DELTA_IO_FAILED (a size or read that fails, no memory) or DELTA_CANCELLED,
// *out untouched then. Holds one piece of DELTA_PIECE_SIZE bytes.
[[nodiscard]] int32_t delta_hash_file(FileHandle h, DeltaHash* out, DeltaProgress progress,
                                      void* context);

// 1 when the hashes are equal, else 0.
int32_t delta_hash_equal(const DeltaHash* a, const DeltaHash* b);

// The 32 lower-case hex digits of the canonical form and a NUL into hex
// (33 bytes).
void delta_hash_hex(const DeltaHash* h, char* hex);

// ---- the header ------------------------------------------------------------

// Encodes h into DELTA_HEADER_SIZE bytes with the magic, h's version, a
// zero reserved field and the header check.
void delta_header_encode(uint8_t* bytes, const DeltaHeader* h);

// Decodes the DELTA_HEADER_SIZE bytes at the start of a stored delta blob
// of stored_len bytes. DELTA_OK with *h set when the magic, version and
// header check hold, every size lies in 0..2^31-1, body_size is stored_len
// less the header, insert_size <= result_size and op_count is possible for
// the body's size; DELTA_DAMAGED (*h untouched) otherwise.
[[nodiscard]] int32_t delta_header_decode(const uint8_t* bytes, int32_t stored_len,
                                          DeltaHeader* h);

// Reads the header of the stored delta blob of stored_len bytes that in
// holds from its current position and decodes it as delta_header_decode; a
// short read is DELTA_DAMAGED. Leaves in behind the header. Lets `paks list`
// show a delta and the updater pick the delta whose base it has.
[[nodiscard]] int32_t delta_read_header(FileHandle in, int32_t stored_len, DeltaHeader* h);

// ---- the player's side -----------------------------------------------------
// These take either version. They read the blob from in's current position
// through vf_read in pieces (it may be a packed file), read the old pack at
// any offset (vf_seek and vf_read), and hold a fixed amount of memory
// whatever the sizes: for version 1 a read piece of 64 KiB, a piece and its
// stream (DELTA_PIECE_SIZE and DELTA_MAX_PACKED bytes), zlib's state for
// one stream and two hash states, about 700 KB in all; for version 2 the
// same read piece and old-pack piece, one segment's raw parts and one
// packed part (DELTA_SEG_OPS, 2 x DELTA_SEG_DATA, DELTA_SEG_PACKED) and
// three inflate states, about 4 MB in all. A read of the blob that comes
// short is DELTA_DAMAGED: the blob is shorter than stored_len says.

// Applies the stored delta blob of stored_len bytes in to the old pack base,
// giving the new pack to sink in order (null: the bytes go nowhere and only
// the checks run, as the maker's self-check wants). The old pack must have
// base_size bytes and, when base_hash is given (the caller hashed it with
// delta_hash_file to pick this delta), that hash; with base_hash null the
// old pack is hashed here first, one more read of it, and progress counts
// that read too. Both are checked before the sink gets a byte. Then every
// operation is checked before it runs (ranges in 64 bits against
// base_size, each insert's stream inflating to exactly its length, never a
// byte past result_size), and at the end the op count, the body hash, the
// result's size and its hash. Progress counts result bytes (plus the base
// when it is hashed here).
// DELTA_OK; DELTA_DAMAGED (the header, an operation, a stream or the result
// fails its check); DELTA_BASE_MISMATCH (the old pack's size or hash differ;
// the sink has had nothing); DELTA_CANCELLED; DELTA_IO_FAILED (a read of
// the old pack fails or comes short, a sink that stops, no memory). After
// any failure the sink may have had part of the result: callers write to a
// temporary file and keep it only on DELTA_OK.
[[nodiscard]] int32_t delta_apply_stream(FileHandle in, int32_t stored_len, FileHandle base,
                                         const DeltaHash* base_hash, BlobSink sink,
                                         void* sink_context, DeltaProgress progress,
                                         void* context);

// delta_apply_stream whose sink writes to out at its current position
// (vf_write); a short write is DELTA_IO_FAILED. On failure out holds part of
// the result.
[[nodiscard]] int32_t delta_apply(FileHandle out, FileHandle in, int32_t stored_len,
                                  FileHandle base, const DeltaHash* base_hash,
                                  DeltaProgress progress, void* context);

// Checks the stored delta blob of stored_len bytes in without its base: the
// header, every operation's fields and ranges against base_size, every
// insert's stream (inflated and dropped), the op count, the sizes and the
// body hash. What it cannot check is the result's hash. Progress counts
// the result's bytes that the operations would give. DELTA_OK, DELTA_DAMAGED, DELTA_CANCELLED or DELTA_IO_FAILED
// (no memory).
[[nodiscard]] int32_t delta_check(FileHandle in, int32_t stored_len, DeltaProgress progress,
                                  void* context);

// ---- the maker's side ------------------------------------------------------

// What delta_make made, for the caller's choice between the delta and the
// full pack (a delta no smaller than the full pack's blob is not worth it).
struct DeltaMakeInfo {
  int32_t blob_size;         // header + body: what the package would carry
  int32_t op_count;
  int64_t copy_bytes;        // of the result, taken from the old pack (ADDs too)
  int64_t insert_bytes;      // of the result, carried in the blob
  int64_t insert_packed;     // the inserts' streams, deflated (version 2: the
                             // literal stream)
  DeltaHash base_hash;       // of the old pack
  DeltaHash result_hash;     // of the new pack
  int64_t add_bytes;         // version 2: of copy_bytes, those in ADDs
};

// Writes a version 2 delta blob that turns the old pack base into the new
// pack result to out at its current position; the header is written last (out
// is seeked back to it, then to the blob's end). Matching is rsync-style:
// the old pack is indexed in blocks of block_size bytes (0 stands for
// DELTA_DEFAULT_BLOCK; else DELTA_MIN_BLOCK..DELTA_MAX_BLOCK) by a rolling
// weak hash and a strong one; the new pack is rolled over byte by byte, and
// each match, checked byte for byte against the old pack, is extended
// forward and backward, so data that moved (a file inserted early shifts
// every later one) is still copied. Forward, the match goes on through
// sparse changed bytes (an ADD), and where the old and new bytes part it
// looks for the old data again near where it was (a short run inserted or
// deleted), so scattered edits cost about what was edited. The three
// streams are deflated at level (0..9, -1 for zlib's default). Both packs are read from offset 0 through vf_,
// the old one twice or more (once whole, then where matches lead), the new
// one once from start to end; the handles' positions are left unspecified.
// Memory: 24 to 40 bytes per block of the old pack (12 to 20 MB for a 1 GiB
// pack at the default block size; the table grows in powers of two) plus
// about 10 MB of fixed pieces (the new pack's window, a segment's raw and
// packed parts, three deflate states, the near matcher's tables).
// Progress counts the old pack's bytes indexed, then the new pack's
// scanned. The blob is not applied here: callers check it with
// delta_apply_stream (null sink) against base before they ship it.
// DELTA_OK with *info set (info may be null); DELTA_BAD_ARGUMENT (a block
// size or level outside its range: out untouched); DELTA_IO_FAILED (a pack
// beyond 2^31-1 bytes, a read or write that fails, a blob that would pass
// 2^31-1 bytes, no memory) or DELTA_CANCELLED. On those last two out holds
// part of the blob.
[[nodiscard]] int32_t delta_make(FileHandle out, FileHandle base, FileHandle result,
                                 int32_t block_size, int32_t level, DeltaProgress progress,
                                 void* context, DeltaMakeInfo* info);

// delta_make writing the given version: DELTA_VERSION (1, what updaters
// before version 2 apply: copies and per-piece inserts only) or
// DELTA_VERSION_2; any other is DELTA_BAD_ARGUMENT. Otherwise as
// delta_make.
[[nodiscard]] int32_t delta_make_version(FileHandle out, FileHandle base, FileHandle result,
                                         int32_t block_size, int32_t level, int32_t version,
                                         DeltaProgress progress, void* context,
                                         DeltaMakeInfo* info);
