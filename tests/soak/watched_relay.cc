#include "watched_relay.h"

#include <chrono>
#include <cstring>

namespace {

constexpr char kSourceMark[] = "connect to source ...";
constexpr char kCasterMark[] = "connect to caster ...";
constexpr size_t kMarkLength = sizeof kSourceMark - 1;
static_assert(sizeof kSourceMark == sizeof kCasterMark, "marks of one length");
constexpr size_t kTailBytes = 8192;
constexpr size_t kErrorCapBytes = 1 << 20;

bool IsIndicatorStep(char c) {
  return c == '^' || c == '>' || c == 'v' || c == '<';
}

std::chrono::steady_clock::time_point After(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

}  // namespace

WatchedRelay::WatchedRelay(const std::string& binary, const std::vector<std::string>& args)
    : child_(binary, args, [this] {
        ChildProcess::Options options;
        options.environment = {"LC_ALL=C"};
        options.stdinFromNull = true;
        options.onStdout = [this](const char* data, std::size_t n) { Scan(data, n); };
        options.onReaderDone = [this] { ReaderDone(); };
        options.keepStdout = false;
        options.errorCapBytes = kErrorCapBytes;
        return options;
      }()) {}

void WatchedRelay::ReaderDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  readerDone_ = true;
  changed_.notify_all();
}

void WatchedRelay::Scan(const char* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = carry_;
  text.append(data, n);
  // Every byte is looked at once, as the last byte of a possible mark.
  for (size_t end = carry_.size(); end < text.size(); ++end) {
    if (end + 1 >= kMarkLength) {
      const char* start = text.data() + end + 1 - kMarkLength;
      if (std::memcmp(start, kSourceMark, kMarkLength) == 0) {
        casterAtSourceMark_.push_back(marks_.casterConnects);
        ++marks_.sourceConnects;
        marks_.stepsSinceMark = 0;
      } else if (std::memcmp(start, kCasterMark, kMarkLength) == 0) {
        ++marks_.casterConnects;
        marks_.stepsSinceMark = 0;
      }
    }
    if (IsIndicatorStep(text[end])) ++marks_.stepsSinceMark;
  }
  carry_ = text.size() < kMarkLength ? text : text.substr(text.size() - (kMarkLength - 1));
  tail_.append(data, n);
  if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  changed_.notify_all();
}

WatchedRelay::Marks WatchedRelay::marks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return marks_;
}

int WatchedRelay::CasterConnectsBeforeSourceMark(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return n >= 1 && n <= static_cast<int>(casterAtSourceMark_.size()) ? casterAtSourceMark_[n - 1]
                                                                     : -1;
}

bool WatchedRelay::WaitForMarks(const std::function<bool(const Marks&)>& condition,
                                double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, After(timeoutSeconds),
                      [&] { return condition(marks_) || readerDone_; });
  return condition(marks_);
}

bool WatchedRelay::Running() {
  return child_.Running();
}

bool WatchedRelay::StopWith(int signalNumber, double timeoutSeconds, int* exitCode) {
  child_.Signal(signalNumber);
  if (!WaitUntil([this] { return !child_.Running(); }, timeoutSeconds)) return false;
  // The reader takes what the child wrote last.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, After(2.0), [this] { return readerDone_; });
  }
  return child_.WaitForExit(0.0, exitCode);
}

std::string WatchedRelay::OutputTail() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tail_.size() > kTailBytes ? tail_.substr(tail_.size() - kTailBytes) : tail_;
}

std::string WatchedRelay::ErrorOutput() {
  return child_.ErrorOutput();
}
