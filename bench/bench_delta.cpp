// Delta update packs against the delta tools a maker would otherwise use,
// in one run. Generates a game-like update pack (files from a few bytes to
// tens of MB, part text-like and compressible, part noise, written in name
// order through the archive authoring calls as `paks add` writes them) and
// four new packs, one per way a game's data changes:
//   replaced  3% of the files replaced, a few added early, a few removed
//   edited    sparse edits inside 5% of the files: bytes changed, short
//             runs inserted or deleted
//   grown     5% of the files grown at the end
//   mixed     some of each
// For each it prints the payload (the delta's bytes), the make time, the
// apply time (the delta applied with the player's pack's hash, as the
// updater calls it, the result flushed to disk; the hashing that picks the
// delta is shown beside) and the apply's peak memory of paks (delta_make and
// delta_apply, each in a process of its own) against xdelta3 -9 with a
// source window over the whole base (-B), zstd --patch-from --long=28 at
// -3 and -19, and rdiff (signature, delta, patch; its delta is not
// compressed), each a whole process; every result is checked byte for
// byte. The peers come from bench/setup_delta_peers.sh.
// Then, on the first pattern, the paks tool as whole processes: mkupdate
// full and --base, and apply of each package on a game folder.
//
// TORV_BENCH_PAKS_ONLY=1 in the environment measures paks alone.
//
// Build: cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORV_BENCH=ON
//        cmake --build build/bench --target bench_delta paks
// Run:   bench/setup_delta_peers.sh
//        build/bench/bench/bench_delta [PACK_MB (default 200)] [LEVEL (default 9)]
//        [BLOCK (default 0: the maker's own)]
// LEVEL is the zlib level of everything deflated. Files go to $TMPDIR or
// /tmp, about 8 x PACK_MB of them.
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
  int32_t edits = 0;  // sparse edits, drawn from seed
  int32_t grow = 0;   // bytes appended, drawn from seed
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

// The file's bytes: its content, then its edits, then what it grew by.
std::vector<uint8_t> file_bytes(const GameFile& f) {
  std::vector<uint8_t> b(static_cast<size_t>(f.size));
  Content(f).fill(b.data(), b.size());
  std::mt19937 rng(f.seed ^ 0x5EED5EEDu);
  for (int32_t e = 0; e < f.edits && !b.empty(); ++e) {
    const size_t at = rng() % b.size();
    const size_t n = 1 + rng() % 24;
    switch (rng() % 3) {
      case 0:  // bytes changed in place
        for (size_t i = at; i < std::min(b.size(), at + 1 + n / 4); ++i)
          b[i] = static_cast<uint8_t>(f.text ? '0' + rng() % 10 : rng());
        break;
      case 1: {  // a short run inserted
        std::vector<uint8_t> run(n);
        for (uint8_t& c : run) c = static_cast<uint8_t>(f.text ? 'a' + rng() % 26 : rng());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        break;
      }
      default:  // a short run deleted
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + n)));
    }
  }
  if (f.grow > 0) {
    GameFile more = f;
    more.seed = f.seed + 700000;
    const size_t old = b.size();
    b.resize(old + static_cast<size_t>(f.grow));
    Content(more).fill(b.data() + old, static_cast<size_t>(f.grow));
  }
  return b;
}

// About 2,700 files to 210 MB: many small scripts and tables, fewer
// images and sounds, a few large archives.
int32_t file_size(std::mt19937& rng) {
  const auto kind = static_cast<uint32_t>(rng() % 100);
  if (kind < 55) return static_cast<int32_t>(1 + rng() % 4096);
  if (kind < 90) return static_cast<int32_t>(4096 + rng() % (192 << 10));
  return static_cast<int32_t>((192 << 10) + rng() % (704 << 10));
}

