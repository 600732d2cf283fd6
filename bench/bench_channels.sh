#!/usr/bin/env bash
# rgbchan channels beside libvips, Pillow and ImageMagick doing the same work on the same file:
# split a picture into its red, green and blue channels, move the red channel 40 pixels to the right,
# brighten the green channel, merge the channels into one picture (40 pixels wider) and save it.
#
# usage: bench/bench_channels.sh [BUILD_DIR] [PICTURE] [RUNS]
#   BUILD_DIR  where rgbchan was built (default: build)
#   PICTURE    a 24-bit BMP; default: a 6000 x 4000 photograph made from ../shared/pictures/astronaut.png
#   RUNS       runs per tool; the best wall time counts (default 3)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
picture="${2:-}"
runs="${3:-3}"
rgbchan="$build/cli/rgbchan"
py=/usr/bin/python3
shift_x=40
bright=30
[ -x "$rgbchan" ] || { echo "rgbchan not found in $build/cli (build it first)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ -z "$picture" ]; then
  picture="$work/photo.bmp"
  "$py" - "$root/../shared/pictures/astronaut.png" "$picture" <<'EOF'
import sys
from PIL import Image
Image.open(sys.argv[1]).convert("RGB").resize((6000, 4000), Image.BICUBIC).save(sys.argv[2])
EOF
fi
read -r W H < <("$py" -c "import sys; from PIL import Image; print(*Image.open(sys.argv[1]).size)" "$picture")
echo "picture: $picture (${W} x ${H}), red moved by $shift_x, green brightened by $bright, best of $runs runs"

# seconds COMMAND...: wall time of one run, or nothing when the command failed.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

run_rgbchan() {
  "$rgbchan" channels "$picture" "$work/rgbchan.bmp" --move red=$shift_x,0 --brightness green=$bright
}

run_pillow() {
  "$py" - "$picture" "$work/pillow.bmp" "$shift_x" "$bright" <<'EOF'
import sys
from PIL import Image
src, dst, dx, v = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
r, g, b = Image.open(src).convert("RGB").split()
w, h = r.size
g = g.point(lambda x: min(255, x + v))
def placed(ch, x):
    canvas = Image.new("L", (w + dx, h), 0)
    canvas.paste(ch, (x, 0))
    return canvas
Image.merge("RGB", (placed(r, dx), placed(g, 0), placed(b, 0))).save(dst)
EOF
}

run_magick() {
  convert "$picture" -separate -background black \
    \( -clone 0 -gravity west -splice ${shift_x}x0 \) \
    \( -clone 1 -evaluate add "$(echo "$bright * 100 / 255" | bc -l)%" -gravity east -splice ${shift_x}x0 \) \
    \( -clone 2 -gravity east -splice ${shift_x}x0 \) \
    -delete 0-2 -combine "BMP3:$work/magick.bmp"
}

# The vips command line: one process per operation, intermediate images in vips' own format.
run_vips() {
  local t="$work/vips"
  mkdir -p "$t"
  vips copy "$picture" "$t/in.v"
  vips extract_band "$t/in.v" "$t/r.v" 0
  vips extract_band "$t/in.v" "$t/g.v" 1
  vips extract_band "$t/in.v" "$t/b.v" 2
  vips linear "$t/g.v" "$t/g1.v" 1 "$bright" --uchar
  vips embed "$t/r.v" "$t/r2.v" "$shift_x" 0 $((W + shift_x)) "$H"
  vips embed "$t/g1.v" "$t/g2.v" 0 0 $((W + shift_x)) "$H"
  vips embed "$t/b.v" "$t/b2.v" 0 0 $((W + shift_x)) "$H"
  vips bandjoin "$t/r2.v $t/g2.v $t/b2.v" "$t/out.v"
  vips copy "$t/out.v" "$work/vips.bmp"
  rm -f "$t"/*.v
}

have() { command -v "$1" >/dev/null 2>&1; }
tools=(rgbchan)
"$py" -c "import PIL" 2>/dev/null && tools+=(pillow) || echo "Pillow missing: skipped"
have convert && tools+=(imagemagick) || echo "ImageMagick missing: skipped"
have vips && tools+=(vips) || echo "libvips missing: skipped"
declare -A times
# The tools take turns, so that a change in the machine's load reaches all of them alike.
for _ in $(seq "$runs"); do
  for tool in "${tools[@]}"; do
    case $tool in
      rgbchan) t=$(seconds run_rgbchan) ;;
      pillow) t=$(seconds run_pillow) ;;
      imagemagick) t=$(seconds run_magick) ;;
      vips) t=$(seconds run_vips) ;;
    esac
    if [ -z "${times[$tool]:-}" ] || (( $(echo "$t < ${times[$tool]}" | bc -l) )); then times[$tool]=$t; fi
  done
done

# Every tool must have produced a picture 40 pixels wider than the input.
for tool in rgbchan pillow magick vips; do
  f="$work/$tool.bmp"
  [ -f "$f" ] || continue
  size=$("$py" -c "import sys; from PIL import Image; print(*Image.open(sys.argv[1]).size)" "$f")
  [ "$size" = "$((W + shift_x)) $H" ] || echo "warning: $tool wrote $size, expected $((W + shift_x)) $H" >&2
done

printf '%-12s %9s %8s\n' tool seconds "x rgbchan"
for tool in rgbchan vips pillow imagemagick; do
  [ -n "${times[$tool]:-}" ] || continue
  printf '%-12s %9.3f %8.2f\n' "$tool" "${times[$tool]}" "$(echo "${times[$tool]} / ${times[rgbchan]}" | bc -l)"
done
