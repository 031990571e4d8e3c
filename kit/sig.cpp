// The portable part of kit/sig.h: the hashes over the backend's running
// SHA-256 (kit/sig_internal.h) and the hex digits of a digest. The crypto
// itself and the signatures are in the backend (sig_openssl.cpp,
// sig_capi.cpp).
#include "kit/sig.h"

#include "kit/scope.h"
#include "kit/sig_internal.h"
#include "kit/sys.h"

namespace {

// A file is hashed a piece at a time: memory stays this whatever its size.
constexpr int32_t PIECE = 64 * 1024;

int32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t sig_sha256(const void* data, int32_t len, uint8_t digest[SIG_SHA256_SIZE]) {
  if (len < 0 || (!data && len > 0)) return -1;
  SigDigest* d = sig_digest_begin();
  if (!d) return -1;
  auto free_d = on_scope_exit([&] { sig_digest_free(d); });
  if ((len > 0 && !sig_digest_add(d, data, len)) || !sig_digest_end(d, digest)) return -1;
  return 0;
}

int32_t sig_sha256_file(const char* path, uint8_t digest[SIG_SHA256_SIZE], SigProgress progress,
                        void* context) {
  const FileHandle h = sys_open(path, SYS_READ);
  if (h < 0) return -1;
  auto close_h = on_scope_exit([&] { (void)sys_close(h); });
  auto* piece = static_cast<uint8_t*>(sys_alloc(PIECE));
  if (!piece) return -1;
  auto free_piece = on_scope_exit([&] { sys_free(piece); });
  SigDigest* d = sig_digest_begin();
  if (!d) return -1;
  auto free_d = on_scope_exit([&] { sig_digest_free(d); });
  const int64_t total = sys_size(h);
  int64_t done = 0;
  for (;;) {
    const int32_t n = sys_read(h, piece, PIECE);
    if (n <= 0) break;
    if (!sig_digest_add(d, piece, n)) return -1;
    done += n;
    if (progress && progress(context, done, total) != 0) return -2;
  }
  // A read that ended early is a failure, not a shorter file.
  if (total >= 0 && done != total) return -1;
  return sig_digest_end(d, digest) ? 0 : -1;
}

int32_t sig_verify(const void* data, int32_t len, const uint8_t* signature, int32_t signature_len,
                   const char* public_pem, int32_t public_pem_len) {
  if (len < 0 || (!data && len > 0) || !signature || signature_len != SIG_SIGNATURE_SIZE ||
      !public_pem || public_pem_len <= 0 || public_pem_len > SIG_KEY_FILE_MAX) {
    return 0;
  }
  return sig_backend_verify(data, len, signature, public_pem, public_pem_len);
}

void sig_hex(const uint8_t digest[SIG_SHA256_SIZE], char dst[2 * SIG_SHA256_SIZE + 1]) {
  static const char DIGITS[] = "0123456789abcdef";
  for (int32_t i = 0; i < SIG_SHA256_SIZE; ++i) {
    dst[2 * i] = DIGITS[digest[i] >> 4];
    dst[2 * i + 1] = DIGITS[digest[i] & 15];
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
