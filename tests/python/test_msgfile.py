"""optionc against the C side: records exchanged with mfutil through real
files, locks and wake-up datagrams; waiting, time-outs, interrupts, errors."""
import json
import os
import signal
import subprocess
import threading
import time

import pytest

import optionc
from conftest import finish, mf_info, program, read_line, run, wait_for, waiting

# Records that a framing or length slip would garble: one byte, binary with
# NUL and newline, every byte value, and the largest record.
RECORDS = [b"A", b"line\nbreak\x00nul", bytes(range(256)), b"\xfe" * optionc.MAX_RECORD]


def framed(record):
    return len(record) + 6


def test_python_writes_and_wakes_a_c_reader(tmp_path, procs):
    path = tmp_path / "q.mf"
    reader = procs.start([program("mfutil"), "read", "--create", "-x", "-n", str(len(RECORDS)),
                          str(path)])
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


def test_waiting_reader_is_woken_by_c_write_and_by_last_writer_leaving(tmp_path, procs):
    path = tmp_path / "q.mf"
    writer = procs.start([program("mfutil"), "write", str(path)], stdin=subprocess.PIPE)
    wait_for(lambda: path.exists() and mf_info(path).get("writers", "").startswith("1 "),
             what="mfutil write to register")
    results = []
    with optionc.open(path) as mf:
        def consume():
            while True:
                record = mf.read(timeout=10)
                results.append((record, time.monotonic()))
                if record is None:
                    return

        t = threading.Thread(target=consume, daemon=True)
        t.start()
        try:
            wait_for(lambda: waiting(path), what="the Python reader to wait")
            time.sleep(0.1)  # past the bind of its receiving socket
            sent = time.monotonic()
            writer.stdin.write(b"wake\n")
            wait_for(lambda: results, timeout=5, interval=0.005, what="the record")
            assert results[0][0] == b"wake"
            assert results[0][1] - sent < 0.5

            time.sleep(0.3)  # the reader waits again, the writer still registered
            assert len(results) == 1
            left = time.monotonic()
            writer.stdin.close()
            assert writer.wait(timeout=10) == 0
            wait_for(lambda: len(results) == 2, timeout=5, interval=0.005, what="end of file")
            assert results[1][0] is None
            assert results[1][1] - left < 0.5
        finally:
            t.join(timeout=15)


def test_waiting_read_lets_other_threads_run(tmp_path):
    path = tmp_path / "q.mf"
    with optionc.open(path) as mf:
        # A handle's first read waits even with no writer registered.
        t = threading.Thread(target=lambda: pytest.raises(optionc.Timeout, mf.read, timeout=3),
                             daemon=True)
        t.start()
        try:
            wait_for(lambda: waiting(path), what="the reader to wait")
            start, spins = time.monotonic(), 0
            while time.monotonic() - start < 0.5:  # needs the GIL throughout
                spins += 1
            assert time.monotonic() - start < 1.0
            assert t.is_alive(), "the read ended while the other thread ran"
            assert spins > 1000
        finally:
            t.join(timeout=10)


def test_read_timeout(tmp_path, procs):
    path = tmp_path / "q.mf"
    writer = procs.start([program("mfutil"), "write", str(path)], stdin=subprocess.PIPE)
    wait_for(lambda: path.exists() and mf_info(path).get("writers", "").startswith("1 "),
             what="mfutil write to register")
    with optionc.open(path) as mf:
        start = time.monotonic()
        with pytest.raises(optionc.Timeout) as e:
            mf.read(timeout=1)
        assert 0.9 < time.monotonic() - start < 3
        assert isinstance(e.value, TimeoutError) and isinstance(e.value, optionc.Error)
        assert (e.value.code, e.value.text) == (optionc.TMF_ETIMEOUT, "Timeout on read of message file.")
        # The handle reads on as before.
        writer.stdin.write(b"late\n")
        assert mf.read(timeout=10) == b"late"
        for bad in (0, -1):
            with pytest.raises(ValueError):
                mf.read(timeout=bad)


@pytest.mark.parametrize("name, mode, kw, code, text", [
    ("text", "r", {}, optionc.TMF_ENOTMSGFILE, "File is not a message file."),
    ("missing/q.mf", "w", {}, optionc.TMF_EOPEN, "Error opening file: No such file or directory"),
    (".", "r", {}, optionc.TMF_EOPEN, "Error opening file: Is a directory"),
    ("", "r", {}, optionc.TMF_ENOFILENAME, "No file name specified on file open."),
    ("q.mf", "w", {"copy": True}, optionc.TMF_ECOPYMODE,
     "Must specify exclusive read access to open in copy mode."),
])
def test_open_refused(tmp_path, name, mode, kw, code, text):
    (tmp_path / "text").write_bytes(b"not a message file\n" * 300)
    path = str(tmp_path / name) if name else ""
    with pytest.raises(optionc.Error) as e:
        optionc.open(path, mode, **kw)
    assert (e.value.code, e.value.text, str(e.value)) == (code, text, text)
    assert (tmp_path / "text").read_bytes() == b"not a message file\n" * 300


