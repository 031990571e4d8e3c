// The update feed: feeds written by hand from the format (so reader and
// writer cannot agree on a wrong layout), cases that are not sound, the
// writer read back, and the FEED setting's form of a URL.
#include "app/upd_feed.h"

#include "cfg/cfg.h"
#include "kit/http.h"
#include "kit/sys_fault.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Both 64-digit hashes and both 32-digit bases are hex; SHA_B mixes upper and lower case, so the
// reads below show that the reader takes either case.
const std::string SHA_A(64, 'a');
const std::string SHA_B = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string BASE_1(32, '1');
const std::string BASE_2 = "00112233445566778899aabbccddeeff";

// Two releases; the newest has deltas for two bases.
std::string sound_feed() {
  // This is a sound version-1 feed with CRLF line endings. The newest release's FULL_SIZE is
  // 2147483647, the largest size accepted: one more is refused among the unsound cases.
  return "; Update feed\r\n"
         "[FEED]\r\n"
         "VERSION = 1\r\n"
         "[RELEASE]\r\n"
         "MARKER = @:\\UPDATE1.TXT\r\n"
         "TITLE = Zanthor V1.02  \xB8\xFC\xD0\xC2\r\n"
         "FULL = TorvUpd-1-aaaaaaaa.exe\r\n"
         "FULL_SIZE = 5931008\r\n"
         "FULL_SHA256 = " + SHA_A + "\r\n"
         "[RELEASE]\r\n"
         "MARKER = @:\\UPDATE2.TXT\r\n"
         "TITLE = Zanthor V1.03\r\n"
         "FULL = TorvUpd-2-bbbbbbbb.exe\r\n"
         "FULL_SIZE = 2147483647\r\n"
         "FULL_SHA256 = " + SHA_B + "\r\n"
         "DELTA = " + BASE_1 + " TorvUpd-2-11111111.exe 1234 " + SHA_A + "\r\n"
         "DELTA = " + BASE_2 + " TorvUpd-2-22222222.exe 99 " + SHA_B + "\r\n";
}

// Each byte is read from two hex digits with base-16 stoi, so hex must hold at least twice sizeof
// h.bytes characters. For example, BASE_2 gives 0x00, 0x11, 0x22 and so on.
DeltaHash hash_of(const std::string& hex) {
  DeltaHash h{};
  for (size_t i = 0; i < sizeof h.bytes; ++i)
    h.bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return h;
}

// rfind edits the last occurrence only. For "[RELEASE]" that is the newest release's header. A
// missing text records a test failure and returns the text unchanged, so the case goes on with the
// sound feed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.rfind(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The feed functions return 1 when a release was found, 0 for a sound feed with none, and -1 for a
// feed that is not sound.
int32_t newest(const std::string& text, UpdFeedRelease* r) {
  return upd_feed_newest(text.data(), static_cast<int32_t>(text.size()), r);
}

// cfg_free runs here as well as in the URL test, because an ASSERT there can return between
// cfg_load_text and its own cfg_free.
class UpdFeedTest : public KitFixture {
 protected:
  void TearDown() override {
    cfg_free();
    KitFixture::TearDown();
  }
};

