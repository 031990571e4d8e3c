// The console's escape form, the same on every platform; contracts in
// kit/con.h. Builds on con_convert.
#include "kit/con.h"

#include <cstdio>

int32_t con_for_display(int32_t how, const char* in, int32_t len, char* dst, int32_t capacity) {
  if (len < 0 || capacity < 1 || (capacity - 1) / 4 < len) return -1;
  int32_t used = 0;
  while (len > 0) {
    int32_t taken = 0;
    const int32_t n = con_convert(how, in, len, dst + used, capacity - 1 - used, &taken);
    if (n < 0) return -1;
    used += n;
    in += taken;
    len -= taken;
    if (len == 0) break;
    // The byte that stopped the conversion shows on its own; the rest goes on after it.
    const auto b = static_cast<unsigned char>(*in);
    if (b < 0x80) dst[used++] = static_cast<char>(b);
    else used += std::snprintf(dst + used, 5, "\\x%02X", b);
    ++in;
    --len;
  }
  dst[used] = '\0';
  return used;
}
