"""optionc.capture on hand-made records: the header layouts and the ASCII
field widths as docs/capture-record.md and docs/ascii-format.md give them,
records that do not fit the options they are parsed with, JSON records."""
import datetime
import os
import subprocess
import sys

import pytest

import optionc
from optionc import _layout, capture

# The layout table of docs/capture-record.md: item -> offset+width, per
# combination of -exthdr, -yyyy, -recnum; the position item follows all
# the others.
DOC_LAYOUT = {
    # (exthdr, yyyy, recnum): {item: (offset, width)}
    (False, False, False): dict(seqno=(0, 6), database=(6, 24), dataset=(30, 16), date=(46, 14), opcode=(60, 2)),
    (False, True, False): dict(seqno=(0, 6), database=(6, 24), dataset=(30, 16), date=(46, 16), opcode=(62, 2)),
    (True, False, False): dict(seqno=(0, 6), database=(6, 24), dataset=(30, 16), date=(46, 14), opcode=(60, 2),
                               program=(62, 24), user=(86, 8), login=(94, 24), pid=(118, 6)),
    (True, True, False): dict(seqno=(0, 6), database=(6, 24), dataset=(30, 16), date=(46, 16), opcode=(62, 2),
                              program=(64, 24), user=(88, 8), login=(96, 24), pid=(120, 6)),
    (False, False, True): dict(seqno=(0, 6), database=(6, 24), dataset=(30, 16), date=(46, 14), opcode=(60, 2),
                               recnum=(62, 15)),
    (False, True, True): dict(seqno=(0, 6), database=(6, 24), dataset=(30, 16), date=(46, 16), opcode=(62, 2),
                              recnum=(64, 15)),
    (True, False, True): dict(seqno=(0, 6), database=(6, 24), dataset=(30, 16), date=(46, 14), opcode=(60, 2),
                              program=(62, 24), user=(86, 8), login=(94, 24), pid=(118, 6), recnum=(124, 15)),
    (True, True, True): dict(seqno=(0, 6), database=(6, 24), dataset=(30, 16), date=(46, 16), opcode=(62, 2),
                             program=(64, 24), user=(88, 8), login=(96, 24), pid=(120, 6), recnum=(126, 15)),
}
LENGTHS = {(False, False, False): 62, (False, True, False): 64, (True, False, False): 124,
           (True, True, False): 126, (False, False, True): 77, (False, True, True): 79,
           (True, False, True): 139, (True, True, True): 141}
LOGPOS_LENGTHS = {(False, False, False): 94, (False, True, False): 96, (True, False, False): 156,
                  (True, True, False): 158, (False, False, True): 109, (False, True, True): 111,
                  (True, False, True): 171, (True, True, True): 173}

TEXT = dict(seqno="000007", database="PAYROLL.PUB.SYS", dataset="EMPLOYEES", opcode="IU",
            program="payroll", user="MGR", login="MGR.ACCT", pid=" 04711", recnum="000000000000042",
            logpos="0000000001-0000000003.0000000017")
DATES = {14: "24030507:08:09", 16: "2024030507:08:09"}


def make_record(layout, body):
    header = bytearray(b"\xaa" * (max(o + w for o, w in layout.values())))  # no byte left unwritten
    for item, (offset, width) in layout.items():
        text = DATES[width] if item == "date" else TEXT[item]
        header[offset:offset + width] = text.ljust(width).encode()
    return bytes(header) + body


@pytest.mark.parametrize("options", list(DOC_LAYOUT))
@pytest.mark.parametrize("logpos", [False, True])
def test_every_header_layout(options, logpos):
    exthdr, yyyy, recnum = options
    layout = dict(DOC_LAYOUT[options])
    if logpos:
        layout["logpos"] = (LENGTHS[options], 32)
    length = (LOGPOS_LENGTHS if logpos else LENGTHS)[options]
    assert capture.header_length(exthdr, yyyy, recnum, logpos) == length
    body = b"\x00\x01before\xff" + b"\x00\x01after!\xff"
    rec = capture.parse(make_record(layout, body), exthdr=exthdr, yyyy=yyyy, recnum=recnum, logpos=logpos)
    assert (rec.seqno, rec.database, rec.dataset, rec.opcode, rec.op) == (7, "PAYROLL.PUB.SYS", "EMPLOYEES", "IU", "update")
    assert rec.date == DATES[16 if yyyy else 14]
    assert rec.time == datetime.datetime(2024, 3, 5, 7, 8, 9)
    session = ("payroll", "MGR", "MGR.ACCT", 4711) if exthdr else (None,) * 4
    assert (rec.program, rec.user, rec.login, rec.pid) == session
    assert rec.recnum == (42 if recnum else None)
    assert rec.logpos == ((1, 3, 17) if logpos else None)
    assert len(rec.header) == length and rec.body == body
    assert (rec.before, rec.after) == (b"\x00\x01before\xff", b"\x00\x01after!\xff")


