// The protocol file: a header with the configuration and one timestamped
// record for every event of the run. The file is held with an advisory lock
// for exclusive use and emptied only once the lock is held. Every line feed is
// stored as CR LF. Records are written whole, one write each, under a mutex
// that the interrupt path shares; after CloseProtocolFile, records are dropped.
#ifndef BRINDLEWAGONER_OUTPUT_PROTOCOL_FILE_H_
#define BRINDLEWAGONER_OUTPUT_PROTOCOL_FILE_H_

#include <ctime>
#include <string>
#include <string_view>

#include "config/run_config.h"

// One record as stored: the timestamp of `when`, a tab, the message and an
// empty line, every line feed as CR LF.
std::string FormatRecord(std::time_t when, std::string_view message);

// The header lines 1 to 12 as stored (CR LF line ends).
std::string FormatProtocolHeader(const RunConfig& config);

// Opens `path` for writing (created with read and write permission), takes the
// exclusive lock, empties the file and from then on appends to it. False, with
// the file untouched, when the open or the lock fails, when the last component
// of `path` is a symbolic link, or when it names no regular file (a FIFO is
// refused without waiting for a reader).
bool OpenProtocolFile(const std::string& path);

// Opens config.protocolPath and writes the header and the "startime" record,
// or ends the program with "protocol file already open".
void WriteProtocolHeader(const RunConfig& config);

// Appends one record; without an open file it does nothing.
void LogEvent(std::string_view message);

// Closes the file; later records are dropped. Safe from any thread.
void CloseProtocolFile();

// The interrupt's record and close, as one step under the mutex: no record of
// the main thread can come between them.
void LogEventAndClose(std::string_view message);

#endif  // BRINDLEWAGONER_OUTPUT_PROTOCOL_FILE_H_
