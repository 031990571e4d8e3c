// LZW codec of archive directories: 9- to 13-bit codes with a widening and a
// prune escape. Owns the process-wide coder state, reset at the start of each
// call. Builds on nothing but the standard library.
#pragma once

#include <cstdint>

// A limit of 0 stands for this many bytes.
constexpr uint32_t LZW_NO_LIMIT = 2000000000u;

// Compresses len bytes of src into dst. Below 10 bytes (0 included) the input
// is stored uncoded: copied to dst, len returned. Otherwise the stream length,
// or 0 when the stream would be longer than limit (then exactly limit bytes
// were written). A negative len gives 0.
int32_t lzw_compress(uint8_t* dst, const uint8_t* src, int32_t len, uint32_t limit);

// Expands len stored bytes of src into dst (room for limit bytes). A limit of
// 1..9 means the stored form is the data itself: min(len, limit) bytes are
// copied. Otherwise the bytes written, or 0 on a malformed stream, an output
// that would pass limit, or a negative len.
int32_t lzw_expand(uint8_t* dst, const uint8_t* src, int32_t len, uint32_t limit);
