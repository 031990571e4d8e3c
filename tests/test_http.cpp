// kit/http.h against the real test server (nginx behind the fault proxy of
// tests/support/http_server.py); the same file runs natively (libcurl) and
// under Wine (WinINet).
#include "kit/http.h"

#include "kit/sys.h"
#include "kit/sys_fault.h"
#include "tests/support/http_site.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Collects what the progress callback reports; last_total and monotonic are overwritten or cleared
// by record on every call, so after a transfer they describe the last call and the whole sequence.
struct Progress {
  std::vector<int64_t> done;
  int64_t last_total = -2;
  int64_t cancel_from = -1;  // cancel at the first call with done >= this
  bool monotonic = true;
};

// Progress callback: context must point at a Progress. A value that drops below the previous one
// clears monotonic for good. A nonzero return asks for cancellation; with cancel_from 16000, calls
// at 8000 return 0 and the first call at 16000 or more returns 1. The default cancel_from of -1
// never cancels.
int32_t record(void* context, int64_t done, int64_t total) {
  auto* p = static_cast<Progress*>(context);
  if (!p->done.empty() && done < p->done.back()) p->monotonic = false;
  p->done.push_back(done);
  p->last_total = total;
  return (p->cancel_from >= 0 && done >= p->cancel_from) ? 1 : 0;
}

// Deterministic bytes from a linear congruential step, keeping bits 16 to 23 of each state. Equal
// seeds give equal contents, so seed 7 (the served file) and seed 9 (a stale part) differ.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// 100000 bytes make a cut every 30000 bytes take four requests: 30000, 60000, 90000, then the last
// 10000.
constexpr size_t DATA_SIZE = 100000;

class HttpTest : public KitFixture {
 protected:
  void SetUp() override {
    KitFixture::SetUp();
    part_ = join("TorvUpd.part");
    // The part path is set before the skip so TearDown and every member see a defined path even
    // when the test is skipped.
    if (!site_.ok()) GTEST_SKIP() << "no test HTTP server (run through CTest: fixture http_server)";
    data_ = pattern(DATA_SIZE, 7);
    // pkg.bin is rewritten for every test, so each test starts from the same served contents.
    write_file(site_.file("pkg.bin"), data_);
    // Short timeouts make failing connections end in seconds; tests that need other values set
    // their own.
    http_set_timeouts(5000, 5000);
  }
  void TearDown() override {
    // Restores 15000 and 30000 so timeouts shortened here do not carry over past this fixture.
    http_set_timeouts(15000, 30000);
    KitFixture::TearDown();
  }

  int32_t download(const std::string& url, Progress* p = nullptr, int64_t max_size = 1 << 30) {
    // Reset so a size left by an earlier call cannot satisfy a later check. validator_ and part_
    // are members, so consecutive calls within one test resume from what the previous call left.
    size_ = -1;
    return http_download(url.c_str(), part_.c_str(), validator_, HTTP_VALIDATOR_SIZE, max_size,
                         &size_, p ? record : nullptr, p);
  }

  HttpSite site_;
  Bytes data_;
  std::string part_;
  // An empty string means no validator; a successful or partial download fills it and the next
  // download sends it back.
  char validator_[HTTP_VALIDATOR_SIZE] = "";
  int64_t size_ = -1;
};

