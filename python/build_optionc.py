"""Writes the C source of optionc._optionc, the cffi extension over liboptionc.

Run by the build (python/CMakeLists.txt) with the interpreter the package is
for:

    python3 build_optionc.py HEADER OUTPUT.c

cffi is used in API (out-of-line) mode: the generated source includes the
library's public header, optionc.h, and the C compiler checks every
declaration below against it; the build compiles and links the source as an
extension module.  The TMF_* constants are taken by name from the header and
their values from the compiler, so the module always agrees with the
library it is linked to.

cffi releases the GIL around every call of a C function declared here, so a
read that waits for a writer lets other Python threads run.
"""
import re
import sys

import cffi

# The library's operations that the package calls, as optionc.h declares
# them, and the three helpers defined in HELPERS.
CDEF = """
typedef struct tmf tmf;
tmf *tmf_fopen(const char *path, int flags);
int tmf_fwrite(tmf *mf, const void *buf, int len);
int tmf_fclose(tmf *mf);
int tmf_finfo(tmf *mf, int item, void *buf, int len);
int tmf_geterrno(tmf *mf);
char *tmf_geterrmsg(tmf *mf, char *buf, int size);
void tmf_clearerr(tmf *mf);
char *tmf_strerror(int code, char *buf, int size);

int pyoc_read(tmf *mf, char *buf, int size, int seconds, int result[2]);
int pyoc_getinfo(tmf *mf, int32_t out[5]);
"""

# pyoc_read: one timed, interruptible read (tmf_freadx, which adds the timed
# and signal flags), reporting through result[] rather than only through the
# return value: result[0] the data length (0: no record; negative: the
# code), result[1] the handle's code afterwards (0 at end of file,
# TMF_ETIMEOUT, TMF_ESIGNAL, or TMF_ETRUNCATE beside a record).  The caller
# sets result[0] to a value the read never gives before the call, so that
# even when Python raises an exception (KeyboardInterrupt) before it has
# bound the return value, it can tell from result[] whether a record was
# consumed into buf, and keep it.
#
# pyoc_getinfo: the variadic tmf_getinfo with a fixed item list (records,
# readers, writers, write position, descriptor), since cffi calls only fixed argument
# lists without help.
HELPERS = r"""
#include <optionc.h>

static int pyoc_read(tmf *mf, char *buf, int size, int seconds, int result[2])
{
    int n;
    tmf_clearerr(mf);
    n = tmf_freadx(mf, buf, size, 0, seconds);
    result[1] = n < 0 ? n : tmf_geterrno(mf);
    result[0] = n;
    return n;
}

static int pyoc_getinfo(tmf *mf, int32_t out[5])
{
    return tmf_getinfo(mf, TMF_INFO_NRECS, &out[0], TMF_INFO_NREADERS, &out[1],
                       TMF_INFO_NWRITERS, &out[2], TMF_INFO_WRITEPOS, &out[3],
                       TMF_INFO_FD, &out[4], 0, (int32_t *)0);
}
"""


def constants(header_text):
    """The names of the integer constants optionc.h defines (TMF_...)."""
    names = re.findall(r"^\s*#\s*define\s+(TMF_[A-Z0-9_]+)\s+\S", header_text, re.M)
    return sorted(set(names))


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: build_optionc.py HEADER OUTPUT.c\n")
        return 2
    header, output = argv[1], argv[2]
    with open(header, encoding="utf-8") as f:
        names = constants(f.read())
    if not names:
        sys.stderr.write(f"build_optionc.py: {header}: no TMF_ constants found\n")
        return 1
    ffi = cffi.FFI()
    ffi.cdef(CDEF + "".join(f"#define {n} ...\n" for n in names))
    ffi.set_source("optionc._optionc", HELPERS)
    ffi.emit_c_code(output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
