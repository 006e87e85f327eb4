"""Quillon's message files from Python, through the message-file library.

A message file is a plain file shared by several processes: writers append
records, readers consume them oldest first, and a reader with nothing to read
waits until a writer wakes it with a UDP datagram on 127.0.0.1.  This package
is a thin layer over the library itself (liboptionc, linked into the
extension module optionc._optionc), so a Python program takes part in the
same locks, slots and wake-ups as every C program on the file::

    import optionc
    with optionc.open("/var/capture/orders.mf") as mf:
        for record in mf:          # waits for writers; ends when none is left
            handle(record)         # bytes

Failures raise optionc.Error, whose `code` is the library's TMF_E* code and
whose `text` its message.  `optionc.capture` takes capture records apart.

Threads: a MessageFile may be shared between threads; its operations take
turns (a lock per handle), and a read that waits releases the GIL while it
waits, so other threads run.  Processes: a handle belongs to the process that
opened it; a child made by fork() must not use it, and does not unregister
the parent's slot when the child drops or closes it.

One handle per file and process.  The library's slot locks are POSIX record
locks, which belong to the process: a second handle of the same process on
the same file would see the first one's slot as abandoned (and free it), and
closing either would drop both handles' locks.  open() therefore refuses a
file that this process already has open (Error TMF_EOPEN); readers and
writers of one file go in separate processes.
"""
import os as _os
import math as _math
import threading as _threading
import time as _time
import warnings as _warnings

from ._optionc import ffi as _ffi, lib as _lib

__all__ = ["open", "MessageFile", "Error", "Timeout", "MAX_RECORD"]

# Every TMF_* constant of optionc.h (open and read flags, info items, error
# codes), with the library's values.
for _name in dir(_lib):
    if _name.startswith("TMF_"):
        globals()[_name] = getattr(_lib, _name)
        __all__.append(_name)
del _name

#: The largest record a message file takes, in bytes.
MAX_RECORD = 32761

# A read waits in slices of this many seconds, so that a signal handled by
# Python (Ctrl-C) or a closing thread is never kept waiting longer than that
# even when the signal went to another thread.
_SLICE = 1

# result[0] before a read: a value the read never gives.
_NOT_RUN = -1 << 30

# Opens and their error state are process-wide in the library.  Reentrant:
# a handle dropped (and closed by __del__) during an open takes it too.
_open_lock = _threading.RLock()

# Files with an open handle in this process: (st_dev, st_ino) -> pid of the
# opener (a child made by fork() does not own its parent's handles).
_open_files = {}


class Error(Exception):
    """A failure of the message-file library.

    `code` is the library's negative TMF_E* code, `text` its message for it
    (what tmf_geterrmsg composes, or the fixed text of tmf_strerror where no
    handle is left to ask).  str() of the exception is the text.
    """

    def __init__(self, code, text):
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"{type(self).__name__}({self.code}, {self.text!r})"


class Timeout(Error, TimeoutError):
    """read(timeout=...) ended without a record: code TMF_ETIMEOUT."""


def _strerror(code):
    buf = _ffi.new("char[]", 512)
    return _ffi.string(_lib.tmf_strerror(code, buf, len(buf))).decode("utf-8", "replace")


def _errmsg(handle):
    buf = _ffi.new("char[]", 512)
    return _ffi.string(_lib.tmf_geterrmsg(handle, buf, len(buf))).decode("utf-8", "replace")


