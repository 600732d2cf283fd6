#!/usr/bin/env bash
# WebP, AVIF, PNM/PAM and Targa decode and encode on one 12-megapixel (4000 x 3000) photograph,
# side by side: ours (bench_formats), the formats' own tools (dwebp / cwebp, heif-convert /
# heif-enc), netpbm and Pillow. WebP: quality 75, method 4 (cwebp's defaults). AVIF: quality 50
# (heif-enc's default), libheif's default AV1 coders. heif-convert writes Y4M (no RGB conversion,
# the cheapest output it has; with PNG output it spends most of its time in zlib), heif-enc reads a
# PNG (its cheapest RGB input). netpbm's converters always read and write, so their figure is the
# whole conversion (tgatoppm: Targa to PPM; ppmtotga: PPM to Targa; pamtopam: PAM to PAM).
# Figures are wall-clock milliseconds, best of ROUNDS runs (libwebp and the AV1 decoders use
# threads, which CPU time of one thread would hide); the command-line tools' figures include
# starting the process, a few milliseconds.
#
# usage: bench/formats_peers.sh [BUILD_DIR]      (default: build)     ROUNDS=3 by default
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/bench_formats"
picture="$root/../shared/pictures/coffee.png"
[ -x "$bench" ] || { echo "build bench_formats first: cmake --build $build --target bench_formats" >&2; exit 1; }
[ -f "$picture" ] || { echo "missing $picture" >&2; exit 1; }
for tool in convert cwebp dwebp heif-enc heif-convert tgatoppm ppmtotga pamtopam ppmtoppm; do
  command -v "$tool" >/dev/null || { echo "missing peer tool: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A photograph enlarged to 4000 x 3000 with a little sensor-like noise, so that it codes like a real
# camera picture rather than a smooth enlargement; every input is made by the peers from it.
convert "$picture" -filter Lanczos -resize '4000x3000!' -attenuate 0.3 +noise Gaussian -depth 8 "$work/big.ppm"
convert "$work/big.ppm" -quality 10 "$work/big.png"
cwebp -quiet -q 75 "$work/big.ppm" -o "$work/big.webp"
heif-enc -q 50 "$work/big.png" -o "$work/big.avif" >/dev/null
convert "$work/big.ppm" "$work/big.tga"
convert "$work/big.ppm" -compress RLE "$work/big-rle.tga"
pamtopam < "$work/big.ppm" > "$work/big.pam"

BENCH="$bench" WORK="$work" /usr/bin/python3 - <<'PY'
import io, json, os, subprocess, time
from PIL import Image

work = os.environ["WORK"]
f = lambda name: os.path.join(work, name)
env = dict(os.environ, RGBCHAN_FORMATS_BENCH_DIR=work)
ROUNDS = int(os.environ.get("ROUNDS", "3"))

def ours(name):
    def run():
        out = subprocess.run([os.environ["BENCH"], "--benchmark_filter=^" + name + "/",
                              "--benchmark_format=json", "--benchmark_min_time=0.01"],
                             check=True, capture_output=True, env=env).stdout
        return min(b["real_time"] for b in json.loads(out)["benchmarks"])
    return run

def cmd(*args, stdin=None, stdout=subprocess.DEVNULL):
    def run():
        i = open(stdin, "rb") if stdin else subprocess.DEVNULL
        s = time.perf_counter()
        subprocess.run(args, check=True, stdin=i, stdout=stdout, stderr=subprocess.DEVNULL)
        return (time.perf_counter() - s) * 1000
    return run

def timed(fn):
    s = time.perf_counter(); fn(); return (time.perf_counter() - s) * 1000

src = Image.open(f("big.ppm")); src.load()
pil_decode = lambda path: (lambda: timed(lambda: Image.open(path).load()))
pil_save = lambda **kw: (lambda: timed(lambda: src.save(io.BytesIO(), **kw)))

tasks = [
    ("memcpy of the pixels (yardstick)", "", {"ours": ours("BM_Memcpy")}),
    ("WebP decode", "tool", {"ours": ours("BM_WebPDecode"), "tool": cmd("dwebp", "-quiet", "-pam", f("big.webp"), "-o", "/dev/null"),
                             "Pillow": pil_decode(f("big.webp"))}),
    ("WebP encode q75 m4", "tool", {"ours": ours("BM_WebPEncode"),
                                    "tool": cmd("cwebp", "-quiet", "-q", "75", "-m", "4", f("big.ppm"), "-o", "/dev/null"),
                                    "Pillow": pil_save(format="WEBP", quality=75, method=4)}),
    ("AVIF decode", "tool", {"ours": ours("BM_AvifDecode"), "tool": cmd("heif-convert", f("big.avif"), f("out.y4m"))}),
    ("AVIF encode q50", "tool", {"ours": ours("BM_AvifEncode"),
                                 "tool": cmd("heif-enc", "-q", "50", f("big.png"), "-o", f("out.avif"))}),
    ("PPM decode", "peers", {"ours": ours("BM_PpmDecode"), "Pillow": pil_decode(f("big.ppm")),
                             "netpbm": cmd("ppmtoppm", stdin=f("big.ppm"))}),
    ("PPM encode", "peers", {"ours": ours("BM_PpmEncode"), "Pillow": pil_save(format="PPM"),
                             "netpbm": cmd("ppmtoppm", stdin=f("big.ppm"))}),
    ("PAM decode", "peers", {"ours": ours("BM_PamDecode"), "netpbm": cmd("pamtopam", stdin=f("big.pam"))}),
    ("PAM encode", "peers", {"ours": ours("BM_PamEncode"), "netpbm": cmd("pamtopam", stdin=f("big.pam"))}),
    ("TGA decode, uncompressed", "peers", {"ours": ours("BM_TgaDecode"), "Pillow": pil_decode(f("big.tga")),
                                           "netpbm": cmd("tgatoppm", f("big.tga"))}),
    ("TGA decode, RLE", "peers", {"ours": ours("BM_TgaRleDecode"), "Pillow": pil_decode(f("big-rle.tga")),
                                  "netpbm": cmd("tgatoppm", f("big-rle.tga"))}),
    ("TGA encode, uncompressed", "peers", {"ours": ours("BM_TgaEncode"), "Pillow": pil_save(format="TGA"),
                                           "netpbm": cmd("ppmtotga", "-rgb", "-norle", stdin=f("big.ppm"))}),
    ("TGA encode, RLE", "peers", {"ours": ours("BM_TgaRleEncode"), "Pillow": pil_save(format="TGA", compression="tga_rle"),
                                  "netpbm": cmd("ppmtotga", "-rgb", stdin=f("big.ppm"))}),
]

best = {}
for _ in range(ROUNDS):
    for name, _, tools in tasks:
        for tool, fn in tools.items():
            best[(name, tool)] = min(best.get((name, tool), 1e18), fn())

cols = ["ours", "tool", "Pillow", "netpbm"]
print(f"{'task (4000 x 3000; wall ms, best of ' + str(ROUNDS) + ')':40}" + "".join(f"{c:>10}" for c in cols) + f"{'ours/ref':>10}")
for name, ref, tools in tasks:
    cells = "".join(f"{best[(name, c)]:10.0f}" if (name, c) in best else f"{'-':>10}" for c in cols)
    # WebP and AVIF against the library's own tool; PNM and Targa against the faster peer.
    peers = [best[(name, c)] for c in cols[1:] if (name, c) in best]
    r = best.get((name, "tool")) if ref == "tool" else (min(peers) if peers else None)
    ratio = f"{best[(name, 'ours')] / r:10.2f}" if r else f"{'-':>10}"
    print(f"{name:40}{cells}{ratio}")
PY