TEST_F(UpdFeedTest, ReadsTheNewestReleaseAndItsDeltas) {
  const std::string text = sound_feed();
  UpdFeedRelease r{};
  ASSERT_EQ(newest(text, &r), 1);
  EXPECT_STREQ(r.marker, "@:\\UPDATE2.TXT");
  EXPECT_STREQ(r.title, "Zanthor V1.03");
  EXPECT_STREQ(r.full.name, "TorvUpd-2-bbbbbbbb.exe");
  EXPECT_EQ(r.full.size, INT32_MAX);
  // Byte 0 comes from "01" at the start of SHA_B. Byte 7 comes from the upper-case "EF" at digits
  // 14 and 15.
  EXPECT_EQ(r.full.sha256[0], 0x01);
  EXPECT_EQ(r.full.sha256[7], 0xEF);

  const int32_t len = static_cast<int32_t>(text.size());
  UpdFeedFile f{};
  const DeltaHash b2 = hash_of(BASE_2);
  // The lookup is by base within the newest release. Byte 31 of the delta's hash is SHA_B's final
  // "ef".
  ASSERT_EQ(upd_feed_delta_for(text.data(), len, &b2, &f), 1);
  EXPECT_STREQ(f.name, "TorvUpd-2-22222222.exe");
  EXPECT_EQ(f.size, 99);
  EXPECT_EQ(f.sha256[31], 0xEF);
  const DeltaHash unknown = hash_of(std::string(32, 'f'));
  EXPECT_EQ(upd_feed_delta_for(text.data(), len, &unknown, &f), 0);
  // A base of an older release is no way into the newest one.
  const std::string older = replaced(text, "DELTA = " + BASE_1, "DELTA = " + std::string(32, 'c'));
  const std::string moved = replaced(older, "FULL_SHA256 = " + SHA_A + "\r\n",
                                     "FULL_SHA256 = " + SHA_A + "\r\nDELTA = " + BASE_1 +
                                         " old.exe 5 " + SHA_A + "\r\n");
  const DeltaHash b1 = hash_of(BASE_1);
  EXPECT_EQ(upd_feed_delta_for(moved.data(), static_cast<int32_t>(moved.size()), &b1, &f), 0);

  UpdFeedRelease all[4];
  // Releases come back in file order, oldest first. The return is the total in the feed, and at
  // most the given capacity is filled.
  ASSERT_EQ(upd_feed_releases(text.data(), len, all, 4), 2);
  EXPECT_STREQ(all[0].marker, "@:\\UPDATE1.TXT");
  EXPECT_STREQ(all[0].title, "Zanthor V1.02  \xB8\xFC\xD0\xC2");
  EXPECT_EQ(upd_feed_releases(text.data(), len, all, 1), 2);  // counts past capacity
}

TEST_F(UpdFeedTest, AFeedWithoutReleasesHasNoNewest) {
  const std::string text = "[FEED]\r\nVERSION = 1\r\n";
  UpdFeedRelease r{};
  EXPECT_EQ(newest(text, &r), 0);
  // A null array with capacity 0 only counts the releases.
  EXPECT_EQ(upd_feed_releases(text.data(), static_cast<int32_t>(text.size()), nullptr, 0), 0);
}

