/*
 * optionc.h - the message-file library: public interface.
 *
 * A message file is a plain file shared by several processes: writers append
 * records, readers consume them in order, and a reader with nothing to read
 * waits until a writer wakes it with a UDP datagram on 127.0.0.1.  This is the
 * only header that programs using message files include; it is plain C.
 *
 * The handle is opaque.  Operations return 0 for success or one of the
 * negative TMF_E* codes; the last code of a handle (or, for a failed open,
 * of the process) is kept and its text is composed by tmf_geterrmsg.
 * A handle is used from one thread at a time.
 */
#ifndef QUILLON_MSGFILE_OPTIONC_H_
#define QUILLON_MSGFILE_OPTIONC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility: what this header declares is
 * what liboptionc.so exports, and nothing else. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

typedef struct tmf tmf;

/* Open flags of tmf_fopen (combined with OR). */
#define TMF_OPEN_READ 1      /* open for reading; without it, for writing */
#define TMF_OPEN_EXCLUSIVE 2 /* no other user of the same kind at the same time */
#define TMF_OPEN_COPY 4      /* read without consuming; needs READ and EXCLUSIVE */
#define TMF_OPEN_SHARED 8    /* a file created here gets its mode regardless of umask */

/* Read flags of tmf_fread, tmf_freadx and tmf_freadv (combined with OR). */
#define TMF_READ_KEEP 1   /* return the record without consuming it */
#define TMF_READ_WAIT 2   /* wait even when no writer is registered */
#define TMF_READ_TIMED 4  /* give up with TMF_ETIMEOUT when the time is used up */
#define TMF_READ_SIGNAL 8 /* a signal during the wait ends the read with TMF_ESIGNAL */

/* Items of tmf_getinfo, each delivered as an int32_t. */
#define TMF_INFO_NRECS 1    /* records in the file */
#define TMF_INFO_NREADERS 2 /* readers registered */
#define TMF_INFO_NWRITERS 3 /* writers registered */
#define TMF_INFO_FD 4       /* descriptor of the open file */
#define TMF_INFO_WRITEPOS 5 /* offset at which the next record is written */
#define TMF_INFO_READPOS 6  /* offset of the oldest record not yet consumed */
#define TMF_INFO_NWAITING 7 /* readers waiting for a record now */

/* Framing bytes of every record in the file: its length and the writer's
 * user id (2 bytes each) before the data, the length again after it.  A
 * record of n data bytes takes n + TMF_FRAME_SIZE bytes of the file. */
#define TMF_FRAME_SIZE 6

/* Bytes at the start of a file that tmf_is_msgfile looks at. */
#define TMF_HEAD_SIZE 8

/* Items of tmf_finfo. */
#define TMF_FINFO_ZERO 1    /* always 0 */
#define TMF_FINFO_LASTPOS 2 /* end of the last record written, or start of the last one read */

