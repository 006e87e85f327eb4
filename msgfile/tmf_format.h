/*
 * tmf_format.h - the on-disk layout of a message file, written once.
 *
 * Constants only: the geometry of the file, the offset of every field of the
 * 256-byte common area, the flag bits, the record framing and the wake-up
 * datagram.  The library, mfutil and the test support all take the layout
 * from here; docs/message-file-format.md describes it with worked examples.
 * Internal to the message-file library and its own tools: programs using
 * message files include <optionc.h> only, which has the two numbers of the
 * layout they may need (TMF_FRAME_SIZE, TMF_HEAD_SIZE); they are taken from
 * there.
 *
 * File:   [0, 256) common area | [256, 4352) lock area | [4352, EOF) records
 * Record: L(2, big-endian) user(2, big-endian) data(L-6) L(2), then FF FF
 *         after the last record as an end mark (not counted in L).
 */
#ifndef QUILLON_MSGFILE_TMF_FORMAT_H_
#define QUILLON_MSGFILE_TMF_FORMAT_H_

#include <cstdint>

#include "optionc.h" /* TMF_FRAME_SIZE and TMF_HEAD_SIZE, public */

/* Geometry of every message file. */
constexpr int TMC_SIZE = 256;              /* common area, from offset 0 */
constexpr int TMC_LOCK_SIZE = 4096;        /* lock area, from offset 256 */
constexpr int TMC_DATA_START = 4352;       /* data area */
constexpr int TMC_TRUNCATE_SIZE = 65536;   /* an emptied file is cut back to this */
constexpr int TMC_READER_SLOTS = 16;       /* reader slots; also the port step */
constexpr int TMC_WRITER_SLOTS = 1008;     /* writer slots */
constexpr int TMC_SLOT_SIZE = 4;           /* bytes per reader or writer slot */
constexpr int TMC_MAX_READER_LIMIT = 15;   /* a count above this refuses a reader */
constexpr int TMC_MAX_WRITER_LIMIT = 1007; /* a count above this refuses a writer */
constexpr int TMC_PORT_BASE = 0xD000;      /* 53248: default port of reader slot 0 */
constexpr int TMC_PORT_MASK = 0x7FF;       /* moved ports stay in 0xD000..0xD7FF */
constexpr uint16_t TMC_MARK = 0xFEFF;      /* byte-order mark, native */
constexpr uint16_t TMC_MARK_SWAPPED = 0xFFFE;
constexpr char TMC_MAGIC_TEXT[] = "TM01"; /* bytes 4..7, no terminator */
constexpr int TMC_MAGIC_LEN = 4;          /* length of TMC_MAGIC_TEXT on disk */
static_assert(TMF_HEAD_SIZE == 4 + TMC_MAGIC_LEN, "mark, reserved, magic");
constexpr int TMC_FILE_ID_LEN = 8;        /* lower-case hex digits of the file id */
constexpr int TMC_WRITER_MAP_BYTES = 126; /* 1008 bits */
constexpr int TMC_SIGNAL_ADDR_LEN = 4;    /* IPv4, network order */
constexpr unsigned char TMC_LOOPBACK[4] = {0x7F, 0x00, 0x00, 0x01};

/* Offsets of the fields of the common area.  Fields before 80 are in the
 * byte order of the machine that last wrote the area; from 80 on they are
 * byte arrays. */
enum tmc_offset : int {
  TMC_BYTE_ORDER = 0,        /* u16 mark 0xFEFF */
  TMC_MAGIC = 4,             /* "TM01" */
  TMC_COMMON_SIZE = 8,       /* i32 256 */
  TMC_LOCK_SIZE_OFF = 12,    /* i32 4096 */
  TMC_NRECS = 16,            /* i32 records not yet consumed */
  TMC_DATA_START_OFF = 28,   /* i32 4352 */
  TMC_READ_POS = 36,         /* i32 oldest record */
  TMC_WRITE_POS = 44,        /* i32 next record goes here */
  TMC_LOCK_START = 52,       /* i32 256 */
  TMC_HIGH_WATER = 60,       /* i32 largest write position */
  TMC_MAX_READERS = 64,      /* i16 16 */
  TMC_MAX_WRITERS = 66,      /* i16 1008 */
  TMC_NREADERS = 68,         /* i16 */
  TMC_NWRITERS = 70,         /* i16 */
  TMC_FLAGS = 72,            /* u16 1 changed, 2 exclusive reader, 4 exclusive writer */
  TMC_REC_FORMAT = 74,       /* i16 2 */
  TMC_WRITER_DATA_SIZE = 76, /* i16 4 */
  TMC_READER_DATA_SIZE = 78, /* i16 4 */
  TMC_SIGNAL_ADDR = 80,      /* 4 bytes, network order: 127.0.0.1 */
  TMC_FILE_ID = 84,          /* 8 hex digits */
  TMC_SIGNAL_PORTS = 92,     /* 16 x big-endian u16 */
  TMC_WAITLIST = 124,        /* 16-bit bitmap */
  TMC_READER_MAP = 126,      /* 16-bit bitmap */
  TMC_WRITER_MAP = 128,      /* 1008-bit bitmap */
};

/* The numeric fields in the writer's byte order, by width: what a common
 * area written on a machine of the other order has reversed.  The reserved
 * word at 20 is left as it is. */
constexpr int TMC_FIELDS16[] = {0, 2, 64, 66, 68, 70, 72, 74, 76, 78};
constexpr int TMC_FIELDS32[] = {8, 12, 16, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60};

/* Bits of TMC_FLAGS. */
constexpr int TMC_FLAG_DIRTY = 1;
constexpr int TMC_FLAG_XREAD = 2;
constexpr int TMC_FLAG_XWRITE = 4;

/* Record framing. */
constexpr int TMF_REC_FORMAT = 2;                /* bytes per framing field (TMC_REC_FORMAT) */
constexpr int TMF_REC_OVERHEAD = TMF_FRAME_SIZE; /* three framing fields: L, user id, L */
constexpr int TMF_REC_DATA_OFF = 4;              /* data follows L and the user id */
constexpr int TMF_REC_MAX_FRAMED = 32767;        /* largest L */
constexpr int TMF_REC_MAX_DATA = TMF_REC_MAX_FRAMED - TMF_REC_OVERHEAD; /* 32761 */
constexpr int TMF_REC_END_MARK = 0xFFFF; /* two bytes after the last record */
constexpr int TMF_REC_END_MARK_LEN = 2;

/* Wake-up datagram: 'm', kind, 0, 8, then the 8 digits of the file id. */
constexpr int TMF_MSG_LEN = 12;
constexpr unsigned char TMF_MSG_TAG = 'm';
constexpr unsigned char TMF_MSG_WRITE = 'W'; /* a record was appended */
constexpr unsigned char TMF_MSG_CLOSE = 'C'; /* a writer closed */

#endif /* QUILLON_MSGFILE_TMF_FORMAT_H_ */
