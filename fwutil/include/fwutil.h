/*
 * fwutil.h - the operations of the Eloquence forward-log library (libfwutil)
 * that Quillon calls.
 *
 * This header is the one seam between Quillon and the platform.  It is the
 * forward-log library's public header, so it lives in the library's folder
 * (fwutil/include) and is included as "fwutil.h"; the stand-in (fwutil/)
 * implements it, and the driver calls it only through its adapter
 * (driver/fwlib.h).  The build links either the project's own stand-in or a
 * site's real library (QUILLON_FWUTIL_LIBRARY); both export exactly these
 * symbols with C linkage.
 *
 * Threads: every operation is called from the one thread that calls
 * Fwu_process.  Strings are NUL-terminated; returned strings belong to the
 * library and are copied at once by the caller, never freed.
 */
#ifndef QUILLON_FWUTIL_H_
#define QUILLON_FWUTIL_H_

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The record callback: called once per change from inside Fwu_process.
 *   ctx       library context; not read by Quillon
 *   dbname    database name
 *   dsetname  dataset name
 *   logtime   time of the change, seconds since the epoch
 *   op        operation: 1 update, 3 insert, 5 delete (other codes possible)
 *   recnum    record number
 *   reclen    bytes in each image
 *   before    image before an update or delete (may be null otherwise)
 *   after     image after an insert or update (may be null otherwise)
 * The images are valid for the duration of the call only.  Returns 0 when the
 * change was captured, -1 when not.
 */
typedef int (*Fwu_callback)(void *ctx, const char *dbname, const char *dsetname, long logtime,
                            int op, long recnum, int reclen, const char *before, const char *after);

/* Prints the library's version line on standard output. */
int Fwu_version(void);

/* Prints the position held in the status file `statfile` (null: the default
 * file); verbose 1 prints more. */
int Fwu_status(const char *statfile, int verbose);

/* verbose 1: library diagnostics on standard error.  Call before Fwu_process. */
void Fwu_verbose(int on);

/* on 1: Fwu_process returns once the log data at hand is processed. */
void Fwu_synconly(int on);

/* Runs the forward-log loop, calling cb once per change.  cfg, stat and start
 * are the -cfg, -stat and -start strings, each null for the library default.
 * Returns 0 at a normal end, nonzero on failure. */
int Fwu_process(Fwu_callback cb, const char *cfg, const char *stat, const char *start);

/* Inside the callback: the next item of the current change's dataset.  Returns
 * nonzero and fills name (a library-owned string), type (the type letter),
 * size (bytes of one element) and count (elements); returns 0 after the last
 * item, and the call after that starts again at the first.  `unused` is
 * written by the library and not read. */
int Fwu_get_item(const char **name, int *type, int *size, int *count, int *unused);

/* The session entry `name` ("pname", "user", "login", "pid" or "info") of the
 * session that made the current change, or null. */
const char *Fwu_get_session_entry(const char *name);

/* Number of session data elements, and element i (0 to count-1) or null. */
int Fwu_get_session_elements(void);
const char *Fwu_get_session_data(int i);

/* The log position: generation, log file sequence, tag sequence.  After
 * Fwu_process, the position reached.  Inside the callback the stand-in gives
 * the position of the change in hand; the position header item (--logpos)
 * asks for it there and means something only with a library that does the
 * same (see docs/capture-record.md). */
int Fwu_CurrentLogGeneration(void);
int Fwu_CurrentLogSequence(void);
int Fwu_CurrentTagSequence(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_FWUTIL_H_ */
