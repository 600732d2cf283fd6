#!/usr/bin/python3
"""Joins single-image HEIF/AVIF files (as heif-enc writes them, all of one tile size, alpha
optional) into one file whose primary image is a grid of them, the way cameras store large
pictures. With alpha tiles the alpha plane is a second grid, an auxiliary image of the first.

usage: heif_grid.py OUT COLUMNS ROWS ROTATION TILE...   (tiles row by row; ROTATION 0-3 quarter
turns anticlockwise, written as an 'irot' property of the grid)
"""
import struct
import sys


def boxes(data, start=0, end=None):
    end = len(data) if end is None else end
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        head = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            head = 16
        elif size == 0:
            size = end - pos
        yield kind.decode("latin-1"), data[pos + head:pos + size], data[pos:pos + size]
        pos += size


def child(body, kind):
    for k, b, _ in boxes(body):
        if k == kind:
            return b
    raise ValueError("no " + kind)


def read_items(path):
    """Each item of a heif-enc file: its type, its property boxes (whole) and its data bytes."""
    data = open(path, "rb").read()
    meta = child(data, "meta")[4:]
    items = {}
    iinf = child(meta, "iinf")
    count_size = 2 if iinf[0] == 0 else 4
    for k, b, _ in boxes(iinf, 4 + count_size):
        if k == "infe" and b[0] >= 2:
            item_id = struct.unpack(">H", b[4:6])[0]
            items[item_id] = {"type": b[8:12].decode("latin-1"), "props": [], "data": b"", "aux_of": None}
    props = [whole for _, _, whole in boxes(child(child(meta, "iprp"), "ipco"))]
    ipma = child(child(meta, "iprp"), "ipma")
    version, flags = ipma[0], ipma[3]
    pos = 4
    (entries,) = struct.unpack(">I", ipma[pos:pos + 4])
    pos += 4
    for _ in range(entries):
        if version < 1:
            (item_id,) = struct.unpack(">H", ipma[pos:pos + 2])
            pos += 2
        else:
            (item_id,) = struct.unpack(">I", ipma[pos:pos + 4])
            pos += 4
        n = ipma[pos]
        pos += 1
        for _ in range(n):
            if flags & 1:
                index = struct.unpack(">H", ipma[pos:pos + 2])[0] & 0x7FFF
                pos += 2
            else:
                index = ipma[pos] & 0x7F
                pos += 1
            if index:
                items[item_id]["props"].append(props[index - 1])
    iloc = child(meta, "iloc")
    version = iloc[0]
    sizes = struct.unpack(">H", iloc[4:6])[0]
    off_size, len_size, base_size = sizes >> 12, (sizes >> 8) & 15, (sizes >> 4) & 15
    index_size = sizes & 15 if version >= 1 else 0
    pos = 6

    def take(n):
        nonlocal pos
        value = int.from_bytes(iloc[pos:pos + n], "big") if n else 0
        pos += n
        return value

    count = take(2 if version < 2 else 4)
    for _ in range(count):
        item_id = take(2 if version < 2 else 4)
        method = take(2) & 15 if version >= 1 else 0
        assert method == 0, "heif-enc stores items in the file"
        take(2)
        base = take(base_size)
        for _ in range(take(2)):
            take(index_size)
            offset, length = take(off_size), take(len_size)
            items[item_id]["data"] += data[base + offset:base + offset + length]
    try:
        iref = child(meta, "iref")
        for k, b, _ in boxes(iref, 4):
            if k == "auxl":
                src, n = struct.unpack(">HH", b[:4])
                items[src]["aux_of"] = struct.unpack(">H", b[4:6])[0]
    except ValueError:
        pass
    brand = data[8:12]
    return brand, items


def box(kind, body):
    return struct.pack(">I4s", 8 + len(body), kind.encode()) + body


def full(kind, version, flags, body):
    return box(kind, bytes([version]) + flags.to_bytes(3, "big") + body)


