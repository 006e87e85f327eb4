"""Quillon's message files from Python, through the message-file library.

A message file is a plain file shared by several processes: writers append
records, readers consume them oldest first, and a reader with nothing to read
waits until a writer wakes it with a UDP datagram on 127.0.0.1.  This package
is a thin layer over the library itself (liboptionc, linked into the
extension module optionc._optionc), so a Python program takes part in the
same locks, slots and wake-ups as every C program on the file::

    import optionc
    with optionc.open("/var/capture/orders.mf", follow=True) as mf:
        for record in mf:          # waits for records; Ctrl-C ends it
            handle(record)         # bytes

Errors are those of Python's own files where they mean the same: ValueError
for an operation on a closed handle or a wrong argument, TypeError for data
that is not bytes-like, OSError and its subclasses (FileNotFoundError,
PermissionError, IsADirectoryError, ...) with errno and filename when the
system refuses; optionc.Error, with the library's `code` (an ErrorCode) and
`text`, for what the message-file format itself refuses.  The library's
constants are in optionc.tmf; `optionc.capture` takes capture records apart.

Threads: a MessageFile may be shared between threads; its operations take
turns (a lock per handle), and a read that waits releases the GIL while it
waits, so other threads run.  Processes: a handle belongs to the process that
opened it; a child made by fork() must not use it, and does not unregister
the parent's slot when the child drops or closes it.

One handle per file and process.  The library's slot locks are POSIX record
locks, which belong to the process: a second handle of the same process on
the same file would see the first one's slot as abandoned (and free it), and
closing either would drop both handles' locks.  open() therefore refuses a
file that this process already has open (Error with code EOPEN); readers and
writers of one file go in separate processes.
"""
from __future__ import annotations

import errno as _errno
import math as _math
import os as _os
import threading as _threading
import time as _time
import warnings as _warnings

# Names for the annotations only (read by type checkers, never at run time:
# the annotations stay text), so that importing the package does not import
# typing.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Dict, Iterator, Optional, Union

    #: What open() takes as a path, as the built-in open() does.
    PathType = Union[str, bytes, _os.PathLike[str], _os.PathLike[bytes]]

from . import tmf
from ._optionc import ffi as _ffi, lib as _lib
from ._version import __version__
from .tmf import ErrorCode

__all__ = ["open", "MessageFile", "Error", "Timeout", "RecordError", "ErrorCode", "MAX_RECORD",
           "tmf", "__version__"]

#: The largest record a message file takes, in bytes.
MAX_RECORD = 32761

# The generated optionc.tmf must agree with the library compiled in.
for _name in tmf.__all__:
    if _name.startswith("TMF_") and getattr(tmf, _name) != getattr(_lib, _name):
        raise ImportError(f"optionc.tmf.{_name} differs from the library it was built with")
del _name

# A read waits in slices of at most this many seconds, so that a signal
# handled by Python (Ctrl-C) or a closing thread is never kept waiting longer
# than that even when the signal went to another thread.
_SLICE = 1

# result[0] before a read: a value the read never gives.
_NOT_RUN = -1 << 30

# Opens and their error state are process-wide in the library.  Reentrant:
# a handle dropped (and closed by __del__) during an open takes it too.
_open_lock = _threading.RLock()

# Files with an open handle in this process: (st_dev, st_ino) -> pid of the
# opener (a child made by fork() does not own its parent's handles).
_open_files: dict = {}

# The system's texts of its error numbers, to give a failed open of the
# library (which reports "Error opening file: <the system's text>") its
# error number back; made at the first failed open.
_errno_of_text: dict = {}


def _errno_of(text: str) -> Optional[int]:
    if not _errno_of_text:
        for e in sorted(_errno.errorcode, reverse=True):  # the lowest number wins
            _errno_of_text[_os.strerror(e)] = e
    return _errno_of_text.get(text)

_OPEN_PREFIX = "Error opening file: "


