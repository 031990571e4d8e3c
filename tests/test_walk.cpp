// Wildcards in command-line paths: what walk_expand gives for a pattern,
// written as the pattern writes its folder.
#include "kit/sys.h"
#include "kit/walk.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Each test gets a folder with three .csv names, x.txt and an empty folder sub. "T1.CSV" is in
// capitals, so a match on it shows that letters are compared without regard to case.
class WalkTest : public KitFixture {
 protected:
  void SetUp() override {
    KitFixture::SetUp();
    for (const char* f : {"t01.csv", "t02.csv", "T1.CSV", "x.txt"}) write_file(join(f), f);
    ASSERT_EQ(sys_mkdir(join("sub").c_str()), 0);
  }

  // What walk_expand gives for pattern, sorted, and its count.
  std::vector<std::string> expand(const std::string& pattern, int32_t* count) {
    // The lambda adds each path walk_expand reports to out through context. The function's own
    // return value goes to *count.
    std::vector<std::string> out;
    *count = walk_expand(
        pattern.c_str(),
        [](void* context, const char* path) { static_cast<std::vector<std::string>*>(context)->push_back(path); },
        &out);
    // std::sort orders by bytes, so "T1.CSV" comes before "t01.csv" and "sub" before "t01.csv", as
    // the expected lists are written.
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST_F(WalkTest, ExpandGivesEachMatchUnderThePatternsOwnFolder) {
  const std::string d = dir();
  struct Case {
    std::string pattern;
    std::vector<std::string> expected;
  } cases[] = {
      {d + "\\t0?.csv", {d + "\\t01.csv", d + "\\t02.csv"}},
      {d + "/*.csv", {d + "/T1.CSV", d + "/t01.csv", d + "/t02.csv"}},  // letters without regard to case
      {d + "\\*", {d + "\\T1.CSV", d + "\\sub", d + "\\t01.csv", d + "\\t02.csv", d + "\\x.txt"}},
      {d + "\\x.txt?", {}},  // '?' never matches the end of a name
      {d + "\\none\\*.csv", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // count starts at -2, so a call that never sets it fails the size check.
    int32_t count = -2;
    EXPECT_EQ(expand(c.pattern, &count), c.expected);
    EXPECT_EQ(count, static_cast<int32_t>(c.expected.size()));
  }
  int32_t count = 0;
  // SYS_MAX_PATH letters plus '*' make the path too long. walk_expand then reports nothing and
  // returns -1 rather than 0.
  EXPECT_TRUE(expand(d + "\\" + std::string(SYS_MAX_PATH, 'a') + "*", &count).empty());
  EXPECT_EQ(count, -1);
}

// Only the part after the last '\\', '/' or ':' decides. A wildcard in a folder part gives 0.
TEST(WalkWildcardTest, OnlyTheLastPartCounts) {
  struct Case {
    const char* path;
    int32_t has;
  } cases[] = {
      {"tables\\t0*.csv", 1}, {"tables/t0?.csv", 1}, {"C:*.csv", 1},
      {"ta*les\\t01.csv", 0}, {"t01.csv", 0},        {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(walk_has_wildcard(c.path), c.has);
  }
}
