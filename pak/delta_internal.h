// Internals shared by the delta blob's two halves, pak/delta.cpp (the
// player's: header, hashing, apply, check) and pak/delta_make.cpp (the
// maker's). Not for other modules: they use pak/delta.h. Brings in xxHash
// header-only, so it stays inside these files.
#pragma once

#include "pak/delta.h"
#include "pak/pak_internal.h"
#include "pak/vf.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>

constexpr int32_t DELTA_PROGRESS_STEP = 1048576;

inline void delta_to_hash(XXH128_hash_t h, DeltaHash* out) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  static_assert(sizeof c.digest == DELTA_HASH_SIZE);
  std::memcpy(out->bytes, c.digest, DELTA_HASH_SIZE);
}

// The header check: the low 32 bits of XXH3-64 of the bytes before it.
inline uint32_t delta_header_check(const uint8_t* bytes) {
  return static_cast<uint32_t>(XXH3_64bits(bytes, DELTA_HEADER_SIZE - 4));
}

// Reads len bytes of h at offset exactly.
inline bool delta_read_at(FileHandle h, int64_t offset, uint8_t* buf, int32_t len) {
  if (offset < 0 || offset > INT32_MAX) return false;
  const auto at = static_cast<int32_t>(offset);
  return vf_seek(h, at, 0) == at && pak_vf_read_exact(h, buf, len);
}

inline bool delta_cancelled(DeltaProgress progress, void* context, int64_t done, int64_t total) {
  return progress && progress(context, done, total) != 0;
}
