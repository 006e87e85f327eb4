"""optionc.capture on hand-made records: the header layouts and the ASCII
field widths as docs/capture-record.md and docs/ascii-format.md give them."""
import datetime

import pytest

from optionc import capture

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
    session = ("payroll", "MGR", "MGR.ACCT", "04711") if exthdr else (None,) * 4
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
                                 "MGR", "MGR.ACCT", "04711", 42, None, text.encode(), b"BEFOREAFTER!")
    assert (rec.before, rec.after) == (b"BEFORE", b"AFTER!")


@pytest.mark.parametrize("opcode, op, before, after", [
    ("IP", "insert", None, b"BEFAFT"), ("ID", "delete", b"BEFAFT", None),
    ("IU", "update", b"BEF", b"AFT"), ("XY", None, None, None)])
def test_images_by_operation(opcode, op, before, after):
    record = bytearray(make_record(DOC_LAYOUT[(False, False, False)], b"BEFAFT"))
    record[60:62] = opcode.encode()
    rec = capture.parse(record)
    assert (rec.opcode, rec.op, rec.before, rec.after) == (opcode, op, before, after)


@pytest.mark.parametrize("record, kw, message", [
    (b"000000" + b" " * 50, {}, "shorter than its 62-byte header"),
    (b"00000x" + b" " * 56, {}, "seqno item '00000x' is not a number"),
    (b"000000" + b" " * 56 + b"0000000001-0000000003" + b" " * 11, {"logpos": True}, "not G-S.T"),
])
def test_malformed_records(record, kw, message):
    with pytest.raises(ValueError, match=message):
        capture.parse(record, **kw)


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
    with pytest.raises(ValueError, match=message):
        capture.split_ascii(text, items)