def __getattr__(name: str):
    # The constants were once module attributes (optionc.TMF_ETIMEOUT); they
    # live in optionc.tmf now, and the old names keep working.
    if name.startswith("TMF_") and hasattr(tmf, name):
        _warnings.warn(f"optionc.{name} is deprecated; use optionc.tmf.{name}"
                       f"{' or optionc.ErrorCode.' + name[4:] if name[4:] in ErrorCode.__members__ else ''}",
                       DeprecationWarning, stacklevel=2)
        return getattr(tmf, name)
    raise AttributeError(f"module 'optionc' has no attribute {name!r}")


class Error(Exception):
    """A refusal of the message-file format, or of a capture record.

    `code` is the library's code as an ErrorCode (a plain int for a code the
    package does not know; None for RecordError), `text` its message (what
    tmf_geterrmsg composes, or the fixed text of tmf_strerror where no handle
    is left to ask), `field` the field of the file's common area that the
    refusal is about, as docs/message-file-format.md names it ("lock_start",
    "nrecs", ...), or None.  str() of the exception is the text, followed by
    " (field NAME)" when there is a field.
    """

    code: Optional[int]
    text: str
    field: Optional[str]

    def __init__(self, code: Optional[int], text: str, field: Optional[str] = None) -> None:
        super().__init__(code, text)
        try:
            code = ErrorCode(code) if code is not None else None
        except ValueError:
            pass
        self.code = code
        self.text = text
        self.field = field

    def __str__(self) -> str:
        return f"{self.text} (field {self.field})" if self.field else self.text

    def __repr__(self) -> str:
        code = self.code.name if isinstance(self.code, ErrorCode) else self.code
        field = f", {self.field!r}" if self.field else ""
        return f"{type(self).__name__}({code}, {self.text!r}{field})"


class Timeout(Error, TimeoutError):
    """read(timeout=...) ended without a record: code ETIMEOUT."""


class RecordError(Error, ValueError):
    """A capture record that does not fit what it is parsed as
    (optionc.capture): `field` names the item that does not fit (None when
    it is the record as a whole), `code` is None."""

    field: Optional[str]

    def __init__(self, field: Optional[str], text: str) -> None:
        super().__init__(None, text, field)

    def __str__(self) -> str:
        return self.text  # names its item itself

    def __repr__(self) -> str:
        return f"RecordError({self.field!r}, {self.text!r})"


def _strerror(code: int) -> str:
    buf = _ffi.new("char[]", 512)
    return _ffi.string(_lib.tmf_strerror(code, buf, len(buf))).decode("utf-8", "replace")


def _errmsg(handle) -> str:
    buf = _ffi.new("char[]", 512)
    return _ffi.string(_lib.tmf_geterrmsg(handle, buf, len(buf))).decode("utf-8", "replace")


def _errfield(handle) -> Optional[str]:
    field = _lib.tmf_geterrfield(handle)
    return None if field == _ffi.NULL else _ffi.string(field).decode("utf-8", "replace")


def _open_error(code: int, filename) -> Exception:
    """The exception of a failed tmf_fopen: an OSError (subclass) with errno
    and filename when the system refused the file, else Error."""
    field = _errfield(_ffi.NULL)
    text = _errmsg(_ffi.NULL)
    if code == _lib.TMF_EOPEN and text.startswith(_OPEN_PREFIX):
        number = _errno_of(text[len(_OPEN_PREFIX):])
        if number is not None:
            return OSError(number, _os.strerror(number), filename)
    return Error(code, text, field)


def _closed() -> ValueError:
    return ValueError("I/O operation on closed message file")


