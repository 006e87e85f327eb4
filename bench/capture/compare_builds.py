#!/usr/bin/env python3
"""compare_builds.py - two builds of quillon over the same forward log, every
output compared byte for byte.

    compare_builds.py OLD_QUILLON NEW_QUILLON FWLOG [WORKDIR]

Writes a log with fwlog (five datasets of six items, one of every type
letter, names longer than their header items, a three-part database name,
sessions that change every 500 changes with every entry and data elements,
inserts, updates and deletes, times in four centuries, a second log file),
then runs each quillon in a copy of it: one run with a capture file for
every header option, -info, -progterm, text (-ascii, -asciirev, --append),
JSON Lines and JSON message records, --logpos and -dset patterns; one run
with -capstats and -showskip; one with -verbose.  Then more changes are
appended and the same runs go on from the status files, onto the files the
first runs left.  After each step every file is compared (a message file
with its id, bytes 84 to 91, masked; a lock file holds a process id), and
standard output and error (log stamps and process ids masked).  Exit
status 0 when everything is the same, 1 otherwise.  WORKDIR (default: a
fresh temporary directory) is left behind for a look at the files.
"""
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ITEMS_A = [{"name": "ID", "type": "I", "size": 4, "count": 1},
           {"name": "NAME", "type": "X", "size": 40, "count": 1},
           {"name": "QTY", "type": "J", "size": 2, "count": 4},
           {"name": "PRICE", "type": "R", "size": 8, "count": 1},
           {"name": "CODE", "type": "K", "size": 4, "count": 1},
           {"name": "NOTE", "type": "X", "size": 36, "count": 1}]
WIDE = [("ID", "I", 4, 1), ("SMALL", "I", 2, 1), ("BIG", "I", 8, 1), ("J2", "J", 2, 1),
        ("J4", "J", 4, 1), ("J8", "J", 8, 1), ("K2", "K", 2, 1), ("K4", "K", 4, 1),
        ("K8", "K", 8, 1), ("E4", "E", 4, 1), ("E8", "E", 8, 1), ("R4", "R", 4, 1),
        ("R8", "R", 8, 1), ("P4", "P", 4, 1), ("P8", "P", 8, 1), ("Z4", "Z", 4, 1),
        ("Z8", "Z", 8, 1), ("NAME", "X", 20, 1), ("CODE", "U", 4, 1), ("FLAGS", "I", 2, 3),
        ("NOTE", "X", 16, 1)]
SESSIONS = [
    {"pname": "/opt/bench/bin/loader -x arg", "user": "BENCH", "login": "bench@BENCH",
     "pid": "4242"},
    {"pname": "qprog;term more", "user": "AVERYLONGUSERNAME",
     "login": "someone@somewhere.example.com.long", "pid": "1234567890", "info": "INFOTEXT",
     "data": ["d1", "", "d3 with blanks"]},
    {"pname": "/usr/bin/x", "user": "u", "login": "l", "pid": "7"},
]
LONG_DB, LONG_SET = "A.VERYLONGDATABASE.NAME_OVER24", "DATASET_NAME_LONGER_THAN_16"
TIMES = [1709622489, 946684799, 4102444800, 0, 1709622489 + 86400 * 180]


def image_a(i):
    img = bytearray(b" " * 100)
    img[0:4] = struct.pack("<i", i * (-1 if i % 7 == 0 else 1))
    name = ('customer "%d" \\ \u00e9' % (i % 9973)).encode("utf-8")[:40].ljust(40)
    img[4:44] = name
    for q in range(4):
        img[44 + 2 * q:46 + 2 * q] = struct.pack("<h", (i % 1000 + q) * (-1 if q == 2 else 1))
    img[52:60] = struct.pack("<d", [0.25 * (i % 40000), 1e300, -0.0, 1.0 / 3.0, 123456789.125][i % 5])
    img[60:64] = struct.pack("<I", (i * 2654435761) & 0xFFFFFFFF)
    img[64:68] = b"note"
    if i % 11 == 0:
        img[70] = 0
    return img.hex()