TEST_F(UpdFeedTest, UnsoundFeedsAreRefused) {
  struct Case {
    const char* what;
    std::string from;
    std::string to;
  };
  const std::string delta2 = "DELTA = " + BASE_2 + " TorvUpd-2-22222222.exe 99 " + SHA_B;
  // Each case makes one edit to the sound feed. The edit to "delta of one base twice" gives the
  // newest release two BASE_1 deltas.
  const Case cases[] = {
      {"no FEED section", "[FEED]", "[FEEDS]"},
      {"another version", "VERSION = 1", "VERSION = 2"},
      {"version not decimal", "VERSION = 1", "VERSION = 0x1"},
      {"version twice", "VERSION = 1", "VERSION = 1\r\nVERSION = 1"},
      {"no version", "VERSION = 1\r\n", ""},
      {"marker missing", "MARKER = @:\\UPDATE2.TXT\r\n", ""},
      {"marker twice", "MARKER = @:\\UPDATE2.TXT", "MARKER = @:\\UPDATE2.TXT\r\nMARKER = @:\\U3.TXT"},
      {"marker not on '@'", "@:\\UPDATE2.TXT", "#:\\UPDATE2.TXT"},
      {"marker too long", "@:\\UPDATE2.TXT", "@:\\" + std::string(37, 'M')},
      {"title missing", "TITLE = Zanthor V1.03\r\n", ""},
      {"title too long", "TITLE = Zanthor V1.03", "TITLE = " + std::string(128, 'T')},
      {"full missing", "FULL = TorvUpd-2-bbbbbbbb.exe\r\n", ""},
      {"full name a path", "TorvUpd-2-bbbbbbbb.exe", "../TorvUpd.exe"},
      {"full name with a backslash", "TorvUpd-2-bbbbbbbb.exe", "a\\b.exe"},
      {"full name hidden", "TorvUpd-2-bbbbbbbb.exe", ".exe"},
      {"full name too long", "TorvUpd-2-bbbbbbbb.exe", std::string(96, 'n')},
      {"size missing", "FULL_SIZE = 2147483647\r\n", ""},
      {"size zero", "FULL_SIZE = 2147483647", "FULL_SIZE = 0"},
      {"size past 31 bits", "FULL_SIZE = 2147483647", "FULL_SIZE = 2147483648"},
      {"size with a sign", "FULL_SIZE = 2147483647", "FULL_SIZE = -5"},
      {"size with a leading zero", "FULL_SIZE = 2147483647", "FULL_SIZE = 0147483647"},
      {"size with text", "FULL_SIZE = 2147483647", "FULL_SIZE = 12 bytes"},
      {"hash missing", "FULL_SHA256 = " + SHA_B + "\r\n", ""},
      {"hash short", "FULL_SHA256 = " + SHA_B, "FULL_SHA256 = " + SHA_B.substr(1)},
      {"hash long", "FULL_SHA256 = " + SHA_B, "FULL_SHA256 = " + SHA_B + "0"},
      {"hash not hex", "FULL_SHA256 = " + SHA_B, "FULL_SHA256 = g" + SHA_B.substr(1)},
      {"delta base short", delta2, "DELTA = " + BASE_2.substr(2) + " d.exe 99 " + SHA_B},
      {"delta base not hex", delta2, "DELTA = x" + BASE_2.substr(1) + " d.exe 99 " + SHA_B},
      {"delta without hash", delta2, "DELTA = " + BASE_2 + " d.exe 99"},
      {"delta with two blanks", delta2, "DELTA = " + BASE_2 + "  d.exe 99 " + SHA_B},
      {"delta name a path", delta2, "DELTA = " + BASE_2 + " a/d.exe 99 " + SHA_B},
      {"delta size zero", delta2, "DELTA = " + BASE_2 + " d.exe 0 " + SHA_B},
      {"delta with a field more", delta2, delta2 + " x"},
      {"delta of one base twice", delta2, "DELTA = " + BASE_1 + " d.exe 99 " + SHA_B},
      {"empty delta", delta2, "DELTA"},
      {"a value past the reader's room", delta2, delta2 + std::string(200, 'z')},
      // Soundness is the whole feed's, not only the newest release's.
      {"older release broken", "FULL_SIZE = 5931008", "FULL_SIZE = many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = replaced(sound_feed(), c.from, c.to);
    const int32_t len = static_cast<int32_t>(text.size());
    UpdFeedRelease r{};
    // The 0x5A fill and the memcmp after the call show that a refused feed writes nothing into the
    // release.
    std::memset(&r, 0x5A, sizeof r);
    const UpdFeedRelease before = r;
    EXPECT_EQ(newest(text, &r), -1);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    UpdFeedFile f{};
    const DeltaHash b1 = hash_of(BASE_1);
    // All three readers refuse the same feeds, including a broken older release that the newest
    // lookup would not otherwise need.
    EXPECT_EQ(upd_feed_delta_for(text.data(), len, &b1, &f), -1);
    EXPECT_EQ(upd_feed_releases(text.data(), len, nullptr, 0), -1);
  }
  UpdFeedRelease r{};
  EXPECT_EQ(upd_feed_newest(nullptr, 10, &r), -1);
  // One byte more than UPD_FEED_MAX is refused before any parsing, even though spaces alone would
  // hold no error.
  const std::string big(static_cast<size_t>(UPD_FEED_MAX) + 1, ' ');
  EXPECT_EQ(newest(big, &r), -1);
}

TEST_F(UpdFeedTest, AnIncludeInAFeedOpensNoFile) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "counts the primitive calls through the fault seam";
  // The same feed with an include line and with a comment line of its
  // length: a followed include would add at least an open.
  write_file(join("extra.ini"), std::string("#define MAXW 1\r\n"));
  // join places extra.ini in the fixture's folder, so a reader that followed the include would
  // find a real file to open.
  const std::string line = "#include " + join("extra.ini") + "\r\n";
  const std::string with = replaced(sound_feed(), "[RELEASE]", line + "[RELEASE]");
  const std::string without =
      replaced(sound_feed(), "[RELEASE]", ";" + std::string(line.size() - 3, 'x') + "\r\n[RELEASE]");
  ASSERT_EQ(with.size(), without.size());
  int32_t calls[2] = {};
  for (int i = 0; i < 2; ++i) {
    // The fault is armed far past any call this read makes, so the calls are counted but none
    // fails.
    sys_fault_arm(1 << 30);
    UpdFeedRelease r{};
    EXPECT_EQ(newest(i == 0 ? with : without, &r), 1);
    calls[i] = sys_fault_calls();
    sys_fault_arm(0);
  }
  // Equal counts mean the include line cost no extra primitive call.
  EXPECT_EQ(calls[0], calls[1]);
}