TEST(HttpUrlTest, SiblingUrlTakesBaseFolderAndPlainNamesOnly) {
  struct Case {
    const char* base;
    const char* name;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"http://h/game/feed.cfg", "a.exe", "http://h/game/a.exe"},
      {"https://h:8080/a/b/feed.cfg?x=1/2#f", "p.exe", "https://h:8080/a/b/p.exe"},
      {"http://h/feed.cfg", "p.exe", "http://h/p.exe"},
      {"http://h", "p.exe", "http://h/p.exe"},
      {"http://h/dir/", "p.exe", "http://h/dir/p.exe"},
      {"http://h/f", "a/b", nullptr},
      {"http://h/f", "a\\b", nullptr},
      {"http://h/f", "..", nullptr},
      {"http://h/f", "a..b", nullptr},
      {"http://h/f", "a?b", nullptr},
      {"http://h/f", "a#b", nullptr},
      {"http://h/f", "a b", nullptr},
      {"http://h/f", "", nullptr},
      {"not a url", "a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.name);
    char dst[64];
    // Filling with 'x' shows whether a refused call wrote anything: the first byte must still be
    // 'x'.
    std::memset(dst, 'x', sizeof dst);
    const int32_t r = http_sibling_url(c.base, c.name, dst, sizeof dst);
    // The name replaces the last path segment of the base; the query and fragment are dropped, and
    // a base without a path gets "/" added.
    if (c.want) {
      ASSERT_EQ(r, 0);
      EXPECT_STREQ(dst, c.want);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(dst[0], 'x');
    }
  }
  // Exactly fitting and one byte short.
  char small[16];
  EXPECT_EQ(http_sibling_url("http://h/f", "abcd.e", small, 16), 0);
  EXPECT_STREQ(small, "http://h/abcd.e");
  EXPECT_EQ(http_sibling_url("http://h/f", "abcd.e", small, 15), -1);
}

TEST(HttpUrlTest, CallsRefuseWhatIsNotAnHttpUrl) {
  const std::string too_long = "http://h/" + std::string(HTTP_URL_SIZE, 'a');
  const char* urls[] = {"ftp://h/x", "file:///etc/passwd", "h/x", "http://", "http:///x",
                        "http://h/a b", "http://h/a\r\nX: y", too_long.c_str()};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    uint8_t buf[16];
    int32_t size = -1;
    EXPECT_EQ(http_get(url, buf, sizeof buf, &size, nullptr, nullptr), HTTP_BAD_URL);
    char validator[HTTP_VALIDATOR_SIZE] = "";
    EXPECT_EQ(http_download(url, "never.part", validator, HTTP_VALIDATOR_SIZE, 100, nullptr,
                            nullptr, nullptr),
              HTTP_BAD_URL);
    // A refused URL must fail before the part file is created.
    EXPECT_FALSE(file_exists("never.part"));
  }
}

TEST_F(HttpTest, GetFetchesTheWholeBodyWithRisingProgress) {
  // The same checks run through the fault proxy and directly against the server.
  for (const std::string& url : {site_.url("pkg.bin"), site_.direct_url("pkg.bin")}) {
    SCOPED_TRACE(url);
    // Ten spare bytes: the reported size must come from the response, not from the capacity.
    Bytes got(DATA_SIZE + 10);
    int32_t size = -1;
    Progress p;
    ASSERT_EQ(http_get(url.c_str(), got.data(), static_cast<int32_t>(got.size()), &size, record, &p),
              HTTP_OK);
    ASSERT_EQ(size, static_cast<int32_t>(DATA_SIZE));
    got.resize(DATA_SIZE);
    EXPECT_EQ(got, data_);
    EXPECT_TRUE(p.monotonic);
    // At least two calls, so progress was reported during the transfer and not only at the end.
    ASSERT_GE(p.done.size(), 2u);
    EXPECT_EQ(p.done.back(), static_cast<int64_t>(DATA_SIZE));
    EXPECT_EQ(p.last_total, static_cast<int64_t>(DATA_SIZE));
  }
  // A redirect is followed; an exactly fitting buffer is enough.
  std::string moved = site_.direct_url("pkg.bin");
  moved.insert(moved.find('/', 7), "/_redirect");
  Bytes exact(DATA_SIZE);
  int32_t size = -1;
  ASSERT_EQ(http_get(moved.c_str(), exact.data(), static_cast<int32_t>(DATA_SIZE), &size, nullptr, nullptr),
            HTTP_OK);
  EXPECT_EQ(exact, data_);
}

