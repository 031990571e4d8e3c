// Delta update packs against the full pack, in one run. Generates a
// game-like update pack (files from a few bytes to tens of MB, part
// text-like and compressible, part noise, written in name order through the
// archive authoring calls as `paks add` writes them), then a new pack with
// 3% of the files changed, a few added early in name order and a few
// removed, and prints:
//   - the delta's size against (the changed and added files deflated at
//     level 9 + the new directory), and against the full pack deflated at 9;
//   - delta_make's time and peak memory against deflating the full pack
//     (what a full package's build does);
//   - the apply's time (hashing the player's pack, then delta_apply) and
//     peak memory against unpacking the full pack's blob with
//     blob_unpack_file, as the update does today.
// Peak memory is the resident high-water mark over the resident size when
// the step starts, each step in a process of its own.
//
// Then the same as whole processes of the paks tool: `paks mkupdate` of a
// full package against one with --base the old pack (time, peak memory),
// the two packages' sizes, and `paks apply` of each on a game folder
// holding the old pack (time; peak memory over the process's start, which
// is the peak of `paks --help` started the same way). Each program is
// started from a fresh process of this benchmark (--measure), so that its
// peak is its own and not this process's.
//
// Build: cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORV_BENCH=ON
//        cmake --build build/bench --target bench_delta paks
// Run:   build/bench/bench/bench_delta [PACK_MB (default 64)] [LEVEL (default 9)]
//        [BLOCK (default 0: the maker's own)]
// LEVEL is the zlib level of everything deflated: the delta's inserts, the
// changed files of the comparison and the full pack (as mkupdate --level).
// Files go to $TMPDIR or /tmp, about 5 x PACK_MB of them.
#include "app/upd.h"
#include "kit/proc.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/delta.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tests/support/raw_os.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct GameFile {
  std::string name;
  int32_t size;
  uint32_t seed;
  bool text;
};

// The file's bytes, piece by piece from a generator seeded by the file.
struct Content {
  std::mt19937 rng;
  bool text;
  explicit Content(const GameFile& f) : rng(f.seed), text(f.text) {}
  void fill(uint8_t* p, size_t n) {
    static const char* const words[] = {"monster", "level", "texture", "sound", "player", "map",
                                        "attack", "=", "0", "1", "2", "\r\n", "[", "]", "name",
                                        "value", "weapon", "armor", "gold", "quest", "dialog"};
    size_t i = 0;
    while (i < n) {
      if (text) {
        const auto r = static_cast<uint32_t>(rng());
        const char* w = words[r % 21];
        for (; *w && i < n; ++w) p[i++] = static_cast<uint8_t>(*w);
        if (i < n) p[i++] = (r >> 8) % 5 == 0 ? static_cast<uint8_t>('0' + (r >> 16) % 10) : ' ';
      } else {
        const auto r = static_cast<uint32_t>(rng());
        for (int k = 0; k < 4 && i < n; ++k) p[i++] = static_cast<uint8_t>(r >> (8 * k));
      }
    }
  }
};

int32_t file_size(std::mt19937& rng) {
  const auto kind = static_cast<uint32_t>(rng() % 100);
  if (kind < 60) return static_cast<int32_t>(1 + rng() % 4096);               // scripts, tables
  if (kind < 90) return static_cast<int32_t>(4096 + rng() % (256 << 10));     // images, sounds
  if (kind < 98) return static_cast<int32_t>((256 << 10) + rng() % (4 << 20));
  return static_cast<int32_t>((4 << 20) + rng() % (36 << 20));                // tens of MB
}

std::vector<GameFile> game(int64_t bytes) {
  std::mt19937 rng(2024);
  std::vector<GameFile> files;
  int64_t total = 0;
  for (uint32_t i = 0; total < bytes; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "#:\\DATA\\D%06u.BIN", i * 10);
    const int32_t size = file_size(rng);
    files.push_back({name, size, 1000 + i, rng() % 100 < 60});
    total += size;
  }
  return files;
}