/* Error codes.  0 is success; every failure is one of these. */
#define TMF_ESIGNAL (-5282)
#define TMF_ENOACCESS (-5281)
#define TMF_ENOTMPEMSG (-5280)
#define TMF_EWRITEEOF (-5279)
#define TMF_EFCONTROL_WAIT (-5278)
#define TMF_EFCONTROL_TO (-5277)
#define TMF_EFCONTROL_NDR (-5276)
#define TMF_EWRITEERR (-5275)
#define TMF_EFREADERR (-5274)
#define TMF_EFREADEOF (-5273)
#define TMF_EFFILEINFO (-5272)
#define TMF_EFCLOSE (-5271)
#define TMF_EINTERRUPT (-5270)
#define TMF_ENOFILENAME (-5269)
#define TMF_ETIMEOUT (-5268)
#define TMF_EMPEUNSUPP (-5267)
#define TMF_ECOPYMODE (-5266)
#define TMF_ETRUNCATE (-5265)
#define TMF_EPORTINUSE (-5264)
#define TMF_EXWRITE_OPEN (-5263)
#define TMF_EXREAD_OPEN (-5262)
#define TMF_EXWRITE_HELD (-5261)
#define TMF_EXREAD_HELD (-5260)
#define TMF_EBADINFO (-5259)
#define TMF_ECOMMIT (-5258)
#define TMF_EWAREA_READEOF (-5257)
#define TMF_EWAREA_READERR (-5256)
#define TMF_ERAREA_READEOF (-5255)
#define TMF_ERAREA_READERR (-5254)
#define TMF_EBADSIGNAL (-5253)
#define TMF_ENONBLOCK (-5252)
#define TMF_EUDPRECV (-5251)
#define TMF_EUDPSEND (-5250)
#define TMF_ENETSTOP (-5249)
#define TMF_ENETSTART (-5248)
#define TMF_EWAREA_WRITEEOF (-5247)
#define TMF_EWAREA_WRITEERR (-5246)
#define TMF_EWAREA_SEEKEOF (-5245)
#define TMF_EWAREA_LOCKED (-5244)
#define TMF_ERAREA_WRITEEOF (-5243)
#define TMF_ERAREA_WRITEERR (-5242)
#define TMF_ERAREA_SEEKEOF (-5241)
#define TMF_ERAREA_LOCKED (-5240)
#define TMF_EUNLOCK (-5239)
#define TMF_ETESTLOCK (-5238)
#define TMF_ENOWAITLOCK (-5237)
#define TMF_EWAITLOCK (-5236)
#define TMF_EBADHANDLE (-5235)
#define TMF_EINTERNAL (-5234)
#define TMF_EMAXREADERS (-5233)
#define TMF_EMAXWRITERS (-5232)
#define TMF_ENOTREADER (-5231)
#define TMF_ENOTWRITER (-5230)
#define TMF_EDATA_READEOF (-5229)
#define TMF_EDATA_READERR (-5228)
#define TMF_EDATA_WRITEEOF (-5227)
#define TMF_EDATA_WRITEERR (-5226)
#define TMF_EDATA_SEEKEOF (-5225)
#define TMF_EDATA_SEEKERR (-5224)
#define TMF_ECOMMON_WRITEEOF (-5223)
#define TMF_ECOMMON_WRITEERR (-5222)
#define TMF_ECOMMON_READEOF (-5221)
#define TMF_ECOMMON_READERR (-5220)
#define TMF_ECOMMON_SEEKEOF (-5219)
#define TMF_ECOMMON_SEEKERR (-5218)
#define TMF_EBUFSIZE (-5217)
#define TMF_ERECSIZE (-5216)
#define TMF_ERECFORMAT (-5215)
#define TMF_ELOCKAREA_SEEKEOF (-5214)
#define TMF_ELOCKAREA_SEEKERR (-5213)
#define TMF_ELOCKAREA_WRITEEOF (-5212)
#define TMF_ELOCKAREA_WRITEERR (-5211)
#define TMF_EINCOMPAT (-5210)
#define TMF_ENOTMSGFILE (-5209)
#define TMF_ECOMMON_INITWRITEEOF (-5208)
#define TMF_ECOMMON_INITWRITEERR (-5207)
#define TMF_ECOMMON_INITREADEOF (-5206)
#define TMF_EOPEN (-5205)
#define TMF_UNUSED_1 (-5204)
#define TMF_EWRITEMODE_1 (-5203)
#define TMF_EWRITEMODE_2 (-5202)
#define TMF_EDELETE (-5201)

