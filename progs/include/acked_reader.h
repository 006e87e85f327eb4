// acked_reader.h - the one reader of a message file under a program that
// carries its records on (mfbridge publish, mfapply): it reads ahead without
// consuming, hands the records out in batches, and takes them off the head
// of the file only once the program's sink has acknowledged them.
//
// Two handles.  Only a copy-mode reader looks ahead of the oldest record,
// and only a consuming reader waits for a writer, so the reader alternates
// between two exclusive reader handles on the file, never both open at once
// (a second descriptor of the file closed in the same process would drop
// the first one's record locks):
//   - wait() opens the waiting handle (if open() did not) and waits for the
//     next record, keeping it, like any reader; the handle is then closed;
//   - start_reading() opens the copy handle, which reads on from the head
//     (read_some, read_batch: tmf_freadv, many records under one lock of the
//     file) without consuming anything; consume(n) takes the n oldest records
//     read off the head with tmf_consume_at, which consumes them only while
//     the file's read position is still the offset of the first of them:
//     nothing that was not read is consumed, and no record is read twice;
//     finish_reading() closes it.
// A record is therefore removed from the file only once the program says its
// sink has it, and a crash at any point leaves it there.  The copy handle is
// the file's only reader while it is open; a reader that takes records while
// the handles are switched moves the read position, which start_reading and
// consume find, and the reader refuses to go on (Settings::other_reader).
// Holding an exclusive handle all the time is also what makes a second
// program on the same file refuse.
//
// Errors.  Nothing is printed: a call that fails leaves one line in error()
// ("FILE: ..."), and the program says it in its own words and decides on
// its exit status.  A stop signal (progs::stop_requested) ends a wait.
//
// For one thread.
#ifndef QUILLON_PROGS_ACKED_READER_H_
#define QUILLON_PROGS_ACKED_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "msgfile_handle.h"

namespace progs {

// Records read ahead, in file order: their bytes back to back in one
// buffer, and where each record's frame lies in the file.  clear() keeps
// the room, so a batch read into again and again allocates nothing once it
// has held records as long.
class ReadBatch {
 public:
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  std::string_view data(size_t i) const {
    return std::string_view(bytes_).substr(records_[i].at, records_[i].len);
  }
  int64_t offset(size_t i) const { return records_[i].offset; }
  void clear() {
    records_.clear();
    used_ = 0;
  }

 private:
  friend class AckedReader;
  struct Record {
    size_t at = 0, len = 0;  // in bytes_
    int64_t offset = 0;      // of the record's frame in the file
  };
  std::string bytes_;  // the records' bytes, used_ of them; the rest is room
  size_t used_ = 0;
  std::vector<Record> records_;
};

class AckedReader {
 public:
  struct Settings {
    std::string file;
    // Wait for records also while no writer is registered; otherwise a
    // wait ends once the file is empty and no writer has it open.
    bool follow = false;
    // false: a file that went away between two handles is an error ("the
    // message file is gone"), not made again by the next open.
    bool make_missing = true;
    // Said after the file's name when another reader took records off the
    // file (": another reader has consumed records ...").
    std::string other_reader;
  };

  explicit AckedReader(Settings settings);
  ~AckedReader();  // closes an open handle, dropping the result
  AckedReader(const AckedReader &) = delete;
  AckedReader &operator=(const AckedReader &) = delete;

  // Opens the waiting handle now (wait() opens it when it is not open).
  // false: error() says why, and tmf_geterrno(nullptr) gives the code.
  bool open();

  enum class Wait {
    kRecord,  // a record waits at the head of the file: start_reading()
    kEnd,     // nothing left and no writer (without follow), a turn said
              // to end, or a failure
    kStop,    // a stop signal
  };
  // Waits for the next record in turns of one second.  Before each wait,
  // unless follow is set and no turn is given, the file's record count is
  // read and handed to turn, which ends the wait by returning false.  The
  // waiting handle is closed on return.  On any result, error() is set when
  // something failed (close_failed() when it was the close).
  Wait wait(const std::function<bool(int32_t nrecs)> &turn = {});

  // Opens the copy handle, which reads on from the head, and checks that
  // the head is where the waiting handle saw it.  false: error().
  bool start_reading();
  // One read under one lock of the file: up to `most` records (1 or more)
  // appended to *batch, as many as fit in its room (which it grows so that
  // any record fits).  Returns how many; 0 when none is left to read; -1
  // on failure (error()).
  int read_some(ReadBatch *batch, size_t most);
  enum class Batch { kFull, kDrained, kFailed };
  // read_some until *batch holds `most` more records (kFull), none is left
  // to read (kDrained) or a read fails (kFailed, error(); the batch then
  // holds the records read before).
  Batch read_batch(ReadBatch *batch, size_t most);
  // Takes the n oldest records read and not yet consumed off the file, in
  // one call (0: nothing is done).  false: error(); nothing was consumed.
  bool consume(size_t n);
  // Closes the copy handle.  false: error() (close_failed()).
  bool finish_reading();

  // The offset of the oldest record in the file not yet consumed, as last
  // seen.
  int64_t head() const { return head_; }
  const std::string &error() const { return error_; }
  bool close_failed() const { return close_failed_; }

 private:
  bool open_handle(int flags);
  bool close_handle();
  void failed(std::string text);

  Settings settings_;
  TmfPtr h_;                    // the waiting or the copy handle, or none
  std::vector<char> wait_buf_;  // the record a wait returns
  std::vector<int32_t> lens_;   // the lengths of the records of one read
  int64_t head_ = 0;
  int64_t read_offset_ = 0;  // of the next record the copy handle reads
  size_t unconsumed_ = 0;    // records read and not yet consumed
  std::string error_;
  bool close_failed_ = false;
};

}  // namespace progs

#endif  // QUILLON_PROGS_ACKED_READER_H_