TEST_F(UpdFeedTest, AppendedReleasesReadBack) {
  UpdFeedRelease one{};
  std::strcpy(one.marker, "@:\\UPDATE1.TXT");
  std::strcpy(one.title, "Zanthor V1.02  \xB8\xFC\xD0\xC2");
  std::strcpy(one.full.name, "TorvUpd-1-aaaaaaaa.exe");
  one.full.size = 1000;
  std::memset(one.full.sha256, 0xA5, sizeof one.full.sha256);
  std::vector<char> feed(8192);
  // With no old feed (null, 0), append writes a whole new feed. It returns the new length, or -1
  // when refused.
  int32_t n = upd_feed_append(nullptr, 0, &one, nullptr, 0, feed.data(), 8192);
  ASSERT_GT(n, 0);

  UpdFeedRelease two = one;
  std::strcpy(two.marker, "@:\\UPDATE2.TXT");
  std::strcpy(two.full.name, "TorvUpd-2-bbbbbbbb.exe");
  two.full.sha256[31] = 0x01;
  UpdFeedDelta d[2]{};
  d[0].base = hash_of(BASE_1);
  std::strcpy(d[0].file.name, "TorvUpd-2-11111111.exe");
  d[0].file.size = 7;
  d[0].file.sha256[0] = 0xFE;
  d[1].base = hash_of(BASE_2);
  std::strcpy(d[1].file.name, "TorvUpd-2-22222222.exe");
  d[1].file.size = 8;
  std::vector<char> next(8192);
  int32_t m = upd_feed_append(feed.data(), n, &two, d, 2, next.data(), 8192);
  ASSERT_GT(m, n);
  // The old feed's bytes are a prefix of the new one: append never rewrites them.
  EXPECT_EQ(std::memcmp(next.data(), feed.data(), static_cast<size_t>(n)), 0);  // only appended

  UpdFeedRelease all[2];
  ASSERT_EQ(upd_feed_releases(next.data(), m, all, 2), 2);
  // one and two were zeroed before strcpy, so a whole-struct memcmp also needs the reader to zero
  // the bytes after each string.
  EXPECT_EQ(std::memcmp(&all[0], &one, sizeof one), 0);
  EXPECT_EQ(std::memcmp(&all[1], &two, sizeof two), 0);
  UpdFeedFile f{};
  ASSERT_EQ(upd_feed_delta_for(next.data(), m, &d[0].base, &f), 1);
  EXPECT_EQ(std::memcmp(&f, &d[0].file, sizeof f), 0);

  // A feed whose last line ends in LF alone (or nothing) still gets the
  // new release as a section of its own: LF does not end a line for the reader.
  for (const std::string end : {"\n", ""}) {
    std::string text(feed.data(), static_cast<size_t>(n));
    // This drops the feed's final CRLF, so the appended text follows a line ending in "\n" or in
    // nothing.
    text.resize(text.size() - 2);
    text += "\r\nLAST = 1" + end;
    const int32_t k = upd_feed_append(text.data(), static_cast<int32_t>(text.size()), &two, d, 2,
                                      next.data(), 8192);
    ASSERT_GT(k, 0);
    UpdFeedRelease r{};
    ASSERT_EQ(upd_feed_newest(next.data(), k, &r), 1);
    EXPECT_STREQ(r.marker, two.marker);
  }

  // What would not read back as written is refused.
  EXPECT_EQ(upd_feed_append(feed.data(), n, &two, d, 2, next.data(), m), -1);  // no room
  // Two deltas from one base are refused, as the reader refuses them too.
  UpdFeedDelta same[2] = {d[0], d[0]};
  EXPECT_EQ(upd_feed_append(feed.data(), n, &two, same, 2, next.data(), 8192), -1);
  UpdFeedRelease bad = two;
  std::strcpy(bad.full.name, "a b.exe");
  EXPECT_EQ(upd_feed_append(feed.data(), n, &bad, d, 2, next.data(), 8192), -1);
  bad = two;
  // The sound feed opens with a ';' comment line.
  std::strcpy(bad.title, "V2; beta");
  EXPECT_EQ(upd_feed_append(feed.data(), n, &bad, d, 2, next.data(), 8192), -1);
  // The old feed is checked before anything is written: a VERSION of 7 is refused.
  const std::string broken = "[FEED]\r\nVERSION = 7\r\n";
  EXPECT_EQ(upd_feed_append(broken.data(), static_cast<int32_t>(broken.size()), &two, d, 2,
                            next.data(), 8192),
            -1);
}

