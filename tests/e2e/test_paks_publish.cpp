// Publishing online updates with the paks tool as makers run it: keygen,
// publish of two releases with bases into a site folder, and the online
// updater of mkupdate --feed. The site is checked from the outside: the
// feed read with the updater's own reader, the signature with the kit's
// verify, each package by listing it and applying it to a game folder.
#include "app/upd.h"
#include "app/upd_feed.h"
#include "cfg/cfg.h"
#include "kit/http.h"
#include "kit/sig.h"
#include "kit/sys_fault.h"
#include "pak/pak.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes pattern_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>((x >> 16) % 7 == 0 ? x >> 8 : 'a' + (x >> 16) % 5);
  }
  return b;
}

// A stand-in game executable: a program's first bytes, as mkupdate wants.
Bytes game_bytes(uint32_t seed) {
  Bytes b = pattern_bytes(30000, seed);
  b[0] = 'M';
  b[1] = 'Z';
  return b;
}

int line_count(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

class PaksPublishTest : public ::testing::Test {
 protected:
  std::string p(std::string_view name) const { return tmp_.native_path(name); }

  RunResult paks(const std::vector<std::string>& args) {
    return run_paks(built_program(PAKS_EXE), args, p("stderr.txt"));
  }

  void expect_failure(const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
  }

  void make_pack(const std::string& pack, const std::vector<std::pair<std::string, Bytes>>& files) {
    ASSERT_EQ(paks({"create", pack, "--drives", "?-@", "--compress-dir"}).code, 0);
    for (const auto& [name, data] : files) {
      write_file(p("src.bin"), data);
      ASSERT_EQ(paks({"add", pack, p("src.bin"), "--name", name}).code, 0);
    }
  }

  void SetUp() override {
    Bytes updater = pattern_bytes(5000, 12);
    std::memcpy(updater.data(), "\x7F" "ELF", 4);
    write_file(p("updater.exe"), updater);
    write_file(p("game1.exe"), game_bytes(1));
    write_file(p("game2.exe"), game_bytes(2));
    const Bytes a = pattern_bytes(200000, 21);
    Bytes c = pattern_bytes(100000, 22);
    Bytes c2 = c;
    for (size_t i = 50000; i < 51000; ++i) c2[i] ^= 0x5A;
    Bytes c3 = c2;
    for (size_t i = 10; i < 900; ++i) c3[i] ^= 0x33;
    make_pack(p("old1.pak"), {{"@:\\A.BIN", a}, {"@:\\C.BIN", c}});
    make_pack(p("old2.pak"), {{"@:\\A.BIN", a}, {"@:\\C.BIN", c2}, {"@:\\UPDATE0.TXT", bytes_of("0")}});
    make_pack(p("new1.pak"), {{"@:\\A.BIN", a}, {"@:\\C.BIN", c2}, {"@:\\UPDATE0.TXT", bytes_of("0")},
                              {"@:\\UPDATE1.TXT", bytes_of("1")}});
    make_pack(p("new2.pak"), {{"@:\\A.BIN", a}, {"@:\\C.BIN", c3}, {"@:\\UPDATE0.TXT", bytes_of("0")},
                              {"@:\\UPDATE1.TXT", bytes_of("1")}, {"@:\\UPDATE2.TXT", bytes_of("2")}});
  }

  // Release n's full package and its delta package (bases given).
  void make_release(int n, const std::vector<std::string>& bases) {
    const std::string num = std::to_string(n);
    std::vector<std::string> args = {"mkupdate", "--updater", p("updater.exe"), "--game",
                                     p("game" + num + ".exe"), "--pack", p("new" + num + ".pak"),
                                     "--marker", "@:\\UPDATE" + num + ".TXT", "--title",
                                     "Zanthor V1.0" + num};
    std::vector<std::string> full = args;
    full.insert(full.end(), {"-o", p("full" + num + ".exe")});
    RunResult r = paks(full);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& b : bases) args.insert(args.end(), {"--base", p(b)});
    args.insert(args.end(), {"-o", p("delta" + num + ".exe")});
    r = paks(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  void keygen() {
    write_file(p("pass.txt"), std::string("correct horse\nsecond line\n"));
    RunResult r = paks({"keygen", p("maker"), "--pass-file", p("pass.txt")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("correct horse"), std::string::npos);
    EXPECT_EQ(r.err.find("correct horse"), std::string::npos);
  }

  RunResult publish(const std::string& site, std::vector<std::string> packages) {
    std::vector<std::string> args = {"publish", p(site)};
    for (const std::string& k : packages) args.push_back(p(k));
    args.insert(args.end(), {"--key", p("maker.key"), "--pass-file", p("pass.txt")});
    return paks(args);
  }

  std::string feed_text(const std::string& site) {
    Bytes b = read_file(p(site + "/feed.ini"));
    return std::string(b.begin(), b.end());
  }

  // Every file of the site with its bytes.
  std::map<std::string, Bytes> site_files(const std::string& site) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::directory_iterator(p(site)))
      files[e.path().filename().string()] = e.is_directory() ? Bytes() : read_file(e.path().string());
    return files;
  }

  std::string game_with(const std::string& name, const std::string& pack) {
    std::string dir = p(name);
    fs::create_directories(dir);
    write_file(dir + "/TORVANE.EXE", "old game");
    write_file(dir + "/TORVUPD.PAK", read_file(p(pack)));
    return dir;
  }

  DeltaHash pack_hash(const std::string& pack) {
    const Bytes b = read_file(p(pack));
    DeltaHash h{};
    delta_hash_bytes(b.data(), static_cast<int32_t>(b.size()), &h);
    return h;
  }

  TempDir tmp_;
};

TEST_F(PaksPublishTest, TwoReleasesWithBasesMakeASignedSiteOfOneFilePerWayIn) {
  if (!sig_can_sign()) GTEST_SKIP() << "this build verifies only";
  keygen();
  make_release(1, {"old1.pak", "old2.pak"});
  make_release(2, {"new1.pak", "old1.pak"});
  RunResult r = publish("site", {"full1.exe", "delta1.exe"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = publish("site", {"full2.exe", "delta2.exe"});
  ASSERT_EQ(r.code, 0) << r.err;

  const std::string feed = feed_text("site");
  const int32_t len = static_cast<int32_t>(feed.size());
  UpdFeedRelease rel[3];
  ASSERT_EQ(upd_feed_releases(feed.data(), len, rel, 3), 2);
  EXPECT_STREQ(rel[0].marker, "@:\\UPDATE1.TXT");
  EXPECT_STREQ(rel[1].marker, "@:\\UPDATE2.TXT");
  EXPECT_STREQ(rel[1].title, "Zanthor V1.02");
  const Bytes full2 = read_file(p("site/" + std::string(rel[1].full.name)));
  EXPECT_EQ(full2.size(), static_cast<size_t>(rel[1].full.size));
  uint8_t sha[32];
  ASSERT_EQ(sig_sha256(full2.data(), static_cast<int32_t>(full2.size()), sha), 0);
  EXPECT_EQ(std::memcmp(sha, rel[1].full.sha256, 32), 0);

  // The signature verifies; a feed changed by one byte does not.
  const Bytes sig = read_file(p("site/feed.ini.sig"));
  ASSERT_EQ(sig.size(), static_cast<size_t>(SIG_SIGNATURE_SIZE));
  const Bytes pub = read_file(p("maker.pub"));
  auto verify = [&](const std::string& text) {
    return sig_verify(text.data(), static_cast<int32_t>(text.size()), sig.data(),
                      static_cast<int32_t>(sig.size()), reinterpret_cast<const char*>(pub.data()),
                      static_cast<int32_t>(pub.size()));
  };
  EXPECT_EQ(verify(feed), 1);
  std::string tampered = feed;
  tampered[tampered.find("FULL_SIZE = ") + 12] ^= 1;
  EXPECT_EQ(verify(tampered), 0);

  // Each delta package holds only the delta for its base and turns that
  // base into the new pack; the full package serves a pack of no base.
  struct Way {
    const char* base;
    const char* want;
  };
  for (const Way& w : {Way{"new1.pak", "new2.pak"}, Way{"old1.pak", "new2.pak"}}) {
    SCOPED_TRACE(w.base);
    const DeltaHash base = pack_hash(w.base);
    UpdFeedFile f{};
    ASSERT_EQ(upd_feed_delta_for(feed.data(), len, &base, &f), 1);
    const std::string file = p("site/" + std::string(f.name));
    EXPECT_EQ(read_file(file).size(), static_cast<size_t>(f.size));
    RunResult listed = paks({"list", file});
    ASSERT_EQ(listed.code, 0) << listed.err;
    char hex[33];
    delta_hash_hex(&base, hex);
    EXPECT_NE(listed.out.find(std::string("#:\\TorvUpd.d01 delta: base ")), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(hex), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("TorvUpd.d02"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("TorvUpd.pak"), std::string::npos) << listed.out;
    const std::string game = game_with(std::string("game_") + w.base, w.base);
    RunResult applied = paks({"apply", file, game});
    EXPECT_EQ(applied.code, 0) << applied.out << applied.err;
    EXPECT_EQ(read_file(path_any_case(game, "TORVUPD.PAK")), read_file(p(w.want)));
    EXPECT_EQ(read_file(path_any_case(game, "TORVANE.EXE")), read_file(p("game2.exe")));
  }
  const DeltaHash unknown = pack_hash("old2.pak");
  UpdFeedFile none{};
  EXPECT_EQ(upd_feed_delta_for(feed.data(), len, &unknown, &none), 0);
  const std::string game = game_with("game_old2", "old2.pak");
  RunResult applied = paks({"apply", p("site/" + std::string(rel[1].full.name)), game});
  EXPECT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(read_file(path_any_case(game, "TORVUPD.PAK")), read_file(p("new2.pak")));

  // One full and two deltas a release, the feed and its signature: nothing else.
  std::map<std::string, Bytes> before = site_files("site");
  EXPECT_EQ(before.size(), 2u * 3 + 2);

  // The same packages again change nothing; one of a published marker
  // with other contents is refused, the site as it was.
  r = publish("site", {"full2.exe", "delta2.exe"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(site_files("site"), before);
  write_file(p("game1.exe"), game_bytes(99));
  RunResult again = paks({"mkupdate", "--updater", p("updater.exe"), "--game", p("game1.exe"), "--pack",
                          p("new1.pak"), "--marker", "@:\\UPDATE1.TXT", "-o", p("other1.exe")});
  ASSERT_EQ(again.code, 0) << again.err;
  expect_failure(publish("site", {"other1.exe"}), "published already");
  EXPECT_EQ(site_files("site"), before);
}

TEST_F(PaksPublishTest, AFailureAtAnyCallLeavesTheSiteAsItWas) {
  if (!sig_can_sign() || !sys_fault_seam_built) GTEST_SKIP() << "needs signing and the fault seam";
  keygen();
  make_release(1, {});
  make_release(2, {"new1.pak"});
  ASSERT_EQ(publish("site", {"full1.exe"}).code, 0);
  const std::map<std::string, Bytes> before = site_files("site");
  fs::copy(p("site"), p("clean"));
  ASSERT_EQ(publish("clean", {"full2.exe", "delta2.exe"}).code, 0);
  const std::map<std::string, Bytes> after = site_files("clean");
  // A call whose failure is of no consequence (a delete of a temporary
  // file not there) lets the run succeed: the sweep ends only after a long
  // row of successes, past the last call.
  int n = 1;
  int successes = 0;
  for (; n < 5000 && successes < 40; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " fails");
    fs::remove_all(p("sweep"));
    fs::copy(p("site"), p("sweep"));
    set_env("PAKS_FAULT_AT", std::to_string(n));
    RunResult r = publish("sweep", {"full2.exe", "delta2.exe"});
    set_env("PAKS_FAULT_AT", "");
    if (r.code == 0) {
      EXPECT_EQ(site_files("sweep"), after);
      ++successes;
      continue;
    }
    successes = 0;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    // No new file, no scratch left, the old feed with its own signature.
    ASSERT_EQ(site_files("sweep"), before) << r.err;
  }
  EXPECT_LT(n, 5000);
}

TEST_F(PaksPublishTest, PublishRefusesWhatWouldLeaveAPlayerWithoutAWayIn) {
  if (!sig_can_sign()) GTEST_SKIP() << "this build verifies only";
  keygen();
  make_release(1, {"old1.pak"});
  // Deltas only: no package serves a player on another pack.
  expect_failure(publish("site", {"delta1.exe"}), "without --base");
  EXPECT_FALSE(file_exists(p("site/feed.ini")));
  write_file(p("game9.exe"), game_bytes(9));
  ASSERT_EQ(paks({"mkupdate", "--updater", p("updater.exe"), "--game", p("game9.exe"), "--pack",
                  p("new1.pak"), "--marker", "@:\\UPDATE1.TXT", "-o", p("other1.exe")})
                .code,
            0);
  expect_failure(publish("site", {"full1.exe", "other1.exe"}), "another full pack");
  expect_failure(publish("site", {"updater.exe"}), "updater.exe");
  RunResult r = paks({"publish", p("site"), p("full1.exe")});
  EXPECT_EQ(r.code, 2) << r.err;  // no key
  // A damaged feed is never built upon.
  fs::create_directories(p("broken"));
  write_file(p("broken/feed.ini"), std::string("[FEED]\r\nVERSION = 9\r\n"));
  expect_failure(publish("broken", {"full1.exe"}), "not a sound feed");
  // A site signed with another key is not taken over silently.
  ASSERT_EQ(publish("site", {"full1.exe"}).code, 0);
  fs::rename(p("maker.pub"), p("maker.pub.keep"));
  ASSERT_EQ(paks({"keygen", p("other")}).code, 0);
  fs::copy_file(p("other.pub"), p("maker.pub"));
  make_release(2, {});
  expect_failure(publish("site", {"full2.exe"}), "another key");
}

TEST_F(PaksPublishTest, KeygenNeverOverwritesAndKeepsTheKeyPrivate) {
  if (!sig_can_sign()) {
    expect_failure(paks({"keygen", p("maker")}), "only verifies");
    write_file(p("maker.key"), std::string("x"));
    expect_failure(paks({"publish", p("site"), p("updater.exe"), "--key", p("maker.key")}), "only verifies");
    return;
  }
  keygen();
  const Bytes key = read_file(p("maker.key"));
  expect_failure(paks({"keygen", p("maker")}), "never overwritten");
  EXPECT_EQ(read_file(p("maker.key")), key);
  write_file(p("lone.pub"), std::string("x"));
  expect_failure(paks({"keygen", p("lone")}), "lone.pub");
  EXPECT_FALSE(file_exists(p("lone.key")));
  write_file(p("empty.txt"), std::string("\n"));
  expect_failure(paks({"keygen", p("e"), "--pass-file", p("empty.txt")}), "empty");
  EXPECT_FALSE(file_exists(p("e.key")));
  using fs::perms;
  const perms others = perms::group_all | perms::others_all;
  EXPECT_EQ(fs::status(p("maker.key")).permissions() & others, perms::none);
  make_release(1, {});
  fs::permissions(p("maker.key"), perms::group_read | perms::others_read, fs::perm_options::add);
  expect_failure(publish("site", {"full1.exe"}), "other users can read");
  fs::permissions(p("maker.key"), others, fs::perm_options::remove);
  write_file(p("pass.txt"), std::string("wrong\n"));
  expect_failure(publish("site", {"full1.exe"}), "passphrase");
  EXPECT_FALSE(file_exists(p("site/feed.ini")));
}

TEST_F(PaksPublishTest, MkupdateFeedBuildsAnUpdaterWithSettingsOnly) {
  if (sig_can_sign()) {
    ASSERT_EQ(paks({"keygen", p("maker")}).code, 0);
  } else {
    // The updater is built on Windows too; the keys come from elsewhere
    // (only their PEM form is looked at here).
    write_file(p("maker.pub"), std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    write_file(p("maker.key"), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  }
  const std::string url = "https://updates.example.com/zanthor/feed.ini";
  RunResult r = paks({"mkupdate", "--updater", p("updater.exe"), "--feed", url, "--feed-key",
                      p("maker.pub"), "--title", "Zanthor Online", "-o", p("online.exe")});
  ASSERT_EQ(r.code, 0) << r.err;
  UpdPackageSettings s;
  ASSERT_EQ(upd_read_package_settings(p("online.exe").c_str(), &s), 0);
  EXPECT_STREQ(s.title, "Zanthor Online");
  ASSERT_GE(pak_mount(p("online.exe").c_str(), SYS_READ), 0);
  ASSERT_EQ(cfg_load(UPD_PACKAGE_SETTINGS), 1);
  char setting[HTTP_URL_SIZE];
  char back[HTTP_URL_SIZE];
  ASSERT_NE(cfg_get_text("FEED", 1, cfg_find_section("UPDATE", 1), setting, sizeof setting), nullptr);
  ASSERT_EQ(upd_feed_url_from_setting(setting, back, sizeof back), 0);
  EXPECT_EQ(back, url);
  cfg_free();
  pak_unmount_all();
  RunResult listed = paks({"list", p("online.exe")});
  EXPECT_NE(listed.out.find("#:\\TorvFeed.pub"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("Torvane.exe"), std::string::npos) << listed.out;

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"not http", {"--feed", "ftp://example.com/feed.ini", "--feed-key", p("maker.pub")}, 2, "URL"},
      {"no file", {"--feed", "https://example.com/", "--feed-key", p("maker.pub")}, 2, "URL"},
      {"a second //", {"--feed", "https://example.com/a//feed.ini", "--feed-key", p("maker.pub")}, 2, "URL"},
      {"private key", {"--feed", url, "--feed-key", p("maker.key")}, 1, "private key"},
      {"not a key", {"--feed", url, "--feed-key", p("updater.exe")}, 1, "not a public key"},
      {"with a game", {"--feed", url, "--feed-key", p("maker.pub"), "--game", p("game1.exe")}, 2, "--game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"mkupdate", "--updater", p("updater.exe"), "-o", p("bad.exe")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult bad = paks(args);
    EXPECT_EQ(bad.code, c.code) << bad.err;
    EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.err;
    EXPECT_FALSE(file_exists(p("bad.exe")));
  }
}

}  // namespace
