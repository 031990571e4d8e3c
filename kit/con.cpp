// The console's escape form and the pieces of a console write, the same on
// every platform; contracts in kit/con.h. Builds on con_convert.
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

int32_t con_piece(const char* text, int32_t len, int32_t max) {
  if (len <= max) return len < 0 ? 0 : len;
  int32_t lines_end = 0;
  for (int32_t i = 0; i < max; ++i)
    if (text[i] == '\n') lines_end = i + 1;
  if (lines_end > 0) return lines_end;
  // One line longer than a piece: cut it between two characters, found
  // from the line's start since a trail byte may look like a lead byte.
  int32_t at = 0;
  while (at < max) {
    const int32_t step = static_cast<unsigned char>(text[at]) >= 0x81 &&
                                 static_cast<unsigned char>(text[at]) <= 0xFE ? 2 : 1;
    if (at + step > max) break;
    at += step;
  }
  return at > 0 ? at : 1;
}
