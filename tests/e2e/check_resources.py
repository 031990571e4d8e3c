#!/usr/bin/env python3
"""Checks the resources built into the Windows updater, read from the file.

A small reader of its own walks the PE file's resource directory (type,
name, language) and the test compares dialog 101 field by field with the
confirmation dialog's layout, icon 102's two images, and the application
manifest's execution level. Prints what it read; exit code 0 when all holds.

Usage: check_resources.py torvupd.exe EXPECTED_LEVEL
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_DIALOG, RT_GROUP_ICON, RT_MANIFEST = 3, 5, 14, 24
LANG_ZH_TW = 1028

WS_POPUP, WS_CHILD, WS_VISIBLE = 0x80000000, 0x40000000, 0x10000000
WS_CAPTION, WS_SYSMENU, WS_GROUP, WS_TABSTOP = 0x00C00000, 0x00080000, 0x00020000, 0x00010000
DS_SETFONT, DS_MODALFRAME = 0x40, 0x80
BS_PUSHBUTTON, BS_DEFPUSHBUTTON, BS_GROUPBOX = 0, 1, 7
SS_CENTER, SS_CENTERIMAGE = 1, 0x200
BUTTON, STATIC = 0x80, 0x82
CLASS_NAMES = {BUTTON: "BUTTON", STATIC: "STATIC"}

DIALOG_STYLE = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT
# id, class, style bits, x, y, cx, cy, text in the template (Traditional Chinese)
CONTROLS = [
    (1, BUTTON, BS_DEFPUSHBUTTON | WS_TABSTOP, 35, 60, 50, 14, "確定"),
    (2, BUTTON, BS_PUSHBUTTON | WS_TABSTOP, 105, 60, 50, 14, "取消"),
    (1000, STATIC, SS_CENTER | SS_CENTERIMAGE | WS_GROUP, 35, 20, 125, 20, "要執行更新嗎？"),
    (-1, BUTTON, BS_GROUPBOX, 15, 5, 160, 45, ""),
]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL " + what)
    return ok


# ---- the PE file's resource directory -----------------------------------------

def read_resources(data):
    """{(type, name): [(language, bytes)]}; names and types are ids or strings."""
    if data[:2] != b"MZ":
        raise ValueError("not an MZ executable")
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    (magic,) = struct.unpack_from("<H", data, opt)
    dirs = opt + (96 if magic == 0x10B else 112)
    res_rva, res_size = struct.unpack_from("<II", data, dirs + 2 * 8)
    if not res_rva:
        raise ValueError("no resource directory")
    table = []
    for i in range(sections):
        vsize, va, raw_size, raw = struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8)
        table.append((va, max(vsize, raw_size), raw))

    def offset(rva):
        for va, size, raw in table:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} lies in no section")

    base = offset(res_rva)

    def name_of(field):
        if field & 0x80000000:
            at = base + (field & 0x7FFFFFFF)
            (n,) = struct.unpack_from("<H", data, at)
            return data[at + 2:at + 2 + 2 * n].decode("utf-16-le")
        return field

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + ids):
            field, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            yield name_of(field), target

    out = {}
    for rtype, t in entries(0):
        for name, n in entries(t & 0x7FFFFFFF):
            for lang, leaf in entries(n & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                at = offset(rva)
                out.setdefault((rtype, name), []).append((lang, data[at:at + size]))
    return out


# ---- dialog templates ------------------------------------------------------------

class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def sz_or_ord(self):
        (first,) = struct.unpack_from("<H", self.data, self.at)
        if first == 0xFFFF:
            self.at += 2
            return self.take("H")
        end = self.at
        while struct.unpack_from("<H", self.data, end)[0] != 0:
            end += 2
        text = self.data[self.at:end].decode("utf-16-le")
        self.at = end + 2
        return text

    def align(self):
        self.at = (self.at + 3) & ~3


def parse_dialog(data):
    """The template (plain or extended) as a dict with its controls."""
    r = Reader(data)
    extended = data[2:4] == b"\xff\xff"
    if extended:
        r.take("HHI")  # version, signature, help id
        exstyle, style = r.take("II")
    else:
        style, exstyle = r.take("II")
    count, x, y, cx, cy = r.take("Hhhhh")
    d = dict(extended=extended, style=style, exstyle=exstyle, x=x, y=y, cx=cx, cy=cy,
             menu=r.sz_or_ord(), cls=r.sz_or_ord(), caption=r.sz_or_ord(), controls=[])
    if style & DS_SETFONT:
        d["points"] = r.take("H")
        if extended:
            r.take("HBB")  # weight, italic, charset
        d["font"] = r.sz_or_ord()
    for _ in range(count):
        r.align()
        if extended:
            _, c_exstyle, c_style = r.take("III")  # help id first
            c_x, c_y, cx_, cy_, cid = r.take("hhhhi")
        else:
            c_style, c_exstyle, c_x, c_y, cx_, cy_, cid = r.take("IIhhhhh")
        c_cls, c_text = r.sz_or_ord(), r.sz_or_ord()
        extra = r.take("H")
        r.at += extra
        d["controls"].append(dict(id=cid, cls=c_cls, style=c_style, exstyle=c_exstyle,
                                  x=c_x, y=c_y, cx=cx_, cy=cy_, text=c_text))
    return d


def check_dialog(res):
    found = res.get((RT_DIALOG, 101))
    if not check(found is not None and len(found) == 1, "one dialog 101"):
        return
    lang, data = found[0]
    print(f"dialog 101: language {lang}")
    check(lang == LANG_ZH_TW, f"dialog 101 has language {lang}, not {LANG_ZH_TW}")
    d = parse_dialog(data)
    print(f"  style {d['style']:#010x}, extended style {d['exstyle']:#x}, at {d['x']},{d['y']}, "
          f"{d['cx']}x{d['cy']} units, menu {d['menu']!r}, class {d['cls']!r}, "
          f"caption {d['caption']!r}, font {d.get('font')!r} {d.get('points')}")
    check(d["style"] == DIALOG_STYLE, f"dialog style {d['style']:#x}, not {DIALOG_STYLE:#x}")
    check(d["exstyle"] == 0, "dialog has an extended style")
    check((d["x"], d["y"], d["cx"], d["cy"]) == (0, 0, 187, 85), "dialog position or size")
    # A lone 0x0000 (read as "") means none, as an ordinal would.
    check(d["menu"] in (0, "") and d["cls"] in (0, ""), "dialog has a menu or a class of its own")
    check(d["caption"] == "", "dialog caption in the template is not empty")
    check(d.get("font") == "System" and d.get("points") == 10, "dialog font is not System 10")
    check(len(d["controls"]) == len(CONTROLS), f"{len(d['controls'])} controls, not 4")
    for c, (cid, cls, bits, x, y, cx, cy, text) in zip(d["controls"], CONTROLS):
        print(f"  control {c['id']}: class {c['cls']!r}, style {c['style']:#010x}, "
              f"{c['x']},{c['y']} {c['cx']}x{c['cy']}, text {c['text']!r}")
        want = WS_CHILD | WS_VISIBLE | bits
        check(c["id"] == cid, f"control {c['id']} where {cid} belongs")
        # The system class by its ordinal or by its name: the same window class.
        same_class = c["cls"] == cls or (isinstance(c["cls"], str) and
                                         c["cls"].upper() == CLASS_NAMES[cls])
        check(same_class, f"control {cid} has class {c['cls']!r}")
        check(c["style"] == want, f"control {cid} style {c['style']:#x}, not {want:#x}")
        check(c["exstyle"] == 0, f"control {cid} has an extended style")
        check((c["x"], c["y"], c["cx"], c["cy"]) == (x, y, cx, cy), f"control {cid} placement")
        check(c["text"] == text, f"control {cid} text {c['text']!r}, not {text!r}")


def check_icon(res):
    group = res.get((RT_GROUP_ICON, 102))
    if not check(group is not None and len(group) == 1, "one icon group 102"):
        return
    data = group[0][1]
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    check(reserved == 0 and kind == 1 and count == 2, f"icon 102 holds {count} images, not 2")
    sizes = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, image_id = struct.unpack_from(
            "<BBBBHHIH", data, 6 + 14 * i)
        w, h = w or 256, h or 256
        images = res.get((RT_ICON, image_id), [])
        if not check(len(images) == 1, f"icon image {image_id} missing"):
            continue
        image = images[0][1]
        hsize, bw, bh, bplanes, bbits = struct.unpack_from("<IiiHH", image, 0)
        print(f"icon 102 image {image_id}: {w}x{h}, {colours} colours in the group entry; "
              f"bitmap {bw}x{bh // 2}, {bbits} bits per pixel, {len(image)} bytes")
        check(hsize == 40 and (bw, bh) == (w, 2 * h), f"icon image {image_id}: bitmap size")
        check(colours == 16 and bbits == 4 and bplanes == 1,
              f"icon image {image_id} is not 16 colours")
        check(size == len(image), f"icon image {image_id}: size in the group is not its own")
        sizes.append((w, h))
    check(sorted(sizes) == [(16, 16), (32, 32)], f"icon 102 sizes {sizes}, not 32x32 and 16x16")


def check_manifest(res, expected_level):
    found = res.get((RT_MANIFEST, 1))
    if not check(found is not None and len(found) == 1, "one application manifest (id 1)"):
        return
    root = ET.fromstring(found[0][1])
    levels = [e for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")
              or e.tag == "requestedExecutionLevel"]
    if not check(len(levels) == 1, "the manifest declares no execution level"):
        return
    level, ui = levels[0].get("level"), levels[0].get("uiAccess")
    print(f"manifest: requestedExecutionLevel level={level!r} uiAccess={ui!r}")
    check(level == expected_level, f"execution level {level!r}, not {expected_level!r}")
    check(ui == "false", "uiAccess is not false")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        res = read_resources(f.read())
    check_dialog(res)
    check_icon(res)
    check_manifest(res, sys.argv[2])
    print("resources: " + ("all checks passed" if not failures else f"{len(failures)} failed"))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
