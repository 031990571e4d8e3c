// Benchmark of the online update: what a player downloads and how long the
// choice of package takes.
//   1. The choice: a feed of 100 releases with 10 bases each, read and asked
//      for the newest release and a base's delta, as the updater does.
//   2. Bytes fetched: a site published by paks (a full package and a delta
//      package per base), served by nginx behind the tests' fault proxy on
//      127.0.0.1; a player on a base updates, and another whose download is
//      cut at a third resumes. Prints the bytes the proxy served against the
//      chosen package plus the feed, and the bytes fetched again after the
//      cut against the rest of the package.
// Usage: bench_online [PACK_MB]   (default 16)
#include "app/upd_feed.h"
#include "app/upd_online.h"
#include "kit/http.h"
#include "kit/proc.h"
#include "kit/sig.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RELEASES = 100;
constexpr int BASES = 10;

// Builds a feed entry whose name is cut by snprintf to fit the fixed field, and whose sha256 is
// the seed byte repeated, so full files (seed 1) and deltas (seed 2) carry distinct digests.
UpdFeedFile file_named(const std::string& name, int32_t size, uint8_t seed) {
  UpdFeedFile f{};
  std::snprintf(f.name, sizeof f.name, "%s", name.c_str());
  f.size = size;
  std::memset(f.sha256, seed, sizeof f.sha256);
  return f;
}

// Hashes the raw bytes of the (release, base) pair, so every pair used here gives its own base
// hash and the same pair always gives the same one.
DeltaHash base_hash(int release, int base) {
  DeltaHash h{};
  int key[2] = {release, base};
  delta_hash_bytes(key, sizeof key, &h);
  return h;
}

// Builds a feed of RELEASES releases, each with one full package and BASES deltas, one release at
// a time. It then times ROUNDS passes of the three queries the updater makes and prints the mean
// time of one pass.
int bench_choice() {
  std::vector<char> text(UPD_FEED_MAX), next(UPD_FEED_MAX);
  int32_t len = 0;
  for (int r = 0; r < RELEASES; ++r) {
    UpdFeedRelease release{};
    std::snprintf(release.marker, sizeof release.marker, "@:\\UPDATE%d.TXT", r);
    std::snprintf(release.title, sizeof release.title, "Zanthor V1.%02d", r);
    release.full = file_named("TorvUpd-" + std::to_string(r) + "-full.exe", 300000000, 1);
    UpdFeedDelta deltas[BASES];
    for (int b = 0; b < BASES; ++b) {
      deltas[b].base = base_hash(r, b);
      deltas[b].file = file_named("TorvUpd-" + std::to_string(r) + "-d" + std::to_string(b) + ".exe",
                                  5000000 + b, 2);
    }
    // upd_feed_append reads the len bytes of the feed so far from text and writes the longer feed
    // into next. It returns the new length, or a negative value when the result would not fit in
    // UPD_FEED_MAX.
    int32_t n = upd_feed_append(text.data(), len, &release, deltas, BASES, next.data(),
                                static_cast<int32_t>(next.size()));
    if (n < 0) {
      std::fprintf(stderr, "bench_online: the feed writer refused release %d\n", r);
      return 1;
    }
    // Swapping the two buffers makes the new feed the input of the next append, without copying
    // it.
    std::swap(text, next);
    len = n;
  }
  constexpr int ROUNDS = 20;
  // The last base of the last release is the entry written last, so the lookup has the most
  // entries in front of it.
  const DeltaHash known = base_hash(RELEASES - 1, BASES - 1);
  // Every appended key has a release and base of 0 or more, so (-1, -1) matches no base, and the
  // lookup must return 0.
  const DeltaHash unknown = base_hash(-1, -1);
  auto start = Clock::now();
  for (int i = 0; i < ROUNDS; ++i) {
    UpdFeedRelease newest;
    UpdFeedFile delta;
    // Each result is checked on every round, so the time is only reported for queries that gave
    // the expected answers.
    if (upd_feed_newest(text.data(), len, &newest) != 1 ||
        upd_feed_delta_for(text.data(), len, &known, &delta) != 1 ||
        upd_feed_delta_for(text.data(), len, &unknown, &delta) != 0) {
      std::fprintf(stderr, "bench_online: the feed did not read back\n");
      return 1;
    }
  }
  // Mean time in ms of one round of three queries, not of a single query.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / ROUNDS;
  std::printf("choice: feed of %d releases x %d bases, %d bytes: newest release, a known base and "
              "an unknown one in %.2f ms\n",
              RELEASES, BASES, len, ms);
  return 0;
}