def main():
    out, cols, rows, rotation = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    tiles = [read_items(p) for p in sys.argv[5:]]
    assert len(tiles) == cols * rows
    brand = tiles[0][0]
    colour, alpha = [], []
    for _, items in tiles:
        main_id = next(i for i, it in items.items() if it["aux_of"] is None and it["type"] in ("hvc1", "av01"))
        colour.append(items[main_id])
        aux = [it for it in items.values() if it["aux_of"] == main_id]
        if aux:
            alpha.append(aux[0])
    has_alpha = len(alpha) == len(colour)
    ispe = next(p for p in colour[0]["props"] if p[4:8] == b"ispe")
    tw, th = struct.unpack(">II", ispe[12:20])
    width, height = tw * cols, th * rows
    coded = colour + (alpha if has_alpha else [])
    grid_id = len(coded) + 1
    alpha_grid_id = grid_id + 1
    grid_desc = bytes([0, 0, rows - 1, cols - 1]) + struct.pack(">HH", width, height)

    props = []

    def prop(whole):
        if whole not in props:
            props.append(whole)
        return props.index(whole) + 1

    grid_ispe = full("ispe", 0, 0, struct.pack(">II", width, height))
    assoc = {}
    for i, it in enumerate(coded, 1):
        assoc[i] = [(prop(p), p[4:8] in (b"hvcC", b"av1C")) for p in it["props"]]
    assoc[grid_id] = [(prop(grid_ispe), False)]
    if rotation:
        assoc[grid_id].append((prop(box("irot", bytes([rotation]))), True))
    if has_alpha:
        auxc = next(p for p in alpha[0]["props"] if p[4:8] == b"auxC")
        assoc[alpha_grid_id] = [(prop(grid_ispe), False), (prop(auxc), True)]
        if rotation:  # the alpha plane is turned by its own property, as the picture is
            assoc[alpha_grid_id].append((prop(box("irot", bytes([rotation]))), True))
    ipma = struct.pack(">I", len(assoc))
    for item_id, entries in assoc.items():
        ipma += struct.pack(">HB", item_id, len(entries))
        ipma += bytes((0x80 if essential else 0) | index for index, essential in entries)
    iprp = box("iprp", box("ipco", b"".join(props)) + full("ipma", 0, 0, ipma))

    # The tiles are hidden: only the grid is a picture of its own.
    infe = [full("infe", 2, 1, struct.pack(">HH", i, 0) + it["type"].encode()) for i, it in enumerate(coded, 1)]
    infe.append(full("infe", 2, 0, struct.pack(">HH", grid_id, 0) + b"grid"))
    if has_alpha:
        infe.append(full("infe", 2, 0, struct.pack(">HH", alpha_grid_id, 0) + b"grid"))
    iinf = full("iinf", 0, 0, struct.pack(">H", len(infe)) + b"".join(infe))

    iref = box("dimg", struct.pack(">HH", grid_id, len(colour)) + b"".join(
        struct.pack(">H", i) for i in range(1, len(colour) + 1)))
    if has_alpha:
        iref += box("dimg", struct.pack(">HH", alpha_grid_id, len(alpha)) + b"".join(
            struct.pack(">H", i) for i in range(len(colour) + 1, len(coded) + 1)))
        iref += box("auxl", struct.pack(">HHH", alpha_grid_id, 1, grid_id))
    iref = full("iref", 0, 0, iref)

    ftyp = box("ftyp", brand + b"\0\0\0\0" + b"mif1" + brand + b"miaf")

    def meta_box(mdat_start):
        grids = [grid_id] + ([alpha_grid_id] if has_alpha else [])
        iloc = struct.pack(">HH", 0x4400, len(coded) + len(grids))
        offset = mdat_start + 8
        for i, it in enumerate(coded, 1):
            iloc += struct.pack(">HHHHII", i, 0, 0, 1, offset, len(it["data"]))
            offset += len(it["data"])
        for n, g in enumerate(grids):
            iloc += struct.pack(">HHHHII", g, 1, 0, 1, n * len(grid_desc), len(grid_desc))
        body = (full("hdlr", 0, 0, b"\0" * 4 + b"pict" + b"\0" * 13) + full("pitm", 0, 0, struct.pack(">H", grid_id)) +
                iinf + full("iloc", 1, 0, iloc) + iref + iprp + box("idat", grid_desc * len(grids)))
        return full("meta", 0, 0, body)

    start = len(ftyp) + len(meta_box(0))
    mdat = box("mdat", b"".join(it["data"] for it in coded))
    with open(out, "wb") as f:
        f.write(ftyp + meta_box(start) + mdat)


main()
