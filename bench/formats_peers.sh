#!/usr/bin/env bash
# WebP, AVIF, PNM/PAM and Targa decode and encode on one 12-megapixel (4000 x 3000) photograph,
# side by side: ours (`rgbchan`), the formats' own tools (dwebp / cwebp, heif-convert / heif-enc),
# netpbm and Pillow. WebP: quality 75, method 4 (cwebp's defaults). AVIF: quality 50 (heif-enc's
# default) with libheif's default AV1 coders.
#   decode: `rgbchan info FILE` (load and describe) against dwebp -pam to /dev/null, heif-convert
#           to Y4M (no RGB conversion, the cheapest output it has), netpbm's converters (which also
#           write: tgatoppm, ppmtoppm, pamtopam) and Pillow's open + load;
#   encode: `rgbchan convert` from the same input file the tool reads (PPM for cwebp, PNG for
#           heif-enc, PPM for netpbm) to a file in /dev/shm, against the tool writing to /dev/null
#           (cwebp, heif-enc: small outputs) or to /dev/shm as we do (netpbm), Pillow's save of
#           a picture it holds already (no read, to memory) and, as "Pillow file", Pillow doing the
#           whole convert in this process (open, decode, save to a file in /dev/shm).
# Figures are CPU milliseconds (user + system, all threads), best of ROUNDS runs (3 by default): a
# machine shared with other work disturbs CPU time far less than wall-clock time. The command-line
# figures include starting the process, a few milliseconds.
# bench_formats (Google Benchmark) times the codecs alone in one process.
#
# usage: bench/formats_peers.sh [BUILD_DIR]      (default: build)
#   ROUNDS=n     runs of each tool (default 3)
#   ONLY=REGEX   only the rows whose name matches (Python regular expression)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
rgbchan="$build/cli/rgbchan"
picture="$root/../shared/pictures/coffee.png"
[ -x "$rgbchan" ] || { echo "build rgbchan first: cmake --build $build --target rgbchan" >&2; exit 1; }
[ -f "$picture" ] || { echo "missing $picture" >&2; exit 1; }
for tool in convert cwebp dwebp heif-enc heif-convert tgatoppm ppmtotga pamtopam ppmtoppm; do
  command -v "$tool" >/dev/null || { echo "missing peer tool: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
shm="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)"
trap 'rm -rf "$work" "$shm"' EXIT

# A photograph enlarged to 4000 x 3000 with a little sensor-like noise, so that it codes like a real
# camera picture rather than a smooth enlargement; every input is made by the peers from it.
convert "$picture" -filter Lanczos -resize '4000x3000!' -attenuate 0.3 +noise Gaussian -depth 8 "$work/big.ppm"
convert "$work/big.ppm" -quality 10 "$work/big.png"
cwebp -quiet -q 75 "$work/big.ppm" -o "$work/big.webp"
heif-enc -q 50 "$work/big.png" -o "$work/big.avif" >/dev/null
convert "$work/big.ppm" "$work/big.tga"
convert "$work/big.ppm" -compress RLE "$work/big-rle.tga"
pamtopam < "$work/big.ppm" > "$work/big.pam"

RGBCHAN="$rgbchan" WORK="$work" SHM="$shm" /usr/bin/python3 - <<'PY'
import io, os, re, resource, subprocess, time
from PIL import Image

work, shm = os.environ["WORK"], os.environ["SHM"]
f = lambda name: os.path.join(work, name)
ROUNDS = int(os.environ.get("ROUNDS", "3"))

def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

def cmd(*args, stdin=None, to=None):
    def run():
        i = open(stdin, "rb") if stdin else subprocess.DEVNULL
        o = open(os.path.join(shm, to), "wb") if to else subprocess.DEVNULL
        before = children_cpu()
        subprocess.run(args, check=True, stdin=i, stdout=o, stderr=subprocess.DEVNULL)
        return (children_cpu() - before) * 1000
    return run

R = os.environ["RGBCHAN"]
decode = lambda name: cmd(R, "info", f(name))
encode = lambda src, out, *params: cmd(R, "convert", f(src), os.path.join(shm, out), *sum((["--param", p] for p in params), []))

def timed(fn):
    s = time.process_time(); fn(); return (time.process_time() - s) * 1000

src = Image.open(f("big.ppm")); src.load()
pil_decode = lambda path: (lambda: timed(lambda: Image.open(path).load()))
pil_save = lambda **kw: (lambda: timed(lambda: src.save(io.BytesIO(), **kw)))
# Pillow doing what `rgbchan convert` does, short of starting a process: open, decode, save to a file.
pil_convert = lambda path, out, **kw: (lambda: timed(lambda: Image.open(path).save(os.path.join(shm, out), **kw)))

tasks = [
    ("WebP decode", "tool", {"ours": decode("big.webp"), "tool": cmd("dwebp", "-quiet", "-pam", f("big.webp"), "-o", "/dev/null"),
                             "Pillow": pil_decode(f("big.webp"))}),
    ("WebP encode q75 m4", "tool", {"ours": encode("big.ppm", "o.webp"),
                                    "tool": cmd("cwebp", "-quiet", "-q", "75", "-m", "4", f("big.ppm"), "-o", "/dev/null"),
                                    "Pillow": pil_save(format="WEBP", quality=75, method=4)}),
    ("AVIF decode", "tool", {"ours": decode("big.avif"), "tool": cmd("heif-convert", f("big.avif"), os.path.join(shm, "out.y4m"))}),
    ("AVIF encode q50", "tool", {"ours": encode("big.png", "o.avif"),
                                 "tool": cmd("heif-enc", "-q", "50", f("big.png"), "-o", os.path.join(shm, "out.avif"))}),
    ("PPM decode", "peers", {"ours": decode("big.ppm"), "Pillow": pil_decode(f("big.ppm")),
                             "netpbm": cmd("ppmtoppm", stdin=f("big.ppm"))}),
    ("PPM encode (from PPM)", "peers", {"ours": encode("big.ppm", "o.ppm"), "Pillow": pil_save(format="PPM"),
                                        "Pillow file": pil_convert(f("big.ppm"), "p.ppm"),
                             "netpbm": cmd("ppmtoppm", stdin=f("big.ppm"), to="n.ppm")}),
    ("PAM decode", "peers", {"ours": decode("big.pam"), "netpbm": cmd("pamtopam", stdin=f("big.pam"))}),
    ("PAM encode (from PAM)", "peers", {"ours": encode("big.pam", "o.pam"), "netpbm": cmd("pamtopam", stdin=f("big.pam"), to="n.pam")}),
    ("TGA decode, uncompressed", "peers", {"ours": decode("big.tga"), "Pillow": pil_decode(f("big.tga")),
                                           "netpbm": cmd("tgatoppm", f("big.tga"))}),
    ("TGA decode, RLE", "peers", {"ours": decode("big-rle.tga"), "Pillow": pil_decode(f("big-rle.tga")),
                                  "netpbm": cmd("tgatoppm", f("big-rle.tga"))}),
    ("TGA encode, uncompressed", "peers", {"ours": encode("big.ppm", "o.tga", "TGA_Compressed=false"), "Pillow": pil_save(format="TGA"),
                                           "Pillow file": pil_convert(f("big.ppm"), "p.tga"),
                                           "netpbm": cmd("ppmtotga", "-rgb", "-norle", stdin=f("big.ppm"), to="n.tga")}),
    ("TGA encode, RLE", "peers", {"ours": encode("big.ppm", "o-rle.tga"), "Pillow": pil_save(format="TGA", compression="tga_rle"),
                                  "Pillow file": pil_convert(f("big.ppm"), "p-rle.tga", compression="tga_rle"),
                                  "netpbm": cmd("ppmtotga", "-rgb", stdin=f("big.ppm"), to="n-rle.tga")}),
]

only = os.environ.get("ONLY", "")
tasks = [t for t in tasks if not only or re.search(only, t[0])]
best = {}
for _ in range(ROUNDS):
    for name, _, tools in tasks:
        for tool, fn in tools.items():
            best[(name, tool)] = min(best.get((name, tool), 1e18), fn())

cols = ["ours", "tool", "Pillow", "Pillow file", "netpbm"]
print(f"{'task (4000 x 3000; CPU ms, best of ' + str(ROUNDS) + ')':40}" + "".join(f"{c:>12}" for c in cols) + f"{'ours/ref':>10}")
for name, ref, tools in tasks:
    cells = "".join(f"{best[(name, c)]:12.0f}" if (name, c) in best else f"{'-':>12}" for c in cols)
    # WebP and AVIF against the library's own tool; PNM and Targa against the faster peer.
    peers = [best[(name, c)] for c in cols[1:] if (name, c) in best]
    r = best.get((name, "tool")) if ref == "tool" else (min(peers) if peers else None)
    ratio = f"{best[(name, 'ours')] / r:10.2f}" if r else f"{'-':>10}"
    print(f"{name:40}{cells}{ratio}")
PY