def test_exclusive_open_refused_while_another_reader_is_there(tmp_path, procs):
    path = tmp_path / "q.mf"
    procs.start([program("mfutil"), "read", "--create", "-f", str(path)])
    wait_for(lambda: path.exists() and mf_info(path).get("readers", "").startswith("1 "),
             what="mfutil read to register")
    for kw in ({"exclusive": True}, {"copy": True}):
        with pytest.raises(optionc.Error) as e:
            optionc.open(path, **kw)
        assert e.value.code == optionc.TMF_EXREAD_OPEN
        assert e.value.text == "Exclusively read access requested for file already open."
    assert mf_info(path)["readers"].startswith("1 ")


def test_wrong_use_of_a_handle_raises(tmp_path):
    path = tmp_path / "q.mf"
    with optionc.open(path, "w") as w:
        cases = [
            (lambda: w.read(), optionc.TMF_ENOTREADER, "Attempt to read from a file opened with write access."),
            (lambda: w.write(b""), optionc.TMF_ERECSIZE, "Invalid record size."),
            (lambda: w.write(b"x" * (optionc.MAX_RECORD + 1)), optionc.TMF_ERECSIZE, "Invalid record size."),
            (lambda: optionc.open(path), optionc.TMF_EOPEN, "Error opening file: already open in this process"),
        ]
        for call, code, text in cases:
            with pytest.raises(optionc.Error) as e:
                call()
            assert (e.value.code, e.value.text) == (code, text)
        with pytest.raises(TypeError):
            w.write("text is not bytes")
        assert w.info()["records"] == 0
        w.write(memoryview(b"kept"))
        assert w.info() == {"records": 1, "readers": 0, "writers": 1,
                            "write_position": 4352 + framed(b"kept"), "last_position": 4352 + framed(b"kept")}
    with optionc.open(path) as r:
        with pytest.raises(optionc.Error) as e:
            r.write(b"x")
        assert e.value.code == optionc.TMF_ENOTWRITER
        assert r.read() == b"kept"
    for call in (r.read, r.info, lambda: r.write(b"x"), lambda: r.__enter__()):
        with pytest.raises(optionc.Error) as e:
            call()
        assert e.value.code == optionc.TMF_EBADHANDLE
    r.close()  # closing again does nothing
    with pytest.raises(ValueError):
        optionc.open(path, "a")


# A reader blocked in read() is sent SIGINT.  It either lets the
# KeyboardInterrupt end the program or catches it and reads on.
CTRL_C = r"""
import sys, optionc
path, catch = sys.argv[1], sys.argv[2] == "catch"
with optionc.open(path) as mf:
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
path, n = sys.argv[1], int(sys.argv[2])
hits = {"signals": 0, "inside": 0}
def handler(signum, frame):
    hits["signals"] += 1
    if frame is not None and frame.f_code.co_filename == optionc.__file__:
        hits["inside"] += 1
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)
got = []
with optionc.open(path) as mf:
    print("ready", flush=True)
    while len(got) < n:
        try:
            record = mf.read(timeout=5)
        except KeyboardInterrupt:
            continue
        except optionc.Timeout:
            break  # a record went missing
        got.append(record.decode())
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    hits["left"] = mf.info()["records"]
print(json.dumps(dict(hits, got=got)), flush=True)
"""


def test_interrupts_never_lose_or_repeat_a_record(tmp_path, procs):
    path = tmp_path / "q.mf"
    n = 600
    with optionc.open(path, "w") as w:  # a writer registered: the reader waits
        child = procs.python(STORM, path, n)
        assert read_line(child) == "ready"
        for i in range(n):
            w.write(f"r{i}".encode())
            child.send_signal(signal.SIGINT)
            time.sleep(0.0005 if i % 3 else 0.002)  # now and then the reader waits
        status, out, err = finish(child, timeout=60)
    assert status == 0, err
    result = json.loads(out.splitlines()[-1])
    assert result["got"] == [f"r{i}" for i in range(n)]
    assert result["left"] == 0
    assert result["inside"] > 0, result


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
