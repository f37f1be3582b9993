// The protocol file: a header with the configuration and one timestamped
// record for every event of the run. The file is held with a write lock for
// exclusive use and emptied only once the lock is held. Every line feed is
// stored as CR LF. Records are written whole, in order, by a writer thread
// (os/record_file.h), so that a file system that blocks writes never holds up
// the relay; after the close, records are dropped.
#ifndef BRINDLEWAGONER_OUTPUT_PROTOCOL_FILE_H_
#define BRINDLEWAGONER_OUTPUT_PROTOCOL_FILE_H_

#include <ctime>
#include <string>
#include <string_view>

#include "os/run_config.h"

// One record as stored: the timestamp of `when`, a tab, the message and an
// empty line, every line feed as CR LF.
std::string FormatRecord(std::time_t when, std::string_view message);

// The header lines 1 to 12 as stored (CR LF line ends).
std::string FormatProtocolHeader(const RunConfig& config);

// How long the end waits for the records not yet written.
constexpr double kProtocolEndSeconds = 1.0;

// Opens `path` for writing (created with read and write permission), takes the
// write lock, empties the file and from then on appends to it. False, with
// the file untouched, when OpenRecordFile refuses it: a path that a user other
// than root and the caller could redirect, a symbolic link as the last
// component, no regular file, a second name, a file on a pseudo file system
// or of another user in a directory others may write to, another writer.
bool OpenProtocolFile(const std::string& path);

// Opens config.protocolPath and writes the header and the "startime" record;
// false when OpenProtocolFile refused the file (the caller shows "protocol
// file already open").
bool WriteProtocolHeader(const RunConfig& config);

// Appends one record; without an open file it does nothing. While the file
// system keeps up, the record is in the file when LogEvent returns; when it
// does not, LogEvent waits at most RecordWriter::kHandOffSeconds, and not at
// all while earlier records are still unwritten.
void LogEvent(std::string_view message);

// The interrupt's record and close, as one step: the record comes after
// every other, and every later one is dropped. Returns at once; the records
// go on being written (WaitForProtocolFile).
void LogEventAndClose(std::string_view message);

// Waits up to `timeoutSeconds` until every record is written and, after the
// close, the file is closed. True when so, or without a file.
bool WaitForProtocolFile(double timeoutSeconds);

// Closes the file: later records are dropped. Returns at once, as
// LogEventAndClose.
void StopProtocolFile();

#endif  // BRINDLEWAGONER_OUTPUT_PROTOCOL_FILE_H_
