#!/usr/bin/env bash
# rgbchan, whole process, beside the field's own libraries doing the same work on the same files:
#   TIFF   libtiff's tiffcp (and tiffinfo -D, which decodes without writing anything); libvips' vips avg
#          (decodes the whole picture and prints one number) for Deflate and PackBits
#   GIF    giflib's gif2rgb
#   JPEG   libjpeg-turbo's djpeg and cjpeg
#   PNG    pngpeer, a thin program straight on libpng (bench/peers/pngpeer.c)
#   channels  vipschan, libvips' extract_band / linear / embed / bandjoin in one process
#             (bench/peers/vipschan.c)
# on a 6000 x 4000 photograph (the coffee picture enlarged, with a little sensor-like noise).
# Decoding is `rgbchan info FILE`; encoding is `rgbchan convert photo.bmp OUT` from a 24-bit BMP
# (the peers start from their own plainest input: uncompressed TIFF, PPM or raw RGB); the channel rows are
# `rgbchan channels` BMP to BMP against libvips PPM to PPM (libvips reads BMP only through
# ImageMagick, which would slow it down unfairly).
# Every tool of every row runs in turn, round after round, so that a change in the machine's load
# reaches all of them alike; each row prints wall-clock seconds (median, fastest, slowest) of every
# tool, ours against each peer, the 90th percentile and the spread of each tool's runs (slowest /
# median), the median CPU time (user + system, which a busy machine disturbs less than wall time)
# with its ratio and, for encodings, the file sizes.
#
# usage: bench/peers.sh [BUILD_DIR]       (default: build)
#   RUNS=n      runs of each tool (default 9)
#   ONLY=REGEX  only the rows whose name matches (Python regular expression)
#   WORK=DIR    keep the inputs there and reuse them (default: a fresh folder in /dev/shm)
#   BASELINE=BUILD_DIR  also time an earlier build's rgbchan ("before") in the same rounds, so that
#               a change is measured under the very same load
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
rgbchan="$build/cli/rgbchan"
picture="$root/../shared/pictures/coffee.png"
[ -x "$rgbchan" ] || { echo "build rgbchan first: cmake --build $build --target rgbchan" >&2; exit 1; }
[ -f "$picture" ] || { echo "missing $picture" >&2; exit 1; }
for tool in convert tiffcp tiffinfo tiffset gif2rgb djpeg cjpeg vips cc; do
  command -v "$tool" >/dev/null || { echo "missing peer tool: $tool" >&2; exit 1; }
done
lib=$(dirname "$(find /usr/lib /usr/lib64 -name 'libvips.so.42' -print -quit 2>/dev/null || true)")
[ -f "$lib/libvips.so.42" ] || { echo "missing libvips (Debian libvips42)" >&2; exit 1; }

if [ -n "${WORK:-}" ]; then
  work="$WORK"
  mkdir -p "$work"
else
  base=/dev/shm
  [ -w "$base" ] || base="${TMPDIR:-/tmp}"
  work="$(mktemp -d "$base/rgbchan-peers.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
fi

cc -O2 -o "$work/pngpeer" "$root/bench/peers/pngpeer.c" -lpng
cc -O2 -o "$work/vipschan" "$root/bench/peers/vipschan.c" "$lib/libvips.so.42" "$lib/libgobject-2.0.so.0"

if [ ! -f "$work/photo.tif" ]; then
  echo "making the inputs in $work" >&2
  convert "$picture" -filter Lanczos -resize '6000x4000!' -attenuate 0.3 +noise Gaussian -depth 8 "$work/photo.ppm"
  convert "$work/photo.ppm" BMP3:"$work/photo.bmp"
  convert "$work/photo.ppm" -compress None "$work/src.tif"
  tiffcp -c none "$work/src.tif" "$work/photo.tif"
  tiffcp -c zip "$work/photo.tif" "$work/photo_zip.tif"
  tiffcp -c zip "$work/photo.tif" "$work/photo_zip32946.tif"
  tiffset -s 259 32946 "$work/photo_zip32946.tif"  # the older Deflate tag, same data
  tiffcp -c zip:2 "$work/photo.tif" "$work/photo_zip_pred.tif"
  tiffcp -c lzw:2 "$work/photo.tif" "$work/photo_lzw.tif"
  tiffcp -c packbits "$work/photo.tif" "$work/photo_packbits.tif"
  cjpeg -quality 80 -sample 2x2 -outfile "$work/photo.jpg" "$work/photo.ppm"
  "$work/pngpeer" encode "$work/photo.ppm" "$work/photo.png" 6
  convert "$work/photo.ppm" -colors 256 "$work/photo.gif"
  convert "$work/photo.gif" BMP3:"$work/photo256.bmp"
  convert "$work/photo.gif" -depth 8 RGB:"$work/photo256.rgb"
  rm -f "$work/src.tif"
fi

