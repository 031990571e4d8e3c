// The portable part of kit/sig.h: hex digits of a digest. The hashing and
// the signatures are in the backend (sig_openssl.cpp, sig_capi.cpp).
#include "kit/sig.h"

namespace {

int32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void sig_hex(const uint8_t digest[SIG_SHA256_SIZE], char dst[2 * SIG_SHA256_SIZE + 1]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int32_t i = 0; i < SIG_SHA256_SIZE; ++i) {
    dst[2 * i] = kDigits[digest[i] >> 4];
    dst[2 * i + 1] = kDigits[digest[i] & 15];
  }
  dst[2 * SIG_SHA256_SIZE] = '\0';
}

int32_t sig_unhex(const char* hex, uint8_t digest[SIG_SHA256_SIZE]) {
  if (!hex) return -1;
  uint8_t out[SIG_SHA256_SIZE];
  for (int32_t i = 0; i < SIG_SHA256_SIZE; ++i) {
    const int32_t hi = hex_value(hex[2 * i]);
    if (hi < 0) return -1;
    const int32_t lo = hex_value(hex[2 * i + 1]);
    if (lo < 0) return -1;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  if (hex[2 * SIG_SHA256_SIZE] != '\0') return -1;
  for (int32_t i = 0; i < SIG_SHA256_SIZE; ++i) digest[i] = out[i];
  return 0;
}