def image_wide(i, salt):
    v = i * 7 + salt
    return {"ID": i, "SMALL": v % 30000, "BIG": v * 1000003, "J2": -(v % 30000), "J4": v * 31,
            "J8": -v * 999999937, "K2": v % 60000, "K4": v * 17, "K8": v * 1000000007,
            "E4": (v % 1000) / 8, "E8": v / 3.0, "R4": (v % 5000) / 4 - 300, "R8": v * 1.5e-7,
            "P4": str(v % 9999999), "P8": "-" + str(v % 999999999999999), "Z4": str(v % 999),
            "Z8": "-" + str(v % 9999999), "NAME": "name %d" % (i % 100000),
            "CODE": "C%03d" % (v % 1000), "FLAGS": [salt, v % 7, -1], "NOTE": "updated"}


def log_lines(part):
    """The JSON Lines for fwlog: part 1 the log, part 2 the changes added."""
    out = []
    if part == 1:
        for s in range(1, 6):
            out.append({"schema": {"db": "BENCH", "set": "S%d" % s, "items": ITEMS_A}})
        out.append({"schema": {"db": "BENCH", "set": "WIDE", "items": [
            {"name": n, "type": t, "size": z, "count": c} for n, t, z, c in WIDE]}})
        out.append({"schema": {"db": LONG_DB, "set": LONG_SET, "items": ITEMS_A}})
        out.append({"schema": {"db": "ORD.SALES.EU", "set": "CUST", "items": ITEMS_A}})
    n, base = (3000, 0) if part == 1 else (800, 3000)
    for k in range(n):
        i = base + k
        if k % 500 == 0:
            out.append({"session": SESSIONS[(i // 500) % 3]})
        if part == 1 and k == 1700:
            out.append({"rotate": True})
        t = TIMES[(i // 400) % 5] + i // 50
        sel = i % 9
        if sel < 5:
            op = ["insert", "update", "delete"][i % 3]
            o = {"op": op, "db": "BENCH", "set": "S%d" % (sel + 1), "time": t, "recnum": i + 1}
            if op != "insert":
                o["before_hex"] = image_a(i + 1)
            if op != "delete":
                o["after_hex"] = image_a(i)
        elif sel < 7:
            op = ["update", "insert", "delete"][i % 3]
            o = {"op": op, "db": "BENCH", "set": "WIDE", "time": t, "recnum": i % 5000 + 1}
            if op != "insert":
                o["before"] = image_wide(i, 0)
            if op != "delete":
                o["after"] = image_wide(i, 1)
        elif sel == 7:
            o = {"op": "insert", "db": LONG_DB, "set": LONG_SET, "time": t, "recnum": i,
                 "after_hex": image_a(i)}
        else:
            o = {"op": "update", "db": "ORD.SALES.EU", "set": "CUST", "time": t,
                 "recnum": 123456789012 + i, "before_hex": image_a(i), "after_hex": image_a(i + 3)}
        out.append(o)
    return ("\n".join(json.dumps(o) for o in out) + "\n").encode()


CAPTURE_FILES = [
    ([], "m_plain.msg"), (["-yyyy"], "m_yyyy.msg"), (["-exthdr"], "m_ext.msg"),
    (["-exthdr", "-yyyy", "-recnum"], "m_all.msg"), (["-fga"], "m_fga.msg"),
    (["--logpos"], "m_pos.msg"), (["-exthdr", "--logpos", "-recnum"], "m_extpos.msg"),
    (["-exthdr", "-info", "PROG"], "m_info.msg"), (["-info", "DBNAME"], "m_infodb.msg"),
    (["-exthdr", "-info", "SESSION"], "m_infoses.msg"), (["-exthdr", "-progterm", ";"], "m_term.msg"),
    (["-yyyy", "-fga", "-info", "DBUSER"], "m_fgauser.msg"),
    (["-ascii"], "a_plain.txt"), (["-ascii", "-exthdr", "-yyyy", "-recnum"], "a_all.txt"),
    (["-asciirev"], "a_rev.txt"), (["-ascii", "--logpos", "-fga"], "a_pos.txt"),
    (["--append", "-ascii"], "a_app.txt"),
    (["--json", "-ascii"], "j.jsonl"), (["--json"], "j.msg"),
    (["--json", "-ascii", "--logpos", "-exthdr"], "j_pos.jsonl"),
    (["--json", "-asciirev", "-info", "SESSION"], "j_rev.jsonl"),
    (["-dset", "BENCH:S1", "-dset", "BENCH:S2"], "d12.msg"),
    (["-dset", "@:WIDE", "-ascii"], "d_wide.txt"),
    (["-dset", "@.CUST@", "-ascii", "-exthdr"], "d_cust.txt"),
    (["-dset", "BENCH:S@", "--json", "-ascii"], "d_s.jsonl"),
]
RUNS = [
    ("every option", ["-synconly", "-stat", "q.status"] +
     [a for opts, name in CAPTURE_FILES for a in opts + [name]]),
    ("statistics", ["-synconly", "-capstats", "-showskip", "-stat", "q2.status", "-dset",
                    "BENCH:S3", "s3.msg", "-ascii", "-dset", "@:WIDE", "w.txt"]),
    ("verbose", ["-synconly", "-verbose", "-stat", "q3.status", "-exthdr", "v.msg"]),
]
MASKS = [(re.compile(rb"(?m)^\d\d-\d\d-\d\d \d\d:\d\d:\d\d \d+ "), b"<stamp> <pid> "),
         (re.compile(rb"\b\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(\.\d+)?\b"), b"<stamp>"),
         (re.compile(rb"\bpid \d+\b"), b"pid <pid>")]


def masked_output(b):
    for pattern, text in MASKS:
        b = pattern.sub(text, b)
    return b


def masked_file(name, data):
    if name.endswith(".lock"):
        return b"<pid>"
    if name.endswith(".msg") and len(data) >= 92:
        return data[:84] + b"\0" * 8 + data[92:]
    return data


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    old, new, fwlog = sys.argv[1:4]
    work = sys.argv[4] if len(sys.argv) == 5 else tempfile.mkdtemp(prefix="compare_builds.")
    dirs = {"old": os.path.join(work, "old"), "new": os.path.join(work, "new")}
    for d in dirs.values():
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        subprocess.run([fwlog, "append", "fwlog"], cwd=d, input=log_lines(1), check=True,
                       capture_output=True, timeout=300)
    differences = 0
    for step in (1, 2):
        outputs = {}
        for tag, binary in (("old", old), ("new", new)):
            if step == 2:
                subprocess.run([fwlog, "append", "fwlog"], cwd=dirs[tag], input=log_lines(2),
                               check=True, capture_output=True, timeout=300)
            for what, argv in RUNS:
                p = subprocess.run([binary] + argv, cwd=dirs[tag], capture_output=True, timeout=600)
                outputs[(tag, what)] = (p.returncode, masked_output(p.stdout), masked_output(p.stderr))
        for what, _ in RUNS:
            if outputs[("old", what)] != outputs[("new", what)]:
                differences += 1
                print("step %d, run %s: output differs\n  old %r\n  new %r" %
                      (step, what, outputs[("old", what)], outputs[("new", what)]))
        names = sorted(f for f in os.listdir(dirs["old"]) if f != "fwlog")
        if names != sorted(f for f in os.listdir(dirs["new"]) if f != "fwlog"):
            differences += 1
            print("step %d: the runs left different files" % step)
        total = 0
        for f in names:
            a = open(os.path.join(dirs["old"], f), "rb").read()
            b = open(os.path.join(dirs["new"], f), "rb").read()
            total += len(b)
            if masked_file(f, a) != masked_file(f, b):
                differences += 1
                print("step %d: %s differs (%d and %d bytes)" % (step, f, len(a), len(b)))
        print("step %d: %d files, %d bytes, compared" % (step, len(names), total))
    print("%d differences (files in %s)" % (differences, work))
    return 0 if differences == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