// The packs answer to drives # to @ like a game's update pack; the new one
// carries the update's marker, which the old one lacks.
bool write_pack(const std::string& path, std::vector<GameFile> files, bool with_marker) {
  std::sort(files.begin(), files.end(), [](const GameFile& a, const GameFile& b) {
    return pak_compare_names(a.name.c_str(), b.name.c_str()) < 0;
  });
  if (pak_create(path.c_str(), '#', '@', 1, 1) == -1) return false;
  if (with_marker) {
    static const char text[] = "Update installed.\r\n";
    FileHandle h = vf_create(UPD_MARKER, 0);
    if (h == -1) return false;
    const bool ok = vf_write(h, text, sizeof text - 1) == sizeof text - 1;
    (void)vf_close(h);
    if (!ok) return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  for (const GameFile& f : files) {
    FileHandle h = vf_create(f.name.c_str(), 0);
    if (h == -1) return false;
    Content c(f);
    for (int32_t left = f.size; left > 0;) {
      const int32_t n = std::min<int32_t>(left, static_cast<int32_t>(buf.size()));
      c.fill(buf.data(), static_cast<size_t>(n));
      if (vf_write(h, buf.data(), n) != n) return false;
      left -= n;
    }
    (void)vf_close(h);
  }
  pak_unmount_all();
  return true;
}

// Bytes of f deflated at level in one stream.
int64_t deflated_size(const GameFile& f, int32_t level) {
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK) std::abort();
  std::vector<uint8_t> in(1 << 20), out(1 << 20);
  Content c(f);
  int64_t total = 0;
  int32_t left = f.size;
  int z = Z_OK;
  while (z != Z_STREAM_END) {
    if (zs.avail_in == 0 && left > 0) {
      const int32_t n = std::min<int32_t>(left, static_cast<int32_t>(in.size()));
      c.fill(in.data(), static_cast<size_t>(n));
      left -= n;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    z = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    total += static_cast<int64_t>(out.size() - zs.avail_out);
  }
  deflateEnd(&zs);
  return total;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

struct Step {
  double ms = 0;
  long peak_kib = 0;  // over the resident size at the start
  int64_t value = 0;  // what the step reports
};

// In the copy: resets the high-water mark to the resident size now, then
// runs the step and times it.
template <typename F>
void run_step(void* context, void* result) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long start = status_kib("VmRSS:");
  const auto t0 = Clock::now();
  Step s;
  s.value = (*static_cast<F*>(context))();
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s.peak_kib = status_kib("VmHWM:") - start;
  *static_cast<Step*>(result) = s;
}

// Runs fn in a copy of this process: its wall time, peak memory over its
// start, and the number it returns (-1 = failed).
template <typename F>
Step measured(F fn) {
  Step s;
  if (!raw_run_in_copy(run_step<F>, &fn, &s, sizeof s)) s.value = -1;
  return s;
}

int32_t pump(void* context, void* buf, int32_t len) {
  return vf_read(*static_cast<FileHandle*>(context), buf, len);
}

// ---- whole processes -------------------------------------------------------

// Runs a program to its end with its standard output to out_path: its wall
// time, peak resident KiB (which includes the starting process's own high-
// water mark: see --measure) and exit code (128 + the signal's number when
// a signal ended it).
bool run_process(const std::vector<std::string>& args, const std::string& out_path, double* ms,
                 long* peak_kib, int* code) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ProcOptions options{};
  options.out_to = PROC_TO_FILE;
  options.out_path = out_path.c_str();
  options.err_to = PROC_TO_PARENT;
  ProcUsage use;
  const int32_t exit_code = proc_run_with(argv.data(), &options, &use);
  if (exit_code < 0) return false;
  *ms = static_cast<double>(use.wall_us) / 1000.0;
  *peak_kib = static_cast<long>(use.peak_kib);
  *code = exit_code;
  return true;
}

// Measure mode: this program freshly started, having allocated nothing,
// runs args with standard output to out_path and prints "peak_kib code".
// A child inherits its starter's high-water mark, so started from the
// benchmark itself it would show the benchmark's.
int measure_child(int argc, char** argv) {
  std::vector<std::string> args(argv + 3, argv + argc);
  double ms = 0;
  long kib = 0;
  int code = 0;
  if (!run_process(args, argv[2], &ms, &kib, &code)) return 1;
  std::printf("%ld %d\n", kib, code);
  return 0;
}

struct Run {
  double ms = 0;
  long peak_kib = 0;
  int code = -1;
};

