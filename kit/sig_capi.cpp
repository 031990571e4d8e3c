// kit/sig.h on Windows: SHA-256 and RSA verification through CryptoAPI's
// PROV_RSA_AES provider, present on every supported Windows and under Wine
// without extra libraries. Keys and signatures are made with the makers'
// tool natively; this build only verifies.
#include "kit/sig.h"

#include "kit/scope.h"
#include "kit/sys.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>

namespace {

constexpr int32_t kPiece = 64 * 1024;

HCRYPTPROV open_provider() {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return 0;
  return prov;
}

bool hash_value(HCRYPTHASH hash, uint8_t digest[SIG_SHA256_SIZE]) {
  DWORD len = SIG_SHA256_SIZE;
  return CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0) && len == SIG_SHA256_SIZE;
}

}  // namespace

// ---- hashing ---------------------------------------------------------------

int32_t sig_sha256(const void* data, int32_t len, uint8_t digest[SIG_SHA256_SIZE]) {
  if (len < 0 || (!data && len > 0)) return -1;
  const HCRYPTPROV prov = open_provider();
  if (!prov) return -1;
  auto release = on_scope_exit([&] { (void)CryptReleaseContext(prov, 0); });
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) return -1;
  auto destroy = on_scope_exit([&] { (void)CryptDestroyHash(hash); });
  if (len > 0 && !CryptHashData(hash, static_cast<const BYTE*>(data), static_cast<DWORD>(len), 0)) {
    return -1;
  }
  return hash_value(hash, digest) ? 0 : -1;
}

int32_t sig_sha256_file(const char* path, uint8_t digest[SIG_SHA256_SIZE], SigProgress progress,
                        void* context) {
  const FileHandle h = sys_open(path, SYS_READ);
  if (h < 0) return -1;
  auto close_h = on_scope_exit([&] { (void)sys_close(h); });
  auto* piece = static_cast<uint8_t*>(sys_alloc(kPiece));
  if (!piece) return -1;
  auto free_piece = on_scope_exit([&] { sys_free(piece); });
  const HCRYPTPROV prov = open_provider();
  if (!prov) return -1;
  auto release = on_scope_exit([&] { (void)CryptReleaseContext(prov, 0); });
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) return -1;
  auto destroy = on_scope_exit([&] { (void)CryptDestroyHash(hash); });
  const int64_t total = sys_size(h);
  int64_t done = 0;
  for (;;) {
    const int32_t n = sys_read(h, piece, kPiece);
    if (n <= 0) break;
    if (!CryptHashData(hash, piece, static_cast<DWORD>(n), 0)) return -1;
    done += n;
    if (progress && progress(context, done, total) != 0) return -2;
  }
  // A read that ended early is a failure, not a shorter file.
  if (total >= 0 && done != total) return -1;
  return hash_value(hash, digest) ? 0 : -1;
}

// ---- verifying -----------------------------------------------------------------

int32_t sig_verify(const void* data, int32_t len, const uint8_t* signature, int32_t signature_len,
                   const char* public_pem, int32_t public_pem_len) {
  if (len < 0 || (!data && len > 0) || !signature || signature_len != SIG_SIGNATURE_SIZE ||
      !public_pem || public_pem_len <= 0 || public_pem_len > SIG_KEY_FILE_MAX) {
    return 0;
  }
  // Only a "PUBLIC KEY" block: the base64 decoder would take any header.
  static const char kBegin[] = "-----BEGIN PUBLIC KEY-----";
  const char* begin = static_cast<const char*>(
      std::memchr(public_pem, '-', static_cast<size_t>(public_pem_len)));
  if (!begin || static_cast<size_t>(public_pem + public_pem_len - begin) < sizeof kBegin - 1 ||
      std::memcmp(begin, kBegin, sizeof kBegin - 1) != 0) {
    return 0;
  }
  const DWORD pem_len = static_cast<DWORD>(public_pem + public_pem_len - begin);
  DWORD der_len = 0;
  if (!CryptStringToBinaryA(begin, pem_len, CRYPT_STRING_BASE64HEADER, nullptr, &der_len, nullptr,
                            nullptr) ||
      der_len == 0 || der_len > static_cast<DWORD>(SIG_KEY_FILE_MAX)) {
    return 0;
  }
  auto* der = static_cast<BYTE*>(sys_alloc(static_cast<int32_t>(der_len)));
  if (!der) return -1;
  auto free_der = on_scope_exit([&] { sys_free(der); });
  if (!CryptStringToBinaryA(begin, pem_len, CRYPT_STRING_BASE64HEADER, der, &der_len, nullptr,
                            nullptr)) {
    return 0;
  }
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  DWORD info_len = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, der_len,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &info_len)) {
    return 0;
  }
  auto free_info = on_scope_exit([&] { LocalFree(info); });
  if (!info->Algorithm.pszObjId || std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0) return 0;

  const HCRYPTPROV prov = open_provider();
  if (!prov) return -1;
  auto release = on_scope_exit([&] { (void)CryptReleaseContext(prov, 0); });
  HCRYPTKEY key = 0;
  if (!CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, info, &key)) return 0;
  auto destroy_key = on_scope_exit([&] { (void)CryptDestroyKey(key); });
  DWORD bits = 0;
  DWORD bits_len = sizeof bits;
  if (!CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &bits_len, 0) ||
      bits != static_cast<DWORD>(SIG_KEY_BITS)) {
    return 0;
  }
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) return -1;
  auto destroy_hash = on_scope_exit([&] { (void)CryptDestroyHash(hash); });
  if (len > 0 && !CryptHashData(hash, static_cast<const BYTE*>(data), static_cast<DWORD>(len), 0)) {
    return -1;
  }
  // CryptoAPI takes the signature least significant byte first.
  BYTE reversed[SIG_SIGNATURE_SIZE];
  for (int32_t i = 0; i < SIG_SIGNATURE_SIZE; ++i) reversed[i] = signature[SIG_SIGNATURE_SIZE - 1 - i];
  return CryptVerifySignatureA(hash, reversed, SIG_SIGNATURE_SIZE, key, nullptr, 0) ? 1 : 0;
}

// ---- signing ---------------------------------------------------------------------

int32_t sig_can_sign() { return 0; }

int32_t sig_keygen(const char*, const char*, const char*) { return -1; }

// Keys are not used on Windows (nothing signs here): never called private.
int32_t sig_key_private(const char*) { return -1; }

int32_t sig_sign(const char*, const char*, const void*, int32_t, uint8_t*) { return -1; }
