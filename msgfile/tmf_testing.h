/*
 * tmf_testing.h - internal operations that only the library's own tests call.
 *
 * The slot-data accessors read or write one 4-byte reader or writer slot of
 * the lock area at a file offset, with the codes of their kind; inside the
 * library the slot code of tmf_users.cpp does the same through its own
 * helpers.  Not for use outside msgfile/ and tests/msgfile/.
 */
#ifndef QUILLON_MSGFILE_TMF_TESTING_H_
#define QUILLON_MSGFILE_TMF_TESTING_H_

#include "msgfile/tmf_internal.h"

int tmf_read_reader_data(tmf *mf, long off, unsigned char *buf);
int tmf_write_reader_data(tmf *mf, long off, const unsigned char *buf);
int tmf_read_writer_data(tmf *mf, long off, unsigned char *buf);
int tmf_write_writer_data(tmf *mf, long off, const unsigned char *buf);

#endif /* QUILLON_MSGFILE_TMF_TESTING_H_ */
