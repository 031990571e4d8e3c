// LZW codec against the classic 13-bit compress/uncompress (Debian ncompress),
// each timed as a whole process on 4 MiB of 64-byte archive directory records.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORV_BENCH=ON -DTORV_TESTS=OFF
//   cmake --build build/bench --target bench_lzw
//   build/bench/bench/bench_lzw --bench [ROUNDS]    # default 7 rounds, best of each
//
// The same program is the codec as a filter, which is what --bench times:
//   bench_lzw -c FILE > FILE.lzw       compress (one stream, as an archive stores it)
//   bench_lzw -d FILE.lzw > FILE       expand
//   bench_lzw --records FILE           write the 4 MiB sample that --bench uses
// Linux only (huge pages, /proc/self/exe); needs `compress` and `uncompress` on the PATH.

#include "kit/proc.h"
#include "lzw/lzw.h"
#include "tests/support/raw_os.h"


#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Whole-file read without the stream machinery: the filter modes are timed
// as whole processes, so their own overhead should stay small.
bool load(const std::string& path, Bytes& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(size));
    ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  }
  std::fclose(f);
  return ok;
}

bool save(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Buffers of the filter modes. Both filters touch every byte of their input
// and output once, and on a virtual machine a page fault per 4 KiB page can
// cost more than the coding itself, so the buffers ask for huge pages.
struct Region {
  uint8_t* data = nullptr;
  size_t size = 0;
  Region() = default;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() { raw_free_huge(data, size); }
  bool allocate(size_t n) {
    data = raw_alloc_huge(n);
    size = data ? n : 0;
    return data != nullptr;
  }
};

bool load_region(const std::string& path, Region& r) {
  const int32_t fd = raw_open_read(path.c_str());
  if (fd < 0) return false;
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  bool ok = !ec && r.allocate(static_cast<size_t>(size));
  for (size_t done = 0; ok && done < r.size;) {
    const int64_t n = raw_read(fd, r.data + done, static_cast<int64_t>(r.size - done));
    if (n <= 0) ok = false; else done += static_cast<size_t>(n);
  }
  raw_close(fd);
  return ok;
}

bool write_stdout(const uint8_t* p, size_t n) {
  return std::fwrite(p, 1, n, stdout) == n && std::fflush(stdout) == 0;
}

int run_compress(const std::string& path) {
  Region in;
  if (!load_region(path, in) || in.size > 0x7FFFFFFFu / 5) {
    std::fprintf(stderr, "bench_lzw: cannot read %s\n", path.c_str());
    return 1;
  }
  // Room for any stream: at worst three 13-bit codes per input byte.
  Region out;
  if (!out.allocate(in.size * 5 + 64)) return 1;
  int32_t n = lzw_compress(out.data, in.data, static_cast<int32_t>(in.size), static_cast<uint32_t>(out.size));
  if (n == 0 && in.size != 0) {
    std::fprintf(stderr, "bench_lzw: compression failed\n");
    return 1;
  }
  return write_stdout(out.data, static_cast<size_t>(n)) ? 0 : 1;
}

int run_expand(const std::string& path) {
  Region in;
  if (!load_region(path, in) || in.size > 0x7FFFFFFFu) {
    std::fprintf(stderr, "bench_lzw: cannot read %s\n", path.c_str());
    return 1;
  }
  // The stream does not record its expanded size: start generously (pages
  // never written cost nothing) and grow while the output does not fit.
  uint64_t room = std::max<uint64_t>(uint64_t{1} << 20, uint64_t{in.size} * 64);
  for (;;) {
    room = std::min<uint64_t>(room, LZW_NO_LIMIT);
    Region out;
    if (!out.allocate(room)) break;
    int32_t n = lzw_expand(out.data, in.data, static_cast<int32_t>(in.size), static_cast<uint32_t>(room));
    if (n > 0) return write_stdout(out.data, static_cast<size_t>(n)) ? 0 : 1;
    if (room == LZW_NO_LIMIT) break;
    room *= 8;
  }
  std::fprintf(stderr, "bench_lzw: %s is not a valid stream\n", path.c_str());
  return 1;
}

// 64-byte records as an archive stores them: size, data offset, reserved
// word, 12 reserved bytes, then the name NUL-padded to 40 bytes. Files are
// added folder by folder, numbered in runs, with sizes from a few hundred
// bytes to a few megabytes lying back to back from offset 24.
Bytes directory_records(size_t bytes) {
  static const char* const folders[] = {
      "data\\maps\\",        "data\\maps\\dungeon\\", "data\\sprites\\npc\\", "data\\sprites\\hero\\",
      "data\\sprites\\fx\\", "data\\scripts\\",       "data\\items\\",        "sound\\sfx\\",
      "sound\\music\\",      "ui\\fonts\\",           "ui\\icons\\",          "ui\\dialogs\\",
  };
  static const char* const stems[] = {"town", "cave", "forest", "castle", "hero", "guard", "merchant",
                                      "slash", "door", "menu", "quest", "boss", "potion", "sword",
                                      "theme", "battle", "icon", "frame", "shadow", "water"};
  static const char* const exts[] = {".map", ".spr", ".scr", ".itm", ".wav", ".mid", ".fnt", ".bmp", ".dlg"};
  std::mt19937 rng(20240601);
  auto draw = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  Bytes out;
  out.reserve(bytes);
  uint32_t offset = 24;
  while (out.size() < bytes) {
    const char* folder = folders[draw(12)];
    const char* stem = stems[draw(20)];
    const char* ext = exts[draw(9)];
    uint32_t run = 1 + draw(60);
    uint32_t first = draw(40);
    for (uint32_t i = 0; i < run && out.size() < bytes; ++i) {
      char name[40] = {};
      std::snprintf(name, sizeof name, "#:\\%s%s%02u%s", folder, stem, (first + i) % 100, ext);
      uint32_t size = 200u + (draw(0x7FFFFFFF) >> draw(22)) % 3000000u;
      uint8_t rec[64] = {};
      for (int k = 0; k < 4; ++k) {
        rec[k] = static_cast<uint8_t>(size >> (8 * k));
        rec[4 + k] = static_cast<uint8_t>(offset >> (8 * k));
      }
      offset += size;
      std::memcpy(rec + 24, name, sizeof name);
      out.insert(out.end(), rec, rec + 64);
    }
  }
  return out;
}

// Runs argv with stdout going to out_path; the CPU time (user + system) of
// the whole process in seconds, or a negative value when it failed. CPU time
// rather than wall time, so that a busy machine does not decide the figures.
double time_process(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ProcOptions options = {};
  options.out_to = PROC_TO_FILE;
  options.out_path = out_path.c_str();
  options.err_to = PROC_TO_PARENT;
  ProcUsage use;
  if (proc_run_with(argv.data(), &options, &use) != 0) return -1;
  return static_cast<double>(use.cpu_us) * 1e-6;
}

double best_of(int rounds, const std::vector<std::string>& args, const std::string& out_path) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    double s = time_process(args, out_path);
    if (s < 0) {
      std::fprintf(stderr, "bench_lzw: %s failed\n", args[0].c_str());
      std::exit(1);
    }
    best = std::min(best, s);
  }
  return best;
}

