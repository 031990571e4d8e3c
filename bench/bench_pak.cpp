// Archive benchmark: 20,000 packed files of 200 B to 16 KB with game-like
// names in one compressed-directory archive, against the same files in a
// stored ZIP read through PhysicsFS and as plain files in a folder tree.
// Measures mount, 20,000 lookups in random order and open+read+close of
// every file in random order; each figure is the best of several rounds.
//
// Build and run:
//   cmake -S . -B build/bench -G Ninja -DTORV_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_pak
//   build/bench/bench/bench_pak [WORK_DIR] [--rounds N] [--hand-built] [--keep] [--reuse]
//                               [--cpu-time]
// WORK_DIR (default: a new folder under /tmp) receives about 500 MB of test
// files and is removed at the end unless --keep is given; --reuse takes the
// files a --keep run left there (the same seed makes the same files). --hand-built
// writes the archive's bytes directly instead of through pak_create and
// vf_write. Every figure is taken with the files in the page cache, as
// wall-clock time, or as the thread's CPU time with --cpu-time (steadier on
// a busy machine).
#include "kit/sys.h"
#include "kit/sys_fault.h"
#include "lzw/lzw.h"
#include "pak/pak.h"
#include "pak/vf.h"
#include "tests/support/raw_os.h"

#include <physfs.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int FILES = 20000;
constexpr int MIN_SIZE = 200;
constexpr int MAX_SIZE = 16384;
constexpr uint32_t SEED = 20240611;

// One generated file, carried under the three names each reader uses (packed, ZIP entry, plain
// path), with the bytes that every check compares against.
struct TestFile {
  std::string packed;  // "#:\data\maps\town031.map"
  std::string zipped;  // "data/maps/town031.map"
  std::string plain;   // WORK_DIR/tree/data/maps/town031.map
  std::vector<uint8_t> data;
};

using Bytes = std::vector<uint8_t>;

// Any failed step ends the whole run with exit status 1, so a partial result is never printed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_pak: %s\n", what.c_str());
  std::exit(1);
}

