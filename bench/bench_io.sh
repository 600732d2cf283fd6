#!/usr/bin/env bash
# BMP and PCX load and save of one 6000 x 4000 picture: our engine (bench_io) beside Pillow and
# ImageMagick on the very same files, with plain file I/O of the same bytes as the yardstick.
# Prints milliseconds (median of the runs) and the ratios the targets are stated in.
#
#   bash bench/bench_io.sh [build-folder]      (default: build)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
BENCH=$BUILD/bench/bench_io
RUNS=${RUNS:-5}
export RGBCHAN_BENCH_DIR=${RGBCHAN_BENCH_DIR:-${TMPDIR:-/tmp}/rgbchan-bench-io}
mkdir -p "$RGBCHAN_BENCH_DIR"
DIR=$RGBCHAN_BENCH_DIR

if [[ ! -x $BENCH ]]; then
  echo "bench_io is not built: cmake --build $BUILD --target bench_io" >&2
  exit 2
fi

echo "ours: $BENCH (files in $DIR)" >&2
"$BENCH" --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$DIR/ours.json"

PY=/usr/bin/python3
if $PY -c 'import PIL' 2>/dev/null; then
  echo "Pillow" >&2
  $PY - "$DIR" "$RUNS" >"$DIR/pillow.json" <<'EOF'
import json, os, sys, time
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
d, runs = sys.argv[1], int(sys.argv[2])
def median(f):
    ts = []
    for _ in range(runs):
        t = time.perf_counter(); f(); ts.append((time.perf_counter() - t) * 1000)
    return sorted(ts)[len(ts) // 2]
out = {}
for name, ext in (("bmp", "bmp"), ("pcx", "pcx")):
    src = os.path.join(d, "photo." + ext)
    def load():
        im = Image.open(src); im.load(); return im
    out[name + "_load"] = median(load)
    # Our loader hands back 24-bit RGB (palettes applied); so does this one.
    out[name + "_load_rgb"] = median(lambda: load().convert("RGB"))
    im = load()
    dst = os.path.join(d, "pillow-out." + ext)
    out[name + "_save"] = median(lambda: im.save(dst))
    os.remove(dst)
print(json.dumps(out))
EOF
else
  echo '{}' >"$DIR/pillow.json"
fi

if command -v convert >/dev/null; then
  echo "ImageMagick" >&2
  median_ms() {  # median wall time of a command, in ms
    local ts=()
    for _ in $(seq "$RUNS"); do
      local s e
      s=$(date +%s%N)
      "$@" >/dev/null 2>&1
      e=$(date +%s%N)
      ts+=($(((e - s) / 1000000)))
    done
    printf '%s\n' "${ts[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p"
  }
  # A save is measured as load-and-save minus the load alone.
  bl=$(median_ms convert "$DIR/photo.bmp" null:)
  bs=$(median_ms convert "$DIR/photo.bmp" "$DIR/im-out.bmp")
  pl=$(median_ms convert "$DIR/photo.pcx" null:)
  ps=$(median_ms convert "$DIR/photo.pcx" "$DIR/im-out.pcx")
  rm -f "$DIR/im-out.bmp" "$DIR/im-out.pcx"
  echo "{\"bmp_load\": $bl, \"bmp_save\": $((bs - bl)), \"pcx_load\": $pl, \"pcx_save\": $((ps - pl))}" >"$DIR/magick.json"
else
  echo '{}' >"$DIR/magick.json"
fi

$PY - "$DIR" <<'EOF'
import json, sys
d = sys.argv[1]
ours = {}
for b in json.load(open(d + "/ours.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"]] = b["real_time"]
pil = json.load(open(d + "/pillow.json"))
im = json.load(open(d + "/magick.json"))
def ratio(a, b):
    return "%.2fx" % (a / b) if a and b else "-"
rows = [
    ("BMP load", ours.get("Load/bmp24"), ours.get("PlainRead/bmp_bytes"), "plain read", pil.get("bmp_load"), im.get("bmp_load")),
    ("BMP save (stream)", ours.get("Save/bmp24_stream"), ours.get("PlainWrite/bmp_bytes"), "plain write", pil.get("bmp_save"), im.get("bmp_save")),
    ("BMP save (file, synced)", ours.get("Save/bmp24_file"), ours.get("PlainWrite/bmp_bytes_fsync"), "write+fsync", pil.get("bmp_save"), im.get("bmp_save")),
    ("PCX 8-bit RLE load", ours.get("Load/pcx8_rle"), ours.get("PlainRead/pcx_bytes"), "plain read", pil.get("pcx_load"), im.get("pcx_load")),
    ("PCX load to RGB", ours.get("Load/pcx8_rle"), None, "", pil.get("pcx_load_rgb"), im.get("pcx_load")),
    ("PCX 8-bit RLE save", ours.get("Save/pcx8_rle_file"), None, "", pil.get("pcx_save"), im.get("pcx_save")),
]
print("%-24s %9s %12s %9s %9s %9s %12s %12s" % ("work", "ours ms", "yardstick", "ms", "Pillow", "IM", "ours/yard", "ours/peers"))
for name, o, y, yname, p, m in rows:
    f = lambda v: "%.1f" % v if v is not None else "-"
    print("%-24s %9s %12s %9s %9s %9s %12s %12s" % (name, f(o), yname, f(y), f(p), f(m), ratio(o, y),
          ratio(o, p) + " " + ratio(o, m)))
EOF
