#!/usr/bin/env python3
"""Writes the LV2 state fuzzer's seed corpus (lv2-corpus/): binary states of the processor as
KZ Loudness 1.0's LV2 stored them (in JUCE's base64, which the fuzzer adds), among them the one in
tests/lv2/data, and states in the XML forms JUCE's parser also takes. The fuzzer reads
tests/fuzz/corpus as well. Run from the repository root: python3 tests/fuzz/make_lv2_corpus.py"""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(HERE, "lv2-corpus")
FIXTURE = os.path.join(HERE, "..", "lv2", "data", "kz-loudness-1.0-state.ttl")
TABLE = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64_decode(text):
    """JUCE's MemoryBlock::fromBase64Encoding: "<bytes>.<characters>", six bits a character,
    least significant first."""
    count, chars = text.split(".", 1)
    out = bytearray(int(count))
    bit = 0
    for c in chars:
        value = TABLE.index(c)
        for b in range(6):
            if bit // 8 < len(out) and value >> b & 1:
                out[bit // 8] |= 1 << (bit % 8)
            bit += 1
    return bytes(out)


def envelope(text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return b"VC2!" + struct.pack("<I", len(data)) + data + b"\0"


PARAMS = '<PARAM id="ceil" value="-2.0"/><PARAM id="lim" value="1.0"/><PARAM id="range" value="15.0"/>' \
         '<PARAM id="speed" value="5.0"/><PARAM id="target" value="-23.0"/>'

SEEDS = {
    "other-element-names": '<KZLoudness><P id="target" value="-20.0"/><VALUE id="ceil" value="-4"/></KZLoudness>',
    "entities-and-comments": '<?xml version="1.0"?><!-- saved --><KZLoudness a="&amp;&lt;&#65;">'
                             '<PARAM id="t&#97;rget" value=" -21.5 "/><!-- x --></KZLoudness>',
    "nested-and-text": '<KZLoudness>text<GROUP><PARAM id="target" value="-9"/></GROUP>'
                       '<PARAM id="range" value="3e1"/>more</KZLoudness>',
    "repeated": '<KZLoudness><PARAM id="target" value="-25" value="-12"/><PARAM id="target" value="-10"/></KZLoudness>',
    "single-quotes": "<kzloudness><PARAM id='speed' value='30'/></kzloudness>",
    "not-numbers": '<KZLoudness><PARAM id="ceil" value="nan"/><PARAM id="target" value="-1e40"/>'
                   '<PARAM id="speed" value="20abc"/></KZLoudness>',
    "bad-utf8": b'<KZLoudness><PARAM id="target" value="-20"/>\xff\xfe</KZLoudness>',
    "all-five": "<KZLoudness>" + PARAMS + "</KZLoudness>",
    # What the fuzzer found the reader taking where JUCE's processor did not, now matched.
    "later-without-value": '<KZLoudness><PARAM id="target" value="-25"/><PARAM id="target" ralue="-10"/></KZLoudness>',
    "name-beyond-ascii": '<KZLoudness><PARAM id="ceil" value="-3.5"/><PAR\u0172 id="range" value="1.0"/></KZLoudness>',
    "reference-across-markup": '<KZLoudness><PARAM id="ceil" value="-3.5"/>x&ampR <?xml ?>; y</KZLoudness>',
    "any-element-name": '<KZLoudness><PARAM id="target" value="-25"/><PASAM id="target" value="-24"/></KZLoudness>',
}


def main():
    os.makedirs(FOLDER, exist_ok=True)
    with open(FIXTURE) as f:
        string = re.search(r'StateString> "([^"]+)"', f.read()).group(1)
    with open(os.path.join(FOLDER, "version-1.0-fixture"), "wb") as f:
        f.write(juce_base64_decode(string))
    for name, text in SEEDS.items():
        with open(os.path.join(FOLDER, name), "wb") as f:
            f.write(envelope(text))


if __name__ == "__main__":
    main()
