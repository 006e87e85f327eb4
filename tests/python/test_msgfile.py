"""optionc against the C side: records exchanged with mfutil through real
files, locks and wake-up datagrams; waiting, time-outs, interrupts, errors."""
import errno
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import pytest

import optionc
from optionc import ErrorCode
from conftest import finish, make_msgfile, mf_info, program, read_line, run, wait_for, waiting

# Records that a framing or length slip would garble: one byte, binary with
# NUL and newline, every byte value, and the largest record.
RECORDS = [b"A", b"line\nbreak\x00nul", bytes(range(256)), b"\xfe" * optionc.MAX_RECORD]


def framed(record):
    return len(record) + 6


def test_python_writes_and_wakes_a_c_reader(tmp_path, procs):
    path = make_msgfile(tmp_path / "q.mf")
    reader = procs.start([program("mfutil"), "read", "-x", "-n", str(len(RECORDS)), str(path)])
    wait_for(lambda: path.exists() and waiting(path), what="mfutil read to wait")
    with optionc.open(path, "w") as mf:
        for record in RECORDS:
            mf.write(record)
    status, out, err = finish(reader)
    assert status == 0, err
    assert [bytes.fromhex(line) for line in out.split()] == RECORDS


def test_c_writes_python_reads(tmp_path):
    path = tmp_path / "q.mf"
    run([program("mfutil"), "write", "-x", str(path)],
        input="".join(r.hex() + "\n" for r in RECORDS).encode())
    with optionc.open(path) as mf:
        # No writer is left: iteration ends at the end of the file.
        assert list(mf) == RECORDS
        assert mf.read() is None
        assert mf.info() == {
            "records": 0, "readers": 1, "writers": 0,
            "write_position": 4352,  # the emptied file starts over
            "last_position": 4352 + sum(map(framed, RECORDS[:-1])),
        }


def test_copy_mode_leaves_the_records(tmp_path):
    path = tmp_path / "q.mf"
    run([program("mfutil"), "write", str(path)], input=b"one\ntwo\nthree\n")
    with optionc.open(path, copy=True) as mf:
        assert list(mf) == [b"one", b"two", b"three"]
        assert mf.info()["records"] == 3
    out = run([program("mfutil"), "read", str(path)]).stdout
    assert out == b"one\ntwo\nthree\n"


def test_copy_mode_stops_at_a_count_one_low(tmp_path):
    # As a consuming reader does: the counted records, then the error naming
    # the count, never an end of file with a record unread.
    path = tmp_path / "q.mf"
    run([program("mfutil"), "write", str(path)], input=b"one\ntwo\nthree\n")
    damaged = patched(path, 16, 2, 4)  # nrecs 2 of 3
    with optionc.open(path, copy=True) as mf:
        assert [mf.read(), mf.read()] == [b"one", b"two"]
        with pytest.raises(optionc.Error) as e:
            mf.read()
        assert (e.value.code, e.value.field) == (ErrorCode.EDATA_READERR, "nrecs")
    # Every byte stays but the file id (offset 84), which the open stamps
    # with its time.
    after = path.read_bytes()
    assert after[:84] + after[92:] == damaged[:84] + damaged[92:]


def test_waiting_reader_is_woken_by_c_write_and_by_last_writer_leaving(tmp_path, procs, monkeypatch):
    # Waits in one slice far longer than the bounds below: the record and the
    # end of the file can only come that soon through the writers' datagrams.
    monkeypatch.setattr(optionc, "_SLICE", 60)
    path = tmp_path / "q.mf"
    writer = procs.start([program("mfutil"), "write", str(path)], stdin=subprocess.PIPE)
    wait_for(lambda: path.exists() and mf_info(path).get("writers", "").startswith("1 "),
             what="mfutil write to register")
    results = []
    with optionc.open(path) as mf:
        def consume():
            while True:
                record = mf.read(timeout=60)
                results.append(record)
                if record is None:
                    return

        t = threading.Thread(target=consume, daemon=True)
        t.start()
        try:
            wait_for(lambda: waiting(path), what="the Python reader to wait")
            writer.stdin.write(b"wake\n")
            wait_for(lambda: results, timeout=30, interval=0.005, what="the record")
            assert results == [b"wake"]

            wait_for(lambda: waiting(path), what="the reader to wait again")
            time.sleep(0.3)  # the writer still registered: no end of file
            assert results == [b"wake"]
            writer.stdin.close()
            assert writer.wait(timeout=30) == 0
            wait_for(lambda: len(results) == 2, timeout=30, interval=0.005, what="end of file")
            assert results == [b"wake", None]
        finally:
            t.join(timeout=90)


