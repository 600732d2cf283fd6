#!/usr/bin/python3
"""Small pictures for the fuzz seed generator (fuzz/make-seeds.sh).

  seed_pictures.py base DIR     the source pictures the peer tools convert (PNG, PNM, PAM)
  seed_pictures.py tiff DIR     TIFF files written byte by byte: every sample format and depth,
                                planar and chunky, strips and tiles, both byte orders, BigTIFF,
                                multi-page, palette, CMYK, Lab, 1-bit in both fill orders
  seed_pictures.py pillow DIR   the variants Pillow writes (TIFF, BMP, PCX, PNG, GIF, JPEG, Targa,
                                WebP, PNM), in sub-folders named after the format
  seed_pictures.py pnm DIR      PBM/PGM/PPM/PAM in plain and raw form at several maximum values

Needs numpy and Pillow (Debian's /usr/bin/python3 has both). Every picture is tiny (7 x 5 or
33 x 17) so that a seed stays within a few kilobytes.
"""
import math
import os
import struct
import sys

import numpy as np
from PIL import Image, PngImagePlugin

SIZES = [(7, 5), (33, 17)]


def ramp(w, h, channels, seed=1):
    """A smooth gradient with a little noise in [0, 1]: each channel varies differently."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    out = np.empty((h, w, channels))
    for c in range(channels):
        out[..., c] = (x / max(w - 1, 1) * (c % 2 == 0) + y / max(h - 1, 1) * (c % 3 != 1)) / 2
        out[..., c] += rng.uniform(-0.05, 0.05, (h, w))
    return np.clip(out, 0, 1)


def to_uint(v, bits):
    return np.round(v * ((1 << bits) - 1)).astype(np.uint64)


# ---------------------------------------------------------------------------------------------
# Source pictures
def write_base(folder):
    os.makedirs(folder, exist_ok=True)
    for w, h in SIZES:
        rgb = (ramp(w, h, 3) * 255).round().astype(np.uint8)
        alpha = (ramp(w, h, 1, seed=7)[..., 0] * 255).round().astype(np.uint8)
        grey = rgb[..., 0]
        Image.fromarray(rgb, "RGB").save(f"{folder}/rgb-{w}x{h}.png")
        Image.fromarray(rgb, "RGB").save(f"{folder}/rgb-{w}x{h}.ppm")
        Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(f"{folder}/rgba-{w}x{h}.png")
        Image.fromarray(grey, "L").save(f"{folder}/grey-{w}x{h}.png")
        Image.fromarray(grey, "L").save(f"{folder}/grey-{w}x{h}.pgm")
        Image.fromarray(grey > 127).save(f"{folder}/bw-{w}x{h}.pbm")
        Image.fromarray(grey > 127).save(f"{folder}/bw-{w}x{h}.png")
        deep = (ramp(w, h, 3) * 65535).round().astype(">u2")
        write_pnm(f"{folder}/rgb16-{w}x{h}.ppm", "P6", deep, 65535)
        Image.fromarray(rgb, "RGB").quantize(16).save(f"{folder}/pal16-{w}x{h}.png")
        Image.fromarray(grey, "L").save(f"{folder}/grey-{w}x{h}.tif")
        Image.fromarray(rgb, "RGB").save(f"{folder}/rgb-{w}x{h}.tif")
        Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(f"{folder}/rgba-{w}x{h}.tif")
        Image.fromarray(grey > 127).save(f"{folder}/bw-{w}x{h}.tif")
        write_pnm(f"{folder}/grey16-{w}x{h}.pgm", "P5", (ramp(w, h, 1)[..., 0] * 65535).astype(">u2"), 65535)
        Image.fromarray(np.dstack([(ramp(w, h, 3) * 65535).round().astype(np.uint16)]).astype(np.uint16)[..., 0],
                        "I;16").save(f"{folder}/grey16-{w}x{h}.png")
    # Three plates of one picture for the channel registration inputs: a vertical strip and
    # separate grey files, each plate moved a little against the others.
    w, h = 33, 17
    rgb = (ramp(w, h + 4, 3) * 255).round().astype(np.uint8)
    plates = [rgb[0:h, :, 0], rgb[2:h + 2, :, 1], rgb[4:h + 4, :, 2]]
    Image.fromarray(np.vstack(plates), "L").save(f"{folder}/strip-{w}x{3 * h}.png")
    Image.fromarray(np.vstack(plates), "L").save(f"{folder}/strip-{w}x{3 * h}.tif")
    for name, plate in zip("rgb", plates):
        Image.fromarray(plate, "L").save(f"{folder}/plate-{name}.png")
        Image.fromarray(plate, "L").save(f"{folder}/plate-{name}.tif")
        Image.fromarray(plate, "L").save(f"{folder}/plate-{name}.pgm")


# ---------------------------------------------------------------------------------------------
# TIFF written byte by byte, so that every layout the format allows is reachable
TIFF_TYPES = {"B": 1, "A": 2, "H": 3, "I": 4, "R": 5, "Q": 16}


def pack_rows(samples, bps, fmt, order):
    """samples: (rows, n) array of sample values of one plane or chunky rows; answers the bytes,
    each row padded to a whole byte."""
    rows, n = samples.shape
    if fmt == 3:  # IEEE float
        if bps == 24:
            return b"".join(float24(samples[r], order) for r in range(rows))
        dt = {16: "f2", 32: "f4", 64: "f8"}[bps]
        return samples.astype(order + dt).tobytes()
    if bps % 8 == 0 and bps != 24:
        kind = "i" if fmt == 2 else "u"
        return samples.astype(f"{order}{kind}{bps // 8}").tobytes()
    out = bytearray()
    mask = (1 << bps) - 1
    for r in range(rows):
        acc, nbits, row = 0, 0, bytearray()
        for v in samples[r]:
            acc = (acc << bps) | (int(v) & mask)
            nbits += bps
            while nbits >= 8:
                nbits -= 8
                row.append((acc >> nbits) & 0xFF)
        if nbits:
            row.append((acc << (8 - nbits)) & 0xFF)
        if order == "<" and bps == 24:  # whole 3-byte samples follow the byte order
            row = bytearray(b"".join(bytes(row[i:i + 3][::-1]) for i in range(0, len(row), 3)))
        out += row
    return bytes(out)


def float24(values, order):
    """IEEE-like 24-bit floats (1 sign, 7 exponent, 16 mantissa bits) as the float predictor uses."""
    out = bytearray()
    for v in values:
        bits = struct.unpack(">I", struct.pack(">f", float(v)))[0]
        sign, exp, mant = bits >> 31, (bits >> 23) & 0xFF, bits & 0x7FFFFF
        if exp == 0xFF:
            e24 = 0x7F
        elif exp == 0:
            e24 = 0
        else:
            e24 = min(max(exp - 127 + 63, 0), 0x7E)
        val = (sign << 23) | (e24 << 16) | (mant >> 7)
        b = val.to_bytes(3, "big")
        out += b if order == ">" else b[::-1]
    return bytes(out)


def reverse_bits(data):
    table = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))
    return data.translate(table)


class Page:
    def __init__(self, samples, bps, fmt=1, photometric=None, planar=1, tile=None, rows_per_strip=None,
                 colormap=None, extrasamples=None, fill_order=1, inkset=None, extra=()):
        self.samples = samples  # (h, w, spp) sample values (integers, or floats for fmt 3)
        self.bps, self.fmt, self.planar, self.tile = bps, fmt, planar, tile
        spp = samples.shape[2]
        self.photometric = photometric if photometric is not None else (2 if spp >= 3 else 1)
        self.rows_per_strip = rows_per_strip
        self.colormap, self.extrasamples, self.fill_order, self.inkset = colormap, extrasamples, fill_order, inkset
        self.extra = list(extra)

    def segments(self, order):
        """The strips or tiles as byte strings, in the order the offsets list them."""
        h, w, spp = self.samples.shape
        planes = [self.samples[..., c:c + 1] for c in range(spp)] if self.planar == 2 else [self.samples]
        out = []
        for plane in planes:
            if self.tile:
                tw, th = self.tile
                padded = np.zeros((math.ceil(h / th) * th, math.ceil(w / tw) * tw, plane.shape[2]), plane.dtype)
                padded[:h, :w] = plane
                for ty in range(0, padded.shape[0], th):
                    for tx in range(0, padded.shape[1], tw):
                        block = padded[ty:ty + th, tx:tx + tw]
                        out.append(pack_rows(block.reshape(th, -1), self.bps, self.fmt, order))
            else:
                rps = self.rows_per_strip or h
                for y in range(0, h, rps):
                    block = plane[y:y + rps]
                    out.append(pack_rows(block.reshape(block.shape[0], -1), self.bps, self.fmt, order))
        if self.fill_order == 2:
            out = [reverse_bits(s) for s in out]
        return out


def write_tiff(path, pages, order="<", big=False):
    """Writes pages (a Page or a list) uncompressed; tiffcp gives the compressed forms."""
    if isinstance(pages, Page):
        pages = [pages]
    buf = bytearray()
    buf += (b"II" if order == "<" else b"MM")
    if big:
        buf += struct.pack(order + "HHHI", 43, 8, 0, 0)
        next_at = 8
    else:
        buf += struct.pack(order + "HI", 42, 0)
        next_at = 4
    for page in pages:
        h, w, spp = page.samples.shape
        segs = page.segments(order)
        seg_offsets = []
        for s in segs:
            seg_offsets.append(len(buf))
            buf += s
            if len(buf) % 2:
                buf += b"\0"
        tags = [(256, "I", [w]), (257, "I", [h]), (258, "H", [page.bps] * spp), (259, "H", [1]),
                (262, "H", [page.photometric])]
        if page.fill_order != 1:
            tags.append((266, "H", [page.fill_order]))
        if page.tile:
            tags += [(322, "H", [page.tile[0]]), (323, "H", [page.tile[1]]),
                     (324, "Q" if big else "I", seg_offsets), (325, "I", [len(s) for s in segs])]
        else:
            tags += [(273, "Q" if big else "I", seg_offsets), (278, "I", [page.rows_per_strip or h]),
                     (279, "I", [len(s) for s in segs])]
        tags += [(277, "H", [spp]), (282, "R", [(72, 1)]), (283, "R", [(72, 1)]), (284, "H", [page.planar]),
                 (296, "H", [2])]
        if page.colormap is not None:
            tags.append((320, "H", list(page.colormap)))
        if page.inkset is not None:
            tags.append((332, "H", [page.inkset]))
        if page.extrasamples is not None:
            tags.append((338, "H", list(page.extrasamples)))
        if page.fmt != 1:
            tags.append((339, "H", [page.fmt] * spp))
        tags += page.extra
        tags.sort(key=lambda t: t[0])
        # Values that do not fit in the entry go after the directory.
        entry_size, count_fmt, inline = (20, "Q", 8) if big else (12, "I", 4)
        ifd_at = len(buf) + (len(buf) % 2)
        if len(buf) % 2:
            buf += b"\0"
        struct.pack_into(order + ("Q" if big else "I"), buf, next_at, ifd_at)
        dir_len = (8 if big else 2) + len(tags) * entry_size + (8 if big else 4)
        data_at = ifd_at + dir_len
        entries, data = bytearray(), bytearray()
        for tag, typ, values in tags:
            if typ == "R":
                raw = b"".join(struct.pack(order + "II", *v) for v in values)
                count = len(values)
            elif typ == "A":
                raw = values.encode() + b"\0"
                count = len(raw)
            else:
                raw = struct.pack(order + typ * len(values), *values)
                count = len(values)
            if len(raw) <= inline:
                value = raw.ljust(inline, b"\0")
            else:
                value = struct.pack(order + ("Q" if big else "I"), data_at + len(data))
                data += raw + (b"\0" if len(raw) % 2 else b"")
            entries += struct.pack(order + "HH" + count_fmt, tag, TIFF_TYPES[typ], count) + value
        buf += struct.pack(order + ("Q" if big else "H"), len(tags)) + entries
        next_at = len(buf)
        buf += b"\0" * (8 if big else 4)
        buf += data
    with open(path, "wb") as f:
        f.write(buf)


def sample_values(w, h, spp, bps, fmt, special=False):
    v = ramp(w, h, spp)
    if fmt == 3:
        out = v * 2 - 0.25  # a little outside [0, 1] on both sides
        if special:
            flat = out.reshape(-1)
            specials = [math.nan, math.inf, -math.inf, 1e-40, -0.0, 1e30, -1e30]
            flat[: len(specials)] = specials[: flat.size]
        return out
    if fmt == 2:
        half = 1 << (bps - 1)
        return (np.round(v * ((1 << bps) - 1)) - half).astype(np.int64)
    return to_uint(v, bps).astype(np.int64) if bps < 64 else to_uint(v, 63).astype(np.int64)


def write_tiff_variants(folder):
    os.makedirs(folder, exist_ok=True)
    n = 0

    def put(name, pages, **kw):
        nonlocal n
        write_tiff(f"{folder}/{name}.tif", pages, **kw)
        n += 1

    for w, h in SIZES:
        tag = f"{w}x{h}"
        # Grey and RGB at every depth the format allows for each sample format.
        for fmt, depths in ((1, [1, 2, 4, 8, 12, 16, 24, 32]), (2, [8, 16, 32]), (3, [16, 24, 32, 64])):
            for bps in depths:
                for spp, photo in ((1, 1), (3, 2)):
                    if bps == 1 and spp == 3:
                        continue
                    s = sample_values(w, h, spp, bps, fmt)
                    kind = {1: "u", 2: "s", 3: "f"}[fmt]
                    put(f"{kind}{bps}-spp{spp}-{tag}", Page(s, bps, fmt, photo, rows_per_strip=4))
                    if w == 33:
                        put(f"{kind}{bps}-spp{spp}-planar-{tag}", Page(s, bps, fmt, photo, planar=2))
                        put(f"{kind}{bps}-spp{spp}-mm-{tag}", Page(s, bps, fmt, photo), order=">")
                        put(f"{kind}{bps}-spp{spp}-tiled-{tag}", Page(s, bps, fmt, photo, tile=(16, 16)))
        # Floats with NaN, infinities, denormals and values far out of range.
        for bps in (16, 24, 32, 64):
            s = sample_values(w, h, 3, bps, 3, special=True)
            put(f"f{bps}-special-{tag}", Page(s, bps, 3, 2))
        # Grey with alpha, RGB with associated and unassociated alpha, RGB with an extra channel.
        for bps in (8, 16):
            put(f"greya{bps}-{tag}", Page(sample_values(w, h, 2, bps, 1), bps, extrasamples=[2]))
            put(f"rgba{bps}-assoc-{tag}", Page(sample_values(w, h, 4, bps, 1), bps, extrasamples=[1]))
            put(f"rgba{bps}-unassoc-planar-{tag}", Page(sample_values(w, h, 4, bps, 1), bps, planar=2,
                                                        extrasamples=[2]))
            put(f"rgbx{bps}-{tag}", Page(sample_values(w, h, 5, bps, 1), bps, extrasamples=[0, 2]))
        put(f"rgbaf32-{tag}", Page(sample_values(w, h, 4, 32, 3), 32, 3, extrasamples=[2]))
        # White is zero, 1-bit in both fill orders, palette at 1, 2, 4 and 8 bits.
        put(f"u8-whiteiszero-{tag}", Page(sample_values(w, h, 1, 8, 1), 8, photometric=0))
        put(f"u4-whiteiszero-{tag}", Page(sample_values(w, h, 1, 4, 1), 4, photometric=0))
        for fill in (1, 2):
            put(f"bw-fill{fill}-{tag}", Page(sample_values(w, h, 1, 1, 1), 1, fill_order=fill, rows_per_strip=2))
            put(f"bw-fill{fill}-whiteiszero-{tag}", Page(sample_values(w, h, 1, 1, 1), 1, photometric=0,
                                                         fill_order=fill))
        for bps in (1, 2, 4, 8):
            entries = 1 << bps
            cmap = [(i * 65535 // (entries - 1)) for i in range(entries)]
            cmap = cmap + cmap[::-1] + [(i * 7919) % 65536 for i in range(entries)]
            put(f"palette{bps}-{tag}", Page(sample_values(w, h, 1, bps, 1), bps, photometric=3, colormap=cmap))
        # CMYK (8 and 16 bits, chunky and planar, with alpha), Lab (8 and 16 bits), YCbCr raw.
        for bps in (8, 16):
            put(f"cmyk{bps}-{tag}", Page(sample_values(w, h, 4, bps, 1), bps, photometric=5, inkset=1))
            put(f"cmyk{bps}-planar-{tag}", Page(sample_values(w, h, 4, bps, 1), bps, photometric=5, planar=2))
            put(f"cmyka{bps}-{tag}", Page(sample_values(w, h, 5, bps, 1), bps, photometric=5, extrasamples=[2]))
            put(f"lab{bps}-{tag}", Page(sample_values(w, h, 3, bps, 1), bps, photometric=8))
            put(f"grey-lab{bps}-{tag}", Page(sample_values(w, h, 1, bps, 1), bps, photometric=8))
        put(f"ycbcr8-{tag}", Page(sample_values(w, h, 3, 8, 1), 8, photometric=6,
                                  extra=[(530, "H", [1, 1])]))
        put(f"mask-{tag}", Page(sample_values(w, h, 1, 1, 1), 1, photometric=4))
    # BigTIFF (both byte orders, strips and tiles), multi-page of mixed kinds, page names and
    # orientation.
    w, h = 33, 17
    put("bigtiff-rgb8", Page(sample_values(w, h, 3, 8, 1), 8), big=True)
    put("bigtiff-rgb16-mm", Page(sample_values(w, h, 3, 16, 1), 16, rows_per_strip=3), order=">", big=True)
    put("bigtiff-f32-tiled", Page(sample_values(w, h, 1, 32, 3), 32, 3, tile=(16, 16)), big=True)
    pages = [Page(sample_values(w, h, 3, 8, 1), 8),
             Page(sample_values(7, 5, 1, 1, 1), 1, extra=[(254, "I", [1])]),
             Page(sample_values(w, h, 1, 16, 1), 16, tile=(16, 16), extra=[(285, "A", "page three")]),
             Page(sample_values(7, 5, 3, 32, 3), 32, 3, extra=[(274, "H", [6])])]
    put("multipage-mixed", pages)
    put("multipage-mixed-mm", pages, order=">")
    put("multipage-bigtiff", pages[:3], big=True)
    for orient in range(1, 9):
        put(f"orientation{orient}", Page(sample_values(7, 5, 3, 8, 1), 8, extra=[(274, "H", [orient])]))
    return n


# ---------------------------------------------------------------------------------------------
# What Pillow writes
def write_pillow(folder):
    n = 0
    for w, h in SIZES:
        rgb = Image.fromarray((ramp(w, h, 3) * 255).round().astype(np.uint8), "RGB")
        alpha = Image.fromarray((ramp(w, h, 1, 5)[..., 0] * 255).round().astype(np.uint8), "L")
        rgba = rgb.copy()
        rgba.putalpha(alpha)
        grey = rgb.convert("L")
        modes = {"1": rgb.convert("1"), "L": grey, "LA": Image.merge("LA", [grey, alpha]), "P": rgb.quantize(16),
                 "RGB": rgb, "RGBA": rgba, "CMYK": rgb.convert("CMYK"),
                 "I16": Image.fromarray((ramp(w, h, 1)[..., 0] * 65535).astype(np.uint16)),
                 "F": Image.fromarray((ramp(w, h, 1)[..., 0] * 2 - 0.5).astype(np.float32)),
                 "I": Image.fromarray((ramp(w, h, 1)[..., 0] * 2e6 - 1e6).astype(np.int32)),
                 "LAB": rgb.convert("LAB"), "YCbCr": rgb.convert("YCbCr")}
        tag = f"{w}x{h}"

        def save(fmt, name, im, **kw):
            nonlocal n
            os.makedirs(f"{folder}/{fmt}", exist_ok=True)
            try:
                im.save(f"{folder}/{fmt}/{name}-{tag}.{fmt}", **kw)
                n += 1
            except (OSError, ValueError, KeyError, TypeError):
                pass  # a mode the format cannot hold

        for mode, im in modes.items():
            for comp in ("raw", "tiff_lzw", "tiff_adobe_deflate", "packbits", "jpeg", "group3", "group4",
                         "tiff_deflate"):
                save("tif", f"{mode}-{comp}", im, compression=comp)
            save("bmp", mode, im)
            save("pcx", mode, im)
            save("png", mode, im)
            save("png", f"{mode}-opt", im, optimize=True, dpi=(300, 150))
            save("gif", mode, im)
            save("jpg", mode, im, quality=70)
            save("tga", mode, im)
            save("tga", f"{mode}-rle", im, compression="tga_rle")
            save("tga", f"{mode}-rle-topleft", im, compression="tga_rle", orientation=1)
            save("webp", mode, im)
            save("webp", f"{mode}-lossless", im, lossless=True)
            save("ppm", mode, im)
        save("tif", "RGB-jpeg-ycbcr", rgb, compression="jpeg", quality=50)
        save("tif", "multipage", rgb, save_all=True, append_images=[grey, rgba, modes["1"]])
        save("tif", "RGB-dpi-desc", rgb, dpi=(300, 300), description="seed", software="seed")
        save("tif", "RGB-icc-be", rgb, tiffinfo={}, icc_profile=b"\0" * 132)
        save("png", "text", rgb, pnginfo=png_text())
        save("png", "icc", rgb, icc_profile=b"\0" * 132)
        save("png", "P-transparency", modes["P"], transparency=3)
        save("png", "L-transparency", grey, transparency=40)
        save("png", "RGB-transparency", rgb, transparency=(10, 20, 30))
        save("png", "exif", rgb, exif=rgb.getexif().tobytes() if hasattr(rgb.getexif(), "tobytes") else b"")
        for bits in (1, 2, 4):
            save("png", f"P-bits{bits}", rgb.quantize(1 << bits), bits=bits)
        save("gif", "P-transparency", modes["P"], transparency=2, comment=b"seed")
        save("gif", "interlace", rgb, interlace=True)
        frames = [rgb.quantize(8), grey.convert("P"), modes["P"]]
        save("gif", "animated", frames[0], save_all=True, append_images=frames[1:], duration=[50, 80, 100],
             loop=0, disposal=[0, 1, 2])
        save("gif", "animated-transparent", frames[0], save_all=True, append_images=frames[1:], transparency=0,
             disposal=2, optimize=True)
        save("png", "apng", rgb, save_all=True, append_images=[rgba.convert("RGB")], duration=80)
        for sub in (0, 1, 2):
            save("jpg", f"RGB-sub{sub}", rgb, subsampling=sub)
        save("jpg", "RGB-progressive", rgb, progressive=True, optimize=True)
        save("jpg", "RGB-dpi-exif-icc", rgb, dpi=(300, 72), exif=b"Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0",
             icc_profile=b"\0" * 132, comment=b"seed")
        save("jpg", "CMYK-progressive", modes["CMYK"], progressive=True)
        save("bmp", "RGB-dpi", rgb, dpi=(300, 300))
        save("webp", "animated", rgb, save_all=True, append_images=[rgba, grey.convert("RGB")], duration=70,
             loop=2)
        save("webp", "RGBA-exact", rgba, lossless=True, exact=True, exif=b"Exif\0\0II*\0\x08\0\0\0\0\0")
        save("pgm", "L", grey)
        save("pbm", "1", modes["1"])
        save("pnm", "RGB", rgb)
    return n


def png_text():
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "seed")
    info.add_text("Comment", "compressed seed text " * 4, zip=True)
    info.add_itxt("Description", "international seed", lang="en", tkey="Beschreibung")
    return info


# ---------------------------------------------------------------------------------------------
# PNM and PAM at several maximum values, plain and raw
def write_pnm(path, magic, samples, maxval, tupltype=None):
    samples = np.asarray(samples)
    h, w = samples.shape[:2]
    depth = samples.shape[2] if samples.ndim == 3 else 1
    if magic == "P7":
        head = f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH {depth}\nMAXVAL {maxval}\nTUPLTYPE {tupltype}\nENDHDR\n"
    elif magic in ("P1", "P4"):
        head = f"{magic}\n# seed\n{w} {h}\n"
    else:
        head = f"{magic}\n{w} {h}\n{maxval}\n"
    if magic in ("P1", "P2", "P3"):
        flat = samples.reshape(h, -1)
        body = "\n".join(" ".join(str(int(v)) for v in row) for row in flat) + "\n"
        data = body.encode()
    elif magic == "P4":
        data = np.packbits(samples.astype(np.uint8).reshape(h, w), axis=1).tobytes()
    else:
        data = samples.astype(">u2" if maxval > 255 else np.uint8).tobytes()
    with open(path, "wb") as f:
        f.write(head.encode() + data)


def write_pnm_variants(folder):
    os.makedirs(folder, exist_ok=True)
    n = 0
    for w, h in SIZES:
        tag = f"{w}x{h}"
        bw = (ramp(w, h, 1)[..., 0] > 0.5).astype(np.uint8)
        for maxval in (1, 15, 255, 1000, 65535):
            grey = np.round(ramp(w, h, 1)[..., 0] * maxval).astype(np.int64)
            rgb = np.round(ramp(w, h, 3) * maxval).astype(np.int64)
            alpha = np.round(ramp(w, h, 1, 3) * maxval).astype(np.int64)
            for magic, data in (("P2", grey), ("P3", rgb), ("P5", grey), ("P6", rgb)):
                write_pnm(f"{folder}/{magic}-max{maxval}-{tag}.pnm", magic, data, maxval)
                n += 1
            for tupl, data in (("GRAYSCALE", grey[..., None]), ("RGB", rgb),
                               ("GRAYSCALE_ALPHA", np.dstack([grey, alpha])), ("RGB_ALPHA", np.dstack([rgb, alpha]))):
                write_pnm(f"{folder}/P7-{tupl}-max{maxval}-{tag}.pam", "P7", data, maxval, tupl)
                n += 1
        write_pnm(f"{folder}/P1-{tag}.pbm", "P1", bw, 1)
        write_pnm(f"{folder}/P4-{tag}.pbm", "P4", bw, 1)
        write_pnm(f"{folder}/P7-BLACKANDWHITE-{tag}.pam", "P7", bw[..., None], 1, "BLACKANDWHITE")
        write_pnm(f"{folder}/P7-BLACKANDWHITE_ALPHA-{tag}.pam", "P7", np.dstack([bw, 1 - bw]), 1,
                  "BLACKANDWHITE_ALPHA")
        n += 4
    return n


if __name__ == "__main__":
    what, folder = sys.argv[1], sys.argv[2]
    count = {"base": write_base, "tiff": write_tiff_variants, "pillow": write_pillow,
             "pnm": write_pnm_variants}[what](folder)
    if count is not None:
        print(count)
