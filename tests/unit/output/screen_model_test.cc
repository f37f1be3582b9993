#include "output/screen_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One layout case on a screen of `width` x 6 from (`column`, 0): the bytes a
// terminal gets and where the cursor ends.
struct LayoutCase {
  const char* name;
  int width;
  int column;
  std::string text;
  std::string bytes;
  int endColumn;
  int endRow;
};

TEST(ScreenModelTest, LaysTextOutAsTheConsoleDid) {
  const std::vector<LayoutCase> cases = {
      {"tab to the next stop", 80, 0, "a\tb", "a       b", 9, 0},
      {"tab on a stop moves a whole stop", 80, 8, "\tx", "        x", 17, 0},
      {"tab that reaches the edge ends on the next row", 20, 17, "\tx", "   \r\nx", 1, 1},
      {"tab that would cross the edge", 20, 13, "\t\tx",
       "   "
       "    \r\nx",
       1, 1},
      {"last column filled: next row at once", 10, 8, "ab", "ab\r\n", 0, 1},
      {"line feed right after a full row leaves an empty row", 10, 8, "ab\n", "ab\r\n\n", 0, 2},
      {"a UTF-8 arrow is one cell", 80, 1, "\xE2\x86\x91x", "\xE2\x86\x91x", 3, 0},
      {"an escaped byte is four cells", 80, 0, "\\x1b", "\\x1b", 4, 0},
      {"CR and LF return to column 0", 80, 5, "ab\rc\nd", "ab\rc\nd", 1, 1},
  };
  for (const LayoutCase& c : cases) {
    ScreenModel screen(c.width, 6);
    screen.MoveTo(c.column, 0);
    EXPECT_EQ(c.bytes, screen.Put(c.text)) << c.name;
    EXPECT_EQ(c.endColumn, screen.column()) << c.name;
    EXPECT_EQ(c.endRow, screen.row()) << c.name;
  }
}

TEST(ScreenModelTest, KeepsTheCellsAndDrawsARowAgainOverItsWholeWidth) {
  ScreenModel screen(12, 4);
  screen.MoveTo(1, 1);
  screen.Put("\xE2\x86\x92\tsize :  7");  // the tab reaches column 8
  screen.MoveTo(0, 1);
  screen.Put("X");
  EXPECT_EQ("X\xE2\x86\x92      size", screen.RowText(1));
  EXPECT_EQ(" :  7", screen.RowText(2));  // wrapped at the width
  EXPECT_EQ("\x1b[2;1HX\xE2\x86\x92      size\x1b[2;2H", screen.DrawRow(1));
}

TEST(ScreenModelTest, ALineFeedOnTheBottomRowScrollsAndMovesAreClamped) {
  ScreenModel screen(10, 3);
  screen.Put("one\ntwo\nthree\nfour");
  EXPECT_EQ("two", screen.RowText(0));
  EXPECT_EQ("four", screen.RowText(2));
  screen.MoveTo(25, 40);
  EXPECT_EQ(9, screen.column());
  EXPECT_EQ(2, screen.row());
  screen.Clear();
  EXPECT_EQ("", screen.RowText(2));
  EXPECT_EQ(0, screen.row());
}

}  // namespace
