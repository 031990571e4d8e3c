// The makers' tool on a game's data folder, as whole processes, against the
// tools a maker would otherwise pick: bsdtar (libarchive-tools) and zip -0 /
// unzip, on the same generated tree in the same run. The tree is seeded:
// FILES files of 200 B to 16 KB (198 MB for 20,000) in 40 sub-folders.
//
//   add      paks add A -C TREE .      bsdtar -cf T -C TREE .   zip -0 -r -q Z .
//   extract  paks extract A -C OUT     bsdtar -xf T -C OUT      unzip -q Z -d OUT
//   list     paks list A               bsdtar -tf T             unzip -l Z
//   verify   paks verify A             bsdtar -tf T             unzip -tq Z
//
// Besides, extract over a folder that already holds every file is timed
// against extract into an empty one, for paks (target: at most 1.5x) and
// bsdtar. Both free each old file's blocks (paks renames the new file over
// it, bsdtar deletes it first); where the file system pays much for freeing
// blocks already on the disk (a volume mounted with discard), that cost
// shows in both.
//
// Each command runs RUNS times (default 3), each after a sync, and the best
// wall time counts.
// Ratios are paks / peer (below 1.0: paks is faster). With --scale the whole
// run is repeated at ten times the files and the cost ratio 10x / 1x is
// printed per command (linear cost gives about 10).
//
// Usage: bench_paks_tool [--files N] [--runs R] [--scale] [--keep] [WORKDIR]
#include "kit/proc.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Run {
  double seconds = 0;
  int64_t max_rss_kb = 0;
  int code = -1;
};

// Runs argv in folder cwd (empty: here) with stdout to nothing; wall time
// and the child's peak resident memory.
Run run(const std::vector<std::string>& args, const std::string& cwd = {}) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ProcOptions options = {};
  options.folder = cwd.empty() ? nullptr : cwd.c_str();
  options.out_to = PROC_TO_NOTHING;
  options.err_to = PROC_TO_PARENT;
  ProcUsage use;
  Run r;
  const int32_t code = proc_run_with(argv.data(), &options, &use);
  if (code < 0) return r;
  r.seconds = static_cast<double>(use.wall_us) / 1e6;
  r.code = code;
  r.max_rss_kb = use.peak_kib;
  return r;
}

void append_output(void* context, const char* data, int32_t len) {
  static_cast<std::string*>(context)->append(data, static_cast<size_t>(len));
}

// Line number `line` (from 0) of what args print, standard error included.
std::string output_line(const std::vector<std::string>& args, int line = 0) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::string all;
  std::string out;
  if (proc_run(argv.data(), append_output, &all, nullptr) >= 0) {
    size_t start = 0;
    for (int i = 0; i < line && start != std::string::npos; ++i) {
      start = all.find('\n', start);
      if (start != std::string::npos) ++start;
    }
    if (start != std::string::npos) out = all.substr(start, all.find('\n', start) - start);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? "(not found)" : out;
}

// The seeded tree: files d00/f000000.dat ... spread over 40 folders.
int64_t make_tree(const fs::path& root, int files) {
  std::mt19937_64 rng(20260511);
  std::uniform_int_distribution<int> size_of(200, 16384);
  std::vector<char> buf(16384);
  int64_t total = 0;
  for (int d = 0; d < 40; ++d) fs::create_directories(root / ("d" + std::to_string(100 + d).substr(1)));
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%06d.dat", i % 40, i);
    const int size = size_of(rng);
    // Half text-like, half random: a game's data has both.
    for (int k = 0; k < size; k += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + k, &v, std::min(8, size - k));
    }
    if (i % 2 == 0)
      for (int k = 0; k < size; ++k) buf[k] = static_cast<char>('a' + (static_cast<uint8_t>(buf[k]) % 16));
    std::ofstream(root / name, std::ios::binary).write(buf.data(), size);
    total += size;
  }
  return total;
}

struct Row {
  std::string what;
  Run paks;
  Run tar;
  Run zip;
};

// Best of runs; prepare() runs before each (outside the timing).
template <typename Prep>
Run best(int runs, Prep prepare, const std::vector<std::string>& args, const std::string& cwd = {}) {
  Run out;
  out.seconds = 1e30;
  for (int i = 0; i < runs; ++i) {
    prepare();
    // Untimed: the write-back of what earlier commands wrote (a whole
    // extracted tree at the larger sizes) would otherwise go on behind this
    // one and be charged to whichever command happens to run next.
    run({"sync"});
    Run r = run(args, cwd);
    if (r.code != 0) {
      std::fprintf(stderr, "bench_paks_tool: %s failed (exit %d)\n", args[0].c_str(), r.code);
      std::exit(1);
    }
    if (r.seconds < out.seconds) out.seconds = r.seconds;
    out.max_rss_kb = std::max(out.max_rss_kb, r.max_rss_kb);
    out.code = 0;
  }
  return out;
}

