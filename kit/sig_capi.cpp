// kit/sig.h on Windows: SHA-256 and RSA verification through CryptoAPI's
// PROV_RSA_AES provider, present on every supported Windows and under Wine
// without extra libraries. Keys and signatures are made with the makers'
// tool natively; this build only verifies.
#include "kit/sig.h"
#include "kit/sig_internal.h"

#include "kit/scope.h"
#include "kit/sys.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>

namespace {

// Opens a context with no key container (CRYPT_VERIFYCONTEXT), which is enough for hashing and for
// public keys. 0 when the provider cannot be had, which callers treat as the platform's crypto
// being unavailable.
HCRYPTPROV open_provider() {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return 0;
  return prov;
}

// len goes in as the buffer size and comes back as the bytes written. Anything but exactly 32
// counts as failure.
bool hash_value(HCRYPTHASH hash, uint8_t digest[SIG_SHA256_SIZE]) {
  DWORD len = SIG_SHA256_SIZE;
  return CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0) && len == SIG_SHA256_SIZE;
}

}  // namespace

// ---- hashing ---------------------------------------------------------------

struct SigDigest {
  HCRYPTPROV prov;
  HCRYPTHASH hash;
};

// The hash is zeroed before anything can fail, so that sig_digest_free on the failure path
// destroys only handles that were actually made.
SigDigest* sig_digest_begin() {
  auto* d = static_cast<SigDigest*>(sys_alloc(sizeof(SigDigest)));
  if (!d) return nullptr;
  d->hash = 0;
  d->prov = open_provider();
  if (!d->prov || !CryptCreateHash(d->prov, CALG_SHA_256, 0, 0, &d->hash)) {
    sig_digest_free(d);
    return nullptr;
  }
  return d;
}

bool sig_digest_add(SigDigest* d, const void* data, int32_t len) {
  // A negative len is refused here because the cast to DWORD would turn -1 into a count of about
  // four billion.
  return len >= 0 && CryptHashData(d->hash, static_cast<const BYTE*>(data), static_cast<DWORD>(len), 0);
}

bool sig_digest_end(SigDigest* d, uint8_t digest[SIG_SHA256_SIZE]) { return hash_value(d->hash, digest); }

void sig_digest_free(SigDigest* d) {
  if (!d) return;
  if (d->hash) (void)CryptDestroyHash(d->hash);
  if (d->prov) (void)CryptReleaseContext(d->prov, 0);
  sys_free(d);
}

// ---- verifying -----------------------------------------------------------------

int32_t sig_backend_verify(const void* data, int32_t len, const uint8_t* signature,
                           const char* public_pem, int32_t public_pem_len) {
  // Only a "PUBLIC KEY" block: the base64 decoder would take any header.
  static const char PEM_BEGIN[] = "-----BEGIN PUBLIC KEY-----";
  // Text before the first '-' is skipped. That dash must then start the exact header, or the key
  // is refused.
  const char* begin = static_cast<const char*>(
      std::memchr(public_pem, '-', static_cast<size_t>(public_pem_len)));
  // At least the header's 26 bytes must remain before the compare, so memcmp never reads past
  // public_pem_len.
  if (!begin || static_cast<size_t>(public_pem + public_pem_len - begin) < sizeof PEM_BEGIN - 1 ||
      std::memcmp(begin, PEM_BEGIN, sizeof PEM_BEGIN - 1) != 0) {
    return 0;
  }
  const DWORD pem_len = static_cast<DWORD>(public_pem + public_pem_len - begin);
  DWORD der_len = 0;
  // This first pass, with no buffer, only asks for the decoded size. The cap keeps the cast to
  // int32_t for sys_alloc in range.
  if (!CryptStringToBinaryA(begin, pem_len, CRYPT_STRING_BASE64HEADER, nullptr, &der_len, nullptr,
                            nullptr) ||
      der_len == 0 || der_len > static_cast<DWORD>(SIG_KEY_FILE_MAX)) {
    return 0;
  }
  auto* der = static_cast<BYTE*>(sys_alloc(static_cast<int32_t>(der_len)));
  // Running out of memory is -1, unlike a malformed key, which is 0.
  if (!der) return -1;
  auto free_der = on_scope_exit([&] { sys_free(der); });
  if (!CryptStringToBinaryA(begin, pem_len, CRYPT_STRING_BASE64HEADER, der, &der_len, nullptr,
                            nullptr)) {
    return 0;
  }
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  DWORD info_len = 0;
  // The decoder allocates info itself, so it is freed with LocalFree rather than sys_free.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, der_len,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &info_len)) {
    return 0;
  }
  auto free_info = on_scope_exit([&] { LocalFree(info); });
  // Only an rsaEncryption key is accepted; any other algorithm's key is not a match.
  if (!info->Algorithm.pszObjId || std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0) return 0;

  const HCRYPTPROV prov = open_provider();
  if (!prov) return -1;
  auto release = on_scope_exit([&] { (void)CryptReleaseContext(prov, 0); });
  HCRYPTKEY key = 0;
  if (!CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, info, &key)) return 0;
  auto destroy_key = on_scope_exit([&] { (void)CryptDestroyKey(key); });
  DWORD bits = 0;
  DWORD bits_len = sizeof bits;
  // A valid RSA key of any size other than 3072 bits still verifies as 0.
  if (!CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &bits_len, 0) ||
      bits != static_cast<DWORD>(SIG_KEY_BITS)) {
    return 0;
  }
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) return -1;
  auto destroy_hash = on_scope_exit([&] { (void)CryptDestroyHash(hash); });
  // With len 0 nothing is added, so data may be null and the digest is that of the empty message.
  if (len > 0 && !CryptHashData(hash, static_cast<const BYTE*>(data), static_cast<DWORD>(len), 0)) {
    return -1;
  }
  // CryptoAPI takes the signature least significant byte first.
  BYTE reversed[SIG_SIGNATURE_SIZE];
  // The byte order is reversed: signature[0], the most significant byte, becomes reversed[383],
  // and signature[383] becomes reversed[0].
  for (int32_t i = 0; i < SIG_SIGNATURE_SIZE; ++i) reversed[i] = signature[SIG_SIGNATURE_SIZE - 1 - i];
  return CryptVerifySignatureA(hash, reversed, SIG_SIGNATURE_SIZE, key, nullptr, 0) ? 1 : 0;
}

// ---- signing ---------------------------------------------------------------------

int32_t sig_can_sign() { return 0; }

// This build only verifies, so keygen and signing always fail with -1.
int32_t sig_keygen(const char*, const char*, const char*) { return -1; }

// Keys are not used on Windows (nothing signs here): never called private.
int32_t sig_key_private(const char*) { return -1; }

int32_t sig_sign(const char*, const char*, const void*, int32_t, uint8_t*) { return -1; }