def open(path: PathType, mode: str = "r", copy: bool = False, exclusive: bool = False,
         create: Optional[bool] = None, follow: bool = False) -> "MessageFile":
    """Opens the message file at `path` and registers as a reader or writer.

    mode      "r" to read (consume) records, "w" to append them.
    copy      read every record present without consuming any; a copy-mode
              reader must be the file's only reader, so copy=True opens the
              reader exclusive.  Needs mode "r".
    exclusive no other user of the same kind may have the file open, or open
              it while this handle is open.
    create    make the file when it is absent (or empty: it becomes a message
              file).  By default a writer creates and a reader does not: a
              reader of a file that is not there raises FileNotFoundError
              and leaves nothing behind.  create=True lets a reader start
              before its file exists (its first read waits for a record).
    follow    a reader that waits for records whether or not a writer is
              registered: reading and iterating never reach an end of file
              (as `mfutil read -f`).  Needs mode "r", not copy.

    Returns a MessageFile.  Raises OSError (FileNotFoundError,
    PermissionError, IsADirectoryError, ...) with errno and filename when the
    system refuses the file, Error when the format does (ENOTMSGFILE for a
    file that is not a message file, EXREAD_HELD when another reader holds
    it exclusively, EOPEN when this process has it open already), ValueError
    for arguments that do not go together.
    """
    if mode not in ("r", "w"):
        raise ValueError(f"mode must be 'r' or 'w', not {mode!r}")
    if follow and (mode != "r" or copy):
        raise ValueError("follow needs mode 'r' without copy")
    if create is None:
        create = mode == "w"
    filename = _os.fspath(path)
    name = _os.fsencode(filename)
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
            pass  # absent (or unreachable): not open here
        else:
            if _open_files.get((st.st_dev, st.st_ino)) == _os.getpid():
                raise Error(_lib.TMF_EOPEN, _OPEN_PREFIX + "already open in this process")
        if not create and name:
            # The open the library makes, without its O_CREAT: a file that
            # is not there is reported, not made.  Closed again before the
            # library opens the file (closing any descriptor of a file drops
            # the process's record locks on it), which the check above makes
            # safe: this process holds no lock on it.
            try:
                fd = _os.open(name, _os.O_RDWR | _os.O_CLOEXEC | _os.O_NOCTTY | _os.O_NONBLOCK)
            except OSError as e:
                raise OSError(e.errno, e.strerror, filename) from None
            _os.close(fd)
        handle = _lib.tmf_fopen(name, flags)
        if handle == _ffi.NULL:
            raise _open_error(_lib.tmf_geterrno(_ffi.NULL), filename)
        out = _ffi.new("int32_t[5]")
        rc = _lib.pyoc_getinfo(handle, out)
        if rc != 0:
            _lib.tmf_fclose(handle)
            raise Error(rc, _strerror(rc))
        st = _os.fstat(out[4])
        key = (st.st_dev, st.st_ino)
        _open_files[key] = _os.getpid()
    return MessageFile(handle, key, path, mode, bool(copy), bool(follow))


def _forget(key, pid) -> None:
    with _open_lock:
        if _open_files.get(key) == pid:
            del _open_files[key]


