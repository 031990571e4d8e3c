// The console's pieces: how a console write is cut into whole lines.
#include "kit/con.h"

#include <gtest/gtest.h>

#include <string>

TEST(ConTest, PiecesEndAtLineEndsOrBetweenCharacters) {
  struct Case {
    const char* what;
    std::string text;
    int32_t max;
    int32_t piece;
  } cases[] = {
      {"all fits", "ab\ncd", 5, 5},
      {"nothing", "", 4, 0},
      {"the lines that fit", "ab\ncd\nef", 7, 6},
      {"a line end just inside", "abc\nd", 4, 4},
      {"one long ASCII line", "abcdefgh\n", 5, 5},
      // A GBK character is never cut, also where its trail byte looks like a lead byte.
      {"long line, character across the cut", "a\xB1\xED\xB1\xED", 4, 3},
      {"trail bytes that look like lead bytes", "\x81\x81\x81\x81x", 3, 2},
      {"a lead byte alone at the cut", "ab\xB1\xED", 3, 2},
      {"no room for one character", "\xB1\xED", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(con_piece(c.text.data(), static_cast<int32_t>(c.text.size()), c.max), c.piece);
  }
}