// Each case is one failure mode; size must stay -1 whatever failed. The capacity cases are one
// byte short with and without range support; cancel_from 1 cancels at the first progress past one
// byte.
TEST_F(HttpTest, GetReportsEachFailureAsItsOwnResult) {
  struct Case {
    std::string url;
    int32_t capacity;
    int64_t cancel_from;
    int32_t want;
  } cases[] = {
      {site_.url("missing.bin"), 1 << 20, -1, HTTP_NOT_FOUND},
      {site_.url("pkg.bin", "cut=5000"), 1 << 20, -1, HTTP_NETWORK},
      {site_.url("pkg.bin", "503x1"), 1 << 20, -1, HTTP_NETWORK},
      {HttpSite::refused_url(), 1 << 20, -1, HTTP_NETWORK},
      {site_.url("pkg.bin"), static_cast<int32_t>(DATA_SIZE - 1), -1, HTTP_TOO_LARGE},
      {site_.url("pkg.bin", "norange"), static_cast<int32_t>(DATA_SIZE - 1), -1, HTTP_TOO_LARGE},
      {site_.url("pkg.bin"), 1 << 20, 1, HTTP_CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Bytes buf(static_cast<size_t>(c.capacity));
    int32_t size = -1;
    Progress p;
    p.cancel_from = c.cancel_from;
    EXPECT_EQ(http_get(c.url.c_str(), buf.data(), c.capacity, &size, record, &p), c.want);
    EXPECT_EQ(size, -1);
  }
}

TEST_F(HttpTest, DownloadFetchesTheWholeFileAndKeepsTheValidator) {
  Progress p;
  ASSERT_EQ(download(site_.url("pkg.bin"), &p), HTTP_OK);
  EXPECT_EQ(size_, static_cast<int64_t>(DATA_SIZE));
  EXPECT_EQ(read_file(part_), data_);
  EXPECT_NE(validator_[0], '\0');
  EXPECT_TRUE(p.monotonic);
  EXPECT_EQ(p.done.back(), static_cast<int64_t>(DATA_SIZE));
  EXPECT_EQ(p.last_total, static_cast<int64_t>(DATA_SIZE));

  // The part already whole: the server answers 416 and nothing is sent again.
  const int64_t before = site_.bytes_served();
  ASSERT_EQ(download(site_.url("pkg.bin")), HTTP_OK);
  EXPECT_EQ(size_, static_cast<int64_t>(DATA_SIZE));
  EXPECT_EQ(site_.bytes_served(), before);
  EXPECT_EQ(read_file(part_), data_);
}

TEST_F(HttpTest, DownloadResumesWhereACutStoppedIt) {
  // With an ETag, and with only a Last-Modified date to condition on. Each
  // request is cut after 30000 bytes: four rounds, no byte fetched twice.
  for (const std::string via : {"", "noetag/"}) {
    SCOPED_TRACE(via);
    (void)sys_delete(part_.c_str());
    validator_[0] = '\0';
    const int64_t before = site_.bytes_served();
    int32_t r = HTTP_NETWORK;
    int rounds = 0;
    // rounds ends at 4: the fourth request succeeds, and the loop's ++rounds still runs once
    // before the condition stops it.
    for (; rounds < 6 && r != HTTP_OK; ++rounds) {
      r = download(site_.url("pkg.bin", via + "cut=30000"));
      if (r != HTTP_OK) {
        EXPECT_EQ(r, HTTP_NETWORK);
        // After round k the part holds 30000 × (k + 1) bytes; for example, 60000 after the second
        // round.
        EXPECT_EQ(read_file(part_).size(),
                  std::min(DATA_SIZE, size_t{30000} * static_cast<size_t>(rounds + 1)));
        EXPECT_NE(validator_[0], '\0');
      }
    }
    ASSERT_EQ(r, HTTP_OK);
    EXPECT_EQ(rounds, 4);
    EXPECT_EQ(read_file(part_), data_);
    // A resumed request fetches only what is missing, so all rounds together send exactly the file
    // size.
    EXPECT_EQ(site_.bytes_served() - before, static_cast<int64_t>(DATA_SIZE));
  }
}

TEST_F(HttpTest, DownloadStartsOverWhenThePartIsNotResumable) {
  // A validator of another file: If-Range fails and the whole file comes.
  write_file(part_, pattern(40000, 9));
  // A quoted ETag-like string that the server will not match, so the conditional range is refused.
  std::strcpy(validator_, "\"not-this-file\"");
  ASSERT_EQ(download(site_.url("pkg.bin")), HTTP_OK);
  EXPECT_EQ(read_file(part_), data_);

  // No validator: nothing is resumed even when the server could.
  write_file(part_, pattern(40000, 9));
  validator_[0] = '\0';
  ASSERT_EQ(download(site_.url("pkg.bin")), HTTP_OK);
  EXPECT_EQ(read_file(part_), data_);

  // A part longer than the file under the same validator: from zero again.
  Bytes longer = data_;
  // The 500 extra bytes are filled with 1, so the part is longer than the served file.
  longer.resize(DATA_SIZE + 500, 1);
  write_file(part_, longer);
  ASSERT_EQ(download(site_.url("pkg.bin")), HTTP_OK);
  EXPECT_EQ(read_file(part_), data_);
}

TEST_F(HttpTest, DownloadRestartsFromZeroWhereRangesAreNotServed) {
  ASSERT_EQ(download(site_.url("pkg.bin", "norange/cut=30000")), HTTP_NETWORK);
  EXPECT_EQ(read_file(part_).size(), 30000u);
  ASSERT_EQ(download(site_.url("pkg.bin", "norange")), HTTP_OK);
  EXPECT_EQ(read_file(part_), data_);
  // 30000 from the cut request plus a full 100000, because without ranges the second download
  // starts again at zero.
  EXPECT_EQ(site_.bytes_served(), static_cast<int64_t>(30000 + DATA_SIZE));
}

TEST_F(HttpTest, DownloadFailuresKeepThePartForTheNextRun) {
  ASSERT_EQ(download(site_.url("pkg.bin", "cut=20000")), HTTP_NETWORK);
  // The validator left by the cut run; it must survive every failure below.
  const std::string kept = validator_;
  struct Case {
    std::string url;
    int32_t want;
  } cases[] = {
      {site_.url("pkg.bin", "503x1"), HTTP_NETWORK},
      {HttpSite::refused_url(), HTTP_NETWORK},
      {site_.url("gone.bin"), HTTP_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(download(c.url), c.want);
    // No failure may shorten or delete the 20000 bytes already saved.
    EXPECT_EQ(read_file(part_).size(), 20000u);
  }
  // A refused connection says nothing about the file: the validator stays.
  EXPECT_EQ(download(HttpSite::refused_url()), HTTP_NETWORK);
  EXPECT_EQ(kept, validator_);
  // The 503 was for one request only, and what came before is not fetched again.
  ASSERT_EQ(download(site_.url("pkg.bin", "503x1")), HTTP_OK);
  EXPECT_EQ(read_file(part_), data_);
  // 20000 from the first cut plus the 80000 the resumed request adds, with nothing refetched.
  EXPECT_EQ(site_.bytes_served(), static_cast<int64_t>(DATA_SIZE));
}

TEST_F(HttpTest, StalledDownloadEndsAtTheReceiveTimeOutKeepingItsBytes) {
  // A one-second receive timeout ends the stalled requests below quickly.
  http_set_timeouts(5000, 1000);
  // A server that never answers, for the feed and for a package.
  uint8_t buf[16];
  int32_t size = -1;
  EXPECT_EQ(http_get(site_.url("pkg.bin", "hang").c_str(), buf, sizeof buf, &size, nullptr, nullptr),
            HTTP_NETWORK);
  EXPECT_EQ(download(site_.url("pkg.bin", "hang")), HTTP_NETWORK);

  // The server sends 20000 bytes and then goes silent; the timeout ends the request and those
  // bytes stay in the part.
  ASSERT_EQ(download(site_.url("pkg.bin", "stall=20000")), HTTP_NETWORK);
  EXPECT_EQ(read_file(part_).size(), 20000u);
  ASSERT_EQ(download(site_.url("pkg.bin")), HTTP_OK);
  EXPECT_EQ(read_file(part_), data_);
}

TEST_F(HttpTest, CancelIsSeenAsSoonAsBytesMove) {
  Progress p;
  p.cancel_from = 16000;
  // The stall starts at 20000 bytes, so the cancel must be seen while bytes still move, leaving
  // between 16000 and 20000 in the part.
  ASSERT_EQ(download(site_.url("pkg.bin", "stall=20000"), &p), HTTP_CANCELLED);
  const size_t kept = read_file(part_).size();
  EXPECT_GE(kept, 16000u);
  EXPECT_LE(kept, 20000u);
  ASSERT_EQ(download(site_.url("pkg.bin")), HTTP_OK);
  EXPECT_EQ(read_file(part_), data_);
}

#ifdef _WIN32
// Registered disabled on Windows so the test name still appears in both builds.
TEST_F(HttpTest, DISABLED_CancelDuringASilentStallNativeOnly) {}
#else
// Only libcurl calls back while no byte moves; under Wine the caller
// abandons its worker thread instead.
TEST_F(HttpTest, CancelDuringASilentStallNativeOnly) {
  // A 20000 ms receive timeout is longer than needed, so the cancel from the first callback
  // (cancel_from 0) must end the silent stall.
  http_set_timeouts(5000, 20000);
  Progress p;
  p.cancel_from = 0;
  ASSERT_EQ(download(site_.url("pkg.bin", "stall=0"), &p), HTTP_CANCELLED);
}
#endif

TEST_F(HttpTest, TooLargeDownloadLeavesNoPart) {
  for (const char* fault : {"", "norange"}) {
    SCOPED_TRACE(fault);
    // One byte under the file size fails whether the size is announced with or without range
    // support, and no part may remain.
    ASSERT_EQ(download(site_.url("pkg.bin", fault), nullptr, DATA_SIZE - 1), HTTP_TOO_LARGE);
    EXPECT_FALSE(file_exists(part_));
  }
  // A max_size equal to the file size is allowed.
  ASSERT_EQ(download(site_.url("pkg.bin"), nullptr, DATA_SIZE), HTTP_OK);
}

TEST_F(HttpTest, UnwritablePartIsALocalFailure) {
  // The folder does not exist, so the part cannot be opened for writing.
  part_ = join("no-such-folder\\TorvUpd.part");
  EXPECT_EQ(download(site_.url("pkg.bin")), HTTP_LOCAL);
}

TEST_F(HttpTest, EveryFailingFileCallIsLocalAndLeaksNothing) {
  if (!sys_fault_seam_built) GTEST_SKIP() << "fault seam not built";
#ifdef TORV_FAULT_SEAM
  // Each round arms the seam with n and runs a clean download; every failure that is reached must
  // come back as HTTP_LOCAL. When a download succeeds after fewer than n calls, every call
  // position has been tried and the loop stops; ASSERT_LT caps it at 200 rounds.
  for (int32_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    (void)sys_delete(part_.c_str());
    validator_[0] = '\0';
    sys_fault_arm(n);
    const int32_t r = download(site_.url("pkg.bin"));
    const int32_t calls = sys_fault_calls();
    // The seam is disarmed before the checks, so read_file and the next round's setup run
    // normally.
    sys_fault_arm(0);
    if (r == HTTP_OK) {
      EXPECT_EQ(read_file(part_), data_);
      if (calls < n) break;  // the failure was never reached
    } else {
      ASSERT_EQ(r, HTTP_LOCAL);
    }
    ASSERT_LT(n, 200);
  }
#endif
}

}  // namespace