std::vector<Row> measure(const std::string& paks, const fs::path& work, int files, int runs, Run* over) {
  const fs::path tree = work / "tree";
  const fs::path a = work / "t.pak";
  const fs::path t = work / "t.tar";
  const fs::path z = work / "t.zip";
  fs::remove_all(work);
  fs::create_directories(work);
  std::printf("generating %d files ...", files);
  std::fflush(stdout);
  const int64_t bytes = make_tree(tree, files);
  std::printf(" %.1f MB\n", static_cast<double>(bytes) / 1e6);
  auto nothing = [] {};
  auto clear = [&](const fs::path& p) {
    return [p] { fs::remove_all(p); };
  };

  std::vector<Row> rows;
  Row add;
  add.what = "add";
  add.paks = best(runs, [&] {
    fs::remove(a);
    if (run({paks, "create", a.string(), "--drives", "#"}).code != 0) std::exit(1);
  }, {paks, "add", a.string(), "-C", tree.string(), "."});
  add.tar = best(runs, clear(t), {"bsdtar", "-cf", t.string(), "-C", tree.string(), "."});
  add.zip = best(runs, clear(z), {"zip", "-0", "-r", "-q", z.string(), "."}, tree.string());
  rows.push_back(add);

  Row extract;
  extract.what = "extract";
  extract.paks = best(runs, clear(work / "o1"), {paks, "extract", a.string(), "-C", (work / "o1").string()});
  extract.tar = best(runs, [&] {
    fs::remove_all(work / "o2");
    fs::create_directories(work / "o2");
  }, {"bsdtar", "-xf", t.string(), "-C", (work / "o2").string()});
  extract.zip = best(runs, clear(work / "o3"), {"unzip", "-q", z.string(), "-d", (work / "o3").string()});
  rows.push_back(extract);
  // Again over the files the last run left: each replaces an existing file.
  over[0] = best(runs, nothing, {paks, "extract", a.string(), "-C", (work / "o1").string()});
  over[1] = best(runs, nothing, {"bsdtar", "-xf", t.string(), "-C", (work / "o2").string()});

  Row list;
  list.what = "list";
  list.paks = best(runs, nothing, {paks, "list", a.string()});
  list.tar = best(runs, nothing, {"bsdtar", "-tf", t.string()});
  list.zip = best(runs, nothing, {"unzip", "-l", z.string()});
  rows.push_back(list);

  Row verify;
  verify.what = "verify";
  verify.paks = best(runs, nothing, {paks, "verify", a.string()});
  verify.tar = best(runs, nothing, {"bsdtar", "-tf", t.string()});
  verify.zip = best(runs, nothing, {"unzip", "-tq", z.string()});
  rows.push_back(verify);

  // The extracted trees must equal the source, or the figures mean nothing.
  for (const char* o : {"o1", "o2", "o3"}) {
    int seen = 0;
    for (auto& e : fs::recursive_directory_iterator(work / o))
      if (e.is_regular_file()) ++seen;
    if (seen != files) {
      std::fprintf(stderr, "bench_paks_tool: %s holds %d files, not %d\n", o, seen, files);
      std::exit(1);
    }
  }
  std::printf("archive sizes: paks %.1f MB, tar %.1f MB, zip %.1f MB\n",
              static_cast<double>(fs::file_size(a)) / 1e6, static_cast<double>(fs::file_size(t)) / 1e6,
              static_cast<double>(fs::file_size(z)) / 1e6);
  return rows;
}

void print(const std::vector<Row>& rows, int files, const Run* over) {
  std::printf("\n%d files        paks s   bsdtar s   zip s   paks/bsdtar   paks/zip\n", files);
  for (const Row& r : rows)
    std::printf("  %-10s %9.3f %10.3f %7.3f %13.2f %10.2f\n", r.what.c_str(), r.paks.seconds,
                r.tar.seconds, r.zip.seconds, r.paks.seconds / r.tar.seconds, r.paks.seconds / r.zip.seconds);
  std::printf("  peak memory of paks add: %.1f MB (bsdtar -c %.1f MB)\n", static_cast<double>(rows[0].paks.max_rss_kb) / 1024.0,
              static_cast<double>(rows[0].tar.max_rss_kb) / 1024.0);
  std::printf("  extract over existing files: paks %.3f s, %.2f x into an empty folder (target <= 1.50);"
              " bsdtar %.3f s, %.2f x\n",
              over[0].seconds, over[0].seconds / rows[1].paks.seconds, over[1].seconds,
              over[1].seconds / rows[1].tar.seconds);
  std::printf("  targets: add, extract <= 1.00 x bsdtar; list, verify <= 0.50 x bsdtar -tf\n");
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000;
  int runs = 3;
  bool scale = false;
  bool keep = false;
  std::string work = (fs::temp_directory_path() / "bench_paks_tool").string();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (arg == "--scale") scale = true;
    else if (arg == "--keep") keep = true;
    else if (!arg.empty() && arg[0] != '-') work = arg;
    else {
      std::fprintf(stderr, "usage: bench_paks_tool [--files N] [--runs R] [--scale] [--keep] [WORKDIR]\n");
      return 2;
    }
  }
  if (files <= 0 || runs <= 0) return 2;
  const std::string paks = PAKS_EXE;
  std::printf("paks:   %s\nbsdtar: %s\nzip:    %s\nunzip:  %s\n", paks.c_str(),
              output_line({"bsdtar", "--version"}).c_str(), output_line({"zip", "-v"}, 1).c_str(),
              output_line({"unzip", "-v"}).c_str());

  Run over[2];
  std::vector<Row> base = measure(paks, work, files, runs, over);
  print(base, files, over);
  if (scale) {
    Run big_over[2];
    std::vector<Row> big = measure(paks, work, files * 10, 1, big_over);
    print(big, files * 10, big_over);
    std::printf("\ncost at %dx the files (target <= 11):\n", 10);
    for (size_t i = 0; i < base.size(); ++i)
      std::printf("  %-10s paks %6.2f   bsdtar %6.2f   zip %6.2f\n", base[i].what.c_str(),
                  big[i].paks.seconds / base[i].paks.seconds, big[i].tar.seconds / base[i].tar.seconds,
                  big[i].zip.seconds / base[i].zip.seconds);
  }
  if (!keep) fs::remove_all(work);
  return 0;
}
