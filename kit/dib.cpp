// The 16-bit bitmap buffer; contract in dlg.h. The header is written field by
// field in little-endian order, as a BITMAPINFOHEADER is stored.
#include "kit/dlg.h"
#include "kit/sys.h"

#include <cstring>

namespace {

constexpr uint32_t BI_BITFIELDS_CODE = 3;
constexpr uint32_t RGB565_MASKS[3] = {0xF800, 0x07E0, 0x001F};

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int32_t dib_alloc_rgb565(int32_t width, int32_t height, void** block, uint16_t** pixels,
                         uint32_t** masks) {
  if (!pixels || width <= 0 || height <= 0 || width % 2 != 0) return -1;
  int64_t image = int64_t{width} * height * 2;
  if (DIB_PIXELS_OFFSET + image > INT32_MAX) return -1;
  auto* b = static_cast<uint8_t*>(sys_alloc(static_cast<int32_t>(DIB_PIXELS_OFFSET + image)));
  if (!b) return -1;

  std::memset(b, 0, DIB_HEADER_SIZE);
  put_u32(b, DIB_HEADER_SIZE);
  put_u32(b + 4, static_cast<uint32_t>(width));
  put_u32(b + 8, 0u - static_cast<uint32_t>(height));  // negative: rows run top-down
  put_u16(b + 12, 1);                                   // planes
  put_u16(b + 14, 16);                                  // bits per pixel
  put_u32(b + 16, BI_BITFIELDS_CODE);
  put_u32(b + 20, static_cast<uint32_t>(image));  // below 2^31, checked above
  for (int i = 0; i < 3; ++i) put_u32(b + DIB_MASKS_OFFSET + 4 * i, RGB565_MASKS[i]);
  std::memset(b + DIB_PIXELS_OFFSET, 0, static_cast<size_t>(image));

  if (block) *block = b;
  *pixels = reinterpret_cast<uint16_t*>(b + DIB_PIXELS_OFFSET);
  if (masks) *masks = reinterpret_cast<uint32_t*>(b + DIB_MASKS_OFFSET);
  return 0;
}

void dib_flip_rows(void* header) {
  auto* h = static_cast<uint8_t*>(header) + 8;
  // Unsigned negation: a stored INT32_MIN stays itself instead of overflowing.
  put_u32(h, 0u - get_u32(h));
}
