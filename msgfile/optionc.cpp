// STUB: message-file library.
#include "msgfile/optionc.h"

extern "C" {
// Always null, so cmd_write takes its open-failure path and returns kExitError before any write or
// close.
tmf *tmf_fopen(const char *, int) { return nullptr; }
int tmf_fwrite(tmf *, const void *, int) { return -5230; }
int tmf_fclose(tmf *) { return 0; }
int tmf_getinfo(tmf *, ...) { return -5259; }
int tmf_finfo(tmf *, int, void *, int) { return 0; }
int tmf_fflush(tmf *) { return 0; }
int tmf_fctl(tmf *, ...) { return 0; }
int tmf_fread(tmf *, void *, int, int) { return -5231; }
int tmf_freadx(tmf *, void *, int, int, int) { return -5231; }
int tmf_geterrno(tmf *) { return 0; }
char *tmf_geterrmsg(tmf *, char *buf, int size) {
  // A size of zero or less leaves buf untouched; otherwise the caller gets its own buffer back as
  // an empty string.
  if (size > 0) buf[0] = 0;
  return buf;
}
void tmf_clearerr(tmf *) {}
}
