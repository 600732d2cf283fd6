#!/usr/bin/env python3
"""Draws the program's icon: three overlapping discs in red, green and blue whose overlaps mix as light
does (yellow, magenta, cyan, white in the middle). Writes the scalable SVG and the PNG sizes of the
hicolor theme from the same geometry, so that every size shows the same picture.

    python3 packaging/icons/make_icons.py        (needs python3-pil and python3-numpy)

The outputs are committed; run this again only after changing the drawing."""
import math
import os

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
CANVAS = 256
RADIUS = 72.0
SIDE = 80.0  # distance between the disc centres
PNG_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def centres():
    cx, cy = CANVAS / 2, 116.5
    h = SIDE * math.sqrt(3) / 2
    return {
        "red": (cx - SIDE / 2, cy - h / 3),
        "green": (cx + SIDE / 2, cy - h / 3),
        "blue": (cx, cy + 2 * h / 3),
    }


def intersections(a, b):
    (x0, y0), (x1, y1) = a, b
    d = math.dist(a, b)
    half = math.sqrt(RADIUS * RADIUS - (d / 2) ** 2)
    mx, my = (x0 + x1) / 2, (y0 + y1) / 2
    ux, uy = (x1 - x0) / d, (y1 - y0) / d
    return (mx - uy * half, my + ux * half), (mx + uy * half, my - ux * half)


def arc_to(centre, start, end, through):
    """An SVG arc command along the disc at centre from start to end, on the side that passes through."""
    ang = lambda p: math.atan2(p[1] - centre[1], p[0] - centre[0])
    a0, am, a1 = ang(start), ang(through), ang(end)
    # sweep 1 runs towards growing angles (clockwise on screen, where y grows downwards).
    sweep = 1 if (am - a0) % (2 * math.pi) < (a1 - a0) % (2 * math.pi) else 0
    return f"A {RADIUS:g} {RADIUS:g} 0 0 {sweep} {end[0]:.2f} {end[1]:.2f}"


def arc_middle(centre, p, q):
    mx, my = (p[0] + q[0]) / 2 - centre[0], (p[1] + q[1]) / 2 - centre[1]
    n = math.hypot(mx, my)
    return (centre[0] + mx / n * RADIUS, centre[1] + my / n * RADIUS)


def inside(p, c):
    return math.dist(p, c) < RADIUS - 1e-6


def lens_path(a, b):
    p, q = intersections(a, b)
    return (f"M {p[0]:.2f} {p[1]:.2f} {arc_to(a, p, q, arc_middle(a, p, q))} "
            f"{arc_to(b, q, p, arc_middle(b, q, p))} Z")


def middle_path(c):
    names = ("red", "green", "blue")
    # The corner shared by discs i and j is their crossing that lies inside the third disc.
    corner = {}
    for i in range(3):
        for j in range(i + 1, 3):
            k = 3 - i - j
            p, q = intersections(c[names[i]], c[names[j]])
            corner[frozenset((i, j))] = p if inside(p, c[names[k]]) else q
    order = [frozenset((0, 1)), frozenset((1, 2)), frozenset((0, 2))]
    # Between corners (0,1) and (1,2) the edge runs along disc 1, and so on round the triangle.
    edge_disc = [1, 2, 0]
    start = corner[order[0]]
    path = f"M {start[0]:.2f} {start[1]:.2f}"
    for n in range(3):
        p, q = corner[order[n]], corner[order[(n + 1) % 3]]
        centre = c[names[edge_disc[n]]]
        path += " " + arc_to(centre, p, q, arc_middle(centre, p, q))
    return path + " Z"


def write_svg(c):
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{CANVAS}" height="{CANVAS}" '
             f'viewBox="0 0 {CANVAS} {CANVAS}">',
             "  <title>RGB Channels</title>"]
    for name, colour in (("red", "#ff0000"), ("green", "#00ff00"), ("blue", "#0000ff")):
        x, y = c[name]
        parts.append(f'  <circle cx="{x:.2f}" cy="{y:.2f}" r="{RADIUS:g}" fill="{colour}"/>')
    for a, b, colour in (("red", "green", "#ffff00"), ("red", "blue", "#ff00ff"), ("green", "blue", "#00ffff")):
        parts.append(f'  <path fill="{colour}" d="{lens_path(c[a], c[b])}"/>')
    parts.append(f'  <path fill="#ffffff" d="{middle_path(c)}"/>')
    parts.append("</svg>")
    with open(os.path.join(HERE, "rgbchannels.svg"), "w") as f:
        f.write("\n".join(parts) + "\n")


def write_png(c, size, samples=8):
    # Each output pixel averages samples x samples points: a disc contributes its primary where it covers
    # a point, exactly the additive mixing of the SVG's overlap shapes.
    n = size * samples
    coords = (np.arange(n) + 0.5) / n * CANVAS
    xs, ys = np.meshgrid(coords, coords)
    rgb = np.zeros((n, n, 3))
    covered = np.zeros((n, n))
    for channel, name in enumerate(("red", "green", "blue")):
        x, y = c[name]
        hit = (xs - x) ** 2 + (ys - y) ** 2 < RADIUS * RADIUS
        rgb[..., channel] = hit
        covered = np.maximum(covered, hit)
    shape = (size, samples, size, samples)
    alpha = covered.reshape(shape).mean(axis=(1, 3))
    colour = (rgb * covered[..., None]).reshape(shape + (3,)).mean(axis=(1, 3))
    with np.errstate(invalid="ignore", divide="ignore"):
        colour = np.where(alpha[..., None] > 0, colour / alpha[..., None], 0)
    pixels = np.dstack([colour * 255, alpha * 255]).round().clip(0, 255).astype(np.uint8)
    folder = os.path.join(HERE, f"{size}x{size}")
    os.makedirs(folder, exist_ok=True)
    Image.fromarray(pixels, "RGBA").save(os.path.join(folder, "rgbchannels.png"), optimize=True)


def main():
    c = centres()
    write_svg(c)
    for size in PNG_SIZES:
        write_png(c, size)


if __name__ == "__main__":
    main()