// Appends the low 16 bits of v in little-endian order; higher bits are dropped.
void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Little-endian 32-bit write as two halves: put32(b, 0x12345678) appends 78 56 34 12.
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void append(Bytes& b, const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

// Folders and stems of a game's data; numbers make each name unique.
struct NameKind {
  const char* folder;
  std::vector<const char*> stems;
  const char* ext;
};

// Draws names and contents from rng until FILES distinct names exist, so the same seed always
// yields the same names, sizes and bytes; --reuse depends on that.
std::vector<TestFile> make_files(const fs::path& tree, std::mt19937& rng) {
  // 44 stems over ten folders, times the numbers 000..999, give 44,000 possible names, so the loop
  // can always reach 20,000 distinct ones.
  const std::vector<NameKind> kinds = {
      {"data\\maps\\", {"town", "dungeon", "castle", "forest", "cave", "desert"}, ".map"},
      {"data\\npc\\", {"merchant", "guard", "villager", "priest"}, ".npc"},
      {"data\\items\\", {"sword", "shield", "potion", "ring", "scroll"}, ".itm"},
      {"sound\\fx\\", {"hit", "swing", "step", "door", "spell", "coin"}, ".wav"},
      {"sound\\voice\\", {"greet", "bye", "hurt", "laugh"}, ".wav"},
      {"sound\\music\\", {"theme", "battle", "village"}, ".mid"},
      {"gfx\\sprites\\", {"hero", "orc", "slime", "knight", "bat"}, ".spr"},
      {"gfx\\tiles\\", {"grass", "wall", "water", "floor"}, ".til"},
      {"gfx\\ui\\", {"button", "frame", "icon", "font"}, ".bmp"},
      {"script\\quest\\", {"quest", "event", "cutscene"}, ".scr"},
  };
  std::uniform_int_distribution<int> size_of(MIN_SIZE, MAX_SIZE);
  std::unordered_set<std::string> seen;
  std::vector<TestFile> files;
  files.reserve(FILES);
  while (static_cast<int>(files.size()) < FILES) {
    // The kind is drawn first and then a stem within it, so each folder gets about a tenth of the
    // files however many stems it has.
    const NameKind& k = kinds[rng() % kinds.size()];
    const char* stem = k.stems[rng() % k.stems.size()];
    char num[8];
    // rng() % 1000 is below 1000, so "%03u" always writes exactly three digits and fits num.
    std::snprintf(num, sizeof num, "%03u", static_cast<unsigned>(rng() % 1000));
    const std::string rel = std::string(k.folder) + stem + num + k.ext;
    // A repeated name is dropped without being counted, so the loop runs until FILES unique names
    // exist; the draws it used still advance rng.
    if (!seen.insert(rel).second) continue;
    TestFile f;
    f.packed = "#:\\" + rel;
    // The longest name, drive prefix included, must be at most 39 characters; otherwise the run
    // stops before any archive is written.
    if (f.packed.size() > 39) die("name too long: " + f.packed);
    f.zipped = rel;
    // The ZIP entry name and the plain path use '/' where the packed name uses '\'.
    std::replace(f.zipped.begin(), f.zipped.end(), '\\', '/');
    f.plain = (tree / f.zipped).string();
    f.data.resize(static_cast<size_t>(size_of(rng)));
    // Bytes come straight from the generator, so they are close to incompressible.
    for (auto& c : f.data) c = static_cast<uint8_t>(rng());
    files.push_back(std::move(f));
  }
  return files;
}

void write_bytes(const fs::path& p, const uint8_t* data, size_t n) {
  // Truncates any existing file, so rewriting an archive over a failed attempt leaves no stale
  // tail.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!out) die("cannot write " + p.string());
}

// The archive through the authoring calls: compressed directory, one
// packed file after another, the directory written back at unmount.
bool write_pak_authored(const fs::path& p, const std::vector<TestFile>& files) {
  // Creates the archive and mounts it in a slot, with the same drive characters and header values
  // that write_pak_by_hand stores.
  const int32_t slot = pak_create(p.c_str(), '#', '#', 7, 1);
  if (slot < 0) return false;
  bool ok = true;
  for (const TestFile& f : files) {
    // On any failed create or short write the loop stops and the function returns false, which
    // makes main fall back to the hand-built archive.
    const FileHandle h = vf_create_no_lookup(f.packed.c_str(), 0);
    if (h == -1) {
      ok = false;
      break;
    }
    const auto n = static_cast<int32_t>(f.data.size());
    if (vf_write(h, f.data.data(), n) != n) ok = false;
    (void)vf_close(h);
    if (!ok) break;
  }
  // The directory must be written back before the slot goes away; a non-zero result counts as a
  // failure.
  if (ok && pak_flush(slot) != 0) ok = false;
  // Reached on every path after a successful create, so no slot stays mounted, whether the
  // authoring worked or not.
  pak_unmount_all();
  return ok;
}

// The same archive written byte by byte: header, data from offset 24, LZW directory.
void write_pak_by_hand(const fs::path& p, const std::vector<TestFile>& files) {
  Bytes data;
  Bytes dir;
  // File data starts right after the header, so the first record's offset is PAK_HEADER_SIZE and
  // each later one adds the sizes of the files before it.
  uint32_t at = PAK_HEADER_SIZE;
  for (const TestFile& f : files) {
    // Each directory record is size, data offset, 16 zero bytes, then the name NUL-padded to
    // PAK_NAME_SIZE.
    put32(dir, static_cast<uint32_t>(f.data.size()));
    put32(dir, at);
    dir.insert(dir.end(), 16, 0);
    char name[PAK_NAME_SIZE] = {};
    std::memcpy(name, f.packed.data(), f.packed.size());
    append(dir, name, sizeof name);
    append(data, f.data.data(), f.data.size());
    at += static_cast<uint32_t>(f.data.size());
  }
  // Gives the compressor twice the directory's size as room; a result of 0 or less is treated as
  // failure.
  Bytes packed(dir.size() * 2);
  const int32_t c = lzw_compress(packed.data(), dir.data(), static_cast<int32_t>(dir.size()),
                                 static_cast<uint32_t>(packed.size()));
  if (c <= 0) die("lzw_compress failed on the directory");
  // Header fields follow in order: count, end of the data (header plus all file bytes), the two
  // '#' drive characters, a zero 16-bit field, 7, and the compressed directory's length. That adds
  // up to 24 bytes before the data.
  Bytes out = {'P', 'A', 'K', 'S'};
  put32(out, static_cast<uint32_t>(files.size()));
  put32(out, at);
  out.push_back('#');
  out.push_back('#');
  put16(out, 0);
  put32(out, 7);
  put32(out, static_cast<uint32_t>(c));
  append(out, data.data(), data.size());
  // Only the c bytes the compressor produced are written, not the whole scratch buffer.
  append(out, packed.data(), static_cast<size_t>(c));
  write_bytes(p, out.data(), out.size());
}

// A ZIP of stored entries: local headers with data, then the central
// directory and its end record.
void write_zip(const fs::path& p, const std::vector<TestFile>& files) {
  Bytes out;
  Bytes central;
  // A fixed MS-DOS stamp (hour<<11 | minute<<5 and (year-1980)<<9 | month<<5 | day), so every
  // entry and every run carries the same bytes.
  constexpr uint32_t DOS_TIME = (12u << 11) | (30u << 5);
  constexpr uint32_t DOS_DATE = ((2024u - 1980u) << 9) | (6u << 5) | 11u;
  for (const TestFile& f : files) {
    const auto size = static_cast<uint32_t>(f.data.size());
    // zlib's running CRC-32, started from crc32(0, Z_NULL, 0), over the whole entry, as a stored
    // entry needs.
    const auto crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), f.data.data(), static_cast<uInt>(size)));
    // The offset of the local header, which the central record must point back to.
    const auto local_at = static_cast<uint32_t>(out.size());
    const auto name_len = static_cast<uint32_t>(f.zipped.size());
    // Local file header signature; with method 0 (stored) the compressed and uncompressed sizes
    // are equal and the data follows the name directly.
    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, DOS_TIME);
    put16(out, DOS_DATE);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_len);
    put16(out, 0);
    append(out, f.zipped.data(), name_len);
    append(out, f.data.data(), size);

    // Central directory header signature; these records are collected apart and placed after all
    // local entries.
    put32(central, 0x02014b50);
    put16(central, 20);  // made by
    put16(central, 20);  // needed
    put16(central, 0);
    put16(central, 0);
    put16(central, DOS_TIME);
    put16(central, DOS_DATE);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, local_at);
    append(central, f.zipped.data(), name_len);
  }
  const auto central_at = static_cast<uint32_t>(out.size());
  append(out, central.data(), central.size());
  // End-of-central-directory record: disk numbers 0, entry counts (16-bit, so 20,000 fits),
  // central size and offset, no comment.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(files.size()));
  put16(out, static_cast<uint32_t>(files.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_at);
  put16(out, 0);
  write_bytes(p, out.data(), out.size());
}