def test_waiting_read_lets_other_threads_run(tmp_path, monkeypatch):
    # One long slice: were the GIL held while the library waits, no other
    # thread would run before the read ends.
    monkeypatch.setattr(optionc, "_SLICE", 60)
    path = tmp_path / "q.mf"
    got = []
    with optionc.open(path, create=True) as mf:
        # A handle's first read waits even with no writer registered.
        t = threading.Thread(target=lambda: got.append(mf.read(timeout=60)), daemon=True)
        t.start()
        try:
            wait_for(lambda: waiting(path), what="the reader to wait")
            total = 0
            for i in range(300_000):  # Python code: needs the GIL throughout
                total += i
            assert t.is_alive() and not got, "the read ended while the other thread ran"
        finally:
            run([program("mfutil"), "write", str(path)], input=b"done\n")
            t.join(timeout=90)
    assert got == [b"done"]


def test_read_timeout(tmp_path, procs):
    path = tmp_path / "q.mf"
    writer = procs.start([program("mfutil"), "write", str(path)], stdin=subprocess.PIPE)
    wait_for(lambda: path.exists() and mf_info(path).get("writers", "").startswith("1 "),
             what="mfutil write to register")
    with optionc.open(path) as mf:
        start = time.monotonic()
        with pytest.raises(optionc.Timeout) as e:
            mf.read(timeout=1)
        assert 0.9 < time.monotonic() - start < 30
        assert isinstance(e.value, TimeoutError) and isinstance(e.value, optionc.Error)
        assert (e.value.code, e.value.text) == (ErrorCode.ETIMEOUT, "Timeout on read of message file.")
        # The handle reads on as before.
        writer.stdin.write(b"late\n")
        assert mf.read(timeout=10) == b"late"
        for bad in (0, -1):
            with pytest.raises(ValueError):
                mf.read(timeout=bad)
        # Nothing of the time-out is left on the handle: once the writer
        # has left, the next read is the end of the file.
        with pytest.raises(optionc.Timeout):
            mf.read(timeout=1)
        writer.stdin.close()
        assert writer.wait(timeout=30) == 0
        assert mf.read(timeout=30) is None


@pytest.mark.parametrize("name, mode, kw, code, text", [
    ("text", "r", {}, ErrorCode.ENOTMSGFILE, "File is not a message file."),
    ("", "r", {}, ErrorCode.ENOFILENAME, "No file name specified on file open."),
    ("q.mf", "w", {"copy": True}, ErrorCode.ECOPYMODE,
     "Must specify exclusive read access to open in copy mode."),
])
def test_open_refused_by_the_format(tmp_path, name, mode, kw, code, text):
    (tmp_path / "text").write_bytes(b"not a message file\n" * 300)
    path = str(tmp_path / name) if name else ""
    with pytest.raises(optionc.Error) as e:
        optionc.open(path, mode, **kw)
    assert (e.value.code, e.value.text, str(e.value)) == (code, text, text)
    assert isinstance(e.value.code, ErrorCode) and not isinstance(e.value, OSError)
    assert (tmp_path / "text").read_bytes() == b"not a message file\n" * 300


def patched(path, offset, value, size):
    """The file with a native-order integer of `size` bytes put at `offset`."""
    data = bytearray(path.read_bytes())
    data[offset:offset + size] = value.to_bytes(size, sys.byteorder, signed=True)
    path.write_bytes(bytes(data))
    return bytes(data)


def test_a_damaged_common_area_is_refused_naming_its_field(tmp_path):
    path = tmp_path / "q.mf"
    run([program("mfutil"), "write", str(path)], input=b"one\ntwo\nthree\n")
    damaged = patched(path, 64, 0, 2)  # max_readers 0
    with pytest.raises(optionc.Error) as e:
        optionc.open(path)
    assert (e.value.code, e.value.field) == (ErrorCode.EINCOMPAT, "max_readers")
    assert str(e.value) == "Message file created on an incompatible system. (field max_readers)"
    assert e.value.text == "Message file created on an incompatible system."
    assert path.read_bytes() == damaged
    # A record count one short: the reader stops at the record it would drop.
    patched(path, 64, 16, 2)
    patched(path, 16, 2, 4)  # nrecs 2 of 3
    with optionc.open(path) as mf:
        assert [mf.read(), mf.read()] == [b"one", b"two"]
        with pytest.raises(optionc.Error) as e:
            mf.read()
        assert (e.value.code, e.value.field) == (ErrorCode.EDATA_READERR, "nrecs")
        assert str(e.value).endswith(" (field nrecs)")


