#include "output/protocol_file.h"

#include <memory>
#include <mutex>
#include <string>

#include "os/clock.h"
#include "os/record_file.h"
#include "output/configuration_summary.h"
#include "output/console.h"

namespace {

// Guards `writer`, which is replaced only by OpenProtocolFile. A writer
// whose thread may be stuck in a write is never destroyed.
std::mutex protocolMutex;
RecordWriter* writer = nullptr;

RecordWriter* TheWriter() {
  std::lock_guard<std::mutex> lock(protocolMutex);
  return writer;
}

// Every line feed is stored as CR LF, also inside a message.
std::string ToFileText(std::string_view text) {
  std::string stored;
  stored.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') stored += '\r';
    stored += c;
  }
  return stored;
}

}  // namespace

std::string FormatRecord(std::time_t when, std::string_view message) {
  std::string record = FormatTimestamp(when);
  record += '\t';
  record.append(message.data(), message.size());
  record += "\n\n";
  return ToFileText(record);
}

std::string FormatProtocolHeader(const RunConfig& config) {
  std::string header;
  for (const SummaryLine& line : ConfigurationSummary(config, /*protocolEnabled=*/true)) {
    if (!line.screenOnly) header += line.text;
    header += '\n';
  }
  return ToFileText(header);
}

bool OpenProtocolFile(const std::string& path) {
  const int fd = OpenRecordFile(path);
  if (fd < 0) return false;
  auto opened = std::make_unique<RecordWriter>(fd);
  std::lock_guard<std::mutex> lock(protocolMutex);
  if (writer != nullptr) {
    writer->Close("");
    // Left alone when its thread is still busy.
    if (writer->Wait(kProtocolEndSeconds)) delete writer;
  }
  writer = opened.release();
  return true;
}

bool WriteProtocolHeader(const RunConfig& config) {
  if (!OpenProtocolFile(config.protocolPath)) return false;
  TheWriter()->Append(FormatProtocolHeader(config));
  LogEvent("startime");
  return true;
}

void LogEvent(std::string_view message) {
  RecordWriter* w = TheWriter();
  if (w != nullptr) w->Append(FormatRecord(TheClock().CalendarNow(), message));
}

void LogEventAndClose(std::string_view message) {
  RecordWriter* w = TheWriter();
  if (w != nullptr) w->Close(FormatRecord(TheClock().CalendarNow(), message));
}

bool WaitForProtocolFile(double timeoutSeconds) {
  RecordWriter* w = TheWriter();
  return w == nullptr || w->Wait(timeoutSeconds);
}

void StopProtocolFile() {
  RecordWriter* w = TheWriter();
  if (w != nullptr) w->Close("");
}
