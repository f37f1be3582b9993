// What the program has drawn on a terminal, cell by cell, laid out as the
// console it was made for lays out text: a tab is blanks up to the next
// multiple of eight columns, and text wraps at the width at once. Put returns
// the bytes that draw a text that way on a terminal, where a tab only moves
// the cursor and the wrap waits for the next glyph. The model can draw rows
// again (after output was dropped) and knows where the cursor is.
#ifndef BRINDLEWAGONER_OUTPUT_SCREEN_MODEL_H_
#define BRINDLEWAGONER_OUTPUT_SCREEN_MODEL_H_

#include <string>
#include <string_view>
#include <vector>

class ScreenModel {
 public:
  ScreenModel(int width, int height);

  // A new size; the cells keep what fits.
  void Resize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  int column() const { return column_; }
  int row() const { return row_; }

  // Every cell blank, the cursor home.
  void Clear();
  // The cursor to (column, row), clamped to the screen, as a terminal does.
  void MoveTo(int column, int row);
  // Lays out `text` from the cursor on (a line feed and a CR return to column
  // 0; a UTF-8 character is one cell) and returns the bytes that draw it.
  std::string Put(std::string_view text);
  // The bytes that draw `row` again from column 0 over the whole width, then
  // leave the cursor where it was.
  std::string DrawRow(int row) const;
  // The cursor-position sequence for (column, row).
  static std::string CursorTo(int column, int row);
  // The text of `row`, blanks at the end removed (tests).
  std::string RowText(int row) const;

 private:
  void NextRow();
  void PutCell(std::string glyph, std::string* out);

  int width_;
  int height_;
  int column_ = 0;
  int row_ = 0;
  std::vector<std::vector<std::string>> cells_;  // [row][column], one glyph each
};

#endif  // BRINDLEWAGONER_OUTPUT_SCREEN_MODEL_H_