baseline=""
if [ -n "${BASELINE:-}" ]; then
  baseline="$BASELINE/cli/rgbchan"
  [ -x "$baseline" ] || { echo "no rgbchan in $BASELINE/cli" >&2; exit 1; }
fi
RGBCHAN="$rgbchan" BASELINE_BIN="$baseline" WORK="$work" RUNS="${RUNS:-9}" ONLY="${ONLY:-}" /usr/bin/python3 - <<'EOF'
import os, re, statistics, subprocess, time

work, ours_bin = os.environ["WORK"], os.environ["RGBCHAN"]
baseline_bin = os.environ["BASELINE_BIN"]
runs, only = int(os.environ["RUNS"]), os.environ["ONLY"]
f = lambda name: os.path.join(work, name)
out = f("out")

def rgbchan(*args):
    return [ours_bin, *args]

def convert(target, *params):
    args = ["convert", f("photo.bmp"), target]
    for p in params:
        args += ["--param", p]
    return rgbchan(*args)

# (row, {tool: (command, output file or None, stdout file or None)}); our tool is always "ours".
rows = [
    ("TIFF none decode", {"ours": (rgbchan("info", f("photo.tif")), None, None),
                          "tiffcp": (["tiffcp", "-c", "none", f("photo.tif"), out + ".tif"], None, None),
                          "tiffinfo -D": (["tiffinfo", "-D", f("photo.tif")], None, None)}),
    ("TIFF LZW+pred decode", {"ours": (rgbchan("info", f("photo_lzw.tif")), None, None),
                              "tiffcp": (["tiffcp", "-c", "none", f("photo_lzw.tif"), out + ".tif"], None, None),
                              "tiffinfo -D": (["tiffinfo", "-D", f("photo_lzw.tif")], None, None)}),
    ("TIFF Deflate decode", {"ours": (rgbchan("info", f("photo_zip.tif")), None, None),
                             "tiffcp": (["tiffcp", "-c", "none", f("photo_zip.tif"), out + ".tif"], None, None),
                             "tiffinfo -D": (["tiffinfo", "-D", f("photo_zip.tif")], None, None),
                             "vips avg": (["vips", "avg", f("photo_zip.tif")], None, None)}),
    ("TIFF Deflate 32946 decode", {"ours": (rgbchan("info", f("photo_zip32946.tif")), None, None),
                                   "tiffinfo -D": (["tiffinfo", "-D", f("photo_zip32946.tif")], None, None)}),
    ("TIFF Deflate+pred decode", {"ours": (rgbchan("info", f("photo_zip_pred.tif")), None, None),
                                  "tiffinfo -D": (["tiffinfo", "-D", f("photo_zip_pred.tif")], None, None)}),
    ("TIFF PackBits decode", {"ours": (rgbchan("info", f("photo_packbits.tif")), None, None),
                              "tiffcp": (["tiffcp", "-c", "none", f("photo_packbits.tif"), out + ".tif"], None, None),
                              "tiffinfo -D": (["tiffinfo", "-D", f("photo_packbits.tif")], None, None),
                              "vips avg": (["vips", "avg", f("photo_packbits.tif")], None, None)}),
    ("TIFF LZW encode", {"ours": (convert(out + "_ours.tif", "TIFF_Compression=ioTIFF_LZW"), out + "_ours.tif", None),
                         "tiffcp": (["tiffcp", "-c", "lzw:2", f("photo.tif"), out + "_peer.tif"], out + "_peer.tif", None)}),
    ("TIFF Deflate encode", {"ours": (convert(out + "_ours.tif", "TIFF_Compression=ioTIFF_ZIP"), out + "_ours.tif", None),
                             "tiffcp": (["tiffcp", "-c", "zip", f("photo.tif"), out + "_peer.tif"], out + "_peer.tif", None)}),
    ("TIFF PackBits encode", {"ours": (convert(out + "_ours.tif", "TIFF_Compression=ioTIFF_PACKBITS"), out + "_ours.tif", None),
                              "tiffcp": (["tiffcp", "-c", "packbits", f("photo.tif"), out + "_peer.tif"], out + "_peer.tif", None)}),
    ("JPEG decode", {"ours": (rgbchan("info", f("photo.jpg")), None, None),
                     "djpeg": (["djpeg", "-outfile", "/dev/null", f("photo.jpg")], None, None)}),
    ("JPEG encode q80 4:2:0", {"ours": (convert(out + "_ours.jpg", "JPEG_Quality=80"), out + "_ours.jpg", None),
                               "cjpeg": (["cjpeg", "-quality", "80", "-sample", "2x2", "-outfile", out + "_peer.jpg",
                                          f("photo.ppm")], out + "_peer.jpg", None)}),
    ("PNG decode", {"ours": (rgbchan("info", f("photo.png")), None, None),
                    "libpng": ([f("pngpeer"), "decode", f("photo.png")], None, None)}),
    ("PNG encode level 6 adaptive", {"ours": (convert(out + "_ours.png", "PNG_Compression=6", "PNG_Filter=ioPNG_FILTER_ALL"),
                                              out + "_ours.png", None),
                                     "libpng": ([f("pngpeer"), "encode", f("photo.ppm"), out + "_peer.png", "6"],
                                                out + "_peer.png", None)}),
    ("GIF decode", {"ours": (rgbchan("info", f("photo.gif")), None, None),
                    "gif2rgb": (["gif2rgb", "-1", "-o", "/dev/null", f("photo.gif")], None, None)}),
    ("GIF encode (256 colours)", {"ours": (rgbchan("convert", f("photo256.bmp"), out + "_ours.gif"), out + "_ours.gif", None),
                                  "gif2rgb": (["gif2rgb", "-1", "-s", "6000", "4000", f("photo256.rgb")],
                                              out + "_peer.gif", out + "_peer.gif")}),
    ("channels split + merge", {"ours": (rgbchan("channels", f("photo.bmp"), out + "_ours.bmp"), None, None),
                                "libvips": ([f("vipschan"), f("photo.ppm"), out + "_peer.ppm"], None, None)}),
    ("channels shift + brighten", {"ours": (rgbchan("channels", f("photo.bmp"), out + "_ours.bmp", "--move", "red=40,0",
                                                    "--brightness", "green=30"), None, None),
                                   "libvips": ([f("vipschan"), f("photo.ppm"), out + "_peer.ppm", "40", "30"], None, None)}),
]
rows = [r for r in rows if not only or re.search(only, r[0])]
if baseline_bin:
    # The earlier build runs the same command line, writing beside ours.
    for _, tools in rows:
        command, output, stdout = tools["ours"]
        swap = lambda a: a.replace("_ours.", "_before.") if isinstance(a, str) else a
        tools["before"] = ([baseline_bin] + [swap(a) for a in command[1:]], swap(output), None)

