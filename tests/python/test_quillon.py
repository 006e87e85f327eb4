"""A capture by the real quillon (-synconly) over a forward log written with
the real fwlog, read back with optionc and parsed record for record against
what was appended to the log."""
import json
import math
import os
import re
import time

import pytest

import optionc
from optionc import capture
from conftest import c_env, program, run

SCHEMAS = [
    {"db": "SALES", "set": "CUSTOMERS", "items": [
        {"name": "CUSTNO", "type": "J", "size": 4}, {"name": "NAME", "type": "X", "size": 20},
        {"name": "BALANCE", "type": "P", "size": 6}, {"name": "FLAGS", "type": "K", "size": 2}]},
    {"db": "SALES", "set": "ORDERS", "items": [
        {"name": "ORDNO", "type": "I", "size": 8}, {"name": "QTY", "type": "I", "size": 2, "count": 3},
        {"name": "PRICE", "type": "R", "size": 8}, {"name": "WEIGHT", "type": "E", "size": 4},
        {"name": "STATUS", "type": "Z", "size": 4}, {"name": "BIG", "type": "K", "size": 8}]},
]
SESSION_1 = {"pname": "/opt/sales/bin/orderentry -batch", "user": "CLERK", "login": "clerk@SALES", "pid": "4711"}
SESSION_2 = {"pname": "nightjob", "user": "BATCHUSERX", "pid": "123456"}  # no login; user cut to 8

CUSTOMER_1 = {"CUSTNO": 1001, "NAME": "Acme Tools", "BALANCE": "12500", "FLAGS": 65535}
CUSTOMER_1B = dict(CUSTOMER_1, BALANCE="-10505", FLAGS=3)
CUSTOMER_2 = {"CUSTNO": -7, "NAME": "Brook & Sons", "BALANCE": "-350"}
ORDER = {"ORDNO": -(2 ** 63), "QTY": [3, -1], "PRICE": 19.95, "WEIGHT": 0.5, "STATUS": "-11", "BIG": 2 ** 64 - 1}
ORDER_B = dict(ORDER, QTY=[4, 1, 32767], STATUS="2", BIG=0)

LOG = [{"schema": s} for s in SCHEMAS] + [
    {"session": SESSION_1},
    {"op": "insert", "db": "SALES", "set": "CUSTOMERS", "time": 1709622489, "recnum": 1, "after": CUSTOMER_1},
    {"op": "insert", "db": "SALES", "set": "CUSTOMERS", "time": 1709622490, "recnum": 2, "after": CUSTOMER_2},
    {"op": "insert", "db": "SALES", "set": "ORDERS", "time": 1709622495, "recnum": 42, "after": ORDER},
    {"rotate": True},
    {"session": SESSION_2},
    {"op": "update", "db": "SALES", "set": "ORDERS", "time": 1262304000, "recnum": 42, "before": ORDER, "after": ORDER_B},
    {"op": "update", "db": "SALES", "set": "CUSTOMERS", "time": 1709622530, "recnum": 1,
     "before": CUSTOMER_1, "after": CUSTOMER_1B},
    {"op": "delete", "db": "SALES", "set": "CUSTOMERS", "time": 1709622600, "recnum": 123456789012, "before": CUSTOMER_2},
]

# Message-file captures by their header options; the ASCII capture has -exthdr.
CAPTURES = {
    "plain.msg": [],
    "full.msg": ["-exthdr", "-yyyy", "-recnum"],
    "pos.msg": ["--logpos", "-exthdr", "-recnum"],
}
OPCODES = {"insert": "IP", "update": "IU", "delete": "ID"}


