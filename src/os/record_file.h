// A file of records: opened so that no user but root and the caller can
// redirect its path, held for exclusive use among writers in a way no reader
// can prevent, and
// written by a thread of its own, so that a file system that blocks its
// writes never holds up the caller. Each record is written whole or not at
// all. What a record holds, and when one is written, is the caller's.
#ifndef BRINDLEWAGONER_OS_RECORD_FILE_H_
#define BRINDLEWAGONER_OS_RECORD_FILE_H_

#include <cstddef>
#include <mutex>
#include <string>

#include "os/background_writer.h"

// Opens `path` for writing (created with read and write permission for all,
// less the umask), takes a write lock on the whole file for its open file
// description, empties it, and switches it to append mode. Where a reader's
// read lock keeps the write lock from being taken, the process instead holds,
// for its life, an abstract socket named after the file's device and inode,
// which a later open by another process of root or the caller finds. The
// descriptor, or -1 with the file untouched when:
// - a directory on the way is not owned by root or the caller, or others may
//   change its entries (written to by group or others, unless it is sticky);
// - a symbolic link on the way is owned by another user (links of root, such
//   as /var/run, and of the caller are followed), or the last component is a
//   symbolic link;
// - the last component is not a regular file (it is looked up first and
//   only a regular file is opened), has more than one name (hard link), lies
//   on a pseudo file system (procfs, sysfs, ...), or, in a directory that
//   others may write to, is owned by neither root nor the caller;
// - another writer holds the write lock or the socket, or it cannot be
//   opened at all.
int OpenRecordFile(const std::string& path);

// Writes records to a descriptor on a thread of its own (a background writer,
// os/background_writer.h), one record a write, in the order given, behind a
// bounded queue. A record that the descriptor takes only in part
// (a full disk, the file size limit) is cut off again: the file is truncated
// back to where the record began, so the file always ends with a whole
// record. The thread blocks every signal but SIGXFSZ, which the program
// ignores, so a write past the file size limit fails with EFBIG.
class RecordWriter {
 public:
  // Takes ownership of `fd`; starts the thread.
  explicit RecordWriter(int fd, std::size_t capacityBytes = kDefaultCapacityBytes);
  // Closes the writer, waits until the thread has written everything and is
  // gone (the caller makes sure the descriptor takes it: tests). The program
  // never destroys a writer whose thread may be stuck.
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Queues `record`. When nothing else was waiting to be written, waits up to
  // kHandOffSeconds for it to be written, so that on a file system that keeps
  // up every record is in the file when Append returns; a writer that is
  // still busy with earlier records is not waited for. A full queue (more
  // than the capacity unwritten) is given as long to make room. False when
  // the record was dropped: the queue stayed full, or the writer is closed.
  bool Append(std::string record);
  // Queues `last` (none when empty) as the last record, beyond the capacity
  // if need be; every later Append is dropped. Returns at once.
  void Close(std::string last);
  // Waits up to `timeoutSeconds` until everything queued is written and, once
  // closed, the descriptor is closed. True when so.
  bool Wait(double timeoutSeconds);

  static constexpr std::size_t kDefaultCapacityBytes = 256 * 1024;
  static constexpr double kHandOffSeconds = 0.05;

 private:
  // Whether the caller writes: in a child made by fork, which has no writer
  // thread, or when no thread could be started.
  bool InCaller() const { return !writer_.Running(); }
  bool WriteInCaller(const std::string& record);

  const int fd_;
  const std::size_t capacity_;
  std::mutex callerMutex_;  // the caller's writes, closed_
  bool closed_ = false;
  BackgroundWriter writer_;
};

#endif  // BRINDLEWAGONER_OS_RECORD_FILE_H_
