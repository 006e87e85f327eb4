/* capture_layout.h - the layout of a capture record's fixed header and the
 * widths of the ASCII text fields, written down once.
 *
 * Quillon's header writer (capture/capc_header.cpp), mfbridge
 * (bridge/capture_header.cpp), the Python package (optionc.capture, generated from
 * this file at build time) and scripts/demo.sh all take the layout from here.
 * Plain C, usable from C and C++; no state, no functions with side effects.
 *
 * Shape of this file (scripts read it; keep to it when changing it):
 *  - Every number is on a line of its own, "#define CAPL_<NAME> <value>"
 *    with a decimal integer or a "quoted" text as value and an optional
 *    comment after it.
 *  - The two tables, capl_items[] and capl_ascii_widths[], have one row a
 *    line, "{field, field, ...}," with a comment line above naming the
 *    fields.  A field is a decimal integer, a 'c' character, a "text", or
 *    0 / the name of one CAPL_OPT_ bit (or two joined by "|").
 *  - A table's rows follow the line that opens it ("... capl_items[] = {")
 *    and end at the line "};"; lines holding only a comment are no rows.
 *  Everything else (the struct declarations, the functions at the end)
 *  follows from the rows and may be ignored by a script.
 *
 * Header.  A capture record begins with a header of fixed-width text items
 * laid end to end, each blank-filled on the right, no separator, no
 * terminator; the record image(s) follow it directly.  Which items a header
 * holds is decided by the capture file's options, a set of the CAPL_OPT_
 * bits.  capl_items[] lists every item kind in header order.  A row is in the
 * header of option set `opts` when all its `with` bits are in opts and none
 * of its `without` bits; the items present are laid end to end in table
 * order starting at offset 0, so an item's offset is the sum of the widths of
 * the items present before it and the header length is the sum of all of
 * them.  Two rows may share a name (the database item is kind 2, or kind 3
 * with -fga; the date item is 14 or 16 bytes): for a given option set
 * exactly one of them is present.  -fga changes no offset and no length.
 *
 * ASCII text.  In a text capture file each element of each item of the
 * dataset becomes one text field.  Its width depends on the item's type
 * letter and element size alone: capl_ascii_widths[] for the binary letters
 * (CAPL_ASCII_BINARY_TYPES; any size not listed for such a letter has no
 * field), CAPL_ASCII_P_WIDTH_PER_BYTE times the size for packed decimals (P),
 * the size plus CAPL_ASCII_Z_WIDTH_EXTRA for zoned decimals (Z), both for a
 * size of at least 1, and the size itself for any other letter.
 */
#ifndef QUILLON_CAPTURE_LAYOUT_H_
#define QUILLON_CAPTURE_LAYOUT_H_

#ifdef __cplusplus
#define CAPL_CONSTEXPR constexpr
#else
#define CAPL_CONSTEXPR
#endif

/* Header option bits.  The first four are a capture file's header options
 * as given on the command line (capfil.hdropts); CAPL_OPT_LOGPOS is the
 * layout's own name for --logpos, which is kept apart from them. */
#define CAPL_OPT_EXTHDR 1  /* -exthdr: program, user, login, process id */
#define CAPL_OPT_YYYY 2    /* -yyyy: four-digit year in the date */
#define CAPL_OPT_RECNUM 4  /* -recnum: record number */
#define CAPL_OPT_FGA 8     /* -fga: database name in three 8-byte fields */
#define CAPL_OPT_LOGPOS 16 /* --logpos: forward-log position, last */

/* The operation codes of the header's opcode item. */
#define CAPL_OPCODE_INSERT "IP"
#define CAPL_OPCODE_UPDATE "IU"
#define CAPL_OPCODE_DELETE "ID"

/* The position item: generation, log file and tag, "%010u-%010u.%010u". */
#define CAPL_LOGPOS_FORMAT "%010u-%010u.%010u"

struct capl_item {
  int kind;             /* item kind, 1 to 13 */
  const char *name;     /* what the item holds */
  int width;            /* bytes */
  unsigned int with;    /* option bits that must all be set */
  unsigned int without; /* option bits that must all be clear */
};