@pytest.mark.parametrize("name, mode, error, number", [
    ("missing/q.mf", "w", FileNotFoundError, errno.ENOENT),
    (".", "r", IsADirectoryError, errno.EISDIR),
    (".", "w", IsADirectoryError, errno.EISDIR),
])
def test_open_refused_by_the_system(tmp_path, name, mode, error, number):
    path = tmp_path / name
    with pytest.raises(error) as e:
        optionc.open(path, mode)
    assert (e.value.errno, e.value.strerror, e.value.filename) == (number, os.strerror(number), str(path))
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("kw", [{}, {"exclusive": True}, {"copy": True}, {"create": False}])
def test_a_reader_never_creates_its_file(tmp_path, kw):
    path = tmp_path / "typo.msg"
    with pytest.raises(FileNotFoundError) as e:
        optionc.open(path, **kw)
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, str(path))
    assert os.listdir(tmp_path) == []
    with pytest.raises(FileNotFoundError):
        optionc.open(path, "w", create=False)
    assert os.listdir(tmp_path) == []


def test_a_reader_told_to_create_waits_for_its_writer(tmp_path, procs):
    path = tmp_path / "later.msg"
    with optionc.open(path, create=True) as mf:
        assert mf.info()["readers"] == 1
        # The new file is a message file that a writer (C) appends to.
        run([program("mfutil"), "write", str(path)], input=b"first\n")
        assert mf.read(timeout=30) == b"first"


def as_other_user(call):
    """What call() returns or raises (as [type name, errno, filename]) in a
    child made by fork() that runs as another user (root: nobody)."""
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: the package is imported already
        try:
            os.close(rfd)
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            try:
                result = repr(call())
            except OSError as e:
                result = [type(e).__name__, e.errno, e.filename]
            os.write(wfd, json.dumps(result).encode())
        finally:
            os._exit(0)
    os.close(wfd)
    with os.fdopen(rfd, "rb") as r:
        out = r.read()
    assert os.waitpid(pid, 0)[1] == 0
    return json.loads(out)


def test_permission_denied_is_a_permission_error():
    with tempfile.TemporaryDirectory(prefix="optionc-perm.") as d:
        os.chmod(d, 0o755)
        path = os.path.join(d, "q.mf")
        run([program("mfutil"), "write", path], input=b"secret\n")
        os.chmod(path, 0o600 if os.geteuid() == 0 else 0)
        for mode in "rw":
            assert as_other_user(lambda: optionc.open(path, mode)) == ["PermissionError", errno.EACCES, path]
        os.chmod(path, 0o600)
        assert run([program("mfutil"), "read", path]).stdout == b"secret\n"