/* Opens (creating it when absent or empty) and registers as a reader
 * (TMF_OPEN_READ) or a writer.  NULL on failure: tmf_geterrno(NULL).
 * An existing file is checked first: a common area whose layout, counts or
 * positions no correct writer produces, or that does not fit the file's
 * size, is refused with TMF_EINCOMPAT, TMF_ERECFORMAT, TMF_ENOTMSGFILE,
 * TMF_ECOMMON_INITREADEOF, TMF_ELOCKAREA_SEEKEOF, TMF_EDATA_SEEKERR,
 * TMF_EDATA_SEEKEOF or TMF_EDATA_READERR (tmf_geterrfield(NULL) names the
 * field), and the file is left exactly as it was.  A writer's open also
 * refuses (TMF_EDATA_SEEKERR, "write_pos") a write position at which no
 * record ends, where an append would overwrite the last record.  A file
 * this open creates gets mode 0600 under the process's umask, or 0666 with
 * TMF_OPEN_SHARED (the umask is then not applied). */
tmf *tmf_fopen(const char *path, int flags);
/* As tmf_fopen, with the permission bits (0 to 0777) of a file this open
 * creates.  The mode is applied under the process's umask, as by open(2);
 * with TMF_OPEN_SHARED the umask is set to 0 for the open, so the file gets
 * exactly `mode`.  An existing file keeps its mode.  A mode outside 0..0777
 * fails with TMF_EOPEN (the system text of EINVAL). */
tmf *tmf_fopen_mode(const char *path, int flags, int mode);
/* Appends one record of 1 to 32761 bytes and wakes the readers that were
 * waiting (after the record and the common area are written back).  A null
 * buf fails with TMF_EBUFSIZE and nothing is written. */
int tmf_fwrite(tmf *mf, const void *buf, int len);
/* Unregisters and frees the handle, also when it fails. */
int tmf_fclose(tmf *mf);
int tmf_getinfo(tmf *mf, ...); /* pairs (int item, int32_t *out), ended by item 0 */
int tmf_finfo(tmf *mf, int item, void *buf, int len); /* always 0 */
int tmf_fflush(tmf *mf);                              /* always 0 */
int tmf_fctl(tmf *mf, ...);                           /* always 0 */
/* Returns the oldest record (at most size bytes; the rest is dropped), 0 at
 * end of file, or a code; waits while the file is empty and a writer may
 * still add records.  A null buf with a size above 0 fails with
 * TMF_EBUFSIZE. */
int tmf_fread(tmf *mf, void *buf, int size, int flags);
/* As tmf_fread, giving up after `seconds` or at a signal; both return 0 with
 * TMF_ETIMEOUT or TMF_ESIGNAL left in tmf_geterrno(mf). */
int tmf_freadx(tmf *mf, void *buf, int size, int flags, int seconds);
/* Reads several records at once with a copy-mode handle, under one hold of
 * the common area: as many of the records it has not returned yet as fit
 * whole in buf (size bytes), at most `max` (1 or more).  Their data are
 * placed back to back in buf and their lengths in lens[0..n-1]; returns n.
 * Nothing is consumed; the handle's copy position moves past the n records,
 * as n copy reads by tmf_freadx move it, and tmf_consume_at takes them off
 * as it takes records read that way.  Returns 0 at end of file (every
 * record counted in the file returned).  Only with TMF_READ_WAIT does it
 * then wait for a writer's record, as tmf_freadx waits: giving up after
 * `seconds` or at a signal, both returning 0 with TMF_ETIMEOUT or
 * TMF_ESIGNAL left in tmf_geterrno(mf); TMF_READ_KEEP changes nothing.
 *
 * Each record is checked as a copy read checks it: the record count against
 * the positions (TMF_EDATA_READERR, field "nrecs"), a length shorter than
 * the framing (TMF_EDATA_READERR), a record past the write position or the
 * end of the file (TMF_EDATA_READEOF).  A record that fails, or that does
 * not fit in the rest of buf, ends the batch before it; when it is the
 * first, the call fails with its code and the copy position stays: with
 * TMF_EBUFSIZE for a first record longer than size, its data length then in
 * lens[0].  TMF_EBUFSIZE also for a negative size, a null buf with a size
 * above 0, a max below 1 or a null lens; TMF_ECOPYMODE for a reader not
 * opened in copy mode; TMF_ENOTREADER for a writer's handle. */