// The buffers ping-pong. Each append reads feed and writes next, and the swap leaves the newest
// feed in feed. Both buffers are UPD_FEED_MAX bytes, so the whole feed must stay within the
// reader's limit.
TEST_F(UpdFeedTest, AHundredReleasesOfTenBasesFitAndRead) {
  std::vector<char> feed(static_cast<size_t>(UPD_FEED_MAX));
  std::vector<char> next(feed.size());
  int32_t n = 0;
  UpdFeedDelta d[10]{};
  for (int32_t i = 1; i <= 100; ++i) {
    UpdFeedRelease r{};
    std::snprintf(r.marker, sizeof r.marker, "@:\\UPDATE%d.TXT", i);
    std::snprintf(r.title, sizeof r.title, "Zanthor V%d", i);
    std::snprintf(r.full.name, sizeof r.full.name, "TorvUpd-%d-full.exe", i);
    r.full.size = i;
    for (int32_t k = 0; k < 10; ++k) {
      // Byte 0 is the release number and byte 1 is the delta index. No base repeats within a
      // release, and each release's bases differ from every other release's.
      d[k].base.bytes[0] = static_cast<uint8_t>(i);
      d[k].base.bytes[1] = static_cast<uint8_t>(k);
      std::snprintf(d[k].file.name, sizeof d[k].file.name, "TorvUpd-%d-%d.exe", i, k);
      d[k].file.size = 1000 + k;
    }
    n = upd_feed_append(feed.data(), n, &r, d, 10, next.data(), static_cast<int32_t>(next.size()));
    ASSERT_GT(n, 0) << i;
    std::swap(feed, next);
  }
  UpdFeedRelease r{};
  ASSERT_EQ(upd_feed_newest(feed.data(), n, &r), 1);
  EXPECT_STREQ(r.marker, "@:\\UPDATE100.TXT");
  UpdFeedFile f{};
  // After the loop, d holds release 100's deltas; d[9] has base bytes 100 and 9.
  ASSERT_EQ(upd_feed_delta_for(feed.data(), n, &d[9].base, &f), 1);
  EXPECT_STREQ(f.name, "TorvUpd-100-9.exe");
}

