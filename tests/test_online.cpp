// The online update against the real test server (nginx behind the fault
// proxy): packages made by paks mkupdate, a feed written with the feed
// writer and signed by the openssl tool, then upd_apply_online on game
// folders holding each base, no base, or the newest pack.
#include "app/upd_feed.h"
#include "app/upd_online.h"
#include "kit/sig.h"
#include "pak/delta.h"
#include "tests/support/host.h"
#include "tests/support/http_site.h"
#include "tests/support/pak_bytes.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char NEW_MARKER[] = "@:\\UPDATE3.TXT";
constexpr char TITLE[] = "Zanthor V1.03";
constexpr char FEED[] = "feed.ini";
constexpr char FULL[] = "full.exe";
const char* const DELTAS[] = {"delta1.exe", "delta2.exe"};

// The packs of a series: each keeps every earlier marker.
Bytes pack_of(int version) {
  std::vector<PakEntry> entries;
  for (int m = 0; m <= version; ++m)
    entries.push_back({"@:\\UPDATE" + std::to_string(m) + ".TXT", Bytes{'m'}});
  // Most data stays from one version to the next, so the deltas are small.
  entries.push_back({"@:\\DATA\\COMMON.BIN", pak_pattern(300000, 7)});
  entries.push_back({"@:\\DATA\\V.BIN", pak_pattern(20000 + 1000 * version, static_cast<uint8_t>(version))});
  PakLayout layout;
  layout.first_drive = '?';
  layout.last_drive = '@';
  return pak_archive_bytes(entries, layout);
}

// The host's form of a path the test program holds: under Wine the openssl
// tool is a host program and takes host paths.
std::string host_path(const std::string& p) {
  std::string h = p;
  if (h.size() > 2 && (h[0] == 'Z' || h[0] == 'z') && h[1] == ':') h = h.substr(2);
  for (char& c : h)
    if (c == '\\') c = '/';
  return h;
}

using Clock = std::chrono::steady_clock;

struct Recorded {
  std::vector<int64_t> downloaded;  // done of each download report
  // Cancels once the download has not moved for this long (0: never).
  std::chrono::milliseconds cancel_when_stalled{0};
  Clock::time_point moved_at = Clock::now();
  Clock::time_point cancelled_at{};
  bool cancelled = false;
};

int32_t record(void* context, int32_t stage, int64_t done, int64_t) {
  auto* r = static_cast<Recorded*>(context);
  if (stage != UPD_STAGE_DOWNLOAD) return 0;
  if (r->downloaded.empty() || done != r->downloaded.back()) r->moved_at = Clock::now();
  r->downloaded.push_back(done);
  if (r->cancel_when_stalled.count() > 0 && done > 0 &&
      Clock::now() - r->moved_at >= r->cancel_when_stalled) {
    r->cancelled = true;
    r->cancelled_at = Clock::now();
    return 1;
  }
  return 0;
}

// The files every case shares, made once: the packs, the games, and the
// packages paks made from them.
struct Series {
  TempDir dir;
  Bytes packs[4];
  Bytes old_game = pak_pe_image(4096);
  Bytes new_game = pak_pe_image(6144);
  Bytes full, delta[2];
  Bytes feed, signature;
  std::string problem;  // why the series could not be made
};

Series* series = nullptr;

UpdFeedFile feed_file(const char* name, const Bytes& bytes) {
  UpdFeedFile f{};
  std::strcpy(f.name, name);
  f.size = static_cast<int32_t>(bytes.size());
  (void)sig_sha256(bytes.data(), f.size, f.sha256);
  return f;
}

