// Applying an update package (a 1 MB game executable and a 0.5 MB update
// pack, as packed blobs) against its floor, measured in the same run: a
// one-shot zlib inflate of the same two streams plus writing the two files,
// each made durable as the update makes its files (written beside, flushed
// with fsync, renamed into place, the folder flushed). The apply runs with a
// progress callback like the dialog's, and without one, in the same run.
// Also the peak memory of an apply in a fresh process, against its budget
// (the largest stored file + its unpacked size + 2 MB), and, when the paks
// tool is found, `paks apply` as a whole process.
//
// Then a large package (BENCH_APPLY_LARGE_MB, default 1024; 0 skips it): an
// update pack of that many MB, half text-like and half random data, in 1 MB
// runs. `paks mkupdate` of it against `gzip -c` of the same pack at the same
// level (6), with its peak memory; then an apply in a fresh process, its
// peak memory over the process's start and its time against the floor: a
// process that inflates the same two streams piece by piece with zlib and
// writes the files. Needs the paks tool and gzip.
//
// Usage: bench_apply [PATH_TO_PAKS] [RUNS]
#include "app/upd.h"
#include "kit/proc.h"
#include "kit/sys.h"
#include "pak/blob.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tests/support/raw_os.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int32_t EXE_SIZE = 999424;   // the shipped package's sizes
constexpr int32_t PACK_SIZE = 510861;

// Data that deflates to roughly 40 % like a real executable: runs of
// repeated words between stretches of noise.
Bytes exe_like(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  size_t i = 0;
  while (i < n) {
    size_t run = 16 + rng() % 64;
    bool noisy = rng() % 100 < 38;
    uint8_t base = static_cast<uint8_t>(rng());
    for (size_t k = 0; k < run && i < n; ++k, ++i) {
      b[i] = noisy ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(base + (k % 4));
    }
  }
  return b;
}

