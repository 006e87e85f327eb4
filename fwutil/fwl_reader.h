/*
 * fwl_reader.h - sequential reading of one log file of the stand-in forward
 * log, and the log state (dataset item lists, current session) that the
 * schema and session records build up.
 *
 * LogFileReader reads the file in large blocks and hands out one framed record
 * at a time from its buffer, so reading costs one read(2) per block, not per
 * record.  At the end of the data at hand it reports kNeedMore and may be
 * asked again later: it then reads whatever was appended meanwhile (follow
 * mode).  A record it returns stays valid until the next call of next().
 *
 * A half-written record at the end of the file may later be cut off by a
 * writer (one that died left it) and the space written anew.  The reader
 * copes: before it waits on such a tail it takes note of the file (fstat)
 * and reads the tail once more from its start, and when the file has changed
 * by the time it is asked again it reads on; a frame that then looks damaged
 * is read once more from the file before it is reported.  This costs only on
 * the waiting and error paths, never per record.
 *
 * Threads: a reader or a state belongs to one thread.  Errors: open() returns
 * false with errno set; next() reports kCorrupt (reason in *why, the offset is
 * next_offset()) or kIoError (errno set) and the reader stays before the bad
 * record.
 */
#ifndef QUILLON_FWUTIL_FWL_READER_H_
#define QUILLON_FWUTIL_FWL_READER_H_

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fwutil/fwl_format.h"

namespace fwl {

class LogFileReader {
 public:
  enum Result { kRecord, kNeedMore, kCorrupt, kIoError };

  explicit LogFileReader(size_t block = 1 << 18) : block_(block) {}
  ~LogFileReader();
  LogFileReader(const LogFileReader &) = delete;
  LogFileReader &operator=(const LogFileReader &) = delete;

  bool open(const std::string &path);
  void close();
  bool is_open() const { return fd_ >= 0; }
  const std::string &path() const { return path_; }

  Result next(Frame *f, const char **why) {
    // Fast path: a record that verify() has already checked.
    if (begin_ < verified_) {
      const char *p = buf_.get() + begin_;
      uint32_t len = detail::get_le<uint32_t>(p + 4);
      f->kind = static_cast<Kind>(static_cast<unsigned char>(p[2]));
      f->tag = detail::get_le<uint32_t>(p + 8);
      f->body = std::string_view(p + kFrameHeader, len);
      f->size = kFrameHeader + len + kFrameTrailer;
      begin_ += f->size;
      return kRecord;
    }
    return next_slow(f, why);
  }
  // The checked records not yet returned, whole and one after the other:
  // [*p, *p + result).  A caller that handles some of them itself passes the
  // bytes of those (whole records, from the start) to consume().  Both stay
  // valid until the next call of next().
  size_t checked(const char **p) const {
    *p = buf_.get() + begin_;
    return verified_ - begin_;
  }
  void consume(size_t n) { begin_ += n; }
  // File offset of the first byte not yet returned as part of a record.
  uint64_t next_offset() const { return base_ + begin_; }
  // Bytes read past next_offset(): a record that is not yet complete.
  size_t pending() const { return end_ - begin_; }

 private:
  Result next_slow(Frame *f, const char **why);
  // Checks the whole records in the next few KiB from begin_ on, in one tight
  // loop (the checks of neighbouring records overlap in the CPU), and moves
  // verified_ behind the last good one.  kComplete when at least the record
  // at begin_ is good; otherwise what is wrong with it.
  FrameStatus verify(Frame *f, const char **why);
  // Drops the unreturned bytes and moves the file position back to
  // next_offset(), so they are read again as the file has them now.
  bool reread_tail();

  size_t block_;
  int fd_ = -1;
  std::string path_;
  static constexpr size_t kPage = 4096;
  using Buffer = std::unique_ptr<char, void (*)(void *)>;
  Buffer buf_{nullptr, std::free};  // page-aligned
  size_t size_ = 0;
  size_t begin_ = 0, end_ = 0;  // unreturned bytes are buf_[begin_, end_)
  size_t verified_ = 0;         // buf_[begin_, verified_) holds checked records
  uint64_t base_ = 0;           // file offset of buf_[0]
  // The half-written tail at the end of the file: kNone while reading on,
  // kRereading once the file's state is noted in tail_stat_ and the tail is
  // being read again, kWaiting when that ended at the end of the file too.
  enum class Tail { kNone, kRereading, kWaiting };
  Tail tail_ = Tail::kNone;
  struct FileState {
    int64_t size = 0, mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const FileState &) const = default;
  };
  FileState tail_stat_;
  bool file_state(FileState *fs) const;
  // Offset of a frame found damaged and read again; a second failure there
  // is reported.
  uint64_t recheck_at_ = UINT64_MAX;
};

// The schema and session records seen so far.
struct LogState {
  // Looked up by a std::string_view of the key as well (no key made).
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const noexcept {
      return std::hash<std::string_view>{}(k);
    }
  };
  std::unordered_map<std::string, SchemaBody, KeyHash, std::equal_to<>> schemas;  // key: db NUL set
  SessionBody session;
  bool have_session = false;

  static std::string key(std::string_view db, std::string_view set) {
    std::string k;
    k.reserve(db.size() + set.size() + 1);
    k.append(db).push_back('\0');
    k.append(set);
    return k;
  }
  // Applies a schema or session record; false when its body is malformed.
  // Other kinds are ignored.
  bool apply(const Frame &f);
  // The schema of dataset `set` of database `db`, null when no schema
  // record gave one.
  const SchemaBody *find(std::string_view db, std::string_view set) const {
    // A change record holds db NUL set side by side: the key as it stands.
    const bool adjacent = db.data() != nullptr && set.data() == db.data() + db.size() + 1 &&
                          db.data()[db.size()] == '\0';
    auto it = adjacent ? schemas.find(std::string_view(db.data(), db.size() + 1 + set.size()))
                       : schemas.find(key(db, set));
    return it == schemas.end() ? nullptr : &it->second;
  }
};

}  // namespace fwl

#endif  // QUILLON_FWUTIL_FWL_READER_H_
