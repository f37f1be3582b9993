#include "output/screen_model.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kTabWidth = 8;

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

ScreenModel::ScreenModel(int width, int height) : width_(1), height_(1) {
  Resize(width, height);
}

void ScreenModel::Resize(int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  cells_.resize(static_cast<std::size_t>(height_));
  for (std::vector<std::string>& row : cells_) row.resize(static_cast<std::size_t>(width_), " ");
  column_ = std::min(column_, width_ - 1);
  row_ = std::min(row_, height_ - 1);
}

void ScreenModel::Clear() {
  for (std::vector<std::string>& row : cells_) std::fill(row.begin(), row.end(), " ");
  column_ = 0;
  row_ = 0;
}

void ScreenModel::MoveTo(int column, int row) {
  column_ = std::clamp(column, 0, width_ - 1);
  row_ = std::clamp(row, 0, height_ - 1);
}

// A line feed on the bottom row scrolls the screen up by one row.
void ScreenModel::NextRow() {
  column_ = 0;
  if (row_ + 1 < height_) {
    ++row_;
    return;
  }
  cells_.erase(cells_.begin());
  cells_.emplace_back(static_cast<std::size_t>(width_), " ");
}

void ScreenModel::PutCell(std::string glyph, std::string* out) {
  *out += glyph;
  cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] = std::move(glyph);
  if (++column_ < width_) return;
  // The last column is filled: on to the next row at once, as the console
  // does, where a terminal would wait for the next glyph.
  *out += "\r\n";
  NextRow();
}

std::string ScreenModel::Put(std::string_view text) {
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
      std::string glyph(1, c);
      while (i + 1 < text.size() && IsContinuationByte(text[i + 1])) glyph += text[++i];
      PutCell(std::move(glyph), &out);
    }
  }
  return out;
}

std::string ScreenModel::CursorTo(int column, int row) {
  char text[32];
  std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1);
  return text;
}

std::string ScreenModel::DrawRow(int row) const {
  if (row < 0 || row >= height_) return "";
  std::string out = CursorTo(0, row);
  // The terminal's wrap after the last cell waits for a next glyph, which the
  // cursor move cancels.
  for (const std::string& cell : cells_[static_cast<std::size_t>(row)]) out += cell;
  return out + CursorTo(column_, row_);
}

std::string ScreenModel::RowText(int row) const {
  std::string text;
  if (row < 0 || row >= height_) return text;
  for (const std::string& cell : cells_[static_cast<std::size_t>(row)]) text += cell;
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}