def test_documented_example():
    # docs/capture-record.md: -exthdr -yyyy -recnum, blanks shown as _.
    text = ("000007PAYROLL.PUB.SYS_________EMPLOYEES_______2024030507:08:09IU"
            "payroll_________________MGR_____MGR.ACCT________________"
            "_04711000000000000042").replace("_", " ")
    rec = capture.parse(text.encode() + b"BEFOREAFTER!", exthdr=True, yyyy=True, recnum=True)
    assert rec == capture.Record(7, "PAYROLL.PUB.SYS", "EMPLOYEES", "2024030507:08:09", "IU", "payroll",
                                 "MGR", "MGR.ACCT", 4711, 42, None, text.encode(), b"BEFOREAFTER!")
    assert (rec.before, rec.after) == (b"BEFORE", b"AFTER!")


@pytest.mark.parametrize("opcode, op, before, after", [
    ("IP", "insert", None, b"BEFAFT"), ("ID", "delete", b"BEFAFT", None),
    ("IU", "update", b"BEF", b"AFT")])
def test_images_by_operation(opcode, op, before, after):
    record = bytearray(make_record(DOC_LAYOUT[(False, False, False)], b"BEFAFT"))
    record[60:62] = opcode.encode()
    rec = capture.parse(record)
    assert (rec.opcode, rec.op, rec.before, rec.after) == (opcode, op, before, after)


def record_with(exthdr=False, yyyy=False, recnum=False, pos=False, body=b"\x00\x01before\xff" * 2, text=()):
    """A record of the documented layout for these options, items of TEXT
    but those given."""
    layout = dict(DOC_LAYOUT[(exthdr, yyyy, recnum)])
    if pos:
        layout["logpos"] = (max(o + w for o, w in layout.values()), 32)
    record = bytearray(make_record(layout, body))
    for item, value in dict(text).items():
        offset, width = layout[item]
        record[offset:offset + width] = value.ljust(width).encode("latin-1")
    return bytes(record)


# Records parsed with options other than those they were written with, and
# records damaged in one item: each refused, naming the item.
@pytest.mark.parametrize("written, parsed, field, message", [
    ({"yyyy": True}, {}, "date", "'2024030507:08:' (bytes 46 to 59) is not YYMMDDhh:mm:ss"),
    ({}, {"yyyy": True}, "date", "is not YYYYMMDDhh:mm:ss"),
    ({"exthdr": True}, {"recnum": True}, "recnum", "'payroll        ' (bytes 62 to 76) is not a number"),
    ({"recnum": True, "body": b"x" * 60}, {"exthdr": True}, "pid", "is not a number"),
    ({"body": b"x" * 40}, {"logpos": True}, "logpos", "is not a position G-S.T"),
    ({"recnum": True, "body": b"y" * 44}, {"exthdr": True}, "pid", "ends in its pid item (bytes 118 to 123; the header is 124 bytes)"),
    ({"body": b""}, {"exthdr": True}, "program", "capture record of 62 bytes ends in its program item"),
    ({"text": {"seqno": "00000x"}}, {}, "seqno", "'00000x' (bytes 0 to 5) is not a number"),
    ({"text": {"opcode": "XY"}}, {}, "opcode", "'XY' (bytes 60 to 61) is not IP, IU or ID"),
    ({"text": {"opcode": "ip"}}, {}, "opcode", "is not IP, IU or ID"),
    ({"text": {"date": "24030507-08-09"}}, {}, "date", "is not YYMMDDhh:mm:ss"),
    ({"exthdr": True, "text": {"pid": " 04a11"}}, {"exthdr": True}, "pid", "' 04a11' (bytes 118 to 123) is not a number"),
    ({"pos": True, "text": {"logpos": "0000000001-0000000003"}}, {"logpos": True}, "logpos", "is not a position"),
    ({"body": b"odd"}, {}, "body", "the body of an update is 3 bytes"),
])
def test_records_that_do_not_fit_are_refused(written, parsed, field, message):
    record = record_with(**written)
    with pytest.raises(optionc.RecordError) as e:
        capture.parse(record, **parsed)
    assert e.value.field == field and message in str(e.value), str(e.value)
    assert isinstance(e.value, optionc.Error) and isinstance(e.value, ValueError) and e.value.code is None