class MessageFile:
    """An open message file: a registered reader or writer.

    Made by optionc.open().  Usable as a context manager (closes at the end)
    and, for a reader, as an iterator over its records.  Every operation on a
    closed handle raises ValueError; reading a writer or writing a reader
    raises Error (ENOTREADER / ENOTWRITER).
    """

    path: PathType
    mode: str
    copy: bool
    follow: bool

    def __init__(self, handle, key, path: PathType, mode: str, copy: bool, follow: bool = False) -> None:
        self._h = handle
        self._key = key
        self._pid = _os.getpid()
        self._lock = _threading.Lock()
        self.path = path
        self.mode = mode
        self.copy = copy
        self.follow = follow
        self._flags = _lib.TMF_READ_WAIT if follow else 0
        self._buf = _ffi.new("char[]", MAX_RECORD)
        self._res = _ffi.new("int[2]")
        # A record the library consumed and this handle has not yet returned
        # (a read that an exception, such as KeyboardInterrupt, ended
        # first): its length in self._buf while it is only there, then the
        # bytes ready to be handed over.  The next read returns it.
        self._held = 0
        self._pending: Optional[bytes] = None

    # -- state ------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._h is None

    def _handle(self):
        h = self._h
        if h is None:
            raise _closed()
        return h

    def _error(self, code: int) -> Error:
        field = _errfield(self._h)
        return (Timeout if code == _lib.TMF_ETIMEOUT else Error)(code, _errmsg(self._h), field)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        follow = " follow" if self.follow else ""
        return f"<optionc.MessageFile {self.path!r} mode={self.mode!r}{follow} {state}>"

    # -- reading ----------------------------------------------------------

    def read(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """Returns the oldest record as bytes, consuming it (copy mode: the
        next record, leaving it in the file).

        Without follow: waits while the file is empty and a writer is
        registered; the first read of a handle waits even when no writer is
        (the library's rule).  Returns None at end of file: empty and no
        writer left (copy mode: every record present has been read).
        With follow: waits while the file is empty, writer or not; never
        returns None.  A waiting read sleeps in the library until a writer's
        datagram wakes it; it does not poll.

        timeout   None waits without limit; a number of seconds (above 0,
                  counted in whole seconds, rounded up) raises optionc.Timeout
                  (code ETIMEOUT) when no record came meanwhile.

        Ctrl-C (any signal whose Python handler raises) ends a waiting read
        with that exception and nothing consumed; the handle stays usable.
        Should the exception strike just after the library consumed a record,
        the handle keeps the record and the next read returns it.
        """
        if timeout is not None and _math.isinf(timeout) and timeout > 0:
            timeout = None
        deadline = None
        if timeout is not None:
            if not timeout > 0:
                raise ValueError(f"timeout must be above 0 seconds, not {timeout!r}")
            deadline = _time.monotonic() + _math.ceil(timeout)
        while True:
            seconds = _SLICE
            if deadline is not None:
                seconds = max(1, min(seconds, _math.ceil(deadline - _time.monotonic())))
            with self._lock:
                h = self._handle()
                got = self._pending is not None or self._held != 0 or self._read_slice(h, seconds)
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
            elif deadline is not None and _time.monotonic() >= deadline - 0.05:
                raise Timeout(_lib.TMF_ETIMEOUT, _strerror(_lib.TMF_ETIMEOUT))

    def _read_slice(self, h, seconds: int) -> Optional[bool]:
        """One read of at most `seconds`.  Returns True with the record held
        in self._buf (self._held its length), None at end of file, or False
        when the slice ended without either (time used up, or a signal).

        An exception (KeyboardInterrupt) may strike as soon as the call into
        the library returns, before its result is looked at; so a consumed
        record is noted (self._held) before this code calls anything else,
        and on an exception res[] tells whether there is one to note.
        """
        res = self._res
        res[0] = _NOT_RUN
        try:
            _lib.pyoc_read(h, self._buf, MAX_RECORD, self._flags, seconds, res)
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

    def __iter__(self) -> Iterator[bytes]:
        return self

    def __next__(self) -> bytes:
        record = self.read()
        if record is None:
            raise StopIteration
        return record

    # -- writing ----------------------------------------------------------

    def write(self, data: Union[bytes, bytearray, memoryview]) -> None:
        """Appends one record (a bytes-like object of 1 to MAX_RECORD bytes)
        and wakes the waiting readers.

        Raises TypeError for data that is not bytes-like (str included),
        Error: ERECSIZE for an empty or too long record (nothing written),
        ENOTWRITER on a reader.  A failure to wake a reader (EUDPSEND) comes
        after the record was appended.
        """
        with self._lock:
            h = self._handle()
            try:
                view = memoryview(data)
            except TypeError:
                raise TypeError(f"a bytes-like object is required, not '{type(data).__name__}'") from None
            if not view.c_contiguous:
                view = memoryview(view.tobytes())
            n = view.nbytes
            if n > 0x7FFFFFFF:
                raise Error(_lib.TMF_ERECSIZE, _strerror(_lib.TMF_ERECSIZE))
            rc = _lib.tmf_fwrite(h, _ffi.from_buffer(view), n)
            if rc != 0:
                raise self._error(rc)

    # -- information ------------------------------------------------------

    def info(self) -> Dict[str, int]:
        """The file's facts, as a dict of ints:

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

    def close(self) -> None:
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

    def __enter__(self) -> "MessageFile":
        self._handle()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self, _fclose=_lib.tmf_fclose, _getpid=_os.getpid, _forget=_forget):
        # Default arguments: usable while the interpreter shuts down.
        h = getattr(self, "_h", None)
        if h is not None and self._pid == _getpid():
            self._h = None
            _fclose(h)
            _forget(self._key, self._pid)