// ---- bytes fetched -------------------------------------------------------------------

int run(const std::vector<std::string>& args, const std::string& err) {
  // The pointers come from args, which outlives the call, and the list ends with the null that
  // proc_run expects.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return proc_run(argv.data(), nullptr, nullptr, err.c_str());
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                           static_cast<std::streamsize>(b.size()));
}

// The same seed gives the same bytes on every run. Only the low 8 bits of each generator output
// are kept.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Returns the proxy's running count of bytes served, parsed from the number after "bytes " in
// /_stats/. Returns -1 when the request fails or the word is missing. Callers take the difference
// of two readings.
int64_t served(const std::string& proxy) {
  char text[256];
  int32_t size = 0;
  if (http_get((proxy + "/_stats/").c_str(), reinterpret_cast<uint8_t*>(text),
               sizeof text - 1, &size, nullptr, nullptr) != HTTP_OK)
    return -1;
  // size is at most sizeof text - 1, because that limit was passed to http_get, so the terminator
  // always fits.
  text[size] = '\0';
  const char* at = std::strstr(text, "bytes ");
  return at ? std::strtoll(at + 6, nullptr, 10) : -1;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int bench_bytes(const fs::path& dir, int pack_mb) {
  const std::string paks = PAKS_EXE;
  const std::string err = (dir / "err.txt").string();
  const fs::path site = dir / "site";
  const fs::path state = dir / "http";
  fs::create_directories(site);
  // Two packs of the series: most data stays, some is new.
  const size_t size = static_cast<size_t>(pack_mb) << 20;
  std::vector<uint8_t> data = random_bytes(size, 1);
  write_bytes(dir / "data.bin", data);
  std::vector<uint8_t> changed = data;
  // A twentieth of the pack is replaced at its middle. For 16 MiB that is 838860 new bytes at
  // offset 8388608, and the rest of the second pack is unchanged.
  std::vector<uint8_t> fresh = random_bytes(size / 20, 2);
  std::copy(fresh.begin(), fresh.end(), changed.begin() + static_cast<std::ptrdiff_t>(size / 2));
  write_bytes(dir / "data2.bin", changed);
  write_bytes(dir / "m0.txt", {'0'});
  write_bytes(dir / "m1.txt", {'1'});
  // The && chain stops at the first failing paks step. Only the second pack gets the UPDATE1
  // marker, which mkupdate names as the marker of the new release.
  auto pack = [&](const std::string& name, const std::string& d, bool second) {
    std::string p = (dir / name).string();
    return run({paks, "create", p, "--drives", "?-@"}, err) == 0 &&
           run({paks, "add", p, (dir / "m0.txt").string(), "--name", "@:\\UPDATE0.TXT"}, err) == 0 &&
           (!second ||
            run({paks, "add", p, (dir / "m1.txt").string(), "--name", "@:\\UPDATE1.TXT"}, err) == 0) &&
           run({paks, "add", p, (dir / d).string(), "--name", "@:\\DATA.BIN"}, err) == 0;
  };
  auto mkupdate = [&](const std::string& out, bool delta) {
    std::vector<std::string> a = {paks, "mkupdate", "--updater", UPDATER_EXE, "--game",
                                  UPDATER_EXE, "--pack", (dir / "new.pak").string(),
                                  "--marker", "@:\\UPDATE1.TXT", "--title", "Zanthor V1.02",
                                  "-o", (dir / out).string()};
    // With --base, mkupdate builds a delta from old.pak instead of a full package.
    if (delta) a.insert(a.end(), {"--base", (dir / "old.pak").string()});
    return run(a, err) == 0;
  };
  // The order matters: both packs must exist before mkupdate, and keygen writes site-key.key, used
  // by publish, and site-key.pub, read below as the player's key.
  if (!pack("old.pak", "data.bin", false) || !pack("new.pak", "data2.bin", true) ||
      !mkupdate("full.exe", false) || !mkupdate("delta.exe", true) ||
      run({paks, "keygen", (dir / "site").string() + "-key"}, err) != 0 ||
      run({paks, "publish", site.string(), (dir / "full.exe").string(), (dir / "delta.exe").string(),
           "--key", (dir / "site").string() + "-key.key"},
          err) != 0) {
    std::fprintf(stderr, "bench_online: making the site failed: %s\n", read_text(err).c_str());
    return 1;
  }
  const std::string server = SERVER_SCRIPT;
  if (run({"python3", server, "start", "--root", site.string(), "--state", state.string()}, err) != 0) {
    std::fprintf(stderr, "bench_online: the server did not start: %s\n", read_text(err).c_str());
    return 1;
  }
  // The server script leaves its addresses in the state directory. The proxy address is the text
  // after "proxy=" up to the end of its line.
  std::string urls = read_text(state / "urls");
  std::string proxy = urls.substr(urls.find("proxy=") + 6);
  proxy = proxy.substr(0, proxy.find('\n'));
  std::string key = read_text(dir / "site-key.pub");
  // The signed feed and its signature together count as the overhead that every update fetches on
  // top of the package.
  const int64_t feed = static_cast<int64_t>(fs::file_size(site / "feed.ini") +
                                            fs::file_size(site / "feed.ini.sig"));
  int64_t delta_size = 0;
  // Keeps the size of the .exe files that feed.ini names with a space on each side. When several
  // match, the last one met in directory order is kept.
  for (const auto& e : fs::directory_iterator(site)) {
    std::string n = e.path().filename().string();
    if (n.find(".exe") != std::string::npos && read_text(site / "feed.ini").find(" " + n + " ") != std::string::npos)
      delta_size = static_cast<int64_t>(e.file_size());
  }
  // Sets up a game folder on the old pack, runs the online update through the proxy, and returns
  // its outcome together with the bytes the proxy served meanwhile. A non-empty fault becomes a
  // path segment before feed.ini.
  auto player = [&](const std::string& name, const std::string& fault) {
    fs::path g = dir / name;
    fs::create_directories(g);
    write_bytes(g / "Torvane.EXE", {'o', 'l', 'd'});
    // The copy happens only when the pack is absent, so a second run in the same folder starts
    // from whatever the cut run left behind.
    if (!fs::exists(g / "TorvUpd.pak")) fs::copy_file(dir / "old.pak", g / "TorvUpd.pak");
    std::string url = proxy + "/" + (fault.empty() ? "" : fault + "/") + "feed.ini";
    int64_t before = served(proxy);
    uint32_t outcome = upd_apply_online(url.c_str(), key.data(), static_cast<int32_t>(key.size()),
                                        g.string().c_str(), nullptr, nullptr);
    return std::make_pair(outcome, served(proxy) - before);
  };
  auto [o1, bytes1] = player("player", "");
  std::printf("fetched on a base: %lld bytes for a delta package of %lld and a feed of %lld: %.4fx\n",
              static_cast<long long>(bytes1), static_cast<long long>(delta_size),
              static_cast<long long>(feed),
              static_cast<double>(bytes1) / static_cast<double>(delta_size + feed));
  // A third of the delta package: a 3000000-byte delta is cut after 1000000 bytes.
  const int64_t cut = delta_size / 3;
  // Both runs use the folder "cut". The first is expected to end in UPD_NETWORK_FAILED, and the
  // second, without the fault, has to fetch only what is still missing.
  auto [o2, bytes2] = player("cut", "cut=" + std::to_string(cut));
  auto [o3, bytes3] = player("cut", "");
  std::printf("after a cut at %lld bytes: fetched again %lld bytes for the %lld that were missing "
              "and the feed: %.4fx\n",
              static_cast<long long>(cut), static_cast<long long>(bytes3),
              static_cast<long long>(delta_size - cut),
              static_cast<double>(bytes3) / static_cast<double>(delta_size - cut + feed));
  (void)run({"python3", server, "stop", "--state", state.string()}, err);
  // The outcomes are checked only after the server has been stopped, so a wrong outcome still
  // stops the server.
  if (o1 != UPD_DONE || o2 != UPD_NETWORK_FAILED || o3 != UPD_DONE || bytes2 < 0) {
    std::fprintf(stderr, "bench_online: unexpected outcomes %u %u %u\n", o1, o2, o3);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int pack_mb = argc > 1 ? std::atoi(argv[1]) : 16;
  // atoi gives 0 for text that is not a number, so such an argument also gets the usage message.
  if (pack_mb < 1 || pack_mb > 1024) {
    std::fprintf(stderr, "usage: bench_online [PACK_MB 1..1024]\n");
    return 2;
  }
  // The platform's HTTP calls would take a proxy from these.
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                        "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    (void)proc_set_env(v, "");
  // The choice benchmark needs no server and runs first. If it fails, the site is never built.
  if (bench_choice() != 0) return 1;
  fs::path dir = fs::temp_directory_path() /
                 ("bench_online." + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  int status = bench_bytes(dir, pack_mb);
  // The error_code overload keeps a failed cleanup from throwing, so the status of the benchmark
  // is still returned.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