def run(command, stdout):
    """Wall-clock and CPU (user + system) seconds of one run of command."""
    sink = open(stdout, "wb") if stdout else subprocess.DEVNULL
    t = time.perf_counter()
    child = subprocess.Popen(command, stdout=sink, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    t = time.perf_counter() - t
    child.returncode = os.waitstatus_to_exitcode(status)
    if stdout:
        sink.close()
    if child.returncode:
        raise subprocess.CalledProcessError(child.returncode, command)
    return t, usage.ru_utime + usage.ru_stime

def load():
    return os.getloadavg()[0]

times, cpus, sizes = {}, {}, {}
loads = [load()]
for r in range(runs):
    for name, tools in rows:
        order = list(tools.items())
        if r % 2:
            order.reverse()  # neither tool always runs first
        for tool, (command, output, stdout) in order:
            wall, cpu = run(command, stdout)
            times.setdefault((name, tool), []).append(wall)
            cpus.setdefault((name, tool), []).append(cpu)
            if output:
                sizes[(name, tool)] = os.path.getsize(output)
    loads.append(load())

print(f"6000 x 4000, wall-clock seconds over {runs} alternating runs of each tool; load average (1 min) "
      f"{min(loads):.2f} to {max(loads):.2f} on {os.cpu_count()} cores")
print("x med, x fast: ours against the peer (median against median, fastest against fastest); "
      "p90: 90th percentile of the tool's runs; spread: slowest / median of the same tool; cpu: median user + system seconds, x cpu: ours against the peer")
cell = lambda ts: f"{statistics.median(ts):.3f} ({min(ts):.3f}, {max(ts):.3f})"
# The 90th percentile of the runs (nearest rank), between the median and the slowest.
p90 = lambda ts: sorted(ts)[max(0, -(-9 * len(ts) // 10) - 1)]
print(f"{'task':30}{'tool':>12}{'median (fastest, slowest)':>27}{'x med':>7}{'x fast':>7}{'p90':>7}{'spread':>7}"
      f"{'cpu':>7}{'x cpu':>7}   file")
for name, tools in rows:
    o, oc = times[(name, "ours")], cpus[(name, "ours")]
    for tool in tools:
        ts, cs = times[(name, tool)], cpus[(name, tool)]
        ratios = (f"{statistics.median(o) / statistics.median(ts):7.2f}{min(o) / min(ts):7.2f}" if tool != "ours"
                  else f"{'':7}{'':7}")
        cpu_ratio = f"{statistics.median(oc) / statistics.median(cs):7.2f}" if tool != "ours" else f"{'':7}"
        size = f"   {sizes[(name, tool)] / 1e6:.2f} MB" if (name, tool) in sizes else ""
        print(f"{name if tool == 'ours' else '':30}{tool:>12}{cell(ts):>27}{ratios}{p90(ts):7.3f}"
              f"{max(ts) / statistics.median(ts):7.2f}{statistics.median(cs):7.3f}{cpu_ratio}{size}")
EOF
