// Arbitrary bytes as a stored blob: the in-memory unpack, then the update's
// streamed unpack of a file onto a destination (inputs up to 1 MB span
// several pieces). A failed unpack must leave the destination as it was and
// no temporary file behind; a successful one must give exactly what the
// in-memory unpack gave.
#include "app/upd.h"
#include "pak/blob.h"
#include "pak/vf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto len = static_cast<int32_t>(size);

  // In memory: the header's sizes bound everything that follows.
  int32_t unpacked = 0;
  int32_t packed = 0;
  Bytes expected;
  if (blob_stored_sizes(data, len, &unpacked, &packed) == 0) {
    check(unpacked >= 1 && packed >= 1 && packed <= len - BLOB_HEADER_SIZE);
    expected.resize(static_cast<size_t>(unpacked));
    if (blob_unpack(expected.data(), unpacked, data, len) != unpacked) expected.clear();
  }
  // Raw inflate of the same bytes with a small capacity must stay in bounds.
  uint8_t small[64];
  check(blob_inflate(small, data, len, sizeof small) <= static_cast<int32_t>(sizeof small));

  // On disk, through the update's own unpack.
  const std::string src = fuzz_work_dir("fuzz_blob") + "/src.blb";
  const std::string dst = fuzz_work_dir("fuzz_blob") + "/out.dat";
  const std::string tmp = fuzz_work_dir("fuzz_blob") + "/out.new";
  static const uint8_t old_bytes[] = {'o', 'l', 'd'};
  fuzz_put(src, data, size);
  fuzz_put(dst, old_bytes, sizeof old_bytes);
  int32_t r = upd_unpack_file(dst.c_str(), src.c_str());
  check(!std::filesystem::exists(tmp));
  check(vf_open_count() == 0);
  if (r == 0) {
    check(!expected.empty());
    check(get(dst) == expected);
  } else {
    check(r == -1);
    check(expected.empty());
    check(get(dst) == Bytes(old_bytes, old_bytes + sizeof old_bytes));
  }
  return 0;
}
