// Writes the seed corpus of fuzz_delta_apply into the folder given: small
// old and new packs and the deltas delta_make gives between them in both
// versions, each as the target reads its input (u16 old length, old pack,
// delta blob).
// Usage: seed_delta_apply FOLDER
#include "pak/delta.h"
#include "pak/vf.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes are mostly 'a' to 'd', with about one in seven drawn at random instead; the fixed seed
// gives the same corpus on every run.
Bytes noise(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return b;
}

// Truncation lets a shorter pack fully replace a longer one from the previous pair.
void put(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_delta_apply FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes old_pack = noise(3000, 1);
  // The new packs differ from old_pack in set ways: 120 'N' inserted at offset 40 (3120 bytes),
  // bytes 1000..1099 flipped, and, for cut, the last 700 bytes dropped and then 400 more from
  // offset 500 (3000 - 700 - 400 = 1900 bytes).
  Bytes shifted = old_pack;
  shifted.insert(shifted.begin() + 40, 120, 'N');
  Bytes changed = old_pack;
  for (size_t i = 1000; i < 1100; ++i) changed[i] = static_cast<uint8_t>(changed[i] ^ 0x5A);
  Bytes cut(old_pack.begin(), old_pack.end() - 700);
  cut.erase(cut.begin() + 500, cut.begin() + 900);
  // Pairs include an identical pair, an empty old pack and an empty new pack.
  const std::vector<std::pair<Bytes, Bytes>> pairs = {
      {old_pack, old_pack}, {old_pack, shifted}, {old_pack, changed}, {old_pack, cut},
      {Bytes{}, noise(200, 2)}, {old_pack, Bytes{}}, {noise(500, 3), noise(400, 4)},
  };
  int n = 0;
  for (const auto& [from, to] : pairs) {
    // Each of the 7 pairs is made in both versions, giving seed1 to seed14.
    for (const int32_t version : {1, 2}) {
      put(dir + "/old.tmp", from);
      put(dir + "/new.tmp", to);
      FileHandle base = sys_open((dir + "/old.tmp").c_str(), SYS_READ);
      FileHandle result = sys_open((dir + "/new.tmp").c_str(), SYS_READ);
      FileHandle out = sys_create((dir + "/delta.tmp").c_str(), 0);
      const int32_t r =
          delta_make_version(out, base, result, 32, 9, version, nullptr, nullptr, nullptr);
      (void)sys_close(base);
      (void)sys_close(result);
      (void)sys_close(out);
      if (r != DELTA_OK) return 1;
      // The u16 little-endian old length the target reads first, e.g. 3000 = 0x0BB8 gives 0xB8,
      // 0x0B; every old pack here is at most 3000 bytes, so it fits.
      Bytes seed{static_cast<uint8_t>(from.size()), static_cast<uint8_t>(from.size() >> 8)};
      seed.insert(seed.end(), from.begin(), from.end());
      const Bytes delta = get(dir + "/delta.tmp");
      seed.insert(seed.end(), delta.begin(), delta.end());
      put(dir + "/seed" + std::to_string(++n), seed);
    }
  }
  // Temporary files are removed only after every pair succeeded.
  std::remove((dir + "/old.tmp").c_str());
  std::remove((dir + "/new.tmp").c_str());
  std::remove((dir + "/delta.tmp").c_str());
  return 0;
}