def open(path, mode="r", copy=False, exclusive=False):
    """Opens the message file at `path` and registers as a reader or writer.

    mode      "r" to read (consume) records, "w" to append them.  A file that
              is absent or empty becomes a message file.
    copy      read every record present without consuming any; a copy-mode
              reader must be the file's only reader, so copy=True opens the
              reader exclusive.  Needs mode "r".
    exclusive no other user of the same kind may have the file open, or open
              it while this handle is open.

    Returns a MessageFile; raises Error when the library refuses (for
    example TMF_ENOTMSGFILE for a file that is not a message file, TMF_EOPEN
    when the file cannot be opened, TMF_EXREAD_HELD when another reader holds
    it exclusively).
    """
    if mode not in ("r", "w"):
        raise ValueError(f"mode must be 'r' or 'w', not {mode!r}")
    name = _os.fsencode(path)
    if b"\0" in name:
        raise ValueError("embedded null byte in path")
    flags = 0
    if mode == "r":
        flags |= _lib.TMF_OPEN_READ
    if exclusive:
        flags |= _lib.TMF_OPEN_EXCLUSIVE
    if copy:
        flags |= _lib.TMF_OPEN_COPY
        if mode == "r":
            flags |= _lib.TMF_OPEN_EXCLUSIVE
    with _open_lock:
        try:
            st = _os.stat(name)
        except OSError:
            pass  # absent (or unreachable): not open here; the library decides
        else:
            if _open_files.get((st.st_dev, st.st_ino)) == _os.getpid():
                raise Error(_lib.TMF_EOPEN, "Error opening file: already open in this process")
        handle = _lib.tmf_fopen(name, flags)
        if handle == _ffi.NULL:
            raise Error(_lib.tmf_geterrno(_ffi.NULL), _errmsg(_ffi.NULL))
        out = _ffi.new("int32_t[5]")
        rc = _lib.pyoc_getinfo(handle, out)
        if rc != 0:
            _lib.tmf_fclose(handle)
            raise Error(rc, _strerror(rc))
        st = _os.fstat(out[4])
        key = (st.st_dev, st.st_ino)
        _open_files[key] = _os.getpid()
    return MessageFile(handle, key, path, mode, bool(copy))


def _forget(key, pid):
    with _open_lock:
        if _open_files.get(key) == pid:
            del _open_files[key]