int tmf_freadv(tmf *mf, void *buf, int size, int32_t *lens, int max, int flags, int seconds);
/* Consumes the `count` oldest records of the file, under one lock of the
 * common area, provided the read position (the offset of the oldest record,
 * TMF_INFO_READPOS) is still `pos`: a reader that has seen the records (in
 * copy mode, or by a keeping read and TMF_FINFO_LASTPOS) takes them off
 * without reading them again, and never takes a record that another reader
 * consumed meanwhile, nor skips one.  The counts change as `count`
 * consuming reads change them: the read position moves past the records, the
 * record count goes down, and when the last record goes the file is emptied
 * (both positions back to the data start, a file grown past 65536 bytes cut
 * back).  Returns `count`, and the read position afterwards in *next_pos
 * when next_pos is not NULL; count 0 only checks the position.  TMF_FINFO_LASTPOS
 * then gives the start of the last record consumed.  For a copy-mode handle
 * the next copy read returns the first record it has not returned yet, or,
 * when every record it returned was consumed, the record now at the read
 * position.  No datagram is sent and the waitlist is not touched.
 *
 * On failure nothing was changed: neither the file nor the handle's position.
 * TMF_ECOMMIT: the read position is not `pos`, or fewer than `count`
 * records are left.  TMF_EDATA_READERR, TMF_EDATA_READEOF, TMF_EDATA_SEEKERR:
 * a record on the way has a length shorter than its framing, runs past the
 * write position, or cannot be read.  TMF_EBUFSIZE: a negative count.
 * TMF_ENOTREADER: a writer's handle.  A failure to write the common area back
 * (TMF_ECOMMON_WRITEERR, TMF_ECOMMON_WRITEEOF) is that of a consuming read.
 * When only the truncation of an emptied file fails, the records are
 * consumed, `count` is returned and TMF_ETRUNCATE is left in tmf_geterrno.
 *
 * The position names the same records as long as the file is not emptied
 * meanwhile: after the last record goes, positions start again at the data
 * start.  A copy-mode handle (exclusive) is the only reader of the file, so
 * for it the check cannot be fooled; readers that share a file with other
 * consuming readers and with writers should also compare what they saw. */
int tmf_consume_at(tmf *mf, int32_t pos, int count, int32_t *next_pos);
int tmf_geterrno(tmf *mf); /* last code of the handle; NULL: of the last failed open */
/* The field of the common area whose value the last recorded code is about,
 * named as docs/message-file-format.md names it ("lock_start", "nrecs",
 * "write_pos", ...), or NULL when the code is not about one field.  Kept
 * with the code (NULL handle: the last failed open) and cleared with it by
 * tmf_clearerr; tmf_geterrmsg's text does not include it, so callers that
 * compare that text are not affected.  Set for the refusals of a damaged
 * common area at open (TMF_EINCOMPAT and the others listed at tmf_fopen) and
 * for a read that finds the record count at odds with the positions
 * (TMF_EDATA_READERR, "nrecs"). */
const char *tmf_geterrfield(tmf *mf);
/* Composes the text of the current code into buf (size bytes, NUL-ended). */
char *tmf_geterrmsg(tmf *mf, char *buf, int size);
void tmf_clearerr(tmf *mf);
/* 1 when `head`, the first `len` bytes of a file, begins as every message
 * file does (a byte-order mark of either order, then "TM01" at offset 4);
 * 0 otherwise, and when len is below TMF_HEAD_SIZE.  It tells a message file
 * from another kind of file without opening it as one; whether the rest of
 * the file is sound only an open tells. */
int tmf_is_msgfile(const void *head, int len);
/* The fixed text of a code, without any saved detail: for a code whose handle
 * is gone, such as the result of a failed tmf_fclose.  Never fails. */
char *tmf_strerror(int code, char *buf, int size);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_MSGFILE_OPTIONC_H_ */
