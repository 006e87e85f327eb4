// capc_sink.h - how a capture record is made and where it goes: the body
// formats and the sinks of the capture writer (capture/ only).
//
// A capture file is a pairing of two small objects, chosen once at its set-up
// (capfile_init) from its options:
//   - its body format (cap_body) turns a change into the bytes of one record
//     in the capture file's buffer: the fixed header of capture_layout.h
//     followed by the raw images (a message file), by their ASCII text
//     (-ascii), or a JSON object instead of both (--json);
//   - its sink (cap_sink) appends such records to one file of its kind: a text
//     file (one line per record) or a message file (one message per record).
// The writer (capc_writer.cpp) knows neither the format nor the kind: it asks
// the body for the record and hands it to the sink behind the capture file's
// ebmf handle, which asks the sink for its kind where it matters (the size
// limit and roll-over of message files).  A new kind of file is a new cap_sink, a new body format a
// new cap_body, each with its line in capfile_init or ebmf_fopen; see "Adding a capture-file kind,
// body format or sink" in docs/architecture.md.
//
// One thread at a time, as for the rest of capture.  A sink owns its file
// handle and the text of its last failure; it prints nothing (the writer
// does, once).  A body
// prints the messages of a failed conversion itself, as put_ascii does.
#ifndef QUILLON_CAPTURE_CAPC_SINK_H_
#define QUILLON_CAPTURE_CAPC_SINK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "capture/capc_internal.h"

struct tmf;

// ---------------------------------------------------------------------------
// Sinks.

enum class sink_kind { text, message };

// How a file is opened: the run's options and the capture file's.
struct sink_open_options {
  bool append = false;  // text file: keep what it holds (a torn last line is cut)
  bool sync = false;    // --fsync: each record reaches stable storage before it counts
  int mode = -1;        // permission bits of a file the open creates; -1 the default
};

class cap_sink {
 public:
  virtual ~cap_sink() = default;  // closes what is still open, result dropped
  virtual sink_kind kind() const = 0;
  // Appends one record (a text file adds the newline); with sync, the record
  // is on stable storage when this returns 0.  Nonzero on failure, with
  // error_text() saying why: 1 for a failure of the system, else the
  // message-file library's code.
  virtual int write(const char *buf, int len) = 0;
  // The descriptor of the open file: 0, or the message-file library's code.
  virtual int fnum(int *out) = 0;
  // Flushes and closes: 0, or -1 (text) or the library's code (message
  // file).  The sink holds no file afterwards, whatever the result.
  virtual int close() = 0;
  // The text of the last failure of write (for a text file the system's,
  // for a message file the library's or, for a failed sync, the system's).
  virtual std::string error_text() const = 0;
  // The message-file handle, for the size checks and the backlog; null for a
  // text file.
  virtual tmf *message_file() const { return nullptr; }
};

// An open's outcome: the sink, or none and the text of why the open failed.
struct sink_opened {
  std::unique_ptr<cap_sink> sink;
  std::string error;  // the system's text (text file) or the library's (message file)
};

// Opens a text file for records: emptied (as fopen "w") or, with append,
// kept with a torn last line cut.
sink_opened open_text_sink(const char *path, const sink_open_options &oo);
// Opens (creates) a message file for writing.
sink_opened open_message_sink(const char *path, const sink_open_options &oo);

// ---------------------------------------------------------------------------
// Body formats.

class cap_body {
 public:
  virtual ~cap_body() = default;
  // Whether the record begins with the capture file's fixed header (which
  // the writer fills before build).
  virtual bool has_header() const = 0;
  // Makes the record of the change in cf.buf: behind the header when the
  // format has one, else from the start; sets len to the record's length.
  // Returns 0, or -1 after printing why a conversion failed (the record is
  // written all the same, with what was made).
  virtual int build(capfil &cf, const fwlog_rec &rec, cap_op op, int &len) = 0;
};

// The images as they come (message files without --json).
std::unique_ptr<cap_body> new_raw_body();
// The ASCII text of the images (-ascii, -asciirev).
std::unique_ptr<cap_body> new_ascii_body();
// One JSON object for the change, no header (--json).
std::unique_ptr<cap_body> new_json_body();

// The body format for the options of a capture file.
std::unique_ptr<cap_body> cap_body_for(uint32_t ascii, bool json);

#endif  // QUILLON_CAPTURE_CAPC_SINK_H_
