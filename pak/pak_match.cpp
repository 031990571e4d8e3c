// Name order, wildcard comparison and the bounded binary search of the
// archive table; contracts in pak/pak.h. Bytes of double-byte characters are
// compared like any other bytes.
#include "pak/pak.h"

namespace {

uint8_t lower_ascii(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

uint8_t upper_ascii(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - ('a' - 'A')) : c;
}

}  // namespace

int32_t pak_compare_names(const char* a, const char* b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a);
  const auto* pb = reinterpret_cast<const uint8_t*>(b);
  for (;; ++pa, ++pb) {
    const uint8_t ca = lower_ascii(*pa);
    const uint8_t cb = lower_ascii(*pb);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

int32_t pak_wildcard_match(const char* pattern, const char* name, int32_t bound) {
  const auto* p = reinterpret_cast<const uint8_t*>(pattern);
  const auto* s = reinterpret_cast<const uint8_t*>(name);
  int32_t left = bound;
  bool star_seen = false;
  for (;;) {
    if (*p == '*') {
      if (star_seen) return 0;
      star_seen = true;
      // Whatever stands between the '*' and the next '.' is ignored.
      while (*p != 0 && *p != '.') ++p;
      if (*p == 0) return 0;
      ++p;
      // The '*' takes the rest of this file name up to its first '.'.
      for (;;) {
        const uint8_t c = *s;
        if (c == 0) return 0;
        if (c == '\\') return -1;
        ++s;
        if (--left == 0) return 0;
        if (c == '.') break;
      }
      continue;
    }
    const uint8_t c = *s;
    if (upper_ascii(*p) == upper_ascii(c)) {
      if (c == 0) return 0;
    } else if (*p != '?' || c == 0) {
      // '?' stands for a byte, never for the end of the name: what lies
      // behind a name's NUL in its field is undefined.
      return -1;
    }
    ++p;
    ++s;
    if (--left == 0) return 0;
  }
}

int32_t pak_bounded_search(const void* key, int32_t n, PakCompareFn compare) {
  if (n <= 0) return -1;
  int32_t lo = 0;
  int32_t hi = n;
  int32_t mid = n / 2;
  for (int32_t probe = 0; probe < PAK_MAX_PROBES; ++probe) {
    const int32_t r = compare(key, mid);
    if (r == 0) return mid;
    if (r > 0) {
      lo = mid;
      int32_t step = (hi - mid) / 2;
      if (step < 1) step = 1;
      mid += step;
      if (mid >= hi) return -1;
    } else {
      hi = mid;
      int32_t step = (mid - lo) / 2;
      if (step < 1) step = 1;
      mid -= step;
      if (mid < lo) return -1;
    }
  }
  return -1;
}
