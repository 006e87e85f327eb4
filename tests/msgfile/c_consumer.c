/*
 * c_consumer.c - a plain C program using the message-file library through
 * optionc.h alone: it must compile as C and link against liboptionc.  Writes
 * one record into the message file named by its argument, reads it back and
 * checks a few codes and texts.  Exits 0 when all is as expected, else 1
 * with a line on standard error.  Single process.
 */
#include <optionc.h>
#include <stdio.h>
#include <string.h>

static int fail(const char *what, tmf *mf) {
  char msg[1024];
  fprintf(stderr, "c_consumer: %s: %s\n", what, tmf_geterrmsg(mf, msg, (int)sizeof msg));
  return 1;
}

int main(int argc, char **argv) {
  char buf[64];
  int32_t nrecs = -1;
  tmf *w;
  tmf *r;
  int n;
  if (argc != 2) return 1;
  if (tmf_fopen("", 0) != NULL || tmf_geterrno(NULL) != TMF_ENOFILENAME) return 1;
  w = tmf_fopen(argv[1], 0);
  if (!w) return fail("open for writing", NULL);
  if (tmf_fwrite(w, "hi", 2) != 0) return fail("write", w);
  if (tmf_getinfo(w, TMF_INFO_NRECS, &nrecs, 0, (int32_t *)NULL) != 0 || nrecs != 1)
    return fail("getinfo", w);
  if (tmf_fclose(w) != 0) return fail("close", NULL);
  r = tmf_fopen(argv[1], TMF_OPEN_READ);
  if (!r) return fail("open for reading", NULL);
  if (tmf_fwrite(r, "x", 1) != TMF_ENOTWRITER) return fail("write by a reader", r);
  if (strcmp(tmf_geterrmsg(r, buf, (int)sizeof buf),
             "Attempt to write to a file opened with read access.") != 0)
    return fail("text", r);
  n = tmf_fread(r, buf, (int)sizeof buf, TMF_READ_KEEP);
  if (n != 2 || memcmp(buf, "hi", 2) != 0) return fail("read", r);
  tmf_clearerr(r);
  if (tmf_fclose(r) != 0) return fail("close", NULL);
  puts("c_consumer: ok");
  return 0;
}