std::vector<GameFile> game(int64_t bytes) {
  std::mt19937 rng(2024);
  std::vector<GameFile> files;
  int64_t total = 0;
  for (uint32_t i = 0; total < bytes; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "#:\\DATA\\D%06u.BIN", i * 10);
    const int32_t size = file_size(rng);
    files.push_back({name, size, 1000 + i, rng() % 100 < 50});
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
  for (const GameFile& f : files) {
    FileHandle h = vf_create(f.name.c_str(), 0);
    if (h == -1) return false;
    const std::vector<uint8_t> b = file_bytes(f);
    const auto n = static_cast<int32_t>(b.size());
    const bool ok = n == 0 || vf_write(h, b.data(), n) == n;
    (void)vf_close(h);
    if (!ok) return false;
  }
  pak_unmount_all();
  return true;
}

// Bytes of f deflated at level in one stream.
int64_t deflated_size(const GameFile& f, int32_t level) {
  const std::vector<uint8_t> in = file_bytes(f);
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(in.size())));
  uLongf n = out.size();
  if (compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), level) != Z_OK) std::abort();
  return static_cast<int64_t>(n);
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

// ---- the four patterns and the peers ------------------------------------------

const char* const PATTERNS[] = {"replaced", "edited", "grown", "mixed"};

// The new pack's files for pattern kind (an index of PATTERNS); *sent gets
// the files a delta must carry whole (changed and added).
std::vector<GameFile> change(const std::vector<GameFile>& old_files, int kind,
                             std::vector<GameFile>* sent) {
  std::vector<GameFile> files;
  std::mt19937 rng(77 + static_cast<uint32_t>(kind));
  const bool moves = kind == 0 || kind == 3;  // files added early and removed
  size_t removed = 0;
  for (size_t i = 0; i < old_files.size(); ++i) {
    GameFile f = old_files[i];
    if (moves && removed < 4 && i % 97 == 50) {
      ++removed;
      continue;
    }
    const auto r = static_cast<uint32_t>(rng() % 100);
    const bool replace = kind == 0 ? r < 3 : kind == 3 && r < 1;
    const bool edit = kind == 1 ? r < 5 : kind == 3 && r >= 1 && r < 3;
    const bool grow = kind == 2 ? r < 5 : kind == 3 && r >= 3 && r < 5;
    if (replace) {
      f.seed += 500000;
      f.size = std::max(1, static_cast<int32_t>(f.size + static_cast<int32_t>(rng() % 2001) - 1000));
      sent->push_back(f);
    } else if (edit) {
      f.edits = 1 + static_cast<int32_t>(rng() % 3);
    } else if (grow) {
      f.grow = std::min(1 + f.size / 20 + static_cast<int32_t>(rng() % 4096), 256 << 10);
    }
    files.push_back(f);
  }
  for (uint32_t k = 0; moves && k < 4; ++k) {
    char name[40];
    std::snprintf(name, sizeof name, "#:\\DATA\\A%05u.BIN", k);
    GameFile f{name, static_cast<int32_t>(20000 + 150000 * k), 900000 + k + 10 * static_cast<uint32_t>(kind),
               k % 2 == 0};
    sent->push_back(f);
    files.push_back(f);
  }
  return files;
}

struct Figures {
  std::string tool;
  int64_t payload = -1;
  double make_ms = 0;
  double apply_ms = -1;  // -1: not applied
  long apply_peak_kib = 0;
  double hash_ms = 0;    // paks: hashing the player's pack before the apply
};