void write_tree(const std::vector<TestFile>& files) {
  for (const TestFile& f : files) {
    // Creates each file's folders first; a folder that already exists is not an error.
    fs::create_directories(fs::path(f.plain).parent_path());
    write_bytes(f.plain, f.data.data(), f.data.size());
  }
}

// Wall-clock time by default; with --cpu-time the thread's CPU time (user and
// system), which keeps its meaning on a machine busy with other work.
bool g_cpu_time = false;

// With steady_clock the epoch is arbitrary, so only differences between two calls mean anything.
double now_seconds() {
  if (!g_cpu_time)
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  return raw_thread_cpu_seconds();
}

double seconds_of(const std::function<void()>& fn) {
  const double t0 = now_seconds();
  fn();
  return now_seconds() - t0;
}

// Best of rounds runs of body, each preceded by an untimed setup and
// followed by an untimed teardown.
double best_of(int rounds, const std::function<void()>& setup, const std::function<void()>& body,
               const std::function<void()>& teardown) {
  // Starts above any real time; since main keeps rounds at 1 or more, the result is always a
  // measured value.
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    // Setup and teardown run outside seconds_of, so only body is charged.
    setup();
    best = std::min(best, seconds_of(body));
    teardown();
  }
  return best;
}

size_t heap_in_use() { return static_cast<size_t>(raw_heap_in_use()); }

// The total, and per operation when ops > 1.
void print_time(const char* what, double s, int ops) {
  // Below 10 ms the figure is shown in microseconds: 0.0042 s prints as 4200.0 us, and with 20,000
  // ops as 0.21 us each.
  if (s < 0.01)
    std::printf("  %-44s %10.1f us", what, s * 1e6);
  else
    std::printf("  %-44s %10.2f ms", what, s * 1e3);
  if (ops > 1) std::printf("  (%.2f us each)", s * 1e6 / ops);
  std::printf("\n");
}

