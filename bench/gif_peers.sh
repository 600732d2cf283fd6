#!/usr/bin/env bash
# GIF decode and encode side by side: our codec (bench_gif), giflib's gif2rgb, Pillow and ImageMagick,
# all on the same 256-colour 6000 x 4000 picture (the coffee photograph blown up ten times and
# reduced to 256 dithered colours, as a photograph saved as GIF looks).
#
#   bench/gif_peers.sh [build-dir] [runs]
#
# Figures are CPU seconds (user + system), the best of `runs`, so that other work on the machine
# does not blur them. Peer command lines include their process start and file reading (a few
# milliseconds); ours are measured inside the process. The memcpy of the 24 M index bytes is the
# yardstick of the same run.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-3}
bench=$build/bench/bench_gif
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target bench_gif)" >&2; exit 2; }
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

photo=$here/../shared/pictures/coffee.png
if [ -f "$photo" ]; then
  convert "$photo" -filter Lanczos -resize 6000x4000! -colors 256 "$work/pic.gif"
else
  convert -size 6000x4000 -seed 7 plasma:fractal -colors 256 "$work/pic.gif"
fi
convert "$work/pic.gif" -depth 8 rgb:"$work/pic.rgb"
convert "$work/pic.gif" "$work/pic.ppm"
echo "picture: $(identify -format '%wx%h, %k colours' "$work/pic.gif"), $(stat -c %s "$work/pic.gif") bytes"

# CPU seconds of a command, best of $runs.
cpu() {
  local best=""
  for _ in $(seq "$runs"); do
    local t TIMEFORMAT='%U %S'
    t=$( { time "$@" >/dev/null 2>&1; } 2>&1 | tail -1 | awk '{printf "%.3f", $1 + $2}')
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}

# Ours: Google Benchmark CPU time per iteration, in seconds.
ours=$(RGBCHAN_GIF_BENCH_FILE=$work/pic.gif "$bench" --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=false --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR > 1 && $1 !~ /_(mean|median|stddev|cv)"?$/ {
    gsub(/"/, "", $1); name = $1; cpu = $4 / 1000; # milliseconds to seconds
    if (!(name in best) || cpu < best[name]) best[name] = cpu }
    END { for (n in best) printf "%s %.3f\n", n, best[n] }')
get() { echo "$ours" | awk -v n="$1" '$1 == n {print $2}'; }

# Pillow in one process: decode to palette indices, to RGB; encode from palette and from RGB.
pil=$($py - "$work/pic.gif" "$runs" <<'EOF'
import io, sys, time
from PIL import Image
path, runs = sys.argv[1], int(sys.argv[2])
def best(fn):
    b = None
    for _ in range(runs):
        t = time.process_time(); fn(); t = time.process_time() - t
        b = t if b is None or t < b else b
    return b
def dec_p():
    im = Image.open(path); im.load()
def dec_rgb():
    Image.open(path).convert("RGB")
p = Image.open(path); p.load()
rgb = p.convert("RGB")
print("%.3f %.3f %.3f %.3f" % (best(dec_p), best(dec_rgb),
      best(lambda: p.save(io.BytesIO(), "GIF")), best(lambda: rgb.save(io.BytesIO(), "GIF"))))
EOF
)
read -r pil_dec_p pil_dec_rgb pil_enc_p pil_enc_rgb <<<"$pil"

g_dec=$(cpu gif2rgb -1 -o /dev/null "$work/pic.gif")
g_enc=$(cpu gif2rgb -1 -s 6000 4000 "$work/pic.rgb")  # writes the GIF to stdout
m_dec=$(cpu convert "$work/pic.gif" null:)
m_read=$(cpu convert "$work/pic.ppm" null:)
m_enc=$(cpu convert "$work/pic.ppm" "$work/m.gif")

printf '\n%-44s %10s\n' "CPU seconds (best of $runs)" "seconds"
printf '%-44s %10s\n' "memcpy of the 24 M index bytes (ours)" "$(get BM_MemcpyIndices)"
echo "decode"
printf '  %-42s %10s\n' "ours, LZW into indices" "$(get BM_GifLzwDecode)"
printf '  %-42s %10s\n' "ours, to ie8p (NativePixelFormat)" "$(get BM_GifDecodePalette)"
printf '  %-42s %10s\n' "ours, to ie24RGB" "$(get BM_GifDecodeRGB)"
printf '  %-42s %10s\n' "giflib gif2rgb (to RGB)" "$g_dec"
printf '  %-42s %10s\n' "Pillow, palette" "$pil_dec_p"
printf '  %-42s %10s\n' "Pillow, to RGB" "$pil_dec_rgb"
printf '  %-42s %10s\n' "ImageMagick convert gif null:" "$m_dec"
echo "encode"
printf '  %-42s %10s\n' "ours, from ie8p" "$(get BM_GifEncodePalette)"
printf '  %-42s %10s\n' "ours, from ie24RGB (quantiser included)" "$(get BM_GifEncodeRGB)"
printf '  %-42s %10s\n' "giflib gif2rgb -s (quantiser included)" "$g_enc"
printf '  %-42s %10s\n' "Pillow, from P" "$pil_enc_p"
printf '  %-42s %10s\n' "Pillow, from RGB (quantiser included)" "$pil_enc_rgb"
printf '  %-42s %10s\n' "ImageMagick convert ppm gif" "$m_enc"
printf '  %-42s %10s\n' "  of which reading the ppm" "$m_read"
