#!/bin/sh
# The real program on a real X server (Xvfb, the xcb platform), driven by real input events from
# xdotool: start on girl.jpg, Get RGB Channels, drag the red layer with the mouse, Combine Channels,
# Ctrl+S to a PNG through the save dialog, then check every pixel of the saved file against what
# rgbchan channels makes of girl.jpg with the same move. The screen after Combine is kept as
# after-combine.png in the work folder, to look at.
# Waits poll for windows and files, so a busy machine only makes it slower.
#   real_x_test.sh RGBCHANNELS RGBCHAN GIRL_JPG WORK_FOLDER
# Exit 77 (skipped) when xvfb-run, xdotool or Pillow is missing.
set -eu
app=$1 rgbchan=$2 girl=$3 work=$4
for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed: skipped"; exit 77; }
done
/usr/bin/python3 -c "import PIL" 2>/dev/null || { echo "Pillow is not installed: skipped"; exit 77; }

if [ "${REAL_X_INNER:-}" != 1 ]; then
  rm -rf "$work"
  mkdir -p "$work"
  cp "$girl" "$work/girl.jpg"
  # xvfb-run -a can lose the race for a display number to another xvfb-run started at the same moment;
  # the inner run then ends with 3 and the whole run is tried once more.
  for attempt in 1 2; do
    rc=0
    REAL_X_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24" sh "$0" "$@" || rc=$?
    [ "$rc" -eq 3 ] || exit "$rc"
    echo "real X test: the X display was not reachable; trying again"
  done
  exit 1
fi

cd "$work"
log="$work/app.log"
QT_QPA_PLATFORM=xcb "$app" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT

fail() { echo "real X test: $*"; import -window root "$work/failure.png" 2>/dev/null || true; cat "$log"; exit 1; }

# Polls `cmd` every 0.2 s for up to `seconds`.
wait_for() {
  seconds=$1; shift
  n=$((seconds * 5))
  while [ $n -gt 0 ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
    n=$((n - 1))
  done
  return 1
}
window_named() { xdotool search --onlyvisible --name "$1" | head -n 1 | grep -q .; }
focus_named() {
  wid=$(xdotool search --onlyvisible --name "$1" | head -n 1)
  [ -n "$wid" ] || return 1
  xdotool windowfocus --sync "$wid"
}

app_up() {
  if ! kill -0 $pid 2>/dev/null; then
    grep -q "could not connect to display" "$log" && exit 3
    fail "the program ended early"
  fi
  window_named "RGB Channels - girl.jpg"
}
wait_for 60 app_up || fail "the window with girl.jpg did not appear"
main=$(xdotool search --onlyvisible --name "RGB Channels - girl.jpg" | head -n 1)
xdotool windowmove --sync "$main" 0 0 || true
xdotool windowfocus --sync "$main"
sleep 0.5

# Get RGB Channels from its menu (Alt+C, G): three layers; the red one is on top and current.
xdotool key --clearmodifiers alt+c
sleep 0.3
xdotool key g
sleep 1

# Drag from the middle of the working view 40 right and 30 down, in small steps.
eval "$(xdotool getwindowgeometry --shell "$main")"
cx=$((X + WIDTH / 2)) cy=$((Y + HEIGHT / 2))
xdotool mousemove --sync "$cx" "$cy"
xdotool mousedown 1
i=1
while [ $i -le 10 ]; do
  xdotool mousemove --sync $((cx + 4 * i)) $((cy + 3 * i))
  sleep 0.05
  i=$((i + 1))
done
xdotool mouseup 1
sleep 0.5

# Combine Channels (Ctrl+M), then Save As (Ctrl+S): type the name into the dialog, accept the PNG
# options with Enter.
xdotool windowfocus --sync "$main"
xdotool key --clearmodifiers ctrl+m
sleep 1
import -window root "$work/after-combine.png" 2>/dev/null || true
xdotool key --clearmodifiers ctrl+s
wait_for 30 window_named "Save As" || fail "the save dialog did not appear"
focus_named "Save As"
sleep 0.5
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 20 "$work/saved.png"
xdotool key Return
wait_for 30 window_named "PNG Options" || fail "the PNG options step did not appear"
focus_named "PNG Options"
xdotool key Return
wait_for 60 test -s "$work/saved.png" || fail "saved.png was not written"
sleep 1

# Combine Channels merges the layers where they lie: the drag right and down widened the picture by
# the move, which its size tells. rgbchan channels with that move makes the same picture, pixel for
# pixel.
size_of() { /usr/bin/python3 -c "import sys; from PIL import Image; print('%d %d' % Image.open(sys.argv[1]).size)" "$1"; }
size=$(size_of "$work/saved.png") girl_size=$(size_of "$work/girl.jpg")
dx=$((${size% *} - ${girl_size% *})) dy=$((${size#* } - ${girl_size#* }))
[ "$dx" -gt 0 ] && [ "$dy" -gt 0 ] || fail "saved.png is $size, girl.jpg $girl_size: the drag did not survive Combine"
"$rgbchan" channels "$work/girl.jpg" "$work/expected.png" --move "red=$dx,$dy" >/dev/null
/usr/bin/python3 - "$work/expected.png" "$work/saved.png" "$dx" "$dy" <<'PY'
import sys
from PIL import Image
src = Image.open(sys.argv[1]).convert("RGB")
out = Image.open(sys.argv[2]).convert("RGB")
move = "red moved %s, %s" % (sys.argv[3], sys.argv[4])
if out.size != src.size:
    sys.exit("saved %dx%d, rgbchan channels made %dx%d" % (out.size + src.size))
bad = sum(1 for a, b in zip(src.getdata(), out.getdata()) if a != b)
if bad:
    sys.exit("%d pixels differ from rgbchan channels with %s" % (bad, move))
print("saved %dx%d with %s: every pixel equals rgbchan channels" % (out.size + (move,)))
PY