void print_ratio(const char* what, double ours, double peer, double target) {
  // Above 1 means the archive was faster: 2 ms against PhysicsFS's 30 ms gives 15.0x, which meets
  // a target of 10.
  const double ratio = peer / ours;
  std::printf("  %-44s %9.1fx  (target >= %.0fx: %s)\n", what, ratio, target,
              ratio >= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  int rounds = 7;
  bool hand_built = false;
  bool keep = false;
  bool reuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--hand-built")
      hand_built = true;
    else if (a == "--keep")
      keep = true;
    else if (a == "--cpu-time")
      g_cpu_time = true;
    else if (a == "--reuse")
      reuse = keep = true;
    else if (!a.empty() && a[0] != '-')
      work = a;
    else
      die("usage: bench_pak [WORK_DIR] [--rounds N] [--hand-built] [--keep] [--reuse] [--cpu-time]");
  }
  // Without a folder argument, a per-process folder under the system temp directory.
  if (work.empty()) work = fs::temp_directory_path() / ("bench_pak." + std::to_string(raw_process_id()));
  // Refuses to write into a folder with other content, because the folder is removed at the end
  // unless --keep is given.
  if (!reuse && fs::exists(work) && !fs::is_empty(work))
    die(work.string() + " exists and is not empty");
  fs::create_directories(work);
  const fs::path pak_path = work / "bench.pak";
  const fs::path zip_path = work / "bench.zip";
  const fs::path tree = work / "tree";

  std::mt19937 rng(SEED);
  std::printf("bench_pak: %d files of %d..%d bytes in %s\n", FILES, MIN_SIZE, MAX_SIZE,
              work.c_str());
  // Runs also with --reuse: the files are regenerated in memory from the same seed to check and
  // time against the ones on disk.
  const std::vector<TestFile> files = make_files(tree, rng);
  uint64_t total_bytes = 0;
  for (const TestFile& f : files) total_bytes += f.data.size();

  const char* pak_source = "pak_create + vf_write";
  if (reuse) {
    pak_source = "reused";
  } else {
    // The byte-by-byte writer is used when asked for, or when authoring fails, so a run always has
    // an archive.
    if (hand_built || !write_pak_authored(pak_path, files)) {
      if (!hand_built) std::printf("  (authoring failed: archive written byte by byte)\n");
      pak_source = "written byte by byte";
      write_pak_by_hand(pak_path, files);
    }
    write_zip(zip_path, files);
    write_tree(files);
  }
  std::printf("  %.1f MB of data; archive %s (%s), zip %s\n", static_cast<double>(total_bytes) / 1e6,
              pak_path.filename().c_str(), pak_source, zip_path.filename().c_str());

  if (!PHYSFS_init(argv[0])) die("PHYSFS_init failed");

  std::vector<int> order(FILES);
  for (int i = 0; i < FILES; ++i) order[static_cast<size_t>(i)] = i;
  // The same rng continues after make_files, so the order is also fixed by the seed; every read
  // test uses this one order.
  std::shuffle(order.begin(), order.end(), rng);
  // One buffer of MAX_SIZE holds any single file whole, since no file is larger.
  std::vector<uint8_t> buf(MAX_SIZE);
  uint64_t sink = 0;

  // ---- checks before timing: every file is found and reads back whole ----
  {
    const int32_t slot = pak_mount(pak_path.c_str(), SYS_READ);
    if (slot < 0) die("pak_mount failed");
    PakSlotInfo info;
    // Confirms the mounted archive lists all FILES records and keeps its directory compressed
    // before any figure is taken.
    if (pak_slot_info(slot, &info) != 0 || info.record_count != FILES ||
        info.dir_compressed_size == 0)
      die("archive does not hold a compressed directory of every file");
    if (!PHYSFS_mount(zip_path.c_str(), "/", 0)) die("PHYSFS_mount failed");
    for (const TestFile& f : files) {
      const FileHandle h = vf_open(f.packed.c_str(), SYS_READ);
      if (h == -1) die("vf_open failed: " + f.packed);
      const int32_t got = vf_read(h, buf.data(), MAX_SIZE);
      (void)vf_close(h);
      // A read must return the exact size and bytes; reading MAX_SIZE lets a file that is too long
      // show up as a wrong count.
      if (got != static_cast<int32_t>(f.data.size()) ||
          std::memcmp(buf.data(), f.data.data(), f.data.size()) != 0)
        die("packed file reads back wrong: " + f.packed);
      PHYSFS_File* z = PHYSFS_openRead(f.zipped.c_str());
      if (!z) die("PHYSFS_openRead failed: " + f.zipped);
      const PHYSFS_sint64 zgot = PHYSFS_readBytes(z, buf.data(), MAX_SIZE);
      PHYSFS_close(z);
      if (zgot != static_cast<PHYSFS_sint64>(f.data.size()) ||
          std::memcmp(buf.data(), f.data.data(), f.data.size()) != 0)
        die("zip entry reads back wrong: " + f.zipped);
    }
    // No maps stem is "nothere", so a hit here would mean lookup matches names it should not.
    if (pak_lookup("#:\\data\\maps\\nothere.map", 0) != nullptr) die("lookup found a missing name");
    PHYSFS_unmount(zip_path.c_str());
    pak_unmount_all();
  }

  // ---- memory held after mount ----
  const size_t before_pak = heap_in_use();
#ifdef TORV_FAULT_SEAM
  const int32_t blocks_before = sys_live_blocks();
#endif
  if (pak_mount(pak_path.c_str(), SYS_READ) < 0) die("pak_mount failed");
  // Heap growth across a single mount, taken with nothing else mounted.
  const size_t pak_held = heap_in_use() - before_pak;
#ifdef TORV_FAULT_SEAM
  const int32_t pak_blocks = sys_live_blocks() - blocks_before;
#endif
  pak_unmount_all();
  const size_t before_zip = heap_in_use();
  if (!PHYSFS_mount(zip_path.c_str(), "/", 0)) die("PHYSFS_mount failed");
  const size_t zip_held = heap_in_use() - before_zip;
  PHYSFS_unmount(zip_path.c_str());

  // ---- mount ----
  const double t_pak_mount = best_of(
      rounds, [] {},
      [&] {
        // Teardown unmounts after each round, so every round times a fresh mount.
        if (pak_mount(pak_path.c_str(), SYS_READ) < 0) die("pak_mount failed");
      },
      [] { pak_unmount_all(); });
  const double t_zip_mount = best_of(
      rounds, [] {},
      [&] {
        if (!PHYSFS_mount(zip_path.c_str(), "/", 0)) die("PHYSFS_mount failed");
      },
      [&] { PHYSFS_unmount(zip_path.c_str()); });

  // ---- lookups and reads, both archives mounted ----
  if (pak_mount(pak_path.c_str(), SYS_READ) < 0) die("pak_mount failed");
  if (!PHYSFS_mount(zip_path.c_str(), "/", 0)) die("PHYSFS_mount failed");
  // Both archives stay mounted for all the lookup and read rounds that follow.
  const auto nothing = [] {};

  const double t_pak_lookup = best_of(rounds, nothing, [&] {
    for (int i : order)
      if (!pak_lookup(files[static_cast<size_t>(i)].packed.c_str(), 0)) die("pak_lookup missed");
  }, nothing);
  const double t_zip_lookup = best_of(rounds, nothing, [&] {
    for (int i : order)
      if (!PHYSFS_exists(files[static_cast<size_t>(i)].zipped.c_str())) die("PHYSFS_exists missed");
  }, nothing);

  const double t_pak_read = best_of(rounds, nothing, [&] {
    for (int i : order) {
      const FileHandle h = vf_open(files[static_cast<size_t>(i)].packed.c_str(), SYS_READ);
      if (h == -1) die("vf_open failed");
      sink += static_cast<uint64_t>(vf_read(h, buf.data(), MAX_SIZE));
      (void)vf_close(h);
    }
  }, nothing);
  const double t_zip_read = best_of(rounds, nothing, [&] {
    for (int i : order) {
      PHYSFS_File* z = PHYSFS_openRead(files[static_cast<size_t>(i)].zipped.c_str());
      if (!z) die("PHYSFS_openRead failed");
      sink += static_cast<uint64_t>(PHYSFS_readBytes(z, buf.data(), MAX_SIZE));
      PHYSFS_close(z);
    }
  }, nothing);
  const double t_posix_read = best_of(rounds, nothing, [&] {
    for (int i : order) {
      const int32_t fd = raw_open_read(files[static_cast<size_t>(i)].plain.c_str());
      if (fd < 0) die("open failed");
      sink += static_cast<uint64_t>(raw_read(fd, buf.data(), MAX_SIZE));
      raw_close(fd);
    }
  }, nothing);
  const double t_stdio_read = best_of(rounds, nothing, [&] {
    for (int i : order) {
      FILE* fp = std::fopen(files[static_cast<size_t>(i)].plain.c_str(), "rb");
      if (!fp) die("fopen failed");
      sink += std::fread(buf.data(), 1, MAX_SIZE, fp);
      std::fclose(fp);
    }
  }, nothing);
  // The floor of any reader that copies the bytes out: one pread per file
  // from an archive already open, no lookup, no handle.
  std::vector<std::pair<int64_t, int32_t>> spans(FILES);
  for (int i = 0; i < FILES; ++i) {
    // Offsets and sizes are gathered outside the timing, so the floor test does no lookup at all.
    const DirRecord* r = pak_lookup(files[static_cast<size_t>(i)].packed.c_str(), 0);
    if (!r) die("pak_lookup missed");
    spans[static_cast<size_t>(i)] = {r->data_offset, static_cast<int32_t>(r->size)};
  }
  const int32_t pak_fd = raw_open_read(pak_path.c_str());
  if (pak_fd < 0) die("open failed: " + pak_path.string());
  const double t_floor_read = best_of(rounds, nothing, [&] {
    for (int i : order) {
      const auto& sp = spans[static_cast<size_t>(i)];
      // One positioned read per file from the single descriptor opened above; sp.second is at most
      // MAX_SIZE, so it fits buf.
      sink += static_cast<uint64_t>(raw_read_at(pak_fd, buf.data(), sp.second, sp.first));
    }
  }, nothing);
  raw_close(pak_fd);
  PHYSFS_unmount(zip_path.c_str());
  pak_unmount_all();
  PHYSFS_deinit();
  // Five read tests each read every byte in every round, so the sum must equal total_bytes × 5 ×
  // rounds; any short read makes it smaller.
  if (sink != total_bytes * 5 * static_cast<uint64_t>(rounds)) die("a read came back short");

  std::printf("\nbest of %d rounds, files in the page cache, %s\n", rounds,
              g_cpu_time ? "thread CPU time" : "wall-clock time");
  std::printf("mount\n");
  print_time("pak_mount (compressed directory)", t_pak_mount, 1);
  print_time("PHYSFS_mount (stored zip)", t_zip_mount, 1);
  std::printf("%d lookups in random order\n", FILES);
  print_time("pak_lookup", t_pak_lookup, FILES);
  print_time("PHYSFS_exists", t_zip_lookup, FILES);
  std::printf("open+read+close of every file in random order\n");
  print_time("vf_open/vf_read/vf_close", t_pak_read, FILES);
  print_time("PHYSFS_openRead/readBytes/close", t_zip_read, FILES);
  print_time("open/read/close (plain files)", t_posix_read, FILES);
  print_time("fopen/fread/fclose (plain files)", t_stdio_read, FILES);
  print_time("floor: one pread a file, archive open", t_floor_read, FILES);
  std::printf("memory held after mount (mallinfo2 delta)\n");
  std::printf("  %-44s %10zu B  (%.1f B a record)\n", "pak slot: directory + index", pak_held,
              static_cast<double>(pak_held) / FILES);
#ifdef TORV_FAULT_SEAM
  std::printf("  %-44s %10d\n", "pak slot: live sys_alloc blocks", pak_blocks);
#endif
  std::printf("  %-44s %10zu B  (%.1f B a record)\n", "PhysicsFS zip mount", zip_held,
              static_cast<double>(zip_held) / FILES);

  std::printf("ratios (peer time / archive time)\n");
  print_ratio("mount vs PHYSFS_mount", t_pak_mount, t_zip_mount, 10);
  print_ratio("lookups vs PHYSFS_exists", t_pak_lookup, t_zip_lookup, 10);
  // The archive's read-all is compared with plain-file reads at a target of 2, and with PhysicsFS
  // at 4.
  print_ratio("read-all vs open/read/close", t_pak_read, t_posix_read, 2);
  print_ratio("read-all vs fopen/fread/fclose", t_pak_read, t_stdio_read, 2);
  print_ratio("read-all vs PhysicsFS", t_pak_read, t_zip_read, 4);

  // Removes all generated data, archives and tree included, unless --keep or --reuse was given.
  if (!keep) fs::remove_all(work);
  return 0;
}