// args run through measure mode; false when it could not be started.
bool run_measured(const std::string& self, const std::string& report, std::vector<std::string> args,
                  Run* r) {
  args.insert(args.begin(), {self, "--measure", "/dev/null"});
  long ignored = 0;
  int launcher = -1;
  if (!run_process(args, report, &r->ms, &ignored, &launcher) || launcher != 0) return false;
  std::ifstream in(report);
  return static_cast<bool>(in >> r->peak_kib >> r->code);
}

// XXH3-128 of a file, or all zeros when it cannot be read.
DeltaHash file_hash(const std::string& path) {
  DeltaHash h{};
  FileHandle f = sys_open(path.c_str(), SYS_READ);
  if (f == -1) return h;
  if (delta_hash_file(f, &h, nullptr, nullptr) != DELTA_OK) h = DeltaHash{};
  (void)sys_close(f);
  return h;
}

// The file of folder named name in any case, as the game finds it; empty
// when there is none or more than one.
std::string find_any_case(const fs::path& folder, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string found;
  int count = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (lower(e.path().filename().string()) == lower(name)) {
      found = e.path().string();
      ++count;
    }
  }
  return count == 1 ? found : std::string();
}

// A game folder holding the old game: its executable and the old pack.
bool install_old_game(const fs::path& game, const std::string& old_pack) {
  std::error_code ec;
  fs::remove_all(game, ec);
  if (!fs::create_directories(game, ec)) return false;
  std::ofstream(game / UPD_GAME_EXE_MARK, std::ios::binary) << "old game executable\r\n";
  return fs::copy_file(old_pack, game / UPD_INSTALLED_PACK, ec);
}

