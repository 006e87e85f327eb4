"""Shared helpers of the optionc tests: the built programs, processes that
are always cleaned up, bounded waits.

The programs come from the environment CTest sets (QUILLON_MFUTIL,
QUILLON_QUILLON, QUILLON_FWLOG, QUILLON_PYTHON); PYTHONPATH names the
package in the build tree.
"""
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

PYTHON = os.environ.get("QUILLON_PYTHON", sys.executable)


def program(name):
    path = os.environ.get("QUILLON_" + name.upper())
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{name} not built (QUILLON_{name.upper()} unset)")
    return path


def c_env(**extra):
    """The environment for the project's C programs: without the settings
    that only the Python processes of a sanitizer build need."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    c_asan = env.pop("QUILLON_C_ASAN_OPTIONS", None)
    if "QUILLON_PRELOAD" in env:
        if c_asan:
            env["ASAN_OPTIONS"] = c_asan
        else:
            env.pop("ASAN_OPTIONS", None)
    env.update(extra)
    return env


def run(cmd, input=None, timeout=30, env=None, cwd=None, check=True):
    """Runs a program to its end (killed after `timeout` seconds)."""
    r = subprocess.run(cmd, input=input, capture_output=True, timeout=timeout,
                       env=env if env is not None else c_env(), cwd=cwd)
    if check and r.returncode != 0:
        raise AssertionError(f"{cmd} exited {r.returncode}: {r.stderr.decode(errors='replace')}")
    return r


def wait_for(predicate, timeout=30, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def mf_info(path):
    """`mfutil info` of a message file as {field: text}."""
    out = run([program("mfutil"), "info", str(path)]).stdout.decode()
    fields = {}
    for line in out.splitlines():
        m = re.match(r"(\S+(?: \S+)?)\s{2,}(.*)", line)
        if m:
            fields.setdefault(m.group(1), m.group(2))
    return fields


def make_msgfile(path):
    """An empty message file at `path` (made by a writer: mfutil write)."""
    run([program("mfutil"), "write", str(path)], input=b"")
    return path


def waiting(path):
    """True once a reader of the file is on its waitlist."""
    return not mf_info(path).get("waitlist", "0x0000").startswith("0x0000")


class Procs:
    """Child processes of one test; every one still running at the end of
    the test is killed, whatever the test's outcome."""

    def __init__(self):
        self.children = []

    def start(self, cmd, env=None, **kw):
        kw.setdefault("bufsize", 0)  # unbuffered: read_line selects on the pipe
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(cmd, env=env if env is not None else c_env(), **kw)
        self.children.append(p)
        return p

    def python(self, script, *args, **kw):
        """A child Python process (with the package) running `script`."""
        return self.start([PYTHON, "-c", script, *map(str, args)], env=dict(os.environ), **kw)

    def kill_all(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            for f in (p.stdin, p.stdout, p.stderr):
                if f:
                    f.close()


@pytest.fixture
def procs():
    p = Procs()
    try:
        yield p
    finally:
        p.kill_all()


def read_line(proc, timeout=30):
    """The next line of a child's standard output, waiting at most
    `timeout` seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        raise AssertionError(f"no output from {proc.args[:3]} within {timeout} s")
    line = proc.stdout.readline()
    if not line:
        err = proc.stderr.read().decode(errors="replace") if proc.poll() is not None else ""
        raise AssertionError(f"{proc.args[:3]} ended its output: {err}")
    return line.decode().rstrip("\n")


def finish(proc, timeout=60):
    """Waits for a child's end; returns (status, stdout, stderr)."""
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def interrupt(proc):
    proc.send_signal(signal.SIGINT)
