#include "output/screen_model.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kTabWidth = 8;
// The texts kept for a new layout: enough for the status screen's banner,
// summary and rows, and bounded whatever is drawn.
constexpr std::size_t kDrawnTexts = 64;
constexpr std::size_t kDrawnTextBytes = 4096;

constexpr std::array<char, 4> kBlank = {' ', 0, 0, 0};

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

ScreenModel::ScreenModel(int width, int height) {
  Reshape(width, height);
  drawn_.push_back({0, 0, ""});
}

void ScreenModel::Reshape(int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  int columns = std::min(width_, kStoredColumns);
  int rows = std::min(height_, kStoredRows);
  std::vector<Cell> cells(static_cast<std::size_t>(columns * rows), kBlank);
  for (int r = 0; r < std::min(rows, storedRows_); ++r) {
    for (int c = 0; c < std::min(columns, storedColumns_); ++c) {
      if (!cells_.empty()) cells[static_cast<std::size_t>(r * columns + c)] = *CellAt(c, r);
    }
  }
  cells_ = std::move(cells);
  storedColumns_ = columns;
  storedRows_ = rows;
  column_ = std::min(column_, width_ - 1);
  row_ = std::min(row_, height_ - 1);
}

ScreenModel::Cell* ScreenModel::CellAt(int column, int row) {
  if (column >= storedColumns_ || row >= storedRows_) return nullptr;
  return &cells_[static_cast<std::size_t>(row * storedColumns_ + column)];
}

const ScreenModel::Cell* ScreenModel::CellAt(int column, int row) const {
  if (column >= storedColumns_ || row >= storedRows_) return nullptr;
  return &cells_[static_cast<std::size_t>(row * storedColumns_ + column)];
}

void ScreenModel::Clear() {
  std::fill(cells_.begin(), cells_.end(), kBlank);
  column_ = 0;
  row_ = 0;
  drawn_.clear();
  drawn_.push_back({0, 0, ""});
}

// The text drawn last is complete: an earlier one from the same position that
// it covers (no longer than it) is forgotten, and beyond the bound the oldest
// after the first.
void ScreenModel::EndDrawn() {
  const Drawn& last = drawn_.back();
  if (last.text.empty()) {
    drawn_.pop_back();
    return;
  }
  for (std::size_t i = drawn_.size() - 1; i-- > 0;) {
    const Drawn& earlier = drawn_[i];
    if (earlier.column == last.column && earlier.row == last.row &&
        earlier.text.size() <= last.text.size()) {
      drawn_.erase(drawn_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // The first, the banner and the summary from the top, stays.
  if (drawn_.size() > kDrawnTexts) drawn_.erase(drawn_.begin() + 1);
}

void ScreenModel::MoveTo(int column, int row) {
  column_ = std::clamp(column, 0, width_ - 1);
  row_ = std::clamp(row, 0, height_ - 1);
  EndDrawn();
  drawn_.push_back({column_, row_, ""});
}

// A line feed on the bottom row scrolls the screen up by one row.
void ScreenModel::NextRow() {
  column_ = 0;
  if (row_ + 1 < height_) {
    ++row_;
    return;
  }
  auto rowStart = cells_.begin();
  std::move(rowStart + storedColumns_, cells_.end(), rowStart);
  std::fill(cells_.end() - storedColumns_, cells_.end(), kBlank);
}

void ScreenModel::PutCell(std::string_view glyph, std::string* out) {
  out->append(glyph.data(), glyph.size());
  if (Cell* cell = CellAt(column_, row_)) {
    Cell stored{0, 0, 0, 0};
    std::copy_n(glyph.begin(), std::min(glyph.size(), stored.size()), stored.begin());
    *cell = stored;
  }
  if (++column_ < width_) return;
  // The last column is filled: on to the next row at once, as the console
  // does, where a terminal would wait for the next glyph.
  *out += "\r\n";
  NextRow();
}

std::string ScreenModel::Put(std::string_view text) {
  std::string& kept = drawn_.back().text;
  kept.append(text.substr(0, kDrawnTextBytes - std::min(kDrawnTextBytes, kept.size())));
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      out += c;
      NextRow();
    } else if (c == '\r') {
      out += c;
      column_ = 0;
    } else if (c == '\t') {
      // Blanks up to the next tab stop; a tab that reaches the edge fills the
      // row and ends at column 0 of the next.
      int end = std::min((column_ / kTabWidth + 1) * kTabWidth, width_);
      do {
        PutCell(" ", &out);
      } while (column_ != 0 && column_ < end);
    } else {
      std::size_t length = 1;
      while (i + length < text.size() && IsContinuationByte(text[i + length])) ++length;
      PutCell(text.substr(i, length), &out);
      i += length - 1;
    }
  }
  return out;
}

std::string ScreenModel::Relayout(int width, int height) {
  EndDrawn();
  std::vector<Drawn> texts = std::move(drawn_);
  ScreenModel fresh(width, height);
  for (const Drawn& d : texts) {
    fresh.MoveTo(d.column, d.row);
    fresh.Put(d.text);
  }
  *this = std::move(fresh);
  std::string out = "\x1b[H\x1b[2J";
  for (int r = 0; r < storedRows_; ++r) {
    if (!RowText(r).empty()) out += DrawRow(r);
  }
  return out + CursorTo(column_, row_);
}

std::string ScreenModel::CursorTo(int column, int row) {
  char text[32];
  std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1);
  return text;
}

std::string ScreenModel::DrawRow(int row) const {
  if (row < 0 || row >= storedRows_) return "";
  std::string out = CursorTo(0, row);
  // The terminal's wrap after the last cell waits for a next glyph, which the
  // cursor move cancels.
  for (int c = 0; c < storedColumns_; ++c) {
    const Cell& cell = *CellAt(c, row);
    out.append(cell.data(),
               static_cast<std::size_t>(std::find(cell.begin(), cell.end(), 0) - cell.begin()));
  }
  return out + CursorTo(column_, row_);
}

std::string ScreenModel::RowText(int row) const {
  std::string text;
  if (row < 0 || row >= storedRows_) return text;
  for (int c = 0; c < storedColumns_; ++c) {
    const Cell& cell = *CellAt(c, row);
    text.append(cell.data(),
                static_cast<std::size_t>(std::find(cell.begin(), cell.end(), 0) - cell.begin()));
  }
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}
