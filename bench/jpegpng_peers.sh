#!/usr/bin/env bash
# JPEG and PNG decode and encode on one 6000 x 4000 photograph, side by side in one run:
#   ours (bench_jpegpng), libjpeg-turbo's djpeg / cjpeg, Pillow and libvips.
# JPEG: quality 80, 4:2:0. PNG: zlib levels 5 and 6, with no row filter and with adaptive filtering
# (Pillow always filters adaptively, so it appears only in the adaptive rows). Decoding is shown
# twice: into a fresh bitmap, which pays for the first touch of its 72 MB store, and into a bitmap
# already allocated, which shows the codec alone.
# Every tool gets the same files; each figure is the best of several runs, in milliseconds of CPU
# time (user + system), which a machine shared with other work disturbs far less than wall-clock
# time. The command-line peers' times include starting the process, a few milliseconds.
#
# usage: bench/jpegpng_peers.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/bench_jpegpng"
picture="$root/../shared/pictures/coffee.png"
[ -x "$bench" ] || { echo "build bench_jpegpng first: cmake --build $build --target bench_jpegpng" >&2; exit 1; }
[ -f "$picture" ] || { echo "missing $picture" >&2; exit 1; }
for tool in convert cjpeg djpeg vips; do
  command -v "$tool" >/dev/null || { echo "missing peer tool: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A photograph enlarged to 6000 x 4000 with a little sensor-like noise, so that it compresses like a
# real camera picture rather than a smooth enlargement.
convert "$picture" -filter Lanczos -resize '6000x4000!' -attenuate 0.3 +noise Gaussian -depth 8 "$work/big.ppm"
cjpeg -quality 80 -sample 2x2 -outfile "$work/big.jpg" "$work/big.ppm"
/usr/bin/python3 -c "from PIL import Image; Image.open('$work/big.ppm').save('$work/big.png', compress_level=6)"
vips copy "$work/big.ppm" "$work/big.v"

# Our figures come from bench_jpegpng, one benchmark per run, interleaved with the peers' runs so
# that a busy machine slows every tool alike; the best of the rounds counts.
BENCH="$bench" WORK="$work" VIPS_CONCURRENCY=1 /usr/bin/python3 - <<'EOF'
import io, json, os, resource, subprocess, time
from PIL import Image

work = os.environ["WORK"]
big = {k: os.path.join(work, "big." + k) for k in ("ppm", "jpg", "png", "v")}
env = dict(os.environ, RGBCHAN_JPEGPNG_BENCH_PPM=big["ppm"], RGBCHAN_JPEGPNG_BENCH_JPG=big["jpg"],
           RGBCHAN_JPEGPNG_BENCH_PNG=big["png"])
ROUNDS = int(os.environ.get("ROUNDS", "3"))

def timed(fn):
    s = time.process_time(); fn(); return (time.process_time() - s) * 1000

def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

def ours(name, min_time="0.01"):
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

src = Image.open(big["ppm"]); src.load()
def pil_decode(path):
    return lambda: timed(lambda: Image.open(path).load())
def pil_save(**kw):
    return lambda: timed(lambda: src.save(io.BytesIO(), **kw))

out = os.path.join(work, "out")
tasks = [
    ("memcpy of the pixels (yardstick)", {"ours": ours("BM_Memcpy")}),
    ("JPEG decode", {"ours": ours("BM_JpegDecode/0"), "djpeg/cjpeg": cmd("djpeg", "-outfile", "/dev/null", big["jpg"]),
                     "Pillow": pil_decode(big["jpg"]), "vips": cmd("vips", "avg", big["jpg"])}),
    ("JPEG decode, bitmap reused", {"ours": ours("BM_JpegDecode/1", "0.5"),
                                           "djpeg/cjpeg": cmd("djpeg", "-outfile", "/dev/null", big["jpg"])}),
    ("JPEG encode q80 4:2:0", {"ours": ours("BM_JpegEncode"),
                               "djpeg/cjpeg": cmd("cjpeg", "-quality", "80", "-sample", "2x2", "-outfile", "/dev/null",
                                                  big["ppm"]),
                               "Pillow": pil_save(format="JPEG", quality=80, subsampling=2),
                               "vips": cmd("vips", "jpegsave", big["v"], out + ".jpg", "--Q", "80")}),
    ("PNG decode", {"ours": ours("BM_PngDecode/0"), "Pillow": pil_decode(big["png"]),
                    "vips": cmd("vips", "avg", big["png"])}),
    ("PNG decode, bitmap reused", {"ours": ours("BM_PngDecode/1", "1"), "Pillow": pil_decode(big["png"]),
                                           "vips": cmd("vips", "avg", big["png"])}),
]
for level in (5, 6):
    tasks.append((f"PNG encode level {level}, no filter", {
        "ours": ours(f"BM_PngEncode/{level}/0"),
        "vips": cmd("vips", "pngsave", big["v"], out + ".png", "--compression", str(level), "--filter", "none")}))
    tasks.append((f"PNG encode level {level}, adaptive filter", {
        "ours": ours(f"BM_PngEncode/{level}/5"), "Pillow": pil_save(format="PNG", compress_level=level),
        "vips": cmd("vips", "pngsave", big["v"], out + ".png", "--compression", str(level), "--filter", "all")}))

best = {}
for _ in range(ROUNDS):
    for name, tools in tasks:
        for tool, fn in tools.items():
            best[(name, tool)] = min(best.get((name, tool), 1e18), fn())

cols = ["ours", "djpeg/cjpeg", "Pillow", "vips"]
print(f"{'task (6000 x 4000; CPU ms, best of ' + str(ROUNDS) + ')':40}" + "".join(f"{c:>12}" for c in cols) + f"{'ours/peer':>11}")
for name, tools in tasks:
    cells = "".join(f"{best[(name, c)]:12.0f}" if (name, c) in best else f"{'-':>12}" for c in cols)
    peers = [best[(name, c)] for c in cols[1:] if (name, c) in best]
    # JPEG against libjpeg-turbo's own tools; PNG against the faster of Pillow and vips.
    ref = best.get((name, "djpeg/cjpeg")) or (min(peers) if peers else None)
    ratio = f"{best[(name, 'ours')] / ref:11.2f}" if ref else f"{'-':>11}"
    print(f"{name:40}{cells}{ratio}")
EOF