void write_all(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes blob_of(const Bytes& data) {
  Bytes out(static_cast<size_t>(blob_pack_bound(static_cast<int32_t>(data.size()))));
  int32_t n = blob_pack(out.data(), static_cast<int32_t>(out.size()), data.data(),
                        static_cast<int32_t>(data.size()), -1);
  if (n <= 0) std::abort();
  out.resize(static_cast<size_t>(n));
  return out;
}

bool put_packed(const char* name, const Bytes& blob) {
  FileHandle h = vf_create(name, 0);
  if (h == -1) return false;
  bool ok = vf_write(h, blob.data(), static_cast<int32_t>(blob.size())) ==
            static_cast<int32_t>(blob.size());
  return vf_close(h) == 0 && ok;
}

// The package, made with the archive writer as the makers' tool makes it.
bool make_package(const std::string& dir, const Bytes& exe_blob, const Bytes& pack_blob,
                  std::string* package) {
  std::string pak = dir + "/package.pak";
  *package = dir + "/update.exe";
  if (pak_create(pak.c_str(), UPD_PACKAGE_DRIVE, UPD_PACKAGE_DRIVE, 0, 1) == -1) return false;
  bool ok = put_packed(UPD_STORED_GAME_EXE, exe_blob) && put_packed(UPD_STORED_PACK, pack_blob);
  pak_unmount_all();
  write_all(*package, exe_like(131072, 9));
  return ok && pak_append_to_exe(package->c_str(), pak.c_str()) == 0;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Makes the file written at temp durable and gives it the name path, with
// the flushes that the update's replace has: the file's, then the folder's.
void durable_rename(std::FILE* f, const std::string& temp, const std::string& path) {
  if (!raw_flush_durable(f) || std::fclose(f) != 0) std::abort();
  if (std::rename(temp.c_str(), path.c_str()) != 0) std::abort();
  if (!raw_flush_folder(fs::path(path).parent_path().c_str())) std::abort();
}

// The dialog's progress callback, as cheap as it is there: a clock read and
// a comparison per piece.
int32_t bench_progress(void* context, int32_t, int64_t done, int64_t total) {
  auto* last = static_cast<int32_t*>(context);
  int32_t percent = upd_progress_percent(done, total);
  if (percent != *last && std::clock() >= 0) *last = percent;
  return 0;
}

// The floor: inflate both streams in one zlib call each, write both files.
void floor_run(const std::string& dir, const Bytes& exe_blob, const Bytes& pack_blob) {
  for (const auto* item : {&exe_blob, &pack_blob}) {
    const Bytes& b = *item;
    uLongf n = static_cast<uLongf>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
    Bytes out(n);
    if (uncompress(out.data(), &n, b.data() + 8, static_cast<uLong>(b.size() - 8)) != Z_OK) {
      std::abort();
    }
    std::string path = dir + (item == &exe_blob ? "/floor.exe" : "/floor.pak");
    std::FILE* f = std::fopen((path + ".tmp").c_str(), "wb");
    if (!f || std::fwrite(out.data(), 1, n, f) != n) std::abort();
    durable_rename(f, path + ".tmp", path);
  }
}

// Runs a program to its end with its output in out_path (empty: nowhere);
// its wall time in ms and peak resident KiB. Its CPU time (user + system)
// goes to *cpu_ms when given.
bool run_process(const std::vector<std::string>& args, double* ms, long* peak_kib, int* code,
                 double* cpu_ms = nullptr, const std::string& out_path = {}) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ProcOptions options = {};
  options.out_to = out_path.empty() ? PROC_TO_NOTHING : PROC_TO_FILE;
  options.out_path = out_path.c_str();
  options.err_to = PROC_TO_PARENT;
  ProcUsage use;
  const int32_t exit_code = proc_run_with(argv.data(), &options, &use);
  if (exit_code < 0) return false;
  *ms = static_cast<double>(use.wall_us) / 1000.0;
  *peak_kib = static_cast<long>(use.peak_kib);
  if (cpu_ms) *cpu_ms = static_cast<double>(use.cpu_us) / 1000.0;
  *code = exit_code;
  return true;
}

// Peak memory of another program, clean of ours: a process started from this
// one inherits this process's peak resident size as its own, so the program
// is started from a fresh process of this benchmark, which has allocated
// nothing. Measure mode: runs args with stdout to out_path (empty: nowhere)
// and prints "peak_kib cpu_ms exit_code".
int child_measure(const char* out_path, char** args) {
  std::vector<std::string> program;
  for (char** a = args; *a; ++a) program.emplace_back(*a);
  double ms = 0, cpu = 0;
  long peak = 0;
  int code = 0;
  if (!run_process(program, &ms, &peak, &code, &cpu, out_path)) return 1;
  std::printf("%ld %.1f %d\n", peak, cpu, code);
  return 0;
}

// Runs args through measure mode: wall ms, and the program's own peak KiB,
// CPU ms and exit code.
bool run_measured(const std::string& self, std::vector<std::string> args, const std::string& out_path,
                  const std::string& report, double* ms, long* peak_kib, double* cpu_ms, int* code) {
  args.insert(args.begin(), {self, "--measure", out_path});
  long ignored = 0;
  int launcher = 0;
  if (!run_process(args, ms, &ignored, &launcher, nullptr, report.c_str()) || launcher != 0) return false;
  std::ifstream in(report);
  return static_cast<bool>(in >> *peak_kib >> *cpu_ms >> *code);
}

// Child mode: one apply; prints the resident KiB before and the peak after.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Floor mode: the floor's work in a process of its own, from the two
// stored blobs saved in dir.
int child_floor(const std::string& dir) {
  Bytes exe_blob = read_all(dir + "/exe.blob");
  Bytes pack_blob = read_all(dir + "/pack.blob");
  floor_run(dir, exe_blob, pack_blob);
  return 0;
}

int child_apply(const char* package, const char* game) {
  long before = status_kib("VmRSS:");
  int32_t shown = -1;
  uint32_t outcome = upd_apply_from(package, game, bench_progress, &shown);
  long peak = status_kib("VmHWM:");
  std::printf("%ld %ld %u\n", before, peak, outcome);
  return outcome == UPD_DONE ? 0 : 1;
}


// ---- the large package ----------------------------------------------------------

constexpr int32_t MB = 1 << 20;
constexpr int32_t PIECE = 256 * 1024;

// One MB run of the large pack: even runs text-like, odd runs random.
void mixed_run(uint8_t* out, int64_t index) {
  std::mt19937 rng(static_cast<uint32_t>(index) * 2654435761u + 7);
  if (index % 2 == 1) {
    for (int32_t i = 0; i < MB; i += 4) {
      auto v = static_cast<uint32_t>(rng());
      std::memcpy(out + i, &v, 4);
    }
    return;
  }
  static const char* const words[] = {"update ", "torvane ", "map ", "sprite ", "0x4F2A ",
                                      "level\n", "sound ", "bank ", "{ }", "texture "};
  int32_t i = 0;
  while (i < MB) {
    const char* w = words[rng() % 10];
    for (; *w && i < MB; ++w) out[i++] = static_cast<uint8_t>(*w);
  }
}

// The update pack: a stand-alone archive on '?'-'@' with the marker and one
// large file of mb mixed runs, written piece by piece.
bool make_large_pack(const std::string& path, int32_t mb) {
  if (pak_create(path.c_str(), UPD_PACK_FIRST_DRIVE, UPD_PACK_LAST_DRIVE, 0, 1) == -1) return false;
  bool ok = put_packed(UPD_MARKER, Bytes{'a', 'p', 'p', 'l', 'i', 'e', 'd'});
  FileHandle h = vf_create("@:\\DATA.BIN", 0);
  ok = ok && h != -1;
  Bytes run(MB);
  for (int32_t i = 0; ok && i < mb; ++i) {
    mixed_run(run.data(), i);
    ok = vf_write(h, run.data(), MB) == MB;
  }
  if (h != -1) ok = vf_close(h) == 0 && ok;
  pak_unmount_all();
  return ok;
}

// The stored blob of a packed file of package, copied to path piece by piece.
bool extract_stored(const std::string& package, const char* name, const std::string& path) {
  if (pak_mount(package.c_str(), SYS_READ) == -1) return false;
  FileHandle h = vf_open(name, SYS_READ);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = h != -1 && f;
  Bytes buf(PIECE);
  for (;;) {
    if (!ok) break;
    int32_t n = vf_read(h, buf.data(), PIECE);
    if (n <= 0) break;
    ok = std::fwrite(buf.data(), 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
  }
  if (f) ok = std::fclose(f) == 0 && ok;
  if (h != -1) (void)vf_close(h);
  pak_unmount_all();
  return ok;
}

// Floor mode for the large package: the stored blob at in inflated piece by
// piece with zlib and written to out. 0 on success.
int inflate_stored(const std::string& in, const std::string& out) {
  std::FILE* src = std::fopen(in.c_str(), "rb");
  std::FILE* dst = std::fopen((out + ".tmp").c_str(), "wb");
  if (!src || !dst) return 1;
  Bytes ibuf(PIECE), obuf(PIECE);
  if (std::fread(ibuf.data(), 1, 8, src) != 8) return 1;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return 1;
  int z = Z_OK;
  while (z != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      size_t n = std::fread(ibuf.data(), 1, ibuf.size(), src);
      if (n == 0) return 1;
      zs.next_in = ibuf.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = obuf.data();
    zs.avail_out = static_cast<uInt>(obuf.size());
    z = inflate(&zs, Z_NO_FLUSH);
    if (z != Z_OK && z != Z_STREAM_END) return 1;
    size_t got = obuf.size() - zs.avail_out;
    if (std::fwrite(obuf.data(), 1, got, dst) != got) return 1;
  }
  inflateEnd(&zs);
  std::fclose(src);
  durable_rename(dst, out + ".tmp", out);
  return 0;
}

int child_floor_stream(const std::string& dir) {
  if (inflate_stored(dir + "/large_exe.blob", dir + "/floor_large.exe") != 0) return 1;
  return inflate_stored(dir + "/large_pack.blob", dir + "/floor_large.pak");
}

void append_output(void* context, const char* data, int32_t len) {
  static_cast<std::string*>(context)->append(data, static_cast<size_t>(len));
}

// The first line args print; "?" when there is none.
std::string first_line_of(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::string out;
  ProcOptions options = {};
  options.err_to = PROC_TO_NOTHING;
  options.sink = append_output;
  options.context = &out;
  if (proc_run_with(argv.data(), &options, nullptr) < 0) return "?";
  out = out.substr(0, out.find('\n'));
  while (!out.empty() && out.back() == '\r') out.pop_back();
  return out.empty() ? "?" : out;
}

int large_package(const std::string& self, const std::string& paks, const fs::path& root, int32_t mb) {
  std::string dir = (root / "large").string();
  std::string game = (root / "large" / "game").string();
  fs::create_directories(game);
  std::printf("\nlarge package: update pack of %d MB (half text-like, half random, 1 MB runs)\n", mb);
  std::printf("zlib %s; %s\n", zlibVersion(), first_line_of({"gzip", "--version"}).c_str());
  std::string pack = dir + "/newpack.pak";
  std::string updater = dir + "/updater.exe";
  std::string game_exe = dir + "/new_game.exe";
  std::string package = dir + "/package.exe";
  Bytes exe = exe_like(EXE_SIZE, 1);
  // mkupdate takes only a program as the updater: an ELF file's magic first.
  Bytes updater_bytes = exe_like(131072, 9);
  std::memcpy(updater_bytes.data(), "\x7f" "ELF", 4);
  write_all(updater, updater_bytes);
  std::memcpy(exe.data(), "MZ", 2);  // mkupdate takes only a program as the game
  write_all(game_exe, exe);
  if (!make_large_pack(pack, mb)) {
    std::fprintf(stderr, "bench_apply: cannot write the large pack\n");
    return 1;
  }

  // mkupdate and gzip, alternating, each twice.
  std::vector<double> mk_ms, mk_cpu, gz_ms, gz_cpu;
  long mk_peak = 0, gz_peak = 0;
  std::string report = dir + "/measure.txt";
  for (int i = 0; i < 2; ++i) {
    double ms = 0, cpu = 0;
    long kib = 0;
    int code = 0;
    fs::remove(package);
    if (!run_measured(self,
                      {paks, "mkupdate", "--updater", updater, "--game", game_exe, "--pack", pack, "-o",
                       package, "--level", "6"},
                      "", report, &ms, &kib, &cpu, &code) ||
        code != 0) {
      std::fprintf(stderr, "bench_apply: paks mkupdate failed (exit %d)\n", code);
      return 1;
    }
    mk_ms.push_back(ms);
    mk_cpu.push_back(cpu);
    mk_peak = std::max(mk_peak, kib);
    std::string gz = dir + "/newpack.pak.gz";
    if (!run_measured(self, {"gzip", "-c", "-6", pack}, gz, report, &ms, &kib, &cpu, &code) || code != 0) {
      std::fprintf(stderr, "bench_apply: gzip failed\n");
      return 1;
    }
    gz_ms.push_back(ms);
    gz_cpu.push_back(cpu);
    gz_peak = std::max(gz_peak, kib);
    fs::remove(gz);
  }
  auto low = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("paks mkupdate --level 6: %9.0f ms (CPU %.0f ms), peak RSS %ld KiB (target <= 16384)\n",
              low(mk_ms), low(mk_cpu), mk_peak);
  std::printf("gzip -c -6 of the pack:  %9.0f ms (CPU %.0f ms), peak RSS %ld KiB\n", low(gz_ms),
              low(gz_cpu), gz_peak);
  std::printf("mkupdate against gzip: wall ratio %.2f, CPU ratio %.2f (target <= 1.10)\n",
              low(mk_ms) / low(gz_ms), low(mk_cpu) / low(gz_cpu));

  if (!extract_stored(package, UPD_STORED_GAME_EXE, dir + "/large_exe.blob") ||
      !extract_stored(package, UPD_STORED_PACK, dir + "/large_pack.blob")) {
    std::fprintf(stderr, "bench_apply: cannot read the stored blobs back\n");
    return 1;
  }
  std::printf("package: %ju bytes\n", static_cast<uintmax_t>(fs::file_size(package)));

  // Apply and floor, alternating, each three times, every output fresh.
  std::vector<double> ap_ms, ap_cpu, fl_ms, fl_cpu;
  long ap_over = 0, ap_before = 0, fl_peak = 0;
  std::string child_report = dir + "/child.txt";
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(game);
    fs::create_directories(game);
    write_all(game + "/" + UPD_GAME_EXE, exe_like(EXE_SIZE, 3));
    double ms = 0, cpu = 0;
    long kib = 0;
    int code = 0;
    if (!run_process({self, "--child", package, game}, &ms, &kib, &code, &cpu, child_report.c_str()) ||
        code != 0) {
      std::fprintf(stderr, "bench_apply: the large apply failed\n");
      return 1;
    }
    ap_ms.push_back(ms);
    ap_cpu.push_back(cpu);
    std::ifstream in(child_report);
    long before = 0, peak = 0;
    in >> before >> peak;
    ap_over = std::max(ap_over, peak - before);
    ap_before = before;
    fs::remove(dir + "/floor_large.exe");
    fs::remove(dir + "/floor_large.pak");
    if (!run_measured(self, {self, "--floor-stream", dir}, "", report, &ms, &kib, &cpu, &code) ||
        code != 0) {
      std::fprintf(stderr, "bench_apply: the floor failed\n");
      return 1;
    }
    fl_ms.push_back(ms);
    fl_cpu.push_back(cpu);
    fl_peak = std::max(fl_peak, kib);
  }
  std::printf("apply with progress, fresh process:   %9.0f ms (CPU %.0f ms); peak memory %ld KiB over the start "
              "(%ld KiB) (target <= 8192)\n",
              median(ap_ms), median(ap_cpu), ap_over, ap_before);
  std::printf("floor (zlib inflate + write, durable, one process): %9.0f ms (CPU %.0f ms), peak RSS %ld KiB\n",
              median(fl_ms), median(fl_cpu), fl_peak);
  std::printf("apply against the floor: wall ratio %.2f, CPU ratio %.2f (target <= 1.10)\n",
              median(ap_ms) / median(fl_ms), median(ap_cpu) / median(fl_cpu));

  // The makers' tool applying it, as a whole process.
  fs::remove_all(game);
  fs::create_directories(game);
  write_all(game + "/" + UPD_GAME_EXE, exe_like(EXE_SIZE, 3));
  double ms = 0, cpu = 0;
  long kib = 0;
  int code = 0;
  if (!run_measured(self, {paks, "apply", package, game}, "", report, &ms, &kib, &cpu, &code) ||
      code != 0) {
    std::fprintf(stderr, "bench_apply: paks apply of the large package failed (exit %d)\n", code);
    return 1;
  }
  std::printf("paks apply, whole process: %9.0f ms (CPU %.0f ms), peak RSS %ld KiB\n", ms, cpu, kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child_apply(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--floor") == 0) return child_floor(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--floor-stream") == 0) return child_floor_stream(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return child_measure(argv[2], argv + 3);

  std::string paks = argc > 1 ? argv[1] : "";
  int runs = argc > 2 ? std::max(3, std::atoi(argv[2])) : 15;
  std::string self = fs::canonical("/proc/self/exe").string();
  if (paks.empty()) {
    fs::path guess = fs::path(self).parent_path().parent_path() / "tools" / "paks";
    if (fs::exists(guess)) paks = guess.string();
  }

  fs::path root = fs::temp_directory_path() / ("bench_apply_" + std::to_string(raw_process_id()));
  fs::create_directories(root / "game");
  std::string dir = root.string();
  std::string game = (root / "game").string();

  Bytes exe = exe_like(EXE_SIZE, 1);
  Bytes pack = exe_like(PACK_SIZE, 2);
  Bytes exe_blob = blob_of(exe);
  Bytes pack_blob = blob_of(pack);
  std::string package;
  if (!make_package(dir, exe_blob, pack_blob, &package)) {
    std::fprintf(stderr, "bench_apply: cannot build the package\n");
    return 1;
  }
  std::printf("package: exe %d -> %zu stored, pack %d -> %zu stored\n", EXE_SIZE,
              exe_blob.size(), PACK_SIZE, pack_blob.size());

  // An old game executable and no installed pack: the marker test finds
  // nothing and the update runs.
  Bytes old_exe = exe_like(EXE_SIZE, 3);
  auto reset_game = [&] {
    fs::remove_all(game);
    fs::create_directories(game);
    write_all(game + "/" + UPD_GAME_EXE, old_exe);
  };

  std::vector<double> floor_ms, apply_ms, floor_cpu_ms, plain_ms, apply_cpu_ms;
  for (int i = 0; i < runs; ++i) {
    // Fresh files on both sides: rewriting a file in place costs the
    // file system an early flush that the apply never asks for.
    fs::remove(dir + "/floor.exe");
    fs::remove(dir + "/floor.pak");
    auto t0 = Clock::now();
    std::clock_t c0 = std::clock();
    floor_run(dir, exe_blob, pack_blob);
    floor_ms.push_back(ms_since(t0));
    floor_cpu_ms.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
    // With and without progress in turn, each going first every other run:
    // the flushes of the one before colour the first.
    for (int k = 0; k < 2; ++k) {
      bool with_progress = (i + k) % 2 == 0;
      reset_game();
      t0 = Clock::now();
      c0 = std::clock();
      int32_t shown = -1;
      uint32_t outcome = with_progress
                             ? upd_apply_from(package.c_str(), game.c_str(), bench_progress, &shown)
                             : upd_apply_from(package.c_str(), game.c_str());
      if (outcome != UPD_DONE) {
        std::fprintf(stderr, "bench_apply: the apply failed\n");
        return 1;
      }
      double ms = ms_since(t0);
      if (with_progress) {
        apply_ms.push_back(ms);
        apply_cpu_ms.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
      } else {
        plain_ms.push_back(ms);
      }
    }
  }
  double floor = median(floor_ms);
  double floor_cpu = median(floor_cpu_ms);
  double apply = median(apply_ms);
  double plain = median(plain_ms);
  std::printf("floor (inflate + write two files, durable): %8.2f ms (CPU %.2f ms)\n", floor, floor_cpu);
  std::printf("upd_apply_from with progress, in process: %8.2f ms (CPU %.2f ms)   wall ratio %.2f, "
              "CPU ratio %.2f (target <= 1.10)\n",
              apply, median(apply_cpu_ms), apply / floor, median(apply_cpu_ms) / floor_cpu);
  std::printf("upd_apply_from without progress:          %8.2f ms   with progress against it: "
              "ratio %.3f (target <= 1.02)\n",
              plain, apply / plain);

  // A fresh process for memory: the apply's own peak over its start.
  reset_game();
  std::FILE* p = popen(("'" + self + "' --child '" + package + "' '" + game + "'").c_str(), "r");
  long before = 0, peak = 0;
  unsigned outcome = 0;
  if (!p || std::fscanf(p, "%ld %ld %u", &before, &peak, &outcome) != 3) {
    std::fprintf(stderr, "bench_apply: child run failed\n");
    return 1;
  }
  pclose(p);
  double budget_kib = (static_cast<double>(exe_blob.size()) + EXE_SIZE + 2 * 1048576.0) / 1024;
  std::printf("apply peak memory: %ld KiB over the process's start (%ld KiB -> %ld KiB); "
              "budget %.0f KiB, ratio %.2f\n",
              peak - before, before, peak, budget_kib, static_cast<double>(peak - before) / budget_kib);

  if (!paks.empty()) {
    std::vector<double> proc_ms, proc_cpu_ms, start_cpu_ms, fproc_ms, fproc_cpu_ms;
    long proc_peak = 0;
    write_all(dir + "/exe.blob", exe_blob);
    write_all(dir + "/pack.blob", pack_blob);
    for (int i = 0; i < runs; ++i) {
      reset_game();
      double ms = 0;
      long kib = 0;
      int code = 0;
      double cpu = 0;
      if (!run_process({paks, "apply", package, game}, &ms, &kib, &code, &cpu) || code != 0) {
        std::fprintf(stderr, "bench_apply: '%s apply' failed (exit %d)\n", paks.c_str(), code);
        break;
      }
      proc_ms.push_back(ms);
      proc_cpu_ms.push_back(cpu);
      // The floor as a process of its own, right beside it.
      fs::remove(dir + "/floor.exe");
      fs::remove(dir + "/floor.pak");
      if (run_process({self, "--floor", dir}, &ms, &kib, &code, &cpu) && code == 0) {
        fproc_ms.push_back(ms);
        fproc_cpu_ms.push_back(cpu);
      }
      proc_peak = std::max(proc_peak, kib);
    }
    // What starting the same program costs without any work, so the
    // apply's own share of the whole process can be told apart.
    std::vector<double> start_ms;
    for (int i = 0; i < runs; ++i) {
      double ms = 0;
      long kib = 0;
      int code = 0;
      double cpu = 0;
      if (run_process({paks, "--help"}, &ms, &kib, &code, &cpu)) {
        start_ms.push_back(ms);
        start_cpu_ms.push_back(cpu);
      }
    }
    if (!proc_ms.empty() && !start_ms.empty() && !fproc_ms.empty()) {
      double m = median(proc_ms);
      double start = median(start_ms);
      std::printf("paks apply, whole process:         %8.2f ms   ratio %.2f (target <= 1.30); "
                  "peak RSS %ld KiB\n",
                  m, m / floor, proc_peak);
      std::printf("  of which starting paks (--help): %8.2f ms; the rest against the floor: "
                  "ratio %.2f\n",
                  start, (m - start) / floor);
      // On a busy machine a fresh process mostly waits for a core; its
      // CPU time is the steadier figure.
      double cpu = median(proc_cpu_ms);
      double start_cpu = median(start_cpu_ms);
      std::printf("  CPU time: paks apply %.2f ms, starting paks %.2f ms; "
                  "ratio against the floor's CPU %.2f (whole), %.2f (less the start)\n",
                  cpu, start_cpu, cpu / floor_cpu, (cpu - start_cpu) / floor_cpu);
      double fm = median(fproc_ms);
      double fcpu = median(fproc_cpu_ms);
      std::printf("floor as a whole process:          %8.2f ms (CPU %.2f ms)\n", fm, fcpu);
      std::printf("paks apply against it: wall ratio %.2f, CPU ratio %.2f (target <= 1.30)\n",
                  m / fm, cpu / fcpu);
    }
  } else {
    std::printf("paks apply: no paks binary found (pass its path as the first argument)\n");
  }
  int status = 0;
  const char* large_mb = std::getenv("BENCH_APPLY_LARGE_MB");
  int32_t mb = large_mb ? std::atoi(large_mb) : 1024;
  if (mb > 0 && paks.empty()) {
    std::printf("large package: skipped, no paks binary found\n");
  } else if (mb > 0) {
    status = large_package(self, paks, root, mb);
  }
  if (!std::getenv("BENCH_APPLY_KEEP")) fs::remove_all(root);
  return status;
}