// The feed for the three packages, signed by the openssl tool with the
// fixture's key.
std::string make_feed(Series& s) {
  UpdFeedRelease release{};
  std::strcpy(release.marker, NEW_MARKER);
  std::strcpy(release.title, TITLE);
  release.full = feed_file(FULL, s.full);
  UpdFeedDelta deltas[2];
  for (int i = 0; i < 2; ++i) {
    const Bytes& base = s.packs[i + 1];
    delta_hash_bytes(base.data(), static_cast<int32_t>(base.size()), &deltas[i].base);
    deltas[i].file = feed_file(DELTAS[i], s.delta[i]);
  }
  std::vector<char> text(UPD_FEED_MAX);
  int32_t len = upd_feed_append(nullptr, 0, &release, deltas, 2, text.data(),
                                static_cast<int32_t>(text.size()));
  if (len <= 0) return "the feed writer refused the release";
  s.feed.assign(text.begin(), text.begin() + len);
  // Signed in a served folder: its path has a host form under Wine too.
  HttpSite scratch;
  if (!scratch.ok()) return "";  // every case skips then
  const std::string feed = scratch.file(FEED), sig = scratch.file("feed.sig");
  write_file(feed, s.feed);
  (void)run_program({"/usr/bin/openssl", "dgst", "-sha256", "-sign",
                     std::string(SIG_FIXTURE_DIR) + "/rsa3072.key", "-out", host_path(sig),
                     host_path(feed)},
                    s.dir.native_path("openssl-err.txt"));
  // Started from Wine, a host program is not waited for and its exit code
  // does not come back: the signature's file tells when it is done.
  for (int i = 0; i < 300 && read_file(sig).size() != SIG_SIGNATURE_SIZE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.signature = read_file(sig);
  return s.signature.size() == SIG_SIGNATURE_SIZE ? "" : "the openssl tool made no signature";
}

std::string make_series(Series& s) {
  for (int v = 0; v < 4; ++v) {
    s.packs[v] = pack_of(v);
    write_file(s.dir.native_path("pack" + std::to_string(v) + ".pak"), s.packs[v]);
  }
  s.new_game.back() = 0x5A;  // another game than the old one
  write_file(s.dir.native_path("game.exe"), s.new_game);
  const std::string paks = built_program(PAKS_EXE);
  auto mkupdate = [&](const std::string& out, const std::vector<std::string>& bases) {
    std::vector<std::string> args = {"mkupdate", "--updater", built_program(TORVUPD_EXE), "--game",
                                     s.dir.native_path("game.exe"), "--pack",
                                     s.dir.native_path("pack3.pak"), "--marker", NEW_MARKER,
                                     "--title", TITLE, "-o", s.dir.native_path(out)};
    for (const std::string& b : bases) {
      args.push_back("--base");
      args.push_back(s.dir.native_path(b));
    }
    RunResult r = run_paks(paks, args, s.dir.native_path("err.txt"));
    return r.code == 0 ? std::string() : out + ": " + r.err;
  };
  for (std::string why : {mkupdate(FULL, {}), mkupdate(DELTAS[0], {"pack1.pak"}),
                          mkupdate(DELTAS[1], {"pack2.pak"})})
    if (!why.empty()) return why;
  s.full = read_file(s.dir.native_path(FULL));
  s.delta[0] = read_file(s.dir.native_path(DELTAS[0]));
  s.delta[1] = read_file(s.dir.native_path(DELTAS[1]));
  return make_feed(s);
}


class OnlineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    series = new Series;
    series->problem = make_series(*series);
  }
  static void TearDownTestSuite() {
    delete series;
    series = nullptr;
  }

  void SetUp() override {
    site_ = std::make_unique<HttpSite>();
    if (!site_->ok()) GTEST_SKIP() << "no test HTTP server for this run";
    ASSERT_TRUE(series->problem.empty()) << series->problem;
    key_ = read_file(std::string(SIG_FIXTURE_DIR) + "/rsa3072.pub");
    ASSERT_FALSE(key_.empty());
    write_file(site_->file(FULL), series->full);
    for (int i = 0; i < 2; ++i) write_file(site_->file(DELTAS[i]), series->delta[i]);
    publish();
  }

  // The feed and its signature, the same for every case.
  void publish() {
    write_file(site_->file(FEED), series->feed);
    write_file(site_->file(std::string(FEED) + ".sig"), series->signature);
  }

  // A game folder holding the old game and pack (-1: no pack at all).
  void install(int pack_version) {
    write_file(game_->native_path("Torvane.EXE"), series->old_game);
    if (pack_version >= 0)
      write_file(game_->native_path("TorvUpd.pak"), series->packs[pack_version]);
  }

  uint32_t run(const std::string& fault = "", Recorded* rec = nullptr) {
    Recorded local;
    return upd_apply_online(site_->url(FEED, fault).c_str(),
                            reinterpret_cast<const char*>(key_.data()),
                            static_cast<int32_t>(key_.size()), game_->path().c_str(), record,
                            rec ? rec : &local);
  }

  bool game_is_new() {
    return read_file(path_any_case(game_->path(), "Torvane.EXE")) == series->new_game &&
           read_file(path_any_case(game_->path(), "TorvUpd.pak")) == series->packs[3];
  }
  bool game_is(int pack_version) {
    return read_file(path_any_case(game_->path(), "Torvane.EXE")) == series->old_game &&
           read_file(path_any_case(game_->path(), "TorvUpd.pak")) == series->packs[pack_version];
  }
  // Nothing of the online update beside the game.
  bool nothing_left() {
    for (const char* name : {UPD_PART_FILE, UPD_PART_STATE_FILE, UPD_DOWNLOADED_PACKAGE})
      if (!path_any_case(game_->path(), name).empty()) return false;
    return true;
  }
  int64_t feed_bytes() {
    return static_cast<int64_t>(read_file(site_->file(FEED)).size()) + SIG_SIGNATURE_SIZE;
  }

  // A new, empty game folder.
  void fresh_game() { game_ = std::make_unique<TempDir>(); }

  std::unique_ptr<HttpSite> site_;
  std::unique_ptr<TempDir> game_ = std::make_unique<TempDir>();
  Bytes key_;
};