def log_changes(dump):
    """The changes of `fwlog dump`: log file, tag, op, images (bytes)."""
    changes, seq, image = [], None, None
    for line in dump.splitlines():
        if m := re.match(r"== .*\.(\d+)$", line):
            seq = int(m.group(1))
        elif m := re.match(r"@\d+ tag (\d+) (insert|update|delete) \d+ (\S+) time (\d+) recnum (\d+) reclen (\d+)", line):
            changes.append({"seq": seq, "tag": int(m.group(1)), "op": m.group(2), "name": m.group(3),
                            "time": int(m.group(4)), "recnum": int(m.group(5)), "before": None, "after": None})
        elif m := re.match(r"\s+(before|after)?\s+[0-9a-f]{4}  ([0-9a-f ]+?)\s*\|", line):
            if m.group(1):
                image = m.group(1)
                changes[-1][image] = b""
            changes[-1][image] += bytes.fromhex(m.group(2))
    return changes


def has_logpos():
    r = run([program("quillon"), "--help"], check=False)
    return b"--logpos" in r.stdout + r.stderr


@pytest.fixture(scope="module")
def captured(tmp_path_factory):
    """One quillon run into every capture file; the log's changes as the
    JSON input and fwlog's dump give them."""
    d = tmp_path_factory.mktemp("capture")
    run([program("fwlog"), "append", "fwlog"], cwd=d, input="".join(json.dumps(x) + "\n" for x in LOG).encode())
    dumped = log_changes(run([program("fwlog"), "dump", "fwlog"], cwd=d).stdout.decode())
    captures = {name: opts for name, opts in CAPTURES.items() if "--logpos" not in opts or has_logpos()}
    cmd = [program("quillon"), "-synconly"]
    for name, opts in captures.items():
        cmd += opts + [name]
    cmd += ["-exthdr", "-ascii", "ascii.txt", "--json", "json.msg", "--json", "-ascii", "json.jsonl"]
    r = run(cmd, cwd=d, env=c_env(TZ="UTC"))
    assert b"6 Eloquence forward log file records processed." in r.stdout, r.stdout

    expected, session = [], None
    for entry in LOG:
        if "session" in entry:
            session = entry["session"]
        elif "op" in entry:
            expected.append(dict(entry, session=session))
    assert [(c["op"], c["name"], c["recnum"]) for c in dumped] == \
        [(e["op"], e["db"] + "." + e["set"], e["recnum"]) for e in expected]
    for e, c in zip(expected, dumped):
        e.update(seq=c["seq"], tag=c["tag"], before_bytes=c["before"], after_bytes=c["after"])
    return d, captures, expected


def check_header(rec, i, e, exthdr, yyyy):
    when = time.strftime("%Y%m%d%H:%M:%S", time.gmtime(e["time"]))
    assert (rec.seqno, rec.database, rec.dataset, rec.opcode) == (i, e["db"], e["set"], OPCODES[e["op"]])
    assert rec.date == (when if yyyy else when[2:])
    if exthdr:
        s = e["session"]
        program_name = s["pname"].split()[0].rsplit("/", 1)[-1]
        pid = int(s["pid"][:6])
        assert (rec.program, rec.user, rec.login, rec.pid) == \
            (program_name, s["user"][:8], s.get("login", ""), pid)


@pytest.mark.parametrize("name", list(CAPTURES))
def test_message_file_capture(captured, name):
    d, captures, expected = captured
    if name not in captures:
        pytest.skip("this quillon has no --logpos")
    opts = CAPTURES[name]
    exthdr, yyyy, recnum, logpos = ("-exthdr" in opts, "-yyyy" in opts, "-recnum" in opts, "--logpos" in opts)
    with optionc.open(d / name, copy=True) as mf:
        records = list(mf)
    assert len(records) == len(expected)
    for i, (data, e) in enumerate(zip(records, expected)):
        rec = capture.parse(data, exthdr=exthdr, yyyy=yyyy, recnum=recnum, logpos=logpos)
        assert len(rec.header) == capture.header_length(exthdr, yyyy, recnum, logpos)
        check_header(rec, i, e, exthdr, yyyy)
        assert rec.recnum == (e["recnum"] if recnum else None)
        assert rec.logpos == ((1, e["seq"], e["tag"]) if logpos else None)
        assert (rec.before, rec.after) == (e["before_bytes"], e["after_bytes"])


