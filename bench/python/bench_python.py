"""Cost of reading a message file from Python, against mfutil in the same run.

    bench_python.py --mfutil PATH [--quick] [--records N] [--size BYTES]

A file of N records (default 200,000 of 100 bytes) is written once by C
(`mfutil write -x`) and copied afresh before every measured read, so every
reader drains the same bytes.  Measured, as whole processes from start to
exit, best of three alternating rounds:

  mfutil    `mfutil read -n N FILE > /dev/null`: the C library's read loop,
            plus one write of each record (and a newline) to /dev/null;
  python    a Python process that imports optionc and consumes the N records
            with MessageFile.read();
  iterate   the same with `for record in mf`;
  follow    the same with open(..., follow=True) (a reader that would wait
            for more at the end), reading the N records with read().

Prints the rates and the ratio of each Python time to mfutil's.  --quick
divides the number of records by 100 (a smoke run).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

READER = r"""
import sys, optionc
path, n, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with optionc.open(path, follow=how == "follow") as mf:
    got = 0
    if how == "follow":
        while got < n:
            mf.read()
            got += 1
    elif how == "read":
        while got < n:
            if mf.read() is None:
                break
            got += 1
    else:
        for record in mf:
            got += 1
if got != n:
    sys.exit(f"read {got} records, wanted {n}")
"""


def timed(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, timeout=600, **kw)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mfutil", default=os.environ.get("QUILLON_MFUTIL"), required="QUILLON_MFUTIL" not in os.environ)
    ap.add_argument("--quick", action="store_true", default=os.environ.get("QUICK") == "1")
    ap.add_argument("--records", type=int, default=200_000)
    ap.add_argument("--size", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    n = max(1, args.records // 100) if args.quick else args.records

    with tempfile.TemporaryDirectory(prefix="bench_python.") as d:
        master, work = os.path.join(d, "master.mf"), os.path.join(d, "work.mf")
        line = (bytes(range(256)) * (args.size // 256 + 1))[: args.size].hex() + "\n"
        subprocess.run([args.mfutil, "write", "-x", master], input=(line * n).encode(), check=True, timeout=600)

        runs = {
            "mfutil": lambda: timed([args.mfutil, "read", "-n", str(n), work], stdout=subprocess.DEVNULL),
            "python": lambda: timed([sys.executable, "-c", READER, work, str(n), "read"]),
            "iterate": lambda: timed([sys.executable, "-c", READER, work, str(n), "iter"]),
            "follow": lambda: timed([sys.executable, "-c", READER, work, str(n), "follow"]),
        }
        best = {name: float("inf") for name in runs}
        for _ in range(args.rounds):
            for name, run in runs.items():
                shutil.copyfile(master, work)
                best[name] = min(best[name], run())
        startup = min(timed([sys.executable, "-c", "import optionc"]) for _ in range(args.rounds))

    print(f"python message-file read: {n} records of {args.size} bytes written by C, "
          f"best of {args.rounds} rounds (whole processes)")
    for name in runs:
        ratio = best[name] / best["mfutil"]
        print(f"  {name:8s} {best[name] * 1e3:9.1f} ms  {n / best[name]:12,.0f} records/s  "
              f"ratio to mfutil {ratio:5.2f}x")
    print(f"  interpreter start with import optionc: {startup * 1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
