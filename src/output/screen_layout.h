// Where the status screen puts its pieces: rows and columns counted from 0 at
// the top left. The positions are absolute; the summary scrolls above them.
#ifndef BRINDLEWAGONER_OUTPUT_SCREEN_LAYOUT_H_
#define BRINDLEWAGONER_OUTPUT_SCREEN_LAYOUT_H_

// The indicator steps at column 1 of the packet row and the attempt row.
constexpr int kIndicatorColumn = 1;
// The packet line and the averages of the statistics.
constexpr int kPacketRow = 14;
// The connection-attempt indicator, then the outcome of a connection procedure
// from the start of the row.
constexpr int kOutcomeRow = 19;
constexpr int kOutcomeColumn = 0;
// The status area: four rows from the start of row 25.
constexpr int kStatusRow = 25;
constexpr int kStatusColumn = 0;
constexpr int kStatusRows = 4;
// Where the shell goes on once the program has ended.
constexpr int kBelowStatusRow = kStatusRow + kStatusRows;

#endif  // BRINDLEWAGONER_OUTPUT_SCREEN_LAYOUT_H_
