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

// After a size change everything drawn since the clear is laid out again at
// the new width, each text from where it was drawn, later ones over earlier.
TEST(ScreenModelTest, RelayoutDrawsTheWholeScreenAgainAtTheNewWidth) {
  ScreenModel screen(80, 30);
  screen.Put("banner\nsummary\n");
  screen.MoveTo(1, 14);
  screen.Put("X\tpacket size :  300    ");
  screen.MoveTo(1, 14);
  screen.Put("Y");
  screen.MoveTo(0, 19);
  screen.Put("outcome");
  const std::string bytes = screen.Relayout(20, 30);
  EXPECT_EQ(0u, bytes.find("\x1b[H\x1b[2J"));
  EXPECT_EQ("banner", screen.RowText(0));
  EXPECT_EQ("summary", screen.RowText(1));
  EXPECT_EQ(" Y      packet size", screen.RowText(14));  // the tab to column 8, the wrap at 20
  EXPECT_EQ(":  300", screen.RowText(15));
  EXPECT_EQ("outcome", screen.RowText(19));
  EXPECT_EQ(7, screen.column());  // the cursor after the last text
  EXPECT_EQ(19, screen.row());
  EXPECT_NE(std::string::npos, bytes.find("outcome"));
}

// The cells kept do not follow the reported size: beyond them the model
// still knows the cursor, and draws nothing.
TEST(ScreenModelTest, AHugeWindowKeepsTheCellsOfTheLayoutOnly) {
  ScreenModel screen(65535, 65535);
  screen.MoveTo(1, 14);
  screen.Put("packet");
  EXPECT_EQ(" packet", screen.RowText(14));
  screen.MoveTo(65000, 65000);
  screen.Put("far");
  EXPECT_EQ(65003, screen.column());
  EXPECT_EQ("", screen.RowText(65000));
  EXPECT_EQ("", screen.DrawRow(65000));
  EXPECT_LE(screen.DrawRow(14).size(), static_cast<std::size_t>(ScreenModel::kStoredColumns) + 32);
}

}  // namespace