def test_numbers_and_a_blank_process_id():
    rec = capture.parse(record_with(exthdr=True, recnum=True, text={"pid": " "}), exthdr=True, recnum=True)
    assert (rec.pid, rec.recnum, rec.seqno) == (None, 42, 7)
    rec = capture.parse(record_with(exthdr=True, recnum=True, text={"pid": "123456", "recnum": "-00000000000042"}),
                        exthdr=True, recnum=True)
    assert (rec.pid, rec.recnum) == (123456, -42)
    for wrong in ("a record", None, 42):
        with pytest.raises(TypeError):
            capture.parse(wrong)


# JSON records: one object per change (the members in the order Quillon
# writes them), as a message-file record or a JSON Lines line.
JSON_RECORD = (
    '{"op":"update","db":"SALES","dataset":"CUSTOMERS","time":"2024-03-05T07:08:09Z","seq":7,'
    '"recnum":42,"position":"0000000001-0000000003.0000000017",'
    '"session":{"pname":"orderentry","user":"CLERK","pid":"4711"},'
    '"items":[{"name":"CUSTNO","type":"I","size":8,"count":1},{"name":"NAME","type":"X","size":8,"count":1},'
    '{"name":"W","type":"R","size":8,"count":2}],'
    r'"before":{"CUSTNO":-9223372036854775808,"NAME":"M\u00fcller","W":[-0.0,null]},'
    r'"after":{"CUSTNO":9223372036854775807,"NAME":"\u00c5 \"q\"","W":[1.7976931348623157e+308,5e-324]}}')


@pytest.mark.parametrize("data", [JSON_RECORD.encode(), JSON_RECORD.encode() + b"\n", JSON_RECORD,
                                  bytearray(JSON_RECORD.encode()), memoryview(JSON_RECORD.encode())],
                         ids=["bytes", "line", "str", "bytearray", "memoryview"])
def test_parse_json(data):
    rec = capture.parse_json(data)
    assert list(rec) == ["op", "db", "dataset", "time", "seq", "recnum", "position", "session", "items",
                         "before", "after"]
    assert (rec["op"], rec["db"], rec["dataset"], rec["seq"], rec["recnum"]) == ("update", "SALES", "CUSTOMERS", 7, 42)
    assert rec["session"] == {"pname": "orderentry", "user": "CLERK", "pid": "4711"}
    assert rec["items"][2] == {"name": "W", "type": "R", "size": 8, "count": 2}
    assert rec["before"]["CUSTNO"] == -2 ** 63 and rec["after"]["CUSTNO"] == 2 ** 63 - 1
    assert rec["before"]["NAME"] == "M\u00fcller" and rec["after"]["NAME"] == '\u00c5 "q"'
    zero, null = rec["before"]["W"]
    assert (zero, str(zero), null) == (0.0, "-0.0", None)
    assert rec["after"]["W"] == [1.7976931348623157e308, 5e-324]


@pytest.mark.parametrize("data, field, message", [
    (b"[1, 2]", None, "capture record is an array in JSON, not an object"),
    (b'"op"', None, "is a string in JSON"),
    (b"42", None, "is a number in JSON"),
    (b"null", None, "is null in JSON"),
    (b"", None, "not JSON: Expecting value at line 1 column 1"),
    (b'{"op": "insert",', None, "not JSON: Expecting property name enclosed in double quotes at line 1 column 17"),
    (b'{"op": "insert"} {}', None, "not JSON: Extra data"),
    (b'{"op": "insert", "x": NaN}', None, "NaN is not a JSON value"),
    (b'{"op": "insert", "db": "M\xfcller"}', None, "not UTF-8 text: byte 25 is 0xfc"),
    (b'{"db": "SALES"}', "op", 'capture record has no "op" member'),
    (b'{"op": "upsert"}', "op", "has \"op\" 'upsert', not one of"),
    (b'000007SALES' + b" " * 51, None, "not JSON"),  # a fixed-header record
])
def test_parse_json_refuses(data, field, message):
    with pytest.raises(optionc.RecordError) as e:
        capture.parse_json(data)
    assert e.value.field == field and message in str(e.value), str(e.value)
    assert isinstance(e.value, ValueError)


