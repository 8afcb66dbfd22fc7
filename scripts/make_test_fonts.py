#!/usr/bin/python3
"""Writes the small fonts the font tests and the font fuzz corpus start from.

node/core/testdata/fonts/tiny.ttf and tiny.otf: one family ("Varnel Tiny"), TrueType and
CFF outlines, three glyphs, English and French name records. The fuzz corpus gets them,
their truncations and a collection header. Needs python3-fonttools.

    scripts/make_test_fonts.py
"""
import io
import os
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.pens.ttGlyphPen import TTGlyphPen

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def square(pen):
    pen.moveTo((100, 0))
    pen.lineTo((100, 700))
    pen.lineTo((500, 700))
    pen.lineTo((500, 0))
    pen.closePath()


def build(cff):
    order = [".notdef", "space", "A"]
    fb = FontBuilder(1000, isTTF=not cff)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x20: "space", 0x41: "A"})
    metrics = {name: (600, 0) for name in order}
    if cff:
        charstrings = {}
        for name in order:
            pen = T2CharStringPen(600, None)
            if name != "space":
                square(pen)
            charstrings[name] = pen.getCharString()
        fb.setupCFF("VarnelTiny-Regular", {"FullName": "Varnel Tiny"}, charstrings, {})
    else:
        glyphs = {}
        for name in order:
            pen = TTGlyphPen(None)
            if name != "space":
                square(pen)
            glyphs[name] = pen.glyph()
        fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({
        "familyName": {"en": "Varnel Tiny", "fr": "Varnel Petit"},
        "styleName": "Regular",
        "fullName": "Varnel Tiny Regular",
        "psName": "VarnelTiny-Regular",
    })
    fb.setupOS2(usWeightClass=400, fsSelection=0x40)
    fb.setupPost()
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def main():
    fonts = os.path.join(ROOT, "node/core/testdata/fonts")
    corpus = os.path.join(ROOT, "fuzz/corpus/sfnt")
    os.makedirs(fonts, exist_ok=True)
    os.makedirs(corpus, exist_ok=True)
    for name, cff in (("tiny.ttf", False), ("tiny.otf", True)):
        data = build(cff)
        with open(os.path.join(fonts, name), "wb") as f:
            f.write(data)
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
        for cut in (11, 12, 60, len(data) // 2, len(data) - 7):
            with open(os.path.join(corpus, f"{name}.cut{cut}"), "wb") as f:
                f.write(data[:cut])
    with open(os.path.join(corpus, "collection.ttc"), "wb") as f:
        f.write(b"ttcf" + struct.pack(">HHI", 1, 0, 1) + struct.pack(">I", 16))
    with open(os.path.join(corpus, "many_tables"), "wb") as f:
        f.write(struct.pack(">IHHHH", 0x00010000, 512, 0, 0, 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
