#!/usr/bin/env python3
"""Writes the saved-state fuzzer's seed corpus: states as the plug-in saves them (JUCE's binary
envelope: "VC2!", the little-endian length of the XML text, the text, a zero byte) and a few
damaged ones. Run from the repository root: python3 tests/fuzz/make_corpus.py"""
import os
import struct

FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>'


def envelope(text):
    data = text.encode("utf-8")
    return b"VC2!" + struct.pack("<I", len(data)) + data + b"\0"


def tree(values, root="KZLoudness"):
    params = "".join('<PARAM id="%s" value="%s"/>' % (pid, value) for pid, value in values)
    return "%s <%s>%s</%s>" % (DECLARATION, root, params, root)


DEFAULTS = [("ceil", "-1.0"), ("lim", "0.0"), ("range", "12.0"), ("speed", "10.0"), ("target", "-16.0")]
CHANGED = [("ceil", "-3.5"), ("lim", "1.0"), ("range", "6.0"), ("speed", "60.0"), ("target", "-23.0")]
EXTREMES = [("ceil", "-20.0"), ("lim", "1.0"), ("range", "1.0"), ("speed", "1.0"), ("target", "-40.0")]

SEEDS = {
    "defaults": envelope(tree(DEFAULTS)),
    "changed": envelope(tree(CHANGED)),
    "extremes": envelope(tree(EXTREMES)),
    "lower-case-root": envelope(tree(CHANGED, "kzloudness")),
    "single-param": envelope(tree([("target", "-20.0")])),
    "unknown-content": envelope(tree(DEFAULTS).replace("</KZLoudness>", '<EXTRA note="kept"><DEEP/></EXTRA></KZLoudness>')),
    "out-of-range": envelope(tree([("ceil", "12.0"), ("lim", "7.0"), ("range", "-5.0"), ("speed", "1e30"), ("target", "-1e30")])),
    "not-numbers": envelope(tree([("ceil", "nan"), ("lim", "inf"), ("range", "-inf"), ("speed", "NaN"), ("target", "abc")])),
    "missing-values": envelope(DECLARATION + ' <KZLoudness><PARAM id="target"/><PARAM value="3"/></KZLoudness>'),
    "other-root": envelope(tree(CHANGED, "Other")),
    "cut-short": envelope(tree(CHANGED))[:60],
    "header-only": envelope("")[:8],
    "text-between-elements": envelope(tree(CHANGED).replace("<PARAM", "text<PARAM", 1)),
    "instruction-in-tree": envelope(tree(CHANGED).replace("</KZLoudness>", '<?xml version="1.0"?>text</KZLoudness>')),
    "repeated-attribute": envelope(DECLARATION + ' <KZLoudness><PARAM id="ceil" value="nan" value="NaN"/>'
                                   '<PARAM id="target" value="-20" value="inf"/></KZLoudness>'),
    "huge-length": b"VC2!" + struct.pack("<I", 0x7FFFFFFF) + tree(CHANGED).encode("utf-8") + b"\0",
}

# States that would restore but for bytes that are not UTF-8, in a comment where a lenient decoder
# that took them would still find the parameters: a byte no UTF-8 text holds, a continuation byte
# alone, a sequence cut short.
for name, bad in (("invalid-utf8-byte", b"\xff"), ("lone-continuation-byte", b"\x80"), ("cut-short-sequence", b"\xe2\x82")):
    text = tree(CHANGED).encode("utf-8").replace(b"<PARAM", b"<!-- " + bad + b"     --><PARAM", 1)
    SEEDS[name] = b"VC2!" + struct.pack("<I", len(text)) + text + b"\0"


os.makedirs(FOLDER, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(FOLDER, name), "wb") as f:
        f.write(data)