def decoded(field, item):
    """The value of one ASCII field, for comparison with the log's input."""
    if item["type"] == "X":
        return field.rstrip(" ")
    if item["type"] in "ER":
        return float(field)
    return int(field)  # I, J, K; P and Z: sign (or blank) and digits


def input_value(value, item):
    if value is None:
        return "" if item["type"] == "X" else 0
    return int(value) if item["type"] in "PZ" else value


def test_ascii_capture(captured):
    d, _, expected = captured
    schemas = {s["set"]: s["items"] for s in SCHEMAS}
    lines = (d / "ascii.txt").read_bytes().split(b"\n")
    assert lines.pop() == b""
    assert len(lines) == len(expected)
    for i, (line, e) in enumerate(zip(lines, expected)):
        rec = capture.parse(line, exthdr=True)
        check_header(rec, i, e, exthdr=True, yyyy=False)
        items = schemas[e["set"]]
        item_list = [(it["name"], it["type"], it["size"], it.get("count", 1)) for it in items]
        for side in ("before", "after"):
            text = getattr(rec, side)
            assert (text is None) == (side not in e)
            if text is None:
                continue
            fields = capture.split_ascii(text, item_list)
            for it in items:
                count = it.get("count", 1)
                values = e[side].get(it["name"])
                if count == 1:
                    got, want = [fields[it["name"]]], [values]
                else:
                    got, want = fields[it["name"]], (values or []) + [None] * (count - len(values or []))
                for g, w in zip(got, want):
                    value, want_value = decoded(g, it), input_value(w, it)
                    if it["type"] in "ER":
                        assert math.isclose(value, want_value, rel_tol=1e-6), (it, g)
                    else:
                        assert value == want_value, (it, g)


def json_value(value, item):
    """The value the JSON form gives an item the log was given `value` for."""
    def one(v):
        if v is None:
            return "" if item["type"] == "X" else "0" if item["type"] in "PZ" else 0
        return str(int(v)) if item["type"] in "PZ" else v
    count = item.get("count", 1)
    if count == 1:
        return one(value)
    values = list(value or [])
    return [one(v) for v in values + [None] * (count - len(values))]


@pytest.mark.parametrize("name", ["json.msg", "json.jsonl"])
def test_json_capture(captured, name):
    d, _, expected = captured
    if name.endswith(".msg"):
        with optionc.open(d / name, copy=True) as mf:
            records = list(mf)
    else:
        records = (d / name).read_bytes().splitlines(keepends=True)  # each line with its newline
    assert len(records) == len(expected)
    schemas = {s["set"]: s["items"] for s in SCHEMAS}
    try:
        import jsonschema
        schema_path = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "capture-record.schema.json")
        with open(schema_path) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
    except ImportError:  # python3-jsonschema
        validator = None
    for i, (data, e) in enumerate(zip(records, expected)):
        rec = capture.parse_json(data)
        if validator:
            validator.validate(rec)
        items = schemas[e["set"]]
        assert (rec["op"], rec["db"], rec["dataset"], rec["seq"], rec["recnum"]) == \
            (e["op"], e["db"], e["set"], i, e["recnum"])
        assert rec["time"] == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(e["time"]))
        assert rec["session"] == e["session"]
        assert rec["items"] == [{"name": it["name"], "type": it["type"], "size": it["size"],
                                 "count": it.get("count", 1)} for it in items]
        if "position" in rec:
            assert rec["position"] == f"{1:010d}-{e['seq']:010d}.{e['tag']:010d}"
        for side in ("before", "after"):
            if side not in e:
                assert rec[side] is None
            else:
                assert rec[side] == {it["name"]: json_value(e[side].get(it["name"]), it) for it in items}
