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

typedef struct tmf tmf;

tmf *tmf_fopen(const char *path, int flags);
int tmf_fwrite(tmf *mf, const void *buf, int len);
int tmf_fclose(tmf *mf);
int tmf_getinfo(tmf *mf, ...); /* pairs (int item, int32_t *out), ended by item 0 */
int tmf_finfo(tmf *mf, int item, void *buf, int len);
int tmf_fflush(tmf *mf);
int tmf_fctl(tmf *mf, ...);
int tmf_fread(tmf *mf, void *buf, int size, int flags);
int tmf_freadx(tmf *mf, void *buf, int size, int flags, int seconds);
int tmf_geterrno(tmf *mf);
char *tmf_geterrmsg(tmf *mf, char *buf, int size);
void tmf_clearerr(tmf *mf);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_MSGFILE_OPTIONC_H_ */