def test_constants_codes_and_version():
    # The error codes as an IntEnum, the library's constants in optionc.tmf.
    assert ErrorCode.ETIMEOUT == optionc.tmf.TMF_ETIMEOUT == -5268
    assert ErrorCode(-5209) is ErrorCode.ENOTMSGFILE
    assert len(ErrorCode) == 82 and min(ErrorCode) == -5282 and max(ErrorCode) == -5201
    assert optionc.tmf.TMF_OPEN_READ == 1 and optionc.tmf.TMF_READ_WAIT == 2
    assert not [name for name in dir(optionc) if name.startswith("TMF_")]
    # The names that used to be at the top still work, with a warning.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert optionc.TMF_ENOTMSGFILE == ErrorCode.ENOTMSGFILE
    assert [w.category for w in caught] == [DeprecationWarning]
    assert "optionc.ErrorCode.ENOTMSGFILE" in str(caught[0].message)
    with pytest.raises(AttributeError):
        optionc.TMF_NO_SUCH_NAME
    assert repr(optionc.Error(-5216, "Invalid record size.")) == "Error(ERECSIZE, 'Invalid record size.')"
    assert optionc.Error(-1, "odd").code == -1
    # The release of the project, and the typing marker.
    top = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
    with open(top) as f:
        version = re.search(r"project\(\w+\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    assert optionc.__version__ == version
    assert os.path.exists(os.path.join(os.path.dirname(optionc.__file__), "py.typed"))


def test_exclusive_open_refused_while_another_reader_is_there(tmp_path, procs):
    path = make_msgfile(tmp_path / "q.mf")
    procs.start([program("mfutil"), "read", "-f", str(path)])
    wait_for(lambda: path.exists() and mf_info(path).get("readers", "").startswith("1 "),
             what="mfutil read to register")
    for kw in ({"exclusive": True}, {"copy": True}):
        with pytest.raises(optionc.Error) as e:
            optionc.open(path, **kw)
        assert e.value.code == ErrorCode.EXREAD_OPEN
        assert e.value.text == "Exclusively read access requested for file already open."
    assert mf_info(path)["readers"].startswith("1 ")


def test_wrong_use_of_a_handle_raises(tmp_path):
    path = tmp_path / "q.mf"
    with optionc.open(path, "w") as w:
        cases = [
            (lambda: w.read(), ErrorCode.ENOTREADER, "Attempt to read from a file opened with write access."),
            (lambda: w.write(b""), ErrorCode.ERECSIZE, "Invalid record size."),
            (lambda: w.write(b"x" * (optionc.MAX_RECORD + 1)), ErrorCode.ERECSIZE, "Invalid record size."),
            (lambda: optionc.open(path), ErrorCode.EOPEN, "Error opening file: already open in this process"),
        ]
        for call, code, text in cases:
            with pytest.raises(optionc.Error) as e:
                call()
            assert (e.value.code, e.value.text) == (code, text)
        for data, kind in (("text", "str"), (None, "NoneType"), ([1], "list")):
            with pytest.raises(TypeError, match=f"^a bytes-like object is required, not '{kind}'$"):
                w.write(data)
        assert w.info()["records"] == 0
        w.write(memoryview(b"kept"))
        w.write(memoryview(b"_s_t_r_i_d_e_d")[1::2])
        w.write(bytearray(b"array"))
        assert w.info() == {"records": 3, "readers": 0, "writers": 1,
                            "write_position": 4352 + framed(b"kept") + framed(b"strided") + framed(b"array"),
                            "last_position": 4352 + framed(b"kept") + framed(b"strided") + framed(b"array")}
    with optionc.open(path) as r:
        with pytest.raises(optionc.Error) as e:
            r.write(b"x")
        assert e.value.code == ErrorCode.ENOTWRITER
        assert list(r) == [b"kept", b"strided", b"array"]
    # A closed handle: as a closed file of Python's own.
    for call in (r.read, r.info, lambda: r.write(b"x"), lambda: r.write("x"), r.__enter__, lambda: next(r)):
        with pytest.raises(ValueError, match="closed"):
            call()
    r.close()  # closing again does nothing
    with pytest.raises(ValueError):
        optionc.open(path, "a")


# A reader blocked in read() is sent SIGINT.  It either lets the
# KeyboardInterrupt end the program or catches it and reads on.
CTRL_C = r"""
import sys, optionc
path, catch = sys.argv[1], sys.argv[2] == "catch"
with optionc.open(path, create=True) as mf:
    print("open", flush=True)
    try:
        mf.read()
    except KeyboardInterrupt:
        if not catch:
            raise
        print("interrupted", mf.info()["readers"], flush=True)
        print(mf.read(timeout=10).decode(), flush=True)
"""


@pytest.mark.parametrize("catch", [True, False])
def test_ctrl_c_interrupts_a_blocked_read(tmp_path, procs, catch):
    path = tmp_path / "q.mf"
    child = procs.python(CTRL_C, path, "catch" if catch else "raise")
    assert read_line(child) == "open"
    wait_for(lambda: waiting(path), what="the child to wait")
    child.send_signal(signal.SIGINT)
    if catch:
        assert read_line(child) == "interrupted 1"
        run([program("mfutil"), "write", str(path)], input=b"after\n")
        assert read_line(child) == "after"
        status, _, err = finish(child)
        assert status == 0, err
    else:
        status, _, err = finish(child)
        assert status == -signal.SIGINT and "KeyboardInterrupt" in err
    # The reader left its slot properly and nothing is left behind.
    info = mf_info(path)
    assert info["readers"] == "0 of 16" and info["records"] == "0"
    run([program("mfutil"), "write", str(path)], input=b"next\n")
    assert run([program("mfutil"), "read", str(path)]).stdout == b"next\n"


# A reader under a storm of SIGINTs, whose handler raises KeyboardInterrupt
# only when it runs inside optionc's own code (so the test's loop, which
# cannot itself keep a record it has not yet stored, is never hit).  Every
# record must arrive exactly once and in order.
STORM = r"""
import json, signal, sys, optionc
path, n, follow = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "follow"
hits = {"signals": 0, "inside": 0}
def handler(signum, frame):
    hits["signals"] += 1
    if frame is not None and frame.f_code.co_filename == optionc.__file__:
        hits["inside"] += 1
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)
got = []
with optionc.open(path, follow=follow, create=True) as mf:
    print("ready", flush=True)
    while len(got) < n:
        try:
            record = mf.read(timeout=30)
        except KeyboardInterrupt:
            continue
        except optionc.Timeout:
            break  # a record went missing
        got.append(record.decode())
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    hits["left"] = mf.info()["records"]
print(json.dumps(dict(hits, got=got)), flush=True)
"""


@pytest.mark.parametrize("follow", [False, True])
def test_interrupts_never_lose_or_repeat_a_record(tmp_path, procs, follow):
    path = tmp_path / "q.mf"
    n = 600
    # Without follow a writer stays registered, so the reader waits; a
    # follower is also left with no writer at all now and then.
    batch = 50 if follow else n
    child = None
    for first in range(0, n, batch):
        with optionc.open(path, "w") as w:
            if child is None:
                child = procs.python(STORM, path, n, "follow" if follow else "plain")
                assert read_line(child) == "ready"
            for i in range(first, first + batch):
                w.write(f"r{i}".encode())
                child.send_signal(signal.SIGINT)
                time.sleep(0.0005 if i % 3 else 0.002)  # now and then the reader waits
        if follow:
            wait_for(lambda: mf_info(path)["records"] == "0", what="the follower to drain the file")
    status, out, err = finish(child, timeout=120)
    assert status == 0, err
    result = json.loads(out.splitlines()[-1])
    assert result["got"] == [f"r{i}" for i in range(n)]
    assert result["left"] == 0
    assert result["inside"] > 0, result


# A follower idle first in a for loop, then in read() called again and again
# with a time-out.
FOLLOW = r"""
import sys, optionc
with optionc.open(sys.argv[1], follow=True) as mf:
    for record in mf:
        print(record.decode(), flush=True)
        if record == b"more0":
            break
    while True:
        try:
            record = mf.read(timeout=1)
        except optionc.Timeout:
            continue
        print(record.decode(), flush=True)
"""


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_follower_waits_for_records_without_a_writer_and_sleeps_meanwhile(tmp_path, procs):
    path = tmp_path / "q.mf"
    run([program("mfutil"), "write", str(path)], input=b"one\ntwo\n")  # and the writer is gone
    child = procs.python(FOLLOW, path)
    assert [read_line(child, timeout=60) for _ in range(2)] == ["one", "two"]
    for i in range(2):  # the file empty with no writer: a reader without follow ends here
        cpu, start = cpu_seconds(child.pid), time.monotonic()
        time.sleep(2)
        used, idle = cpu_seconds(child.pid) - cpu, time.monotonic() - start
        assert child.poll() is None, finish(child)
        assert used < 0.05 * idle, f"{used:.2f} s of CPU in {idle:.1f} s of waiting"
        wait_for(lambda: waiting(path), what="the follower to wait")  # for a datagram
        run([program("mfutil"), "write", str(path)], input=f"more{i}\n".encode())  # a writer comes and goes
        assert read_line(child, timeout=60) == f"more{i}"
    wait_for(lambda: waiting(path), what="the follower to wait")
    child.send_signal(signal.SIGINT)
    status, _, err = finish(child)
    assert status == -signal.SIGINT and "KeyboardInterrupt" in err
    assert mf_info(path)["readers"] == "0 of 16"


@pytest.mark.parametrize("kw", [{"mode": "w"}, {"copy": True}])
def test_follow_is_for_consuming_readers(tmp_path, kw):
    with pytest.raises(ValueError, match="follow"):
        optionc.open(make_msgfile(tmp_path / "q.mf"), follow=True, **kw)


def test_forked_child_leaves_the_parents_handle_alone(tmp_path):
    path = tmp_path / "q.mf"
    with optionc.open(path, "w") as w:
        pid = os.fork()
        if pid == 0:  # the child drops and closes its copy of the handle
            try:
                w.close()
                del w
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert status == 0
        assert w.info()["writers"] == 1
        w.write(b"still registered")
    assert run([program("mfutil"), "read", str(path)]).stdout == b"still registered\n"
