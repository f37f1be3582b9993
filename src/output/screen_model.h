// What the program has drawn on a terminal, laid out as the console it was
// made for lays out text: a tab is blanks up to the next multiple of eight
// columns, and text wraps at the width at once. Put returns the bytes that
// draw a text that way on a terminal, where a tab only moves the cursor and
// the wrap waits for the next glyph. The model knows where the cursor is and
// can draw rows again (after output was dropped). It keeps the cells of the
// first kStoredRows rows and kStoredColumns columns only, whatever size the
// terminal reports; beyond them the terminal shows what it shows. It also
// keeps, bounded, the texts drawn since the last Clear, each at the position
// it was drawn at, so that after a size change the whole screen can be laid
// out again at the new width.
#ifndef BRINDLEWAGONER_OUTPUT_SCREEN_MODEL_H_
#define BRINDLEWAGONER_OUTPUT_SCREEN_MODEL_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

class ScreenModel {
 public:
  // The status screen's 30 rows, and more columns than it needs.
  static constexpr int kStoredRows = 30;
  static constexpr int kStoredColumns = 400;

  ScreenModel(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int column() const { return column_; }
  int row() const { return row_; }

  // Every cell blank, the cursor home, the texts forgotten.
  void Clear();
  // The cursor to (column, row), clamped to the screen, as a terminal does.
  void MoveTo(int column, int row);
  // Lays out `text` from the cursor on (a line feed and a CR return to column
  // 0; a UTF-8 character is one cell) and returns the bytes that draw it.
  std::string Put(std::string_view text);
  // The bytes that draw `row` again from column 0 over the stored width, then
  // leave the cursor where it was.
  std::string DrawRow(int row) const;
  // A new size, the texts laid out again at it, and the bytes that clear the
  // terminal and draw the whole screen anew.
  std::string Relayout(int width, int height);
  // The cursor-position sequence for (column, row).
  static std::string CursorTo(int column, int row);
  // The text of `row`, blanks at the end removed (tests).
  std::string RowText(int row) const;

 private:
  using Cell = std::array<char, 4>;  // one glyph, its bytes, 0 after them
  // One text drawn from a position.
  struct Drawn {
    int column;
    int row;
    std::string text;
  };

  void NextRow();
  void PutCell(std::string_view glyph, std::string* out);
  Cell* CellAt(int column, int row);
  const Cell* CellAt(int column, int row) const;
  void Reshape(int width, int height);
  void EndDrawn();

  int width_ = 1;
  int height_ = 1;
  int storedColumns_ = 1;
  int storedRows_ = 1;
  int column_ = 0;
  int row_ = 0;
  std::vector<Cell> cells_;  // storedRows_ x storedColumns_
  std::vector<Drawn> drawn_;
};

#endif  // BRINDLEWAGONER_OUTPUT_SCREEN_MODEL_H_