TEST_F(UpdFeedTest, AFailedAllocationIsNotSoundAndLeaksNothing) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "needs the fault seam";
  const std::string text = sound_feed();
  // The fault moves one counted call later on each pass. The loop ends on the first pass that
  // makes fewer calls than the armed number, which means the fault was never reached and the read
  // must succeed.
  for (int32_t at = 1;; ++at) {
    SCOPED_TRACE(at);
    sys_fault_arm(at);
    UpdFeedRelease r{};
    const int32_t got = newest(text, &r);
    const int32_t calls = sys_fault_calls();
    sys_fault_arm(0);
    if (calls < at) {
      EXPECT_EQ(got, 1);
      break;
    }
    EXPECT_NE(got, 0);  // never a feed without releases
  }
}

TEST_F(UpdFeedTest, UrlsAndTheirSettings) {
  struct Case {
    const char* url;
    // A null setting means the URL must be refused and the output left as "untouched".
    const char* setting;  // null: refused
  };
  const Case cases[] = {
      {"https://updates.example.com/zanthor/feed.ini", "https:updates.example.com/zanthor/feed.ini"},
      {"http://127.0.0.1:8080/feed.ini", "http:127.0.0.1:8080/feed.ini"},
      {"ftp://example.com/feed.ini", nullptr},
      {"https://example.com/", nullptr},           // no file name
      {"https://example.com", nullptr},            // no path
      {"https:///feed.ini", nullptr},              // no host
      {"https://example.com/a//feed.ini", nullptr},  // "//" would end the value
      {"https://example.com/a;b/feed.ini", nullptr},
      {"https://example.com/feed.ini?x=1", nullptr},
      {"https://example.com/my feed.ini", nullptr},
      {"https://example.com/feed\t.ini", nullptr},
      {"https://example.com/..", nullptr},
      {"HTTPS://example.com/feed.ini", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // "://" becomes ":" in the setting, since "//" would end the value. The second URL case shows
    // that a port stays as it is.
    char setting[HTTP_URL_SIZE];
    std::strcpy(setting, "untouched");
    const int32_t r = upd_feed_url_to_setting(c.url, setting, sizeof setting);
    if (!c.setting) {
      EXPECT_EQ(r, -1);
      EXPECT_STREQ(setting, "untouched");
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_STREQ(setting, c.setting);
    char url[HTTP_URL_SIZE];
    // The setting must turn back into exactly the original URL.
    ASSERT_EQ(upd_feed_url_from_setting(setting, url, sizeof url), 0);
    EXPECT_STREQ(url, c.url);
    // What the configuration reader gives back is the setting as written.
    const std::string ini = std::string("[UPDATE]\r\nFEED = ") + setting + "\r\n";
    // cfg_load_text returns 1 here for the one-section text.
    ASSERT_EQ(cfg_load_text(ini.data(), static_cast<int32_t>(ini.size())), 1);
    char value[HTTP_URL_SIZE];
    ASSERT_NE(cfg_get_text("FEED", 1, cfg_find_section("UPDATE", 1), value, sizeof value), nullptr);
    EXPECT_STREQ(value, c.setting);
    cfg_free();
  }
  // Sixteen bytes are too few for either direction, and the output is then not written.
  char small[16];
  EXPECT_EQ(upd_feed_url_to_setting("https://example.com/feed.ini", small, sizeof small), -1);
  EXPECT_EQ(upd_feed_url_from_setting("https://example.com/feed.ini", small, sizeof small), -1);
  const std::string longest = "https://h/" + std::string(1024 - 11, 'a');
  char big[2048];
  EXPECT_EQ(upd_feed_url_to_setting(longest.c_str(), big, sizeof big), 0);
  EXPECT_EQ(upd_feed_url_to_setting((longest + "a").c_str(), big, sizeof big), -1);
}

}  // namespace
