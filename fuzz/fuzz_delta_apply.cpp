// Arbitrary bytes as a delta blob (either version) and its old pack. Input: a u16 (little-
// endian) length, that many bytes of old pack, then the blob. The blob is
// applied as it stands, and again with its header made to name this old
// pack and its body's size (header check recomputed), so that mutations
// reach the operations instead of stopping at the header. An apply that
// succeeds must have given exactly the size and hash the header names; a
// blob the check without the base calls damaged must never apply.
#include "pak/delta.h"
#include "pak/vf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t MAX_RESULT = 1u << 22;  // larger results are skipped: time, not depth

uint32_t u32le(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void check(bool ok) {
  if (!ok) std::abort();
}

struct Collect {
  Bytes bytes;
  static int32_t sink(void* context, const void* data, int32_t len) {
    auto* c = static_cast<Collect*>(context);
    check(len >= 1 && c->bytes.size() + static_cast<size_t>(len) <= MAX_RESULT);
    const auto* p = static_cast<const uint8_t*>(data);
    c->bytes.insert(c->bytes.end(), p, p + len);
    return 0;
  }
};

int32_t check_delta(const std::string& path, int32_t len) {
  FileHandle in = sys_open(path.c_str(), SYS_READ);
  check(in != -1);
  const int32_t r = delta_check(in, len, nullptr, nullptr);
  (void)sys_close(in);
  return r;
}

void apply_delta(const std::string& path, const Bytes& delta, const std::string& base_path,
                 const Bytes& base) {
  const auto len = static_cast<int32_t>(delta.size());
  if (len >= DELTA_HEADER_SIZE && u32le(delta.data() + 12) > MAX_RESULT) return;
  fuzz_put(path, delta.data(), delta.size());
  const int32_t checked = check_delta(path, len);
  check(checked == DELTA_OK || checked == DELTA_DAMAGED);
  FileHandle in = sys_open(path.c_str(), SYS_READ);
  FileHandle old_pack = sys_open(base_path.c_str(), SYS_READ);
  check(in != -1 && old_pack != -1);
  Collect out;
  const int32_t r =
      delta_apply_stream(in, len, old_pack, nullptr, Collect::sink, &out, nullptr, nullptr);
  (void)sys_close(in);
  (void)sys_close(old_pack);
  check(r == DELTA_OK || r == DELTA_DAMAGED || r == DELTA_BASE_MISMATCH);
  check(vf_open_count() == 0);
  if (r != DELTA_OK) return;
  check(checked == DELTA_OK);
  DeltaHeader h;
  check(delta_header_decode(delta.data(), len, &h) == DELTA_OK);
  check(out.bytes.size() == static_cast<size_t>(h.result_size));
  DeltaHash got, base_hash;
  delta_hash_bytes(out.bytes.data(), h.result_size, &got);
  check(delta_hash_equal(&got, &h.result_hash) == 1);
  delta_hash_bytes(base.data(), static_cast<int32_t>(base.size()), &base_hash);
  check(delta_hash_equal(&base_hash, &h.base_hash) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const size_t base_len = data[0] | static_cast<size_t>(data[1]) << 8;
  if (size - 2 < base_len) return 0;
  const Bytes base(data + 2, data + 2 + base_len);
  Bytes delta(data + 2 + base_len, data + size);
  const std::string base_path = fuzz_work_dir("fuzz_delta") + "/base.pak";
  fuzz_put(base_path, base.data(), base.size());

  apply_delta(fuzz_work_dir("fuzz_delta") + "/as_is.dlt", delta, base_path, base);

  if (delta.size() < static_cast<size_t>(DELTA_HEADER_SIZE)) return 0;
  // The header made to fit: every other field as the input has it.
  DeltaHeader h;
  const uint8_t* raw = delta.data();
  h.base_size = static_cast<int32_t>(base.size());
  h.result_size = static_cast<int32_t>(u32le(raw + 12) & 0x7FFFFFFFu);
  h.body_size = static_cast<int32_t>(delta.size()) - DELTA_HEADER_SIZE;
  h.op_count = static_cast<int32_t>(u32le(raw + 20) & 0x7FFFFFFFu);
  h.insert_size = static_cast<int32_t>(u32le(raw + 24) & 0x7FFFFFFFu);
  h.version = static_cast<int32_t>(u32le(raw + 4) == DELTA_VERSION_2 ? DELTA_VERSION_2 : DELTA_VERSION);
  delta_hash_bytes(base.data(), h.base_size, &h.base_hash);
  std::memcpy(h.result_hash.bytes, raw + 48, DELTA_HASH_SIZE);
  std::memcpy(h.body_hash.bytes, raw + 64, DELTA_HASH_SIZE);
  delta_header_encode(delta.data(), &h);
  apply_delta(fuzz_work_dir("fuzz_delta") + "/fitted.dlt", delta, base_path, base);
  return 0;
}
