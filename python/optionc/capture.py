"""Capture records taken apart: header items, images, ASCII fields, JSON.

A capture record is a fixed-position text header followed by the record
image(s) (docs/capture-record.md).  Which header items a capture file has is
fixed by the options Quillon wrote it with; pass the same ones here::

    from optionc import capture
    rec = capture.parse(data, exthdr=True, yyyy=True)
    rec.op, rec.dataset, rec.recnum, rec.after

The body is raw bytes in a message file and text in an ASCII capture file
(where the line's newline must be removed first); `split_ascii` cuts the text
of one image into its fields, given the dataset's item list.  A capture file
written with --json holds JSON objects instead; `parse_json` gives one as a
dict.

parse checks what the options let it check (the record long enough for its
header, the sequence number, date and time, operation code, process id,
record number and position items) and raises optionc.RecordError naming the
item that does not fit: a record parsed with other options than it was
written with is refused rather than taken apart at the wrong offsets.

Header text is decoded as Latin-1, so every byte maps to one character and
nothing is lost.  Items are returned without their blank filling.
"""
from __future__ import annotations

import datetime
import json
import re
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import RecordError

__all__ = ["Record", "Item", "header_length", "parse", "parse_json", "ascii_width", "split_ascii"]

# Header items, in header order: (name, width, option that adds it or None).
# The date item is 16 bytes with yyyy, 14 without; the position item comes
# after all the others.
_ITEMS = (
    ("seqno", 6, None),
    ("database", 24, None),
    ("dataset", 16, None),
    ("date", None, None),
    ("opcode", 2, None),
    ("program", 24, "exthdr"),
    ("user", 8, "exthdr"),
    ("login", 24, "exthdr"),
    ("pid", 6, "exthdr"),
    ("recnum", 15, "recnum"),
    ("logpos", 32, "logpos"),
)

_OPS = {"IP": "insert", "IU": "update", "ID": "delete"}

_DIGITS = re.compile(r"[0-9]+")
_DATE = {14: re.compile(r"[0-9]{8}:[0-9]{2}:[0-9]{2}"), 16: re.compile(r"[0-9]{10}:[0-9]{2}:[0-9]{2}")}
_DATE_FORM = {14: "YYMMDDhh:mm:ss", 16: "YYYYMMDDhh:mm:ss"}
_RECNUM = re.compile(r"-?[0-9]+")
_LOGPOS = re.compile(r"([0-9]{10})-([0-9]{10})\.([0-9]{10})")

Bytes = Union[bytes, bytearray, memoryview]


