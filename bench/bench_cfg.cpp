// Configuration reader against inih, the INI parser that users would
// otherwise pick. Two figures: loading a large file (1,000 sections x 200 keys
// with comments, about 8 MB), and the updater's settings read (a 1 KB file,
// section "INI", key "GAMEDIR") per call. Both read the same files from disk
// (the page cache after the first round). Best of several rounds.
#include <ini.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cfg/cfg.h"
#include "pak/vf.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string big_file_text() {
  std::string s;
  s.reserve(8u << 20);
  char line[160];
  for (int sec = 0; sec < 1000; ++sec) {
    std::snprintf(line, sizeof line, "; section %d of the generated file\r\n[Section%04d]\r\n",
                  sec, sec);
    s += line;
    for (int k = 0; k < 200; ++k) {
      if (k % 20 == 0) s += "; a comment between groups\r\n";
      std::snprintf(line, sizeof line, "Key%03d = value_%04d_%03d_text ; notes\r\n",
                    k, sec, k);
      s += line;
    }
  }
  return s;
}

std::string settings_text() {
  std::string s =
      "; settings of the game\r\n"
      "[Video]\r\nWidth = 1024\r\nHeight = 768\r\nDepth = 16\r\nFullScreen = 1\r\n"
      "[Sound]\r\nVolume = 80\r\nMusic = 1\r\nDevice = default\r\n"
      "[INI]\r\nGAMEDIR = C:\\Games\\Torvane\r\nUNINSTALL = C:\\Games\\Torvane\\Uninst.exe\r\n"
      "VERSION = 1.0.0\r\n";
  while (s.size() < 1000) s += "; padding comment line to bring the file to one kilobyte\r\n";
  return s;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

template <typename F>
double best_seconds(int rounds, int calls, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int c = 0; c < calls; ++c) f();
    const std::chrono::duration<double> d = Clock::now() - t0;
    best = std::min(best, d.count() / calls);
  }
  return best;
}

int count_handler(void* user, const char*, const char*, const char*) {
  ++*static_cast<long long*>(user);
  return 1;
}

struct Wanted {
  char value[260];
  bool found;
};

// inih hands names as they are written; the keys match in any case.
bool same_ascii_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

int gamedir_handler(void* user, const char* section, const char* name, const char* value) {
  auto* w = static_cast<Wanted*>(user);
  if (!w->found && same_ascii_nocase(section, "INI") && same_ascii_nocase(name, "GAMEDIR")) {
    const size_t n = std::strlen(value);
    if (n < sizeof w->value) {
      std::memcpy(w->value, value, n + 1);
      w->found = true;
    }
  }
  return 1;
}

long long cfg_key_count() {
  long long keys = cfg_count_keys(nullptr, 1);
  for (int32_t h = 1; (h = cfg_next_section(h, nullptr, 0)) != 0;) keys += cfg_count_keys(nullptr, h);
  return keys;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("bench_cfg_" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const std::string big_path = (dir / "big.ini").string();
  const std::string small_path = (dir / "settings.ini").string();
  const std::string big = big_file_text();
  write_text(big_path, big);
  write_text(small_path, settings_text());
  const double mb = static_cast<double>(big.size()) / 1e6;

  // Both readers must see the same keys.
  if (!cfg_load(big_path.c_str())) return 1;
  const long long ours_keys = cfg_key_count();
  cfg_free();
  long long inih_keys = 0;
  if (ini_parse(big_path.c_str(), count_handler, &inih_keys) != 0) return 1;
  std::printf("large file: %.2f MB, keys: cfg %lld, inih %lld\n", mb, ours_keys, inih_keys);

  const double t_cfg = best_seconds(7, 1, [&] {
    (void)cfg_load(big_path.c_str());
    cfg_free();
  });
  const double t_inih = best_seconds(7, 1, [&] {
    long long n = 0;
    (void)ini_parse(big_path.c_str(), count_handler, &n);
  });
  std::printf("  cfg_load+cfg_free   %8.1f MB/s  (%.2f ms)\n", mb / t_cfg, t_cfg * 1e3);
  std::printf("  inih ini_parse      %8.1f MB/s  (%.2f ms)\n", mb / t_inih, t_inih * 1e3);
  std::printf("  ratio cfg/inih      %8.2fx throughput (target >= 2)\n", t_inih / t_cfg);

  // Per call, the three measured in turn round after round, so that a busy
  // machine slows all of them alike; best round of each.
  char gamedir[260] = "";
  Wanted w{};
  static char raw[4096];
  double s_cfg = 1e30, s_inih = 1e30, s_floor = 1e30;
  for (int round = 0; round < 15; ++round) {
    s_cfg = std::min(s_cfg, best_seconds(1, 4000, [&] {
      if (cfg_load(small_path.c_str())) {
        const int32_t ini = cfg_find_section("INI", 1);
        (void)cfg_get_text("GAMEDIR", 1, ini, gamedir, sizeof gamedir);
      }
      cfg_free();
    }));
    s_inih = std::min(s_inih, best_seconds(1, 4000, [&] {
      w.found = false;
      (void)ini_parse(small_path.c_str(), gamedir_handler, &w);
    }));
    // The floor below both: opening and reading the file through the kit.
    s_floor = std::min(s_floor, best_seconds(1, 4000, [&] {
      const FileHandle h = vf_open(small_path.c_str(), SYS_READ);
      if (h == -1) return;
      const int32_t n = vf_size(h);
      if (n > 0 && n <= static_cast<int32_t>(sizeof raw)) (void)vf_read(h, raw, n);
      (void)vf_close(h);
    }));
  }
  std::printf("settings read (1 KB, [INI] GAMEDIR = \"%s\" / \"%s\")\n", gamedir, w.value);
  std::printf("  cfg                 %8.2f us/call\n", s_cfg * 1e6);
  std::printf("  inih                %8.2f us/call\n", s_inih * 1e6);
  std::printf("  vf open/size/read/close alone %5.2f us/call\n", s_floor * 1e6);
  std::printf("  ratio inih/cfg      %8.2fx (target >= 1)\n", s_inih / s_cfg);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
