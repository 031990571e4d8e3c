// Hashes and signatures through the platform's crypto: CryptoAPI on Windows,
// OpenSSL's libcrypto natively. No cryptographic code of our own. The scheme
// is RSA-3072 PKCS#1 v1.5 over SHA-256, which both verify; keys are PEM
// files (a public key as SubjectPublicKeyInfo, "-----BEGIN PUBLIC KEY-----";
// a private key as PKCS#8, encrypted when a passphrase is set). Signatures
// are the 384 bytes of the RSA result, most significant byte first. Builds on
// the file primitives (kit/sys.h).
#pragma once

#include <cstdint>

constexpr int32_t SIG_SHA256_SIZE = 32;
constexpr int32_t SIG_SIGNATURE_SIZE = 384;
constexpr int32_t SIG_KEY_BITS = 3072;
// The largest key file a call reads, PEM text.
constexpr int32_t SIG_KEY_FILE_MAX = 16 * 1024;

// Called between pieces of a long hash with the bytes done and the whole
// size: 0 goes on, anything else stops it (the call's result is then -2).
using SigProgress = int32_t (*)(void* context, int64_t done, int64_t total);

// ---- hashing ---------------------------------------------------------------

// SHA-256 of len bytes (len >= 0) into digest. 0; -1 when the platform's
// crypto is not to be had.
[[nodiscard]] int32_t sig_sha256(const void* data, int32_t len, uint8_t digest[SIG_SHA256_SIZE]);

// SHA-256 of the whole real file path, read in pieces (memory stays a piece
// whatever its size). 0; -1 when it cannot be read; -2 when progress stopped
// it.
[[nodiscard]] int32_t sig_sha256_file(const char* path, uint8_t digest[SIG_SHA256_SIZE],
                                      SigProgress progress, void* context);

// digest as 64 lower-case hex digits and a NUL into dst (65 bytes).
void sig_hex(const uint8_t digest[SIG_SHA256_SIZE], char dst[2 * SIG_SHA256_SIZE + 1]);
// 64 hex digits (either case) into digest. 0; -1 (digest untouched) otherwise.
int32_t sig_unhex(const char* hex, uint8_t digest[SIG_SHA256_SIZE]);

// ---- verifying (both builds) ----------------------------------------------------

// 1 when signature (signature_len bytes) is public_pem's key's signature of
// data; 0 when it is not (also a key that is not an RSA public key of
// SIG_KEY_BITS bits, or a signature of another length); -1 when the
// platform's crypto is not to be had.
[[nodiscard]] int32_t sig_verify(const void* data, int32_t len, const uint8_t* signature,
                                 int32_t signature_len, const char* public_pem,
                                 int32_t public_pem_len);

// ---- signing (makers' tool; the native build) ------------------------------------

// 1 when this build can make keys and signatures; 0 where only verifying is
// built (the callers then say so instead of trying).
int32_t sig_can_sign();

// Makes a new key pair: the private key into the real file key_path (made
// readable by its owner alone before any byte is written; PKCS#8 PEM,
// encrypted with passphrase when it is not null or empty) and the public key
// into pub_path. Neither file may exist before (a key is never overwritten).
// 0; -1 with neither file left behind.
[[nodiscard]] int32_t sig_keygen(const char* key_path, const char* pub_path,
                                 const char* passphrase);

// Whether the private key file may be used: 0 when only its owner can read
// it; -1 when others can (group or world bits on POSIX; on Windows an ACL
// that grants others read), or it cannot be checked.
[[nodiscard]] int32_t sig_key_private(const char* key_path);

// Signs data with the private key in key_path (passphrase as for
// sig_keygen; null or empty for a key without one) into signature
// (SIG_SIGNATURE_SIZE bytes). 0; -1 when the key cannot be read, is not an
// RSA key of SIG_KEY_BITS bits or the passphrase is wrong. The passphrase
// and the key are wiped from memory before the call returns.
[[nodiscard]] int32_t sig_sign(const char* key_path, const char* passphrase, const void* data,
                               int32_t len, uint8_t signature[SIG_SIGNATURE_SIZE]);