class Record(NamedTuple):
    """One capture record.

    seqno     the record's sequence number in its run
    database  database name (with -fga: its three-field form, as written)
    dataset   dataset name
    date      date and time of the change as written: "YYMMDDhh:mm:ss",
              or "YYYYMMDDhh:mm:ss" with yyyy
    opcode    "IP", "IU" or "ID"
    program, user, login
              the session items (exthdr), else None
    pid       the process id (exthdr; None when the item is blank), else None
    recnum    record number with recnum, else None
    logpos    forward-log position (generation, log file, tag) with logpos,
              else None
    header    the header bytes
    body      the bytes after the header: the image(s)
    """

    seqno: int
    database: str
    dataset: str
    date: str
    opcode: str
    program: Optional[str]
    user: Optional[str]
    login: Optional[str]
    pid: Optional[int]
    recnum: Optional[int]
    logpos: Optional[Tuple[int, int, int]]
    header: bytes
    body: bytes

    @property
    def op(self) -> str:
        """"insert", "update" or "delete"."""
        return _OPS[self.opcode]

    @property
    def time(self) -> Optional[datetime.datetime]:
        """The date item as a naive datetime (local time of the writer),
        None when not a valid date.  A two-digit year is 20YY."""
        text = self.date
        try:
            if len(text) == 16:
                return datetime.datetime.strptime(text, "%Y%m%d%H:%M:%S")
            if len(text) == 14:
                return datetime.datetime.strptime("20" + text, "%Y%m%d%H:%M:%S")
        except ValueError:
            pass
        return None

    @property
    def before(self) -> Optional[bytes]:
        """The before image (update: the first half of the body; delete:
        the body), or None for an insert."""
        if self.opcode == "IU":
            return self.body[: len(self.body) // 2]
        if self.opcode == "ID":
            return self.body
        return None

    @property
    def after(self) -> Optional[bytes]:
        """The after image (update: the second half of the body; insert:
        the body), or None for a delete."""
        if self.opcode == "IU":
            return self.body[len(self.body) // 2:]
        if self.opcode == "IP":
            return self.body
        return None


def _layout(exthdr: bool, yyyy: bool, recnum: bool, logpos: bool) -> Tuple[List[Tuple[str, int, int]], int]:
    options = {"exthdr": exthdr, "recnum": recnum, "logpos": logpos}
    layout, offset = [], 0
    for name, width, option in _ITEMS:
        if option is not None and not options[option]:
            continue
        if width is None:
            width = 16 if yyyy else 14
        layout.append((name, offset, width))
        offset += width
    return layout, offset


def header_length(exthdr: bool = False, yyyy: bool = False, recnum: bool = False, logpos: bool = False) -> int:
    """Bytes of the header Quillon writes with these options (62 to 173)."""
    return _layout(exthdr, yyyy, recnum, logpos)[1]


def _bytes(data: Any, what: str) -> bytes:
    if isinstance(data, str):
        raise TypeError(f"{what} must be bytes, not str (encode it as the file holds it)")
    try:
        return bytes(memoryview(data))
    except TypeError:
        raise TypeError(f"{what} must be a bytes-like object, not '{type(data).__name__}'") from None


def _refuse(name: str, text: str, offset: int, width: int, why: str) -> RecordError:
    return RecordError(name, f"capture record: {name} item {text!r} (bytes {offset} to {offset + width - 1}) {why}")


def parse(record: Bytes, exthdr: bool = False, yyyy: bool = False, recnum: bool = False,
          logpos: bool = False) -> Record:
    """Takes one capture record (bytes) apart into a Record.

    The options are the header options of the capture file: exthdr
    (-exthdr), yyyy (-yyyy), recnum (-recnum) and logpos (--logpos, the
    forward-log position item).  -fga changes no offset and needs no option.
    For a line of an ASCII capture file, pass it without its newline.

    Raises optionc.RecordError (a ValueError) naming the item when the
    record does not fit the options: shorter than the header, a sequence
    number, process id or record number that is not a number, a date and
    time not of the form YYMMDDhh:mm:ss (YYYYMMDDhh:mm:ss with yyyy), an
    operation code other than IP, IU and ID, a position not G-S.T, or an
    update whose body does not halve into two images.  TypeError for a
    record that is not bytes-like.
    """
    record = _bytes(record, "a capture record")
    layout, length = _layout(exthdr, yyyy, recnum, logpos)
    if len(record) < length:
        name, offset, width = next(item for item in layout if item[1] + item[2] > len(record))
        raise RecordError(name, f"capture record of {len(record)} bytes ends in its {name} item "
                                f"(bytes {offset} to {offset + width - 1}; the header is {length} bytes)")
    values: Dict[str, Any] = dict.fromkeys(("program", "user", "login", "pid", "recnum", "logpos"))
    for name, offset, width in layout:
        text = record[offset: offset + width].decode("latin-1")
        if name == "seqno":
            if not _DIGITS.fullmatch(text):
                raise _refuse(name, text, offset, width, "is not a number")
            values[name] = int(text)
        elif name == "date":
            if not _DATE[width].fullmatch(text):
                raise _refuse(name, text, offset, width, f"is not {_DATE_FORM[width]}")
            values[name] = text
        elif name == "opcode":
            if text not in _OPS:
                raise _refuse(name, text, offset, width, "is not IP, IU or ID")
            values[name] = text
        elif name == "pid":
            digits = text.strip(" ")
            if digits and not _DIGITS.fullmatch(digits):
                raise _refuse(name, text, offset, width, "is not a number")
            values[name] = int(digits) if digits else None
        elif name == "recnum":
            if not _RECNUM.fullmatch(text):
                raise _refuse(name, text, offset, width, "is not a number")
            values[name] = int(text)
        elif name == "logpos":
            m = _LOGPOS.fullmatch(text)
            if not m:
                raise _refuse(name, text, offset, width, "is not a position G-S.T")
            values[name] = tuple(int(g) for g in m.groups())
        else:
            values[name] = text.rstrip(" ")
    body = record[length:]
    if values["opcode"] == "IU" and len(body) % 2:
        raise RecordError("body", f"capture record: the body of an update is {len(body)} bytes, "
                                  "not a before and an after image of one length")
    return Record(header=record[:length], body=body, **values)


def _no_constant(name: str):
    raise ValueError(f"{name} is not a JSON value")


def parse_json(record: Union[Bytes, str]) -> Dict[str, Any]:
    """Takes one JSON capture record (a capture file written with --json: a
    message-file record, or a line of a JSON Lines file, newline or not) and
    returns it as a dict, members in the record's order: "op" ("insert",
    "update" or "delete"), "db", "dataset", "time", "seq", "recnum",
    "position" (when the library gives positions), "session", "items",
    "before", "after" (dicts from item name to value, or None), and for an
    image that does not fit its item list "before_hex"/"after_hex" and
    "error".  Integers are exact (also beyond 64 bits), real numbers floats.

    Raises optionc.RecordError (a ValueError) for a record that is not
    UTF-8, not JSON, not a JSON object, or an object without a valid "op"
    member (field "op"); TypeError for one that is neither bytes-like nor
    str.
    """
    if not isinstance(record, str):
        data = _bytes(record, "a JSON capture record")
        try:
            record = data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise RecordError(None, f"capture record is not UTF-8 text: byte {e.start} is {data[e.start]:#04x}") from None
    try:
        value = json.loads(record, parse_constant=_no_constant)
    except json.JSONDecodeError as e:
        raise RecordError(None, f"capture record is not JSON: {e.msg} at line {e.lineno} column {e.colno}") from None
    except ValueError as e:
        raise RecordError(None, f"capture record is not JSON: {e}") from None
    if not isinstance(value, dict):
        kind = {list: "an array", str: "a string", bool: "a boolean", type(None): "null"}.get(type(value), "a number")
        raise RecordError(None, f"capture record is {kind} in JSON, not an object")
    op = value.get("op")
    if op not in ("insert", "update", "delete"):
        why = "has no \"op\" member" if "op" not in value else f"has \"op\" {op!r}"
        raise RecordError("op", f"capture record {why}, not one of \"insert\", \"update\", \"delete\"")
    return value


class Item(NamedTuple):
    """One item of a dataset: name, type letter, bytes of one element,
    number of elements (as libfwutil lists them and `quillon -showsets`
    shows)."""

    name: str
    type: str
    size: int
    count: int


ItemSpec = Union[Item, Tuple[str, Union[str, int], int, int]]


def _field_width(type_: str, size: int) -> Optional[int]:
    if type_ in "ER":
        return {4: 15, 8: 25}.get(size)
    if type_ in "IJ":
        return {2: 14, 4: 14, 8: 30}.get(size)
    if type_ == "K":
        return {2: 15, 4: 15, 8: 30}.get(size)
    if size <= 0:
        return None
    if type_ == "P":
        return 2 * size
    if type_ == "Z":
        return size + 1
    return size


def _items(items: Sequence[ItemSpec]) -> List[Tuple[str, int, int]]:
    result = []
    for item in items:
        name, type_, size, count = item
        if isinstance(type_, int):
            type_ = chr(type_)
        if not (isinstance(type_, str) and len(type_) == 1):
            raise ValueError(f"item {name!r}: type must be one letter, not {type_!r}")
        width = _field_width(type_, size)
        if width is None:
            raise ValueError(f"item {name!r}: type {type_} of size {size} has no ASCII text")
        if count < 0:
            raise ValueError(f"item {name!r}: negative count {count}")
        result.append((name, width, count))
    return result


def ascii_width(items: Sequence[ItemSpec]) -> int:
    """Characters of the ASCII text of one image of a dataset with these
    items ((name, type, size, count) each)."""
    return sum(width * count for _, width, count in _items(items))


def split_ascii(text: Union[str, Bytes], items: Sequence[ItemSpec]) -> Dict[str, Union[str, List[str]]]:
    """Cuts the ASCII text of one image into its fields.

    text   the text of one image (str or bytes; for an update, Record.before
           or Record.after of a record parsed from an ASCII capture file)
    items  the dataset's items in order, (name, type, size, count) each; the
           type a letter or its code

    Returns a dict from item name to its field text (count 1) or the list of
    its element texts (count above 1), in item order, each field exactly as
    wide as written (numbers right-justified, blank-filled).  Raises
    RecordError (a ValueError) when the text is not exactly as long as the
    items make it, ValueError for an item type and size that has no ASCII
    text (Quillon writes no text for it and stops converting there).
    """
    if not isinstance(text, str):
        text = _bytes(text, "the text of an image").decode("latin-1")
    layout = _items(items)
    total = sum(width * count for _, width, count in layout)
    if len(text) != total:
        raise RecordError(None, f"ASCII image of {len(text)} characters; the items make {total}")
    fields: Dict[str, Union[str, List[str]]] = {}
    pos = 0
    for name, width, count in layout:
        elements = [text[pos + i * width: pos + (i + 1) * width] for i in range(count)]
        pos += width * count
        fields[name] = elements[0] if count == 1 else elements
    return fields
