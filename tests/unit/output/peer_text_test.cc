#include "output/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PeerTextTest, KeepsPrintableAsciiTabLineFeedAndTheCrOfCrLfOnly) {
  struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"status line", "ICY 200 OK\r\n\tok", "ICY 200 OK\r\n\tok"},
      {"printable edges", " ~\\x41", " ~\\x41"},
      {"escape, bell, NUL, DEL", std::string("\x1b[2J\x07\0x\x7f", 8), "\\x1b[2J\\x07\\x00x\\x7f"},
      {"lone CR", "ERROR - Bad Password\rrelaying", "ERROR - Bad Password\\x0drelaying"},
      {"CR at the end", "no\r", "no\\x0d"},
      {"CR before CR LF", "no\r\r\n", "no\\x0d\r\n"},
      {"LF alone", "a\nb\n", "a\nb\n"},
      {"8-bit controls",
       "\x9d"
       "2;TITLE\x9c\x9b"
       "2J",
       "\\x9d2;TITLE\\x9c\\x9b2J"},
      {"UTF-8 C1 control",
       "\xC2\x9B"
       "2J",
       "\\xc2\\x9b2J"},
      {"UTF-8 letter", "\xC3\xA4", "\\xc3\\xa4"},
      {"high bytes", "\x80\xff", "\\x80\\xff"},
      {"below space", "\x1f\x01", "\\x1f\\x01"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, NeutralisePeerText(c.text)) << c.name;
  }
}

TEST(PeerTextTest, EveryByteValueIsKeptOrWrittenAsItsTwoHexDigits) {
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const std::string shown = NeutralisePeerText(std::string(1, byte));
    const bool kept = (value >= 0x20 && value <= 0x7E) || value == '\t' || value == '\n';
    if (kept) {
      EXPECT_EQ(std::string(1, byte), shown) << value;
      continue;
    }
    ASSERT_EQ(4u, shown.size()) << value;
    EXPECT_EQ("\\x", shown.substr(0, 2)) << value;
    EXPECT_EQ(value, std::stoi(shown.substr(2), nullptr, 16)) << value;
    EXPECT_EQ(std::string::npos, shown.find_first_of("ABCDEF")) << value;
  }
}

}  // namespace