// A peer: the commands that make the delta and apply it, run through
// measure mode; false when one fails or the result is not the new pack.
bool run_peer(const std::string& self, const std::string& report,
              const std::vector<std::vector<std::string>>& make_steps,
              const std::vector<std::string>& apply, const std::string& delta,
              const std::string& out, const std::string& new_path, Figures* f) {
  for (const auto& step : make_steps) {
    Run r;
    if (!run_measured(self, report, step, &r) || r.code != 0) {
      std::fprintf(stderr, "bench_delta: %s failed making (exit %d)\n", f->tool.c_str(), r.code);
      return false;
    }
    f->make_ms += r.ms;
  }
  Run r;
  if (!run_measured(self, report, apply, &r) || r.code != 0) {
    std::fprintf(stderr, "bench_delta: %s failed applying (exit %d)\n", f->tool.c_str(), r.code);
    return false;
  }
  f->apply_ms = r.ms;
  f->apply_peak_kib = r.peak_kib;
  f->payload = static_cast<int64_t>(fs::file_size(delta));
  const DeltaHash got = file_hash(out), want = file_hash(new_path);
  if (!delta_hash_equal(&got, &want)) {
    std::fprintf(stderr, "bench_delta: %s gave another pack\n", f->tool.c_str());
    return false;
  }
  return true;
}

// paks's delta of old to new at version: made and (for the current
// version) applied each in a process of its own, the apply as the updater
// does it: the player's pack hashed, the result flushed.
bool run_paks(const std::string& old_path, const std::string& new_path, const std::string& delta,
              const std::string& out, int32_t block, int32_t level, int32_t version, Figures* f) {
  const Step made = measured([&]() -> int64_t {
    FileHandle base = sys_open(old_path.c_str(), SYS_READ);
    FileHandle result = sys_open(new_path.c_str(), SYS_READ);
    FileHandle o = sys_create(delta.c_str(), 0);
    DeltaMakeInfo info{};
    const int32_t r =
        delta_make_version(o, base, result, block, level, version, nullptr, nullptr, &info);
    (void)sys_close(base);
    (void)sys_close(result);
    (void)sys_close(o);
    return r == DELTA_OK ? info.blob_size : -1;
  });
  if (made.value <= 0) return false;
  f->payload = made.value;
  f->make_ms = made.ms;
  if (version != static_cast<int32_t>(DELTA_VERSION_2)) return true;
  // As the updater does it: the player's pack hashed to pick the delta,
  // then the delta applied with that hash and the result flushed.
  DeltaHash base_hash{};
  const Step hashed = measured([&]() -> int64_t {
    FileHandle base = sys_open(old_path.c_str(), SYS_READ);
    const int32_t r = delta_hash_file(base, &base_hash, nullptr, nullptr);
    (void)sys_close(base);
    return r;
  });
  base_hash = file_hash(old_path);
  const Step applied = measured([&]() -> int64_t {
    FileHandle in = sys_open(delta.c_str(), SYS_READ);
    FileHandle base = sys_open(old_path.c_str(), SYS_READ);
    FileHandle o = sys_create(out.c_str(), 0);
    int32_t r =
        delta_apply(o, in, static_cast<int32_t>(made.value), base, &base_hash, nullptr, nullptr);
    if (r == DELTA_OK && sys_flush(o) != 0) r = DELTA_IO_FAILED;
    (void)sys_close(in);
    (void)sys_close(base);
    (void)sys_close(o);
    return r;
  });
  const DeltaHash got = file_hash(out), want = file_hash(new_path);
  if (hashed.value != DELTA_OK || applied.value != DELTA_OK || !delta_hash_equal(&got, &want))
    return false;
  f->hash_ms = hashed.ms;
  f->apply_ms = applied.ms;
  f->apply_peak_kib = applied.peak_kib;
  return true;
}

// One flush of a freshly written copy of path: what a peer's decode would
// add to be as safe as the updater's apply.
double flush_ms(const std::string& path, const std::string& scratch) {
  const Step s = measured([&]() -> int64_t {
    std::error_code ec;
    fs::copy_file(path, scratch, fs::copy_options::overwrite_existing, ec);
    if (ec) return -1;
    FileHandle h = sys_open(scratch.c_str(), SYS_WRITE);
    const auto t0 = Clock::now();
    const int32_t r = h == -1 ? -1 : sys_flush(h);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    (void)sys_close(h);
    return r == 0 ? static_cast<int64_t>(us) : -1;
  });
  std::error_code ec;
  fs::remove(scratch, ec);
  return s.value < 0 ? -1 : static_cast<double>(s.value) / 1000.0;
}