class MessageFile:
    """An open message file: a registered reader or writer.

    Made by optionc.open().  Usable as a context manager (closes at the end)
    and, for a reader, as an iterator over its records.  Every operation on a
    closed handle raises Error with code TMF_EBADHANDLE; reading a writer or
    writing a reader raises the library's TMF_ENOTREADER / TMF_ENOTWRITER.
    """

    def __init__(self, handle, key, path, mode, copy):
        self._h = handle
        self._key = key
        self._pid = _os.getpid()
        self._lock = _threading.Lock()
        self.path = path
        self.mode = mode
        self.copy = copy
        self._buf = _ffi.new("char[]", MAX_RECORD)
        self._res = _ffi.new("int[2]")
        # A record the library consumed and this handle has not yet returned
        # (a read that an exception, such as KeyboardInterrupt, ended
        # first): its length in self._buf while it is only there, then the
        # bytes ready to be handed over.  The next read returns it.
        self._held = 0
        self._pending = None

    # -- state ------------------------------------------------------------

    @property
    def closed(self):
        return self._h is None

    def _handle(self):
        h = self._h
        if h is None:
            raise Error(_lib.TMF_EBADHANDLE, _strerror(_lib.TMF_EBADHANDLE))
        return h

    def _error(self, code):
        return (Timeout if code == _lib.TMF_ETIMEOUT else Error)(code, _errmsg(self._h))

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<optionc.MessageFile {self.path!r} mode={self.mode!r} {state}>"

    # -- reading ----------------------------------------------------------

    def read(self, timeout=None):
        """Returns the oldest record as bytes, consuming it (copy mode: the
        next record, leaving it in the file).

        Waits while the file is empty and a writer is registered; the first
        read of a handle waits even when no writer is (the library's rule).
        Returns None at end of file: empty and no writer left (copy mode:
        every record present has been read).

        timeout   None waits without limit; a number of seconds (above 0,
                  counted in whole seconds, rounded up) raises optionc.Timeout
                  (code TMF_ETIMEOUT) when no record came meanwhile.

        Ctrl-C (any signal whose Python handler raises) ends a waiting read
        with that exception and nothing consumed; the handle stays usable.
        Should the exception strike just after the library consumed a record,
        the handle keeps the record and the next read returns it.
        """
        if timeout is not None and _math.isinf(timeout) and timeout > 0:
            timeout = None
        if timeout is not None:
            if not timeout > 0:
                raise ValueError(f"timeout must be above 0 seconds, not {timeout!r}")
            deadline = _time.monotonic() + _math.ceil(timeout)
        while True:
            with self._lock:
                h = self._handle()
                got = self._pending is not None or self._held != 0 or self._read_slice(h)
                if self._held:
                    # May be cut short by an exception; the record then stays
                    # held and the next read makes the bytes again.
                    self._pending = _ffi.unpack(self._buf, self._held)
                    self._held = 0
            if got:
                # Hand the record over with no call in between: CPython runs
                # signal handlers (and switches threads) only at calls and
                # backward jumps, so nothing can strike between taking it
                # out of the handle and returning it.  Another thread may
                # have taken it since the lock was let go: read on.
                record, self._pending = self._pending, None
                if record is not None:
                    return record
            elif got is None:
                return None
            elif timeout is not None and _time.monotonic() >= deadline - 0.05:
                raise Timeout(_lib.TMF_ETIMEOUT, _strerror(_lib.TMF_ETIMEOUT))

    def _read_slice(self, h):
        """One read of at most about _SLICE seconds.  Returns True with the
        record held in self._buf (self._held its length), None at end of
        file, or False when the slice ended without either (time used up,
        or a signal).

        An exception (KeyboardInterrupt) may strike as soon as the call into
        the library returns, before its result is looked at; so a consumed
        record is noted (self._held) before this code calls anything else,
        and on an exception res[] tells whether there is one to note.
        """
        res = self._res
        res[0] = _NOT_RUN
        try:
            _lib.pyoc_read(h, self._buf, MAX_RECORD, _SLICE, res)
            n, code = res[0], res[1]
            if n > 0:
                self._held = n
                if code == _lib.TMF_ETRUNCATE:
                    # The record was consumed; only shrinking the emptied
                    # file failed.  Nothing is lost: say so and go on.
                    _warnings.warn(f"{self.path}: {_errmsg(h)}", RuntimeWarning, stacklevel=3)
                return True
        except BaseException:
            if res[0] > 0 and not self._held:
                self._held = res[0]  # no call here: nothing can strike again
            raise
        if n < 0:
            raise self._error(n)
        if code == 0:
            return None
        if code in (_lib.TMF_ETIMEOUT, _lib.TMF_ESIGNAL):
            # End of the slice, or a signal: the caller's loop lets Python
            # run the signal's handler and then waits on.
            return False
        raise self._error(code)

    def __iter__(self):
        return self

    def __next__(self):
        record = self.read()
        if record is None:
            raise StopIteration
        return record

    # -- writing ----------------------------------------------------------

    def write(self, data):
        """Appends one record (a bytes-like object of 1 to MAX_RECORD bytes)
        and wakes the waiting readers.

        Raises Error: TMF_ERECSIZE for an empty or too long record (nothing
        written), TMF_ENOTWRITER on a reader.  A failure to wake a reader
        (TMF_EUDPSEND) comes after the record was appended.
        """
        with self._lock:
            h = self._handle()
            buf = _ffi.from_buffer(data)
            n = len(buf)
            if n > 0x7FFFFFFF:
                raise Error(_lib.TMF_ERECSIZE, _strerror(_lib.TMF_ERECSIZE))
            rc = _lib.tmf_fwrite(h, buf, n)
            if rc != 0:
                raise self._error(rc)

    # -- information ------------------------------------------------------

    def info(self):
        """The file's facts, as a dict:

        records         records in the file, not yet consumed
        readers         readers registered
        writers         writers registered (users that died are swept first)
        write_position  offset at which the next record will be written
        last_position   this handle's last position: after a write, the end
                        of the record written; after a consuming read, the
                        start of the record read (0 before either)
        """
        with self._lock:
            h = self._handle()
            out = _ffi.new("int32_t[5]")
            rc = _lib.pyoc_getinfo(h, out)
            if rc != 0:
                # tmf_getinfo does not record its failures in the handle.
                raise Error(rc, _strerror(rc))
            last = _ffi.new("int32_t *")
            _lib.tmf_finfo(h, _lib.TMF_FINFO_LASTPOS, last, 4)
            return {
                "records": out[0],
                "readers": out[1],
                "writers": out[2],
                "write_position": out[3],
                "last_position": last[0],
            }

    # -- closing ----------------------------------------------------------

    def close(self):
        """Unregisters and frees the handle (a writer tells the waiting
        readers it is leaving).  Closing a closed handle does nothing.

        Raises Error when the library reports a failure; the handle is
        closed all the same.  A record kept after an interrupted read and not
        yet returned is dropped with the handle.
        """
        with self._lock:
            h, self._h = self._h, None
            self._held, self._pending = 0, None
            if h is None or self._pid != _os.getpid():
                return
            rc = _lib.tmf_fclose(h)
            _forget(self._key, self._pid)
            if rc != 0:
                raise Error(rc, _strerror(rc))

    def __enter__(self):
        self._handle()
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self, _fclose=_lib.tmf_fclose, _getpid=_os.getpid, _forget=_forget):
        # Default arguments: usable while the interpreter shuts down.
        h = getattr(self, "_h", None)
        if h is not None and self._pid == _getpid():
            self._h = None
            _fclose(h)
            _forget(self._key, self._pid)
