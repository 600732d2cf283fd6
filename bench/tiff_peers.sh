#!/usr/bin/env bash
# TIFF decode and encode side by side in one run: ours (bench_tiff), libtiff's tiffcp, and libvips.
#   A 6000 x 4000 photograph: uncompressed, LZW with horizontal differencing, Deflate, PackBits.
#   An A4 page at 300 dpi, 1 bit: CCITT Group 3 one-dimensional, Group 3 two-dimensional, Group 4.
# Every tool decodes the same files, written by tiffcp. Decoding: ours loads into a bitmap (which
# swaps R and B for the bitmap's B,G,R rows); tiffcp copies into an uncompressed file; `tiffinfo -D`
# is libtiff decoding alone, without writing anything; vips computes the average of the pixels.
# Encoding: ours writes from a bitmap; tiffcp from the uncompressed file; vips from its own format.
# Deflate: libtiff uses libdeflate where it can, we use zlib (the library the product is built on);
# an extra row gives tiffcp's zlib subcodec for encoding (decoding has no such switch).
# Figures are CPU milliseconds (so a busy machine slows every tool alike), the best of the rounds;
# the command-line peers include starting their process, a few milliseconds. Our figures are the
# mean over repeated runs into the same bitmap; the "first load" row shows a single load into a
# new one, which pays for mapping the picture's memory.
#
# usage: bench/tiff_peers.sh [BUILD_DIR]      (default: build)     ROUNDS=n to change the rounds (3)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/bench_tiff"
picture="$root/../shared/pictures/coffee.png"
[ -x "$bench" ] || { echo "build bench_tiff first: cmake --build $build --target bench_tiff" >&2; exit 1; }
[ -f "$picture" ] || { echo "missing $picture" >&2; exit 1; }
for tool in convert tiffcp tiffinfo vips; do
  command -v "$tool" >/dev/null || { echo "missing peer tool: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The photograph enlarged to 6000 x 4000 with a little sensor-like noise, so that it compresses like
# a real camera picture rather than a smooth enlargement.
convert "$picture" -filter Lanczos -resize '6000x4000!' -attenuate 0.3 +noise Gaussian -depth 8 "$work/big.ppm"
convert "$work/big.ppm" -compress None "$work/src.tif"
tiffcp -c none "$work/src.tif" "$work/big_none.tif"
tiffcp -c lzw:2 "$work/big_none.tif" "$work/big_lzw.tif"
tiffcp -c zip "$work/big_none.tif" "$work/big_zip.tif"
tiffcp -c packbits "$work/big_none.tif" "$work/big_packbits.tif"
vips copy "$work/big.ppm" "$work/big.v"

# A text page: lines of word-like groups of strokes.
/usr/bin/python3 - "$work/page.tif" <<'EOF'
import sys
import numpy as np
from PIL import Image
rng = np.random.default_rng(1)
W, H = 2480, 3508
a = np.ones((H, W), dtype=bool)
for y in range(200, H - 200, 50):
    x = 200
    while x < W - 200:
        wlen = int(rng.integers(30, 200))
        for gx in range(x, min(x + wlen, W - 200), 9):
            h = int(rng.integers(20, 32))
            a[y + 32 - h:y + 32, gx:gx + int(rng.integers(2, 6))] = False
            if rng.random() < 0.5:
                a[y + 16:y + 19, gx:gx + 8] = False
        x += wlen + int(rng.integers(15, 30))
Image.fromarray(a).save(sys.argv[1], compression=None)
EOF
tiffcp -c none "$work/page.tif" "$work/page_none.tif"
tiffcp -c g3 "$work/page_none.tif" "$work/page_g3.tif"
tiffcp -c g3:2d "$work/page_none.tif" "$work/page_g3_2d.tif"
tiffcp -c g4 "$work/page_none.tif" "$work/page_g4.tif"
vips copy "$work/page_none.tif" "$work/page.v"

BENCH="$bench" WORK="$work" VIPS_CONCURRENCY=1 /usr/bin/python3 - <<'EOF'
import json, os, resource, subprocess

work = os.environ["WORK"]
env = dict(os.environ, RGBCHAN_TIFF_BENCH_DIR=work)
ROUNDS = int(os.environ.get("ROUNDS", "3"))
f = lambda name: os.path.join(work, name)

def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

def ours(name, min_time="0.3"):
    def run():
        out = subprocess.run([os.environ["BENCH"], "--benchmark_filter=^" + name + "/real_time$",
                              "--benchmark_format=json", "--benchmark_min_time=" + min_time],
                             check=True, capture_output=True, env=env).stdout
        return min(b["cpu_time"] for b in json.loads(out)["benchmarks"])
    return run

def cmd(*args):
    def run():
        before = children_cpu()
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return (children_cpu() - before) * 1000
    return run

# Index of each input in bench_tiff's table.
inputs = [("big_none", "none", "none"), ("big_lzw", "lzw:2", "lzw"), ("big_zip", "zip", "deflate"),
          ("big_packbits", "packbits", "packbits"), ("page_g3", "g3", None), ("page_g3_2d", "g3:2d", None),
          ("page_g4", "g4", "ccittfax4")]
names = {"big_none": "6000x4000 uncompressed", "big_lzw": "6000x4000 LZW + predictor", "big_zip": "6000x4000 Deflate",
         "big_packbits": "6000x4000 PackBits", "page_g3": "A4 1-bit G3 1-D", "page_g3_2d": "A4 1-bit G3 2-D",
         "page_g4": "A4 1-bit G4"}
tasks = [("memcpy of the picture (yardstick)", {"ours": ours("BM_Memcpy")})]
for i, (name, tc, vc) in enumerate(inputs):
    dec = {"ours": ours(f"BM_TiffDecode/{i}"), "tiffcp": cmd("tiffcp", "-c", "none", f(name + ".tif"), f("dec.tif")),
           "tiffinfo -D": cmd("tiffinfo", "-D", f(name + ".tif"))}
    if name.startswith("big"):
        dec["vips"] = cmd("vips", "avg", f(name + ".tif"))
    tasks.append((names[name] + " decode", dec))
    if name == "big_none":
        # One load in a fresh process: the bitmap's 72 MB are mapped for the first time.
        tasks.append((names[name] + " decode, first load", {"ours": ours(f"BM_TiffDecode/{i}", "0.01"),
                                                            "tiffcp": dec["tiffcp"]}))
    src = f("page_none.tif" if name.startswith("page") else "big_none.tif")
    enc = {"ours": ours(f"BM_TiffEncode/{i}"), "tiffcp": cmd("tiffcp", "-c", tc, src, f("enc.tif"))}
    # libvips writes no Group 3; its Group 4 row stands for the fax codings it has.
    if name.startswith("big"):
        extra = ["--predictor", "horizontal"] if tc == "lzw:2" else []
        enc["vips"] = cmd("vips", "tiffsave", f("big.v"), f("enc_vips.tif"), "--compression", vc, *extra)
    elif name == "page_g4":
        enc["vips"] = cmd("vips", "tiffsave", f("page.v"), f("enc_vips.tif"), "--compression", "ccittfax4", "--bitdepth", "1")
    tasks.append((names[name] + " encode", enc))
    if name == "big_zip":
        # libtiff deflates through libdeflate by default; its zlib subcodec is the like-for-like peer.
        tasks.append((names[name] + " encode, zlib in libtiff too",
                      {"ours": ours(f"BM_TiffEncode/{i}"), "tiffcp": cmd("tiffcp", "-c", "zip:s0", src, f("enc.tif"))}))

best = {}
for _ in range(ROUNDS):
    for name, tools in tasks:
        for tool, fn in tools.items():
            best[(name, tool)] = min(best.get((name, tool), 1e18), fn())

cols = ["ours", "tiffcp", "tiffinfo -D", "vips"]
print(f"{'task (CPU ms, best of ' + str(ROUNDS) + ')':46}" + "".join(f"{c:>13}" for c in cols) + f"{'ours/tiffcp':>13}")
for name, tools in tasks:
    cells = "".join(f"{best[(name, c)]:13.0f}" if (name, c) in best else f"{'-':>13}" for c in cols)
    ref = best.get((name, "tiffcp"))
    ratio = f"{best[(name, 'ours')] / ref:13.2f}" if ref else f"{'-':>13}"
    print(f"{name:46}{cells}{ratio}")
EOF