// Every tool on one pattern: the table and its ratios. false when a tool fails.
bool pattern_figures(const std::string& self, const fs::path& dir, const char* name,
                     const std::string& old_path, const std::string& new_path, int32_t block,
                     int32_t level) {
  const std::string report = (dir / "measure.txt").string();
  const std::string delta = (dir / "pack.delta").string(), out = (dir / "out.pak").string();
  const std::string sig = (dir / "pack.sig").string();
  const std::string base_size = std::to_string(fs::file_size(old_path));
  std::vector<Figures> rows;
  Figures f;
  f.tool = "paks (version 2)";
  if (!run_paks(old_path, new_path, delta, out, block, level, DELTA_VERSION_2, &f)) {
    std::fprintf(stderr, "bench_delta: paks failed on %s\n", name);
    return false;
  }
  rows.push_back(f);
  f = Figures{};
  f.tool = "paks (version 1)";
  if (!run_paks(old_path, new_path, delta, out, block, level, DELTA_VERSION, &f)) return false;
  rows.push_back(f);
  struct Peer {
    const char* tool;
    std::vector<std::vector<std::string>> make;
    std::vector<std::string> apply;
  };
  const std::string patch_from = "--patch-from=" + old_path;
  const Peer peers[] = {
      {"xdelta3 -9 -B base",
       {{"xdelta3", "-e", "-9", "-f", "-B", base_size, "-s", old_path, new_path, delta}},
       {"xdelta3", "-d", "-f", "-B", base_size, "-s", old_path, delta, out}},
      {"zstd -3 --long=28",
       {{"zstd", "-q", "-f", "-3", "--long=28", patch_from, new_path, "-o", delta}},
       {"zstd", "-q", "-d", "-f", "--long=28", patch_from, delta, "-o", out}},
      {"zstd -19 --long=28",
       {{"zstd", "-q", "-f", "-19", "--long=28", patch_from, new_path, "-o", delta}},
       {"zstd", "-q", "-d", "-f", "--long=28", patch_from, delta, "-o", out}},
      {"rdiff",
       {{"rdiff", "-f", "signature", old_path, sig}, {"rdiff", "-f", "delta", sig, new_path, delta}},
       {"rdiff", "-f", "patch", old_path, delta, out}},
  };
  // TORV_BENCH_PAKS_ONLY=1 leaves the peers out, for a quick look at paks alone.
  const char* only = std::getenv("TORV_BENCH_PAKS_ONLY");
  for (const Peer& p : peers) {
    if (only && std::strcmp(only, "1") == 0) break;
    f = Figures{};
    f.tool = p.tool;
    if (!run_peer(self, report, p.make, p.apply, delta, out, new_path, &f)) return false;
    rows.push_back(f);
  }
  const double flush = flush_ms(new_path, out);
  std::error_code ec;
  fs::remove(delta, ec);
  fs::remove(out, ec);
  fs::remove(sig, ec);

  std::printf("\n%s: new pack %.1f MiB\n", name,
              static_cast<double>(fs::file_size(new_path)) / 1048576.0);
  std::printf("  %-20s %12s %10s %10s %14s\n", "tool", "payload", "make ms", "apply ms",
              "apply peak KiB");
  int64_t smallest = INT64_MAX;
  double fastest = 1e300;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Figures& r = rows[i];
    if (r.apply_ms >= 0) {
      std::printf("  %-20s %12lld %10.0f %10.0f %14ld\n", r.tool.c_str(),
                  static_cast<long long>(r.payload), r.make_ms, r.apply_ms, r.apply_peak_kib);
    } else {
      std::printf("  %-20s %12lld %10.0f %10s %14s\n", r.tool.c_str(),
                  static_cast<long long>(r.payload), r.make_ms, "-", "-");
    }
    if (i >= 2) {
      smallest = std::min(smallest, r.payload);
      fastest = std::min(fastest, r.apply_ms);
    }
  }
  const Figures& paks = rows[0];
  if (rows.size() == 2) return true;
  std::printf("  paks payload / smallest peer's = %.3f (target <= 1)   version 2 / version 1 = %.3f\n",
              static_cast<double>(paks.payload) / static_cast<double>(smallest),
              static_cast<double>(paks.payload) / static_cast<double>(rows[1].payload));
  std::printf("  paks apply / (fastest peer's decode + one flush, %.0f ms) = %.2f (target <= 1.25); "
              "with the player's pack hashed first (%.0f ms, which picks the delta) = %.2f\n",
              flush, paks.apply_ms / (fastest + flush), paks.hash_ms,
              (paks.hash_ms + paks.apply_ms) / (fastest + flush));
  std::printf("  apply peak: paks over its process's start; peers: the whole process\n");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return measure_child(argc, argv);
  const int64_t mb = argc > 1 ? std::atoll(argv[1]) : 200;
  const int32_t level = argc > 2 ? std::atoi(argv[2]) : 9;
  const int32_t block = argc > 3 ? std::atoi(argv[3]) : 0;
  if (mb < 1 || mb > 2000 || level < 0 || level > 9) {
    std::fprintf(stderr, "usage: bench_delta [PACK_MB 1..2000] [LEVEL 0..9] [BLOCK]\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("bench_delta_" + std::to_string(raw_process_id()));
  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string old_path = (dir / "old.pak").string();

  const std::vector<GameFile> old_files = game(mb << 20);
  if (!write_pack(old_path, old_files, false)) {
    std::fprintf(stderr, "bench_delta: cannot write the packs in %s\n", dir.string().c_str());
    return 1;
  }
  std::printf("zlib level %d; old pack %.1f MiB, %zu files\n", level,
              static_cast<double>(fs::file_size(old_path)) / 1048576.0, old_files.size());
  std::vector<GameFile> first_sent;
  std::string first_new;
  int status = 0;
  for (int kind = 0; kind < 4 && status == 0; ++kind) {
    std::vector<GameFile> sent;
    const std::vector<GameFile> files = change(old_files, kind, &sent);
    const std::string new_path = (dir / (std::string(PATTERNS[kind]) + ".pak")).string();
    if (!write_pack(new_path, files, true)) {
      std::fprintf(stderr, "bench_delta: cannot write %s\n", new_path.c_str());
      return 1;
    }
    if (!pattern_figures(self, dir, PATTERNS[kind], old_path, new_path, block, level)) status = 1;
    if (kind == 0) {
      first_sent = sent;
      first_new = new_path;
    } else if (!std::getenv("TORV_BENCH_KEEP")) {
      std::error_code ec;
      fs::remove(new_path, ec);
    }
  }

  if (status == 0 && !(std::getenv("TORV_BENCH_PAKS_ONLY") &&
                       std::strcmp(std::getenv("TORV_BENCH_PAKS_ONLY"), "1") == 0)) {
    // The floor the whole-process figures compare with: the replaced and
    // added files deflated, and the new directory.
    int64_t floor_bytes = 0;
    for (const GameFile& f : first_sent) floor_bytes += deflated_size(f, level);
    std::ifstream in(first_new, std::ios::binary);
    uint8_t head[24];
    in.read(reinterpret_cast<char*>(head), 24);
    const uint32_t dir_offset =
        head[8] | head[9] << 8 | head[10] << 16 | static_cast<uint32_t>(head[11]) << 24;
    floor_bytes += static_cast<int64_t>(fs::file_size(first_new)) - dir_offset;
    std::printf("\n%s as whole processes of the paks tool\n", PATTERNS[0]);
    status = process_figures(self, PAKS_EXE, dir, old_path, first_new, level,
                             static_cast<double>(floor_bytes));
  }
  // TORV_BENCH_KEEP keeps the packs for a closer look.
  std::error_code ec;
  if (!std::getenv("TORV_BENCH_KEEP")) fs::remove_all(dir, ec);
  return status;
}