int run_bench(int rounds) {
  fs::path dir = fs::temp_directory_path() / ("bench_lzw." + std::to_string(raw_process_id()));
  std::error_code ec;
  if (!fs::create_directory(dir, ec)) return 1;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string raw = (dir / "dir.bin").string();
  std::string ours = (dir / "dir.lzw").string();
  std::string peer = (dir / "dir.Z").string();
  std::string back = (dir / "back.bin").string();

  const Bytes input = directory_records(4u << 20);
  if (!save(raw, input)) return 1;
  const double mb = static_cast<double>(input.size()) / 1e6;

  double c_ours = best_of(rounds, {self, "-c", raw}, ours);
  double c_peer = best_of(rounds, {"compress", "-b13", "-c", raw}, peer);
  double d_ours = best_of(rounds, {self, "-d", ours}, back);
  Bytes check;
  bool ours_ok = load(back, check) && check == input;
  double d_peer = best_of(rounds, {"uncompress", "-c", peer}, back);
  bool peer_ok = load(back, check) && check == input;
  uint64_t ours_size = fs::file_size(ours);
  uint64_t peer_size = fs::file_size(peer);
  fs::remove_all(dir);

  std::printf("input: %zu bytes, %zu directory records; CPU time of whole processes, best of %d\n", input.size(),
              input.size() / 64, rounds);
  std::printf("%-28s %10s %10s %12s %8s\n", "", "cpu ms", "MB/s", "output B", "in/out");
  std::printf("%-28s %10.2f %10.1f %12llu %8.2f\n", "bench_lzw -c", c_ours * 1e3, mb / c_ours,
              static_cast<unsigned long long>(ours_size), static_cast<double>(input.size()) / static_cast<double>(ours_size));
  std::printf("%-28s %10.2f %10.1f %12llu %8.2f\n", "compress -b13 -c", c_peer * 1e3, mb / c_peer,
              static_cast<unsigned long long>(peer_size), static_cast<double>(input.size()) / static_cast<double>(peer_size));
  std::printf("%-28s %10.2f %10.1f %12s %8s\n", "bench_lzw -d", d_ours * 1e3, mb / d_ours, "", ours_ok ? "ok" : "WRONG");
  std::printf("%-28s %10.2f %10.1f %12s %8s\n", "uncompress -c", d_peer * 1e3, mb / d_peer, "", peer_ok ? "ok" : "WRONG");
  std::printf("compression speed, ours/peer: %.2fx (target >= 1.00)\n", c_peer / c_ours);
  std::printf("expansion speed,   ours/peer: %.2fx (target >= 1.50)\n", d_peer / d_ours);
  return ours_ok && peer_ok ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: bench_lzw -c FILE | -d FILE | --records FILE | --bench [ROUNDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "--bench") return run_bench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 7);
  if (argc != 3) return usage();
  if (mode == "-c") return run_compress(argv[2]);
  if (mode == "-d") return run_expand(argv[2]);
  if (mode == "--records") return save(argv[2], directory_records(4u << 20)) ? 0 : 1;
  return usage();
}