# Fields of docs/ascii-format.md's examples, one item each.
ASCII_ITEMS = [
    (("I2", "I", 2, 1), "____________-5"),
    (("J4", "J", 4, 1), "____________42"),
    (("I8", "I", 8, 1), "_" * 28 + "-1"),
    (("K2", "K", 2, 1), "______________7"),
    (("K4", "K", 4, 1), "_____4294967295"),
    (("K8", "K", 8, 1), "_" * 29 + "7"),
    (("E4", "E", 4, 1), "___1.234568E+07"),
    (("R8", "R", 8, 1), "_" * 12 + "3.14159265359"),
    (("P3", "P", 3, 1), "+12345"),
    (("Z4", "Z", 4, 1), "-0011"),
    (("X7", "X", 7, 1), "Acme___"),
    (("Q2", ord("U"), 3, 2), "ab_cd_"),
]


def test_split_ascii_widths():
    items = [item for item, _ in ASCII_ITEMS]
    text = "".join(field for _, field in ASCII_ITEMS).replace("_", " ")
    assert capture.ascii_width(items) == len(text)
    fields = capture.split_ascii(text.encode("latin-1"), items)
    expected = {item[0]: field.replace("_", " ") for item, field in ASCII_ITEMS}
    expected["Q2"] = ["ab ", "cd "]
    assert fields == expected
    assert list(fields) == [item[0] for item in items]


@pytest.mark.parametrize("items, text, message", [
    ([("A", "I", 2, 1)], " " * 13, "13 characters; the items make 14"),
    ([("A", "I", 2, 1)], " " * 15, "15 characters; the items make 14"),
    ([("A", "E", 2, 1)], "", "type E of size 2 has no ASCII text"),
    ([("A", "K", 1, 1)], "", "type K of size 1 has no ASCII text"),
    ([("A", "P", 0, 1)], "", "type P of size 0 has no ASCII text"),
    ([("A", "XY", 2, 1)], "", "type must be one letter"),
])
def test_split_ascii_refuses(items, text, message):
    with pytest.raises(ValueError, match=message) as e:
        capture.split_ascii(text, items)
    assert isinstance(e.value, optionc.RecordError) == ("characters" in message)


# The layout module is generated from the header Quillon's writer is compiled
# from; a header the generator cannot read stops the build.
SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
LAYOUT_HEADER = os.path.join(SOURCE, "capture", "include", "capture_layout.h")


def build_layout(tmp_path, header_text):
    header, out = tmp_path / "layout.h", tmp_path / "layout.py"
    header.write_text(header_text)
    r = subprocess.run([sys.executable, os.path.join(SOURCE, "python", "build_layout.py"), str(header), str(out)],
                       capture_output=True, text=True, timeout=60)
    return r, out


@pytest.mark.parametrize("change, message", [
    (None, None),
    (("{12, \"recnum\", 15, CAPL_OPT_RECNUM, 0},", "{12, \"recnum\", 15, CAPL_OPT_RECNUMBER, 0},"),
     "is not a number, a text or CAPL_OPT_ bits"),
    (("#define CAPL_NITEMS 13", "#define CAPL_NITEMS 12"), "capl_items has 13 rows, CAPL_NITEMS says 12"),
    (("{'K', 8, 30},", "{'K', 8, 30, 1},"), "4 fields, the comment names 3"),
    (("#define CAPL_OPCODE_DELETE \"ID\"", ""), "no CAPL_OPCODE_DELETE"),
])
def test_layout_generated_from_the_header(tmp_path, change, message):
    with open(LAYOUT_HEADER) as f:
        text = f.read()
    if change:
        assert change[0] in text
        text = text.replace(change[0], change[1])
    r, out = build_layout(tmp_path, text)
    if message is None:
        assert r.returncode == 0, r.stderr
        with open(_layout.__file__) as f:
            assert out.read_text() == f.read()
    else:
        assert r.returncode == 1 and message in r.stderr, r.stderr
        assert not out.exists()
