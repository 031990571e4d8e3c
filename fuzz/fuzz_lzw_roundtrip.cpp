// Compress then expand arbitrary input: the expansion must give the input
// back, and one byte less room must fail on either side. Buffers have exactly
// their nominal sizes, so any step outside them is reported.

#include "lzw/lzw.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int32_t len = static_cast<int32_t>(size);
  // At worst three 13-bit codes per input byte (a prune on every byte).
  const uint32_t room = static_cast<uint32_t>(size * 5 + 64);
  std::unique_ptr<uint8_t[]> stored(new uint8_t[room]);
  int32_t n = lzw_compress(stored.get(), data, len, room);
  if (size == 0) {
    if (n != 0) std::abort();
    return 0;
  }
  if (n <= 0) std::abort();
  if (size < 10 && (n != len || std::memcmp(stored.get(), data, size) != 0)) std::abort();

  // The archive expands with the raw size as limit; 1..9 reads the stored form back.
  std::unique_ptr<uint8_t[]> back(new uint8_t[size]);
  if (lzw_expand(back.get(), stored.get(), n, static_cast<uint32_t>(size)) != len) std::abort();
  if (std::memcmp(back.get(), data, size) != 0) std::abort();

  if (size >= 11) {
    if (lzw_expand(back.get(), stored.get(), n, static_cast<uint32_t>(size - 1)) != 0) std::abort();
    std::unique_ptr<uint8_t[]> cut(new uint8_t[static_cast<size_t>(n) - 1]);
    if (n > 1 && lzw_compress(cut.get(), data, len, static_cast<uint32_t>(n - 1)) != 0) std::abort();
  }
  return 0;
}
