// What kit/sig.cpp asks of a signature backend (sig_openssl.cpp,
// sig_capi.cpp): a running SHA-256 of the platform's crypto, and the check
// of a signature whose arguments sig_verify has already checked. Not for
// other modules.
#pragma once

#include "kit/sig.h"

#include <cstdint>

// A running SHA-256; its fields are the backend's own.
struct SigDigest;

// A new running SHA-256, or null when the platform's crypto is not to be had.
SigDigest* sig_digest_begin();
// Adds len bytes (len >= 0). False on a failure of the crypto.
bool sig_digest_add(SigDigest* d, const void* data, int32_t len);
// The digest of everything added. False on a failure of the crypto.
bool sig_digest_end(SigDigest* d, uint8_t digest[SIG_SHA256_SIZE]);
// Frees d (null is fine).
void sig_digest_free(SigDigest* d);

// sig_verify with its arguments checked: data (len >= 0, not null when len
// > 0), a signature of SIG_SIGNATURE_SIZE bytes, a key of 1 to
// SIG_KEY_FILE_MAX bytes. Results as sig_verify's.
int32_t sig_backend_verify(const void* data, int32_t len, const uint8_t* signature,
                           const char* public_pem, int32_t public_pem_len);
