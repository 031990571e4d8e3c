// lzw_expand on arbitrary stored bytes. The first three input bytes choose
// the limit (1 .. 1 MiB; 0 would stand for 2,000,000,000 bytes of room, more
// than a fuzzer can give), the rest is the stored form. Both buffers have
// exactly their nominal sizes, so any step outside them is reported. Two
// calls in a row must agree: nothing of one call may leak into the next.

#include "lzw/lzw.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size - 3 > 0x7FFFFFFF) return 0;
  uint32_t limit = (data[0] | static_cast<uint32_t>(data[1]) << 8 | static_cast<uint32_t>(data[2]) << 16) & 0xFFFFF;
  if (limit == 0) limit = 1u << 20;
  const int32_t len = static_cast<int32_t>(size - 3);
  std::unique_ptr<uint8_t[]> src(new uint8_t[static_cast<size_t>(len)]);
  std::memcpy(src.get(), data + 3, static_cast<size_t>(len));
  std::unique_ptr<uint8_t[]> first(new uint8_t[limit]);
  std::unique_ptr<uint8_t[]> second(new uint8_t[limit]);

  int32_t n = lzw_expand(first.get(), src.get(), len, limit);
  if (n < 0 || static_cast<uint32_t>(n) > limit) std::abort();
  int32_t again = lzw_expand(second.get(), src.get(), len, limit);
  if (again != n || std::memcmp(first.get(), second.get(), static_cast<size_t>(n)) != 0) std::abort();
  return 0;
}
