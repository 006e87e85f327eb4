"""Capture records taken apart: header items, images, ASCII fields.

A capture record is a fixed-position text header followed by the record
image(s) (docs/capture-record.md).  Which header items a capture file has is
fixed by the options Quillon wrote it with; pass the same ones here::

    from optionc import capture
    rec = capture.parse(data, exthdr=True, yyyy=True)
    rec.opcode, rec.dataset, rec.recnum, rec.after

The body is raw bytes in a message file and text in an ASCII capture file
(where the line's newline must be removed first); `split_ascii` cuts the text
of one image into its fields, given the dataset's item list.

Header text is decoded as Latin-1, so every byte maps to one character and
nothing is lost.  Items are returned without their blank filling.
"""
import collections
import datetime

__all__ = ["Record", "Item", "header_length", "parse", "ascii_width", "split_ascii"]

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


class Record(collections.namedtuple(
        "Record", "seqno database dataset date opcode program user login pid "
                  "recnum logpos header body")):
    """One capture record.

    seqno     the record's sequence number in its run (int)
    database  database name (with -fga: its three-field form, as written)
    dataset   dataset name
    date      date and time of the change as written: "YYMMDDhh:mm:ss",
              or "YYYYMMDDhh:mm:ss" with yyyy
    opcode    "IP", "IU" or "ID"
    program, user, login, pid
              the session items (exthdr), else None
    recnum    record number (int) with recnum, else None
    logpos    forward-log position (generation, log file, tag) as three
              ints with logpos, else None
    header    the header bytes
    body      the bytes after the header: the image(s)
    """

    __slots__ = ()

    @property
    def op(self):
        """"insert", "update" or "delete" (None for another code)."""
        return _OPS.get(self.opcode)

    @property
    def time(self):
        """The date item as a naive datetime (local time of the writer),
        None when blank or not a valid date.  A two-digit year is 20YY."""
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
    def before(self):
        """The before image (update: the first half of the body; delete:
        the body), or None for an insert."""
        if self.opcode == "IU":
            return self.body[: len(self.body) // 2]
        if self.opcode == "ID":
            return self.body
        return None

    @property
    def after(self):
        """The after image (update: the second half of the body; insert:
        the body), or None for a delete."""
        if self.opcode == "IU":
            return self.body[len(self.body) // 2:]
        if self.opcode == "IP":
            return self.body
        return None


def _layout(exthdr, yyyy, recnum, logpos):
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


def header_length(exthdr=False, yyyy=False, recnum=False, logpos=False):
    """Bytes of the header Quillon writes with these options (62 to 173)."""
    return _layout(exthdr, yyyy, recnum, logpos)[1]


def _number(name, text):
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"capture header: {name} item {text!r} is not a number") from None


def _position(text):
    # "%010u-%010u.%010u": generation, log file sequence, tag sequence.
    gen, sep1, rest = text.partition("-")
    seq, sep2, tag = rest.partition(".")
    if not (sep1 and sep2 and gen.isdigit() and seq.isdigit() and tag.isdigit()):
        raise ValueError(f"capture header: position item {text!r} is not G-S.T")
    return (int(gen), int(seq), int(tag))


def parse(record, exthdr=False, yyyy=False, recnum=False, logpos=False):
    """Takes one capture record (bytes) apart into a Record.

    The options are the header options of the capture file: exthdr
    (-exthdr), yyyy (-yyyy), recnum (-recnum) and logpos (--logpos, the
    forward-log position item).  -fga changes no offset and needs no option.
    A record shorter than its header, or numeric items that are not numbers,
    raise ValueError.  For a line of an ASCII capture file, pass it without
    its newline.
    """
    record = bytes(record)
    layout, length = _layout(exthdr, yyyy, recnum, logpos)
    if len(record) < length:
        raise ValueError(f"capture record of {len(record)} bytes is shorter than its {length}-byte header")
    values = dict.fromkeys(("program", "user", "login", "pid", "recnum", "logpos"))
    for name, offset, width in layout:
        text = record[offset: offset + width].decode("latin-1")
        if name == "seqno":
            values[name] = _number(name, text)
        elif name == "recnum":
            values[name] = _number(name, text)
        elif name == "logpos":
            values[name] = _position(text.rstrip(" "))
        elif name == "pid":
            values[name] = text.strip(" ")
        else:
            values[name] = text.rstrip(" ")
    return Record(header=record[:length], body=record[length:], **values)


Item = collections.namedtuple("Item", "name type size count")
Item.__doc__ = """One item of a dataset: name, type letter, bytes of one element,
number of elements (as libfwutil lists them and `quillon -showsets` shows)."""


def _field_width(type_, size):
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


def _items(items):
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


def ascii_width(items):
    """Characters of the ASCII text of one image of a dataset with these
    items ((name, type, size, count) each)."""
    return sum(width * count for _, width, count in _items(items))


def split_ascii(text, items):
    """Cuts the ASCII text of one image into its fields.

    text   the text of one image (str or bytes; for an update, Record.before
           or Record.after of a record parsed from an ASCII capture file)
    items  the dataset's items in order, (name, type, size, count) each; the
           type a letter or its code

    Returns a dict from item name to its field text (count 1) or the list of
    its element texts (count above 1), in item order, each field exactly as
    wide as written (numbers right-justified, blank-filled).  Raises
    ValueError when the text is not exactly as long as the items make it,
    or for an item type and size that has no ASCII text (Quillon writes no
    text for it and stops converting there).
    """
    if isinstance(text, (bytes, bytearray, memoryview)):
        text = bytes(text).decode("latin-1")
    layout = _items(items)
    total = sum(width * count for _, width, count in layout)
    if len(text) != total:
        raise ValueError(f"ASCII image of {len(text)} characters; the items make {total}")
    fields, pos = {}, 0
    for name, width, count in layout:
        elements = [text[pos + i * width: pos + (i + 1) * width] for i in range(count)]
        pos += width * count
        fields[name] = elements[0] if count == 1 else elements
    return fields