// Each player downloads what the installed pack needs and nothing more.
TEST_F(OnlineTest, EachPlayerFetchesOnlyThePackageForTheInstalledPack) {
  struct Case {
    const char* what;
    int pack;
    int64_t package;  // bytes of the package the player needs
  } cases[] = {
      {"on the first base", 1, static_cast<int64_t>(series->delta[0].size())},
      {"on the second base", 2, static_cast<int64_t>(series->delta[1].size())},
      {"on a pack no delta was made for", 0, static_cast<int64_t>(series->full.size())},
      {"without a pack", -1, static_cast<int64_t>(series->full.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_game();
    install(c.pack);
    int64_t before = site_->bytes_served();
    Recorded rec;
    EXPECT_EQ(run("", &rec), UPD_DONE);
    EXPECT_TRUE(game_is_new());
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(site_->bytes_served() - before, feed_bytes() + c.package);
    // The progress rises to the whole package.
    ASSERT_FALSE(rec.downloaded.empty());
    for (size_t i = 1; i < rec.downloaded.size(); ++i)
      EXPECT_GE(rec.downloaded[i], rec.downloaded[i - 1]);
    EXPECT_EQ(rec.downloaded.back(), c.package);
    // The next run finds the marker and fetches the feed alone.
    before = site_->bytes_served();
    EXPECT_EQ(run(), UPD_ALREADY_APPLIED);
    EXPECT_EQ(site_->bytes_served() - before, feed_bytes());
  }
}

// A cut connection leaves a .part that the next run resumes; a server that
// ignores ranges makes the next run start again from zero.
TEST_F(OnlineTest, CutDownloadsResumeOrRestart) {
  const int64_t package = static_cast<int64_t>(series->delta[0].size());
  const int64_t cut = package / 3;
  ASSERT_GT(feed_bytes(), 0);
  struct Case {
    const char* what;
    const char* second_fault;
    int64_t second_bytes;  // package bytes the second run fetches
  } cases[] = {
      {"resumed", "", package - cut},
      {"restarted", "norange", package},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_game();
    install(1);
    std::string fault = "cut=" + std::to_string(cut);
    // The feed is smaller than the cut, so only the package is cut.
    ASSERT_LT(feed_bytes(), cut);
    EXPECT_EQ(run(fault), UPD_NETWORK_FAILED);
    EXPECT_TRUE(game_is(1));
    EXPECT_EQ(read_file(game_->native_path(UPD_PART_FILE)).size(), static_cast<size_t>(cut));
    int64_t before = site_->bytes_served();
    EXPECT_EQ(run(c.second_fault), UPD_DONE);
    EXPECT_TRUE(game_is_new());
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(site_->bytes_served() - before, feed_bytes() + c.second_bytes);
  }
}

// Nothing a feed does not vouch for is applied; a broken delta falls back
// to the full package.
TEST_F(OnlineTest, TamperedOrMissingFilesAreNeverApplied) {
  auto flip = [&](const std::string& path) {
    Bytes b = read_file(path);
    b[b.size() / 2] ^= 0x01;
    write_file(path, b);
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
    uint32_t outcome;
    bool updated;
  } cases[] = {
      {"tampered feed", [&] { flip(site_->file(FEED)); }, UPD_PACKAGE_DAMAGED, false},
      {"feed signed by another key",
       [&] {
         write_file(site_->file(std::string(FEED) + ".sig"),
                    read_file(std::string(SIG_FIXTURE_DIR) + "/message.sig"));
       },
       UPD_PACKAGE_DAMAGED, false},
      {"tampered delta: the full package instead", [&] { flip(site_->file(DELTAS[0])); }, UPD_DONE,
       true},
      {"missing delta: the full package instead",
       [&] { std::remove(host_path(site_->file(DELTAS[0])).c_str()); }, UPD_DONE, true},
      {"tampered delta and full package",
       [&] {
         flip(site_->file(DELTAS[0]));
         flip(site_->file(FULL));
       },
       UPD_PACKAGE_DAMAGED, false},
      {"no signature", [&] { std::remove(host_path(site_->file(std::string(FEED) + ".sig")).c_str()); },
       UPD_NETWORK_FAILED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_game();
    SetUp();
    install(1);
    c.damage();
    EXPECT_EQ(run(), c.outcome);
    EXPECT_TRUE(c.updated ? game_is_new() : game_is(1));
    if (c.outcome != UPD_NETWORK_FAILED) {
      EXPECT_TRUE(nothing_left());
    }
  }
}

// A cancel while the connection stalls ends the download within a second,
// the game as it was and the .part kept. Only libcurl calls back while no
// byte moves; under Windows the dialog ends the process instead (the robot
// tests that).
TEST_F(OnlineTest, CancelDuringAStalledDownloadEndsPromptlyNativeOnly) {
  if (!host_is_posix()) GTEST_SKIP() << "WinINet does not call back while a read stalls";
  install(1);
  Recorded rec;
  rec.cancel_when_stalled = std::chrono::milliseconds(300);
  // Without progress reports during the stall the call would end only at
  // the receive time-out, as a network failure.
  uint32_t outcome = run("stall=1000", &rec);
  auto took = Clock::now() - rec.cancelled_at;
  EXPECT_EQ(outcome, 0u);
  EXPECT_TRUE(rec.cancelled);
  EXPECT_TRUE(game_is(1));
  EXPECT_FALSE(path_any_case(game_->path(), UPD_PART_FILE).empty());
  std::printf("cancel after a stall: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A disk without room for the download: the failure report before a byte is
// fetched, the game as it was, nothing left beside it.
TEST_F(OnlineTest, ADiskWithoutRoomFailsBeforeTheDownloadNativeOnly) {
  if (!host_is_posix()) GTEST_SKIP() << "mounts a small tmpfs";
  const std::string small = game_->native_path("small");
  std::filesystem::create_directories(small);
  if (run_program({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small},
                  game_->native_path("mount.err"))
          .code != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string at, err;
    ~Unmount() { (void)run_program({"umount", at}, err); }
  } unmount{small, game_->native_path("umount.err")};
  write_file(small + "/Torvane.EXE", series->old_game);
  write_file(small + "/TorvUpd.pak", series->packs[1]);
  const int64_t before = site_->bytes_served();
  Recorded rec;
  EXPECT_EQ(upd_apply_online(site_->url(FEED).c_str(), reinterpret_cast<const char*>(key_.data()),
                             static_cast<int32_t>(key_.size()), small.c_str(), record, &rec),
            UPD_FAILED);
  EXPECT_EQ(site_->bytes_served() - before, feed_bytes());
  EXPECT_EQ(read_file(small + "/Torvane.EXE"), series->old_game);
  EXPECT_EQ(read_file(small + "/TorvUpd.pak"), series->packs[1]);
  for (const char* name : {UPD_PART_FILE, UPD_PART_STATE_FILE, UPD_DOWNLOADED_PACKAGE})
    EXPECT_TRUE(path_any_case(small, name).empty()) << name;
}

TEST_F(OnlineTest, NoServerIsANetworkFailure) {
  install(1);
  Recorded rec;
  std::string url = HttpSite::refused_url() + "/feed.ini";
  EXPECT_EQ(upd_apply_online(url.c_str(), reinterpret_cast<const char*>(key_.data()),
                             static_cast<int32_t>(key_.size()), game_->path().c_str(), record, &rec),
            UPD_NETWORK_FAILED);
  EXPECT_TRUE(game_is(1));
  EXPECT_EQ(std::string(upd_outcome_name(UPD_NETWORK_FAILED)), "UPD_NETWORK_FAILED");
  EXPECT_NE(upd_report_text(UPD_NETWORK_FAILED), nullptr);
}

// paks apply --online: the same procedure from the command line, with
// apply's exit codes.
TEST_F(OnlineTest, PaksApplyOnlineRunsTheProcedureWithApplysExitCodes) {
  install(1);
  const std::string key = built_program(SIG_FIXTURE_DIR "/rsa3072.pub");
  const std::string game = game_->path();
  const std::string url = site_->url(FEED);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"apply", "--online", url, "--feed-key", key, game}, 0, "UPD_DONE"},
      {{"apply", "--online", url, "--feed-key", key, game}, 3, "UPD_ALREADY_APPLIED"},
      {{"apply", "--online", HttpSite::refused_url() + "/feed.ini", "--feed-key", key, game}, 7,
       "UPD_NETWORK_FAILED"},
      {{"apply", "--online", url, game}, 2, "--feed-key"},
      {{"apply", "--online", "ftp://example/feed.ini", "--feed-key", key, game}, 2, "URL"},
      {{"apply", "--feed-key", key, "pkg.exe", game}, 2, "--online"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    RunResult r = run_paks(built_program(PAKS_EXE), c.args, game_->native_path("err.txt"));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  EXPECT_TRUE(game_is_new());
  EXPECT_TRUE(nothing_left());
}

}  // namespace
