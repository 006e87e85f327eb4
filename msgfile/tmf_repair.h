/*
 * tmf_repair.h - walking the records of a message file, and getting a queue
 * past a damaged one (internal to the message-file library and its tool).
 *
 * The library's readers trust the leading length of the record at the read
 * position: a record whose framing is damaged is refused (TMF_EDATA_READERR,
 * TMF_EDATA_READEOF) and nothing is consumed, so every reader stops there.
 * These operations let an operator see such damage and, on request, move the
 * read position past it.  They are never called by the library itself: it
 * never skips a record silently.
 *
 * A frame at offset q, below the write position W, checks when
 *   - its six framing bytes lie below W,
 *   - its leading length L is 7 or more (a record holds at least one byte),
 *   - q + L is not beyond W,
 *   - the trailing length (the two bytes ending at q + L) equals L, and
 *   - its user id is a writer's: max_readers + 1 to max_readers + max_writers.
 * After a damaged frame, the next frame that checks is the first offset after
 * the damaged frame's start where a frame checks and is followed by W or by
 * another frame that checks; failing that, the first offset where one frame
 * checks; failing that, W.  Everything from the damaged frame's start to there
 * is one damaged frame.
 *
 * Process contract: one thread; each call opens the file once, holds the
 * common-area lock for its whole walk (so no writer or reader of any process
 * is inside an operation meanwhile) and closes the file before it returns.
 * The calling process must not hold another descriptor of the file (closing
 * one would drop the locks).  Results: 0 or a negative TMF_E* code; nothing is
 * printed.
 */
#ifndef QUILLON_MSGFILE_TMF_REPAIR_H_
#define QUILLON_MSGFILE_TMF_REPAIR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msgfile/tmf_internal.h"

/* One damaged frame: [offset, offset + length) up to the next frame that
 * checks (or the write position), and what is wrong with its start. */
struct tmf_damage {
  int64_t offset = 0;
  int64_t length = 0;
  std::string what;
};

/* What a walk from the read position found. */
struct tmf_walk {
  int64_t file_size = 0;
  int32_t read_pos = 0, write_pos = 0, nrecs = 0, data_start = 0;
  long frames = 0;                /* frames that check */
  std::vector<tmf_damage> damage; /* damaged frames, in file order */
  /* Faults of the common area itself: first every value an open refuses
   * (code: the refusal), then what the walk found (code 0). */
  std::vector<tmc_fault> common;
};

/* Walks the records of `path` from the read position to the write position
 * under a shared lock on the common area, reporting each damaged frame and
 * each inconsistency of the common area (the records are not walked when the
 * positions or the count leave no data area to walk).  A byte-order mark or
 * a record format an open refuses is reported as a fault of its field
 * (byte_order, rec_format) and nothing is walked; after an unknown byte
 * order no other field is judged.  Opens the file read-only and changes
 * nothing.  Refuses a file that is not a message file (TMF_EOPEN,
 * TMF_ENOTMSGFILE, TMF_ECOMMON_READEOF). */
int tmf_check_records(const char *path, tmf_walk *out);

/* What a skip did. */
struct tmf_skipped {
  bool skipped = false;
  tmf_damage dropped;               /* the damaged frame moved past */
  std::vector<unsigned char> bytes; /* its first bytes (at most preview_max) */
  int32_t read_pos_before = 0, read_pos_after = 0;
  int32_t nrecs_before = 0, nrecs_after = 0;
  long frames_before_damage = 0; /* nothing skipped: frames that check first */
  int64_t first_damage = -1;     /* nothing skipped: offset of the first damage */
  std::string refused;           /* nothing skipped: the common area's fault */
  bool truncate_failed = false;  /* emptied, but the file could not be cut back */
};

/* Under the exclusive common-area lock: when the frame at the read position
 * is damaged, moves the read position to the next frame that checks, sets the
 * record count to the records from there to the write position (a damaged
 * frame counting as one) and, when none is left, empties the file as the
 * consuming read of a last record does.  Nothing is changed (skipped false)
 * when the frame at the read position checks: records that check are never
 * dropped; first_damage then tells where damage lies further on, if any.
 * Nothing is changed either when the common area itself is inconsistent:
 * a value an open refuses, or positions that leave nothing to walk (refused
 * says which) or while a reader has the file exclusively
 * (TMF_EXREAD_HELD).  A skip writes the common area back in this machine's
 * byte order, as an open does; when nothing is skipped nothing is written. */
int tmf_skip_damaged(const char *path, tmf_skipped *out, size_t preview_max);

/* Consumes the oldest record if it is still the one a keeping read returned:
 * at read position `pos`, with `len` data bytes equal to `data`.  Returns 1
 * when consumed, 0 when another reader took it meanwhile (nothing changed),
 * or a code (recorded in the handle).  For a reader handle. */
int tmf_consume_if_same(tmf *mf, int32_t pos, const void *data, int len);

#endif /* QUILLON_MSGFILE_TMF_REPAIR_H_ */