/* clang-format off */
static CAPL_CONSTEXPR const struct capl_item capl_items[] = {
    /* kind, name, width, with, without */
    {1, "seqno", 6, 0, 0},
    {2, "database", 24, 0, CAPL_OPT_FGA},
    {3, "database", 24, CAPL_OPT_FGA, 0},
    {4, "dataset", 16, 0, 0},
    {5, "date", 16, CAPL_OPT_YYYY, 0},
    {6, "date", 14, 0, CAPL_OPT_YYYY},
    {7, "opcode", 2, 0, 0},
    {8, "program", 24, CAPL_OPT_EXTHDR, 0},
    {9, "user", 8, CAPL_OPT_EXTHDR, 0},
    {10, "login", 24, CAPL_OPT_EXTHDR, 0},
    {11, "pid", 6, CAPL_OPT_EXTHDR, 0},
    {12, "recnum", 15, CAPL_OPT_RECNUM, 0},
    {13, "logpos", 32, CAPL_OPT_LOGPOS, 0},
};
/* clang-format on */

#define CAPL_NITEMS 13 /* rows of capl_items[] */

/* ASCII field widths of the binary type letters. */
#define CAPL_ASCII_BINARY_TYPES "EIJKR"
#define CAPL_ASCII_P_WIDTH_PER_BYTE 2 /* P of n bytes: 2n (sign, 2n-1 digits) */
#define CAPL_ASCII_Z_WIDTH_EXTRA 1    /* Z of n bytes: n+1 (sign, n digits) */

struct capl_ascii_width {
  char type; /* type letter */
  int size;  /* bytes of one element */
  int width; /* characters of its text field */
};

/* clang-format off */
static CAPL_CONSTEXPR const struct capl_ascii_width capl_ascii_widths[] = {
    /* type, size, width */
    {'E', 4, 15},
    {'E', 8, 25},
    {'R', 4, 15},
    {'R', 8, 25},
    {'I', 2, 14},
    {'I', 4, 14},
    {'I', 8, 30},
    {'J', 2, 14},
    {'J', 4, 14},
    {'J', 8, 30},
    {'K', 2, 15},
    {'K', 4, 15},
    {'K', 8, 30},
};
/* clang-format on */

#define CAPL_NASCII_WIDTHS 13 /* rows of capl_ascii_widths[] */

/* ---- Derived from the tables (scripts may ignore what follows). ---- */

/* Nonzero when the item is in the header of option set opts. */
static CAPL_CONSTEXPR inline int capl_item_present(const struct capl_item *item,
                                                   unsigned int opts) {
  return (opts & item->with) == item->with && (opts & item->without) == 0;
}

/* Offset of the item of this kind in the header of option set opts, or -1
 * when that header has no such item. */
static CAPL_CONSTEXPR inline int capl_item_offset(unsigned int opts, int kind) {
  int offset = 0;
  for (int i = 0; i < CAPL_NITEMS; i++) {
    if (!capl_item_present(&capl_items[i], opts)) continue;
    if (capl_items[i].kind == kind) return offset;
    offset += capl_items[i].width;
  }
  return -1;
}

/* Width of an item kind, 0 for 0 and for any kind that is not in the table. */
static CAPL_CONSTEXPR inline int capl_item_width(int kind) {
  for (int i = 0; i < CAPL_NITEMS; i++)
    if (capl_items[i].kind == kind) return capl_items[i].width;
  return 0;
}

/* Length of the header of option set opts. */
static CAPL_CONSTEXPR inline int capl_header_length(unsigned int opts) {
  int length = 0;
  for (int i = 0; i < CAPL_NITEMS; i++)
    if (capl_item_present(&capl_items[i], opts)) length += capl_items[i].width;
  return length;
}

/* Width of the ASCII text field of one element, or -1 when the type letter
 * has no field of that element size. */
static CAPL_CONSTEXPR inline long long capl_ascii_width(int type, long long size) {
  if (size < 0) return -1;
  for (const char *b = CAPL_ASCII_BINARY_TYPES; *b != '\0'; b++) {
    if (*b != type) continue;
    for (int i = 0; i < CAPL_NASCII_WIDTHS; i++)
      if (capl_ascii_widths[i].type == type && capl_ascii_widths[i].size == size)
        return capl_ascii_widths[i].width;
    return -1;
  }
  if (type == 'P') return size >= 1 ? CAPL_ASCII_P_WIDTH_PER_BYTE * size : -1;
  if (type == 'Z') return size >= 1 ? size + CAPL_ASCII_Z_WIDTH_EXTRA : -1;
  return size;
}

#endif /* QUILLON_CAPTURE_LAYOUT_H_ */