// The paks tool as whole processes on the packs: mkupdate full and with
// --base, the packages' sizes, apply of each. 0, or 1 when a step failed.
int process_figures(const std::string& self, const std::string& paks, const fs::path& dir,
                    const std::string& old_path, const std::string& new_path, int32_t level,
                    double floor_bytes) {
  const std::string report = (dir / "measure.txt").string();
  const std::string updater = (dir / "updater.exe").string();
  const std::string game_exe = (dir / "Torvane.exe").string();
  const std::string full_pkg = (dir / "full.exe").string();
  const std::string delta_pkg = (dir / "delta.exe").string();
  {
    // Any program serves as the updater in front of the archive: paks itself.
    std::error_code ec;
    if (!fs::copy_file(paks, updater, fs::copy_options::overwrite_existing, ec)) return 1;
    std::mt19937 rng(5);
    std::ofstream g(game_exe, std::ios::binary);
    g << "MZ";  // mkupdate takes only a program as the game
    for (int i = 2; i < (1 << 20); ++i) g.put(static_cast<char>(i % 7 == 0 ? rng() : 'A' + i % 26));
  }
  const std::string lv = std::to_string(level);
  Run start, mk_full, mk_delta, ap_full, ap_delta;
  bool ok = run_measured(self, report, {paks, "--help"}, &start) && start.code == 0;
  ok = ok && run_measured(self, report,
                          {paks, "mkupdate", "--updater", updater, "--game", game_exe, "--pack",
                           new_path, "-o", full_pkg, "--level", lv},
                          &mk_full) &&
       mk_full.code == 0;
  ok = ok && run_measured(self, report,
                          {paks, "mkupdate", "--updater", updater, "--game", game_exe, "--pack",
                           new_path, "--base", old_path, "-o", delta_pkg, "--level", lv},
                          &mk_delta) &&
       mk_delta.code == 0;
  if (!ok) {
    std::fprintf(stderr, "bench_delta: paks mkupdate failed (exits %d %d %d)\n", start.code,
                 mk_full.code, mk_delta.code);
    return 1;
  }
  const DeltaHash want = file_hash(new_path);
  const fs::path game = dir / "game";
  bool exact = true;
  for (auto [package, run] : {std::pair{&full_pkg, &ap_full}, std::pair{&delta_pkg, &ap_delta}}) {
    if (!install_old_game(game, old_path) ||
        !run_measured(self, report, {paks, "apply", *package, game.string()}, run) ||
        run->code != 0) {
      std::fprintf(stderr, "bench_delta: paks apply %s failed (exit %d)\n", package->c_str(),
                   run->code);
      return 1;
    }
    const std::string pack = find_any_case(game, UPD_PACK_FILE);
    const DeltaHash got = file_hash(pack);
    exact = exact && !pack.empty() && delta_hash_equal(&got, &want);
  }
  std::error_code ec;
  fs::remove_all(game, ec);
  if (!exact) {
    std::fprintf(stderr, "bench_delta: an applied pack is not the new pack\n");
    return 1;
  }

  const auto full_size = static_cast<double>(fs::file_size(full_pkg));
  const auto delta_size = static_cast<double>(fs::file_size(delta_pkg));
  // What the delta package carries for the pack: all but the updater in
  // front and the stored game executable. It must carry no full pack.
  int32_t stored_exe = -1;
  bool has_full = true;
  if (pak_mount(delta_pkg.c_str(), SYS_READ) >= 0) {
    FileHandle h = vf_open(UPD_STORED_GAME_EXE, SYS_READ);
    if (h != -1) {
      stored_exe = vf_size(h);
      (void)vf_close(h);
    }
    has_full = pak_lookup(UPD_STORED_PACK, 0) != nullptr;
  }
  pak_unmount_all();
  if (stored_exe < 0 || has_full) {
    std::fprintf(stderr, "bench_delta: %s does not carry the delta alone\n", delta_pkg.c_str());
    return 1;
  }
  const double carried =
      delta_size - static_cast<double>(fs::file_size(updater)) - static_cast<double>(stored_exe);
  const auto mib = [](double b) { return b / 1048576.0; };
  const auto over = [&](const Run& r) { return r.peak_kib - start.peak_kib; };
  std::printf("\npaks as whole processes (peak = peak resident; over start = less paks --help's %ld KiB)\n",
              start.peak_kib);
  std::printf("  mkupdate full                   %10.0f ms  peak %7ld KiB\n", mk_full.ms, mk_full.peak_kib);
  std::printf("  mkupdate --base                 %10.0f ms  peak %7ld KiB   --base / full = %.2f (target <= 2)\n",
              mk_delta.ms, mk_delta.peak_kib, mk_delta.ms / mk_full.ms);
  std::printf("  full package                    %10.2f MiB\n", mib(full_size));
  std::printf("  delta package                   %10.2f MiB   delta / full = %.4f (target <= 0.05)\n",
              mib(delta_size), delta_size / full_size);
  std::printf("  delta package less updater, exe %10.2f MiB   / (changed+added deflated + dir) = %.3f "
              "(target <= 1.2)\n",
              mib(carried), carried / floor_bytes);
  std::printf("  apply full                      %10.0f ms  peak %7ld KiB, %6ld KiB over start\n",
              ap_full.ms, ap_full.peak_kib, over(ap_full));
  std::printf("  apply delta                     %10.0f ms  peak %7ld KiB, %6ld KiB over start "
              "(target <= 16384)   delta / full = %.2f (target <= 1.0)\n",
              ap_delta.ms, ap_delta.peak_kib, over(ap_delta), ap_delta.ms / ap_full.ms);
  std::printf("  both applied packs are the new pack byte for byte (XXH3-128)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return measure_child(argc, argv);
  const int64_t mb = argc > 1 ? std::atoll(argv[1]) : 64;
  const int32_t level = argc > 2 ? std::atoi(argv[2]) : 9;
  const int32_t block = argc > 3 ? std::atoi(argv[3]) : 0;
  if (mb < 1 || mb > 2000 || level < 0 || level > 9) {
    std::fprintf(stderr, "usage: bench_delta [PACK_MB 1..2000] [LEVEL 0..9] [BLOCK]\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("bench_delta_" + std::to_string(raw_process_id()));
  fs::create_directories(dir);
  const std::string old_path = (dir / "old.pak").string(), new_path = (dir / "new.pak").string();
  const std::string delta_path = (dir / "pack.dlt").string(), full_path = (dir / "pack.blb").string();
  const std::string out_path = (dir / "out.pak").string();

  // The old pack, and the new: 3% changed, 4 added early, 4 removed.
  const std::vector<GameFile> old_files = game(mb << 20);
  std::vector<GameFile> new_files;
  std::vector<GameFile> sent;  // changed and added: what a delta must carry
  std::mt19937 rng(77);
  size_t removed = 0;
  for (size_t i = 0; i < old_files.size(); ++i) {
    GameFile f = old_files[i];
    if (removed < 4 && i % 97 == 50) {
      ++removed;
      continue;
    }
    if (rng() % 100 < 3) {
      f.seed += 500000;
      f.size = std::max(1, static_cast<int32_t>(f.size + static_cast<int32_t>(rng() % 2001) - 1000));
      sent.push_back(f);
    }
    new_files.push_back(f);
  }
  for (uint32_t k = 0; k < 4; ++k) {
    char name[40];
    std::snprintf(name, sizeof name, "#:\\DATA\\A%05u.BIN", k);
    GameFile f{name, static_cast<int32_t>(20000 + 150000 * k), 900000 + k, k % 2 == 0};
    sent.push_back(f);
    new_files.push_back(f);
  }
  if (!write_pack(old_path, old_files, false) || !write_pack(new_path, new_files, true)) {
    std::fprintf(stderr, "bench_delta: cannot write the packs in %s\n", dir.string().c_str());
    return 1;
  }
  const auto old_size = static_cast<int64_t>(fs::file_size(old_path));
  const auto new_size = static_cast<int64_t>(fs::file_size(new_path));

  int64_t sent_bytes = 0, sent_deflated = 0;
  for (const GameFile& f : sent) {
    sent_bytes += f.size;
    sent_deflated += deflated_size(f, level);
  }
  // The new directory: what follows the last file's data.
  int64_t dir_bytes = 0;
  {
    std::ifstream in(new_path, std::ios::binary);
    uint8_t head[24];
    in.read(reinterpret_cast<char*>(head), 24);
    const uint32_t dir_offset = head[8] | head[9] << 8 | head[10] << 16 | static_cast<uint32_t>(head[11]) << 24;
    dir_bytes = new_size - dir_offset;
  }

  std::printf("zlib level %d\n", level);
  std::printf("old pack %.1f MiB, %zu files; new pack %.1f MiB, %zu files\n",
              static_cast<double>(old_size) / 1048576.0, old_files.size(),
              static_cast<double>(new_size) / 1048576.0, new_files.size());
  std::printf("changed or added: %zu files, %.2f MiB (%.2f%% of the new pack)\n", sent.size(),
              static_cast<double>(sent_bytes) / 1048576.0,
              100.0 * static_cast<double>(sent_bytes) / static_cast<double>(new_size));

  // The full package's pack: the new pack deflated at 9, streamed.
  const Step full = measured([&]() -> int64_t {
    FileHandle in = sys_open(new_path.c_str(), SYS_READ);
    FileHandle out = sys_create(full_path.c_str(), 0);
    const int32_t n = blob_pack_stream(out, static_cast<int32_t>(new_size), pump, &in, level);
    (void)sys_close(in);
    (void)sys_close(out);
    return n;
  });
  const Step made = measured([&]() -> int64_t {
    FileHandle base = sys_open(old_path.c_str(), SYS_READ);
    FileHandle result = sys_open(new_path.c_str(), SYS_READ);
    FileHandle out = sys_create(delta_path.c_str(), 0);
    DeltaMakeInfo info{};
    const int32_t r = delta_make(out, base, result, block, level, nullptr, nullptr, &info);
    (void)sys_close(base);
    (void)sys_close(result);
    (void)sys_close(out);
    return r == DELTA_OK ? info.blob_size : -1;
  });
  const Step self_check = measured([&]() -> int64_t {
    FileHandle in = sys_open(delta_path.c_str(), SYS_READ);
    FileHandle base = sys_open(old_path.c_str(), SYS_READ);
    const int32_t r = delta_apply_stream(in, static_cast<int32_t>(fs::file_size(delta_path)), base,
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
    (void)sys_close(in);
    (void)sys_close(base);
    return r;
  });
  if (full.value <= 0 || made.value <= 0 || self_check.value != DELTA_OK) {
    std::fprintf(stderr, "bench_delta: making failed (%lld %lld %lld)\n",
                 static_cast<long long>(full.value), static_cast<long long>(made.value),
                 static_cast<long long>(self_check.value));
    return 1;
  }

  const Step unpack = measured([&]() -> int64_t {
    FileHandle in = sys_open(full_path.c_str(), SYS_READ);
    FileHandle out = sys_create(out_path.c_str(), 0);
    const int32_t n = blob_unpack_file(out, in, static_cast<int32_t>(full.value));
    (void)sys_close(in);
    (void)sys_close(out);
    return n;
  });
  DeltaHash base_hash{};
  const Step hashed = measured([&]() -> int64_t {
    FileHandle base = sys_open(old_path.c_str(), SYS_READ);
    const int32_t r = delta_hash_file(base, &base_hash, nullptr, nullptr);
    (void)sys_close(base);
    return r == DELTA_OK ? 0 : -1;
  });
  {
    FileHandle base = sys_open(old_path.c_str(), SYS_READ);
    if (delta_hash_file(base, &base_hash, nullptr, nullptr) != DELTA_OK) return 1;
    (void)sys_close(base);
  }
  const Step applied = measured([&]() -> int64_t {
    FileHandle in = sys_open(delta_path.c_str(), SYS_READ);
    FileHandle base = sys_open(old_path.c_str(), SYS_READ);
    FileHandle out = sys_create(out_path.c_str(), 0);
    const int32_t r = delta_apply(out, in, static_cast<int32_t>(made.value), base, &base_hash,
                                  nullptr, nullptr);
    (void)sys_close(in);
    (void)sys_close(base);
    (void)sys_close(out);
    return r;
  });
  bool same = false;
  {
    FileHandle a = sys_open(out_path.c_str(), SYS_READ);
    FileHandle b = sys_open(new_path.c_str(), SYS_READ);
    DeltaHash ha, hb;
    same = delta_hash_file(a, &ha, nullptr, nullptr) == DELTA_OK &&
           delta_hash_file(b, &hb, nullptr, nullptr) == DELTA_OK && delta_hash_equal(&ha, &hb);
    (void)sys_close(a);
    (void)sys_close(b);
  }
  if (unpack.value != new_size || hashed.value != 0 || applied.value != DELTA_OK || !same) {
    std::fprintf(stderr, "bench_delta: applying failed\n");
    return 1;
  }

  const double floor_bytes = static_cast<double>(sent_deflated + dir_bytes);
  const auto mib = [](int64_t b) { return static_cast<double>(b) / 1048576.0; };
  std::printf("\nsizes\n");
  std::printf("  delta blob                      %10.2f MiB\n", mib(made.value));
  std::printf("  changed+added deflated + dir    %10.2f MiB   delta / that  = %.3f\n",
              floor_bytes / 1048576.0, static_cast<double>(made.value) / floor_bytes);
  std::printf("  full pack deflated             %10.2f MiB   delta / full  = %.4f\n",
              mib(full.value), static_cast<double>(made.value) / static_cast<double>(full.value));
  std::printf("\nmaking (one base)\n");
  std::printf("  delta_make                      %10.0f ms  peak %6ld KiB\n", made.ms, made.peak_kib);
  std::printf("  + self-check apply (hashes base)%10.0f ms  peak %6ld KiB\n", self_check.ms,
              self_check.peak_kib);
  std::printf("  full pack deflate              %10.0f ms  peak %6ld KiB   (make+check) / full = %.2f\n",
              full.ms, full.peak_kib, (made.ms + self_check.ms) / full.ms);
  std::printf("\napplying\n");
  std::printf("  hash the player's pack          %10.0f ms  peak %6ld KiB\n", hashed.ms, hashed.peak_kib);
  std::printf("  delta_apply                     %10.0f ms  peak %6ld KiB\n", applied.ms, applied.peak_kib);
  std::printf("  full blob_unpack_file           %10.0f ms  peak %6ld KiB   (hash+apply) / full = %.2f\n",
              unpack.ms, unpack.peak_kib, (hashed.ms + applied.ms) / unpack.ms);
  std::error_code ec;
  fs::remove(delta_path, ec);
  fs::remove(full_path, ec);
  fs::remove(out_path, ec);
  const int status = process_figures(fs::read_symlink("/proc/self/exe").string(), PAKS_EXE, dir,
                                     old_path, new_path, level, floor_bytes);
  fs::remove_all(dir, ec);
  return status;
}
