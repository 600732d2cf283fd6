#!/usr/bin/env bash
# Makes small seed files of every variant the readers support, with the peer tools that
# scripts/install-deps.sh test installs (libtiff's tiffcp, ImageMagick, Pillow, netpbm, libjpeg-turbo's
# cjpeg/jpegtran, cwebp/img2webp/gif2webp, heif-enc, gifsicle) and our own rgbchan for layer files.
# Every picture is 7 x 5 or 33 x 17, a few hundred bytes to a few kilobytes.
#
# Usage: fuzz/make-seeds.sh OUT_DIR [RGBCHAN]
#   OUT_DIR   emptied, then filled with one folder per fuzz target (and by-format/ with the files
#             sorted by format); keep it out of the repository (run-all.sh uses BUILD_DIR/seeds-generated)
#   RGBCHAN   the rgbchan binary for the layer-file seeds (default: the first of build*/cli/rgbchan);
#             without one the layer seeds are skipped
# A tool that is missing or refuses a variant only leaves that variant out. Prints the number of
# seeds per target.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: make-seeds.sh OUT_DIR [RGBCHAN]}"
rgbchan="${2:-}"
if [ -z "$rgbchan" ]; then
  for candidate in "$root"/build*/cli/rgbchan; do [ -x "$candidate" ] && { rgbchan="$candidate"; break; }; done
fi
py=/usr/bin/python3  # Debian's, which has numpy and Pillow
have() { command -v "$1" > /dev/null 2>&1; }

rm -rf "$out"
src="$out/source" fmt="$out/by-format"
mkdir -p "$src" "$fmt"/{tif,bmp,pcx,png,gif,jpg,webp,heif,pnm,tga,lyr}

# Runs a command that writes the file named by its last argument; a failure or an empty result
# leaves no file behind.
make_one() {
  local target="${*: -1}"
  if ! "$@" > /dev/null 2>&1 || [ ! -s "$target" ]; then rm -f "$target"; fi
}

"$py" "$root/fuzz/seed_pictures.py" base "$src" > /dev/null
sizes=(7x5 33x17)

# ---- TIFF: our byte-exact variants re-laid by tiffcp with every compression and predictor
"$py" "$root/fuzz/seed_pictures.py" tiff "$fmt/tif" > /dev/null 2>&1
tiffcp_forms=(
  "none-rows2:-c none -r 2" "lzw:-c lzw" "lzw-pred2:-c lzw:2" "lzw-pred3:-c lzw:3" "zip:-c zip"
  "zip-pred2:-c zip:2" "zip-pred3:-c zip:3" "packbits:-c packbits" "jpeg:-c jpeg" "jpeg-rgb:-c jpeg:r"
  "g3:-c g3" "g3-2d:-c g3:2d" "g3-2d-fill:-c g3:2d:fill" "g4:-c g4" "g4-lsb:-f lsb2msb -c g4"
  "separate-lzw:-p separate -c lzw:2" "contig-zip:-p contig -c zip" "tiles-zip:-t -w 16 -l 16 -c zip"
  "tiles-lzw-pred2:-t -w 16 -l 32 -c lzw:2" "tiles-pred3:-t -w 16 -l 16 -c zip:3" "mm-lzw:-B -c lzw:2"
  "mm-packbits:-B -c packbits" "bigtiff-zip:-8 -c zip:2" "bigtiff-mm-tiles:-8 -B -t -w 16 -l 16 -c lzw")
if have tiffcp; then
  for f in "$fmt"/tif/*.tif; do
    base="${f%.tif}"
    # One picture of each kind gets every form; the others get one form per compression, since
    # their sample unpacking is the same whatever the compression was.
    case "$(basename "$base")" in
      u8-spp3-33x17 | u16-spp1-33x17 | u12-spp1-33x17 | f32-spp3-33x17 | f16-spp1-33x17 | s16-spp3-33x17 | \
        bw-fill1-33x17 | palette8-33x17 | palette4-33x17 | cmyk8-33x17 | rgba8-assoc-33x17 | lab8-33x17) full=1 ;;
      *) full=0 ;;
    esac
    for form in "${tiffcp_forms[@]}"; do
      name="${form%%:*}" args="${form#*:}"
      if [ "$full" = 0 ]; then case "$name" in lzw-pred2 | zip-pred3 | jpeg | g4 | packbits) ;; *) continue ;; esac; fi
      # shellcheck disable=SC2086
      make_one tiffcp $args "$f" "$base-$name.tif"
    done
  done
  for s in zstd lzma webp; do make_one tiffcp -c $s "$src/rgb-33x17.tif" "$fmt/tif/rgb-$s.tif"; done
  make_one tiffcp "$src/rgb-7x5.tif" "$src/grey-33x17.tif" "$src/bw-7x5.tif" "$fmt/tif/tiffcp-multipage.tif"
fi
# ImageMagick's TIFF writer
if have convert; then
  im_tiff=(
    "none:-compress None" "lzw:-compress LZW" "zip:-compress Zip" "jpeg:-compress JPEG -quality 60"
    "rle:-compress RLE" "lzma:-compress LZMA" "msb:-endian MSB -compress LZW" "planar:-interlace Plane"
    "planar-zip:-interlace Plane -compress Zip" "tiles:-define tiff:tile-geometry=16x16 -compress Zip"
    "rows1:-define tiff:rows-per-strip=1" "pred2:-compress LZW -define tiff:predictor=2" "d16:-depth 16"
    "d16-zip:-depth 16 -compress Zip" "float16:-define quantum:format=floating-point -depth 16"
    "float32:-define quantum:format=floating-point -depth 32"
    "float32-pred3:-define quantum:format=floating-point -depth 32 -compress Zip -define tiff:predictor=3"
    "float64:-define quantum:format=floating-point -depth 64" "palette:-type Palette"
    "palette-lzw:-type Palette -compress LZW" "grey:-type Grayscale" "grey4:-type Grayscale -depth 4"
    "cmyk:-colorspace CMYK" "cmyk16-planar:-colorspace CMYK -depth 16 -interlace Plane" "lab:-colorspace Lab"
    "lab16:-colorspace Lab -depth 16" "assoc:-define tiff:alpha=associated" "bilevel:-type Bilevel"
    "g3:-type Bilevel -compress Fax" "g4:-type Bilevel -compress Group4"
    "g4-lsb:-type Bilevel -compress Group4 -define tiff:fill-order=lsb" "ycbcr:-colorspace YCbCr -compress JPEG")
  for sz in "${sizes[@]}"; do
    for pic in rgb rgba grey; do
      for form in "${im_tiff[@]}"; do
        name="${form%%:*}" args="${form#*:}"
        # shellcheck disable=SC2086
        make_one convert "$src/$pic-$sz.png" $args "$fmt/tif/im-$pic-$name-$sz.tif"
      done
    done
  done
  make_one convert "$src/rgb-33x17.png" "tiff64:$fmt/tif/im-bigtiff.tif"
  make_one convert "$src/rgb-33x17.png" "ptif:$fmt/tif/im-pyramid.tif"
  make_one convert "$src/rgb-7x5.png" "$src/grey-33x17.png" "$src/rgba-7x5.png" -compress LZW \
    "$fmt/tif/im-multipage.tif"
fi
cp "$src/strip-33x51.tif" "$src/plate-r.tif" "$src/plate-g.tif" "$src/plate-b.tif" "$fmt/tif/"
# Pillow's writers, for every format at once
"$py" "$root/fuzz/seed_pictures.py" pillow "$out/pillow" > /dev/null 2>&1
for d in "$out"/pillow/*; do
  kind="$(basename "$d")"
  case "$kind" in ppm | pgm | pbm | pnm) kind=pnm ;; esac
  for f in "$d"/*; do cp "$f" "$fmt/$kind/pil-$(basename "$f")"; done
done
rm -rf "$out/pillow"

# ---- BMP
if have convert; then
  for sz in "${sizes[@]}"; do
    for v in bmp2 bmp3 bmp; do
      make_one convert "$src/rgb-$sz.png" "$v:$fmt/bmp/im-$v-rgb-$sz.bmp"
      make_one convert "$src/rgb-$sz.png" -type Palette "$v:$fmt/bmp/im-$v-palette-$sz.bmp"
      make_one convert "$src/bw-$sz.png" -type Bilevel "$v:$fmt/bmp/im-$v-bilevel-$sz.bmp"
    done
    make_one convert "$src/rgba-$sz.png" "bmp:$fmt/bmp/im-rgba-$sz.bmp"
    make_one convert "$src/rgba-$sz.png" "bmp3:$fmt/bmp/im-bmp3-rgba-$sz.bmp"
    make_one convert "$src/grey-$sz.png" -type Grayscale "bmp:$fmt/bmp/im-grey-$sz.bmp"
    make_one convert "$src/pal16-$sz.png" -type Palette -colors 16 "bmp3:$fmt/bmp/im-pal16-$sz.bmp"
    make_one convert "$src/rgb-$sz.png" -type Palette -compress RLE "bmp3:$fmt/bmp/im-rle8-$sz.bmp"
    make_one convert "$src/pal16-$sz.png" -colors 16 -compress RLE "bmp3:$fmt/bmp/im-rle4-$sz.bmp"
    for sub in RGB565 RGB555 ARGB4444 ARGB1555; do
      make_one convert "$src/rgba-$sz.png" -define bmp:subtype=$sub "bmp:$fmt/bmp/im-$sub-$sz.bmp"
    done
  done
fi
if have ppmtobmp; then
  for sz in "${sizes[@]}"; do
    for bpp in 1 4 8 24; do
      make_one sh -c "ppmtobmp -bpp $bpp '$src/rgb-$sz.ppm' > '$fmt/bmp/nb-$bpp-$sz.bmp'" "$fmt/bmp/nb-$bpp-$sz.bmp"
      make_one sh -c "ppmtobmp -os2 -bpp $bpp '$src/rgb-$sz.ppm' > '$fmt/bmp/nb-os2-$bpp-$sz.bmp'" \
        "$fmt/bmp/nb-os2-$bpp-$sz.bmp"
    done
    make_one sh -c "ppmtobmp '$src/bw-$sz.pbm' > '$fmt/bmp/nb-bw-$sz.bmp'" "$fmt/bmp/nb-bw-$sz.bmp"
  done
fi
# Top-down rows (negative height), which only a few writers make
"$py" - "$fmt/bmp" << 'EOF'
import glob, struct, sys
for f in sorted(glob.glob(sys.argv[1] + "/pil-RGB-*.bmp")) + sorted(glob.glob(sys.argv[1] + "/pil-P-*.bmp")):
    data = bytearray(open(f, "rb").read())
    w, h = struct.unpack_from("<ii", data, 18)
    bpp = struct.unpack_from("<H", data, 28)[0]
    off = struct.unpack_from("<I", data, 10)[0]
    stride = ((w * bpp + 31) // 32) * 4
    rows = [data[off + i * stride: off + (i + 1) * stride] for i in range(h)]
    data[off: off + h * stride] = b"".join(rows[::-1])
    struct.pack_into("<i", data, 22, -h)
    open(f.replace("/pil-", "/topdown-"), "wb").write(data)
EOF

# ---- PCX
if have convert; then
  for sz in "${sizes[@]}"; do
    make_one convert "$src/rgb-$sz.png" "$fmt/pcx/im-rgb-$sz.pcx"
    make_one convert "$src/rgb-$sz.png" -type Palette "$fmt/pcx/im-palette-$sz.pcx"
    make_one convert "$src/pal16-$sz.png" -colors 16 "$fmt/pcx/im-pal16-$sz.pcx"
    make_one convert "$src/bw-$sz.png" -type Bilevel "$fmt/pcx/im-bilevel-$sz.pcx"
    make_one convert "$src/grey-$sz.png" -type Grayscale "$fmt/pcx/im-grey-$sz.pcx"
    make_one convert "$src/rgba-$sz.png" "$fmt/pcx/im-rgba-$sz.pcx"
  done
  make_one convert "$src/rgb-7x5.png" "$src/grey-33x17.png" "dcx:$fmt/pcx/im-multipage.dcx"
fi
if have ppmtopcx; then
  for sz in "${sizes[@]}"; do
    for opt in "" -24bit -8bit -packed "-planes 1" "-planes 2" "-planes 4" -stdpalette; do
      n="nb${opt// /}-$sz.pcx"
      make_one sh -c "pngtopam '$src/pal16-$sz.png' | ppmtopcx $opt > '$fmt/pcx/$n'" "$fmt/pcx/$n"
      n="nb-rgb${opt// /}-$sz.pcx"
      make_one sh -c "ppmtopcx $opt '$src/rgb-$sz.ppm' > '$fmt/pcx/$n'" "$fmt/pcx/$n"
    done
    make_one sh -c "ppmtopcx '$src/bw-$sz.pbm' > '$fmt/pcx/nb-bw-$sz.pcx'" "$fmt/pcx/nb-bw-$sz.pcx"
  done
fi

# ---- PNG
if have convert; then
  for sz in "${sizes[@]}"; do
    for v in png8 png24 png32 png48 png64 png00; do
      make_one convert "$src/rgba-$sz.png" "$v:$fmt/png/im-$v-$sz.png"
    done
    make_one convert "$src/rgb-$sz.png" -interlace Line "$fmt/png/im-interlaced-$sz.png"
    make_one convert "$src/rgba-$sz.png" -interlace Line -depth 16 "$fmt/png/im-interlaced16-$sz.png"
    for ct in 0 2 3 4 6; do
      make_one convert "$src/rgba-$sz.png" -define png:color-type=$ct "$fmt/png/im-ct$ct-$sz.png"
    done
    for bd in 1 2 4; do
      make_one convert "$src/grey-$sz.png" -depth $bd -define png:bit-depth=$bd "$fmt/png/im-grey$bd-$sz.png"
      make_one convert "$src/pal16-$sz.png" -colors $((1 << bd)) -define png:bit-depth=$bd \
        "png8:$fmt/png/im-pal$bd-$sz.png"
    done
    make_one convert "$src/grey16-$sz.png" -alpha on -channel A -evaluate set 50% "$fmt/png/im-greya16-$sz.png"
    make_one convert "$src/rgb-$sz.png" -set comment seed -density 300 -gamma 0.8 "$fmt/png/im-meta-$sz.png"
  done
fi
if have pnmtopng; then
  for sz in "${sizes[@]}"; do
    ppm="$src/rgb-$sz.ppm"
    for opt in -interlace "-transparent =rgb:10/20/30" "-gamma 0.45" "-compression 9" "-force" -hist \
      "-rgb '0.3127 0.329 0.64 0.33 0.3 0.6'" "-size='300 300 1'" "-modtime '2024-01-02 03:04:05'" \
      "-background=rgb:ff/00/ff" "-srgbintent perceptual" "-filter 4"; do
      n="nb$(echo "$opt" | tr -cd 'a-z0-9')-$sz.png"
      # shellcheck disable=SC2086
      make_one sh -c "pnmtopng $opt '$ppm' > '$fmt/png/$n'" "$fmt/png/$n"
    done
    make_one sh -c "pnmtopng -alpha='$src/grey-$sz.pgm' '$ppm' > '$fmt/png/nb-alpha-$sz.png'" \
      "$fmt/png/nb-alpha-$sz.png"
    make_one sh -c "pnmtopng '$src/rgb16-$sz.ppm' > '$fmt/png/nb-rgb16-$sz.png'" "$fmt/png/nb-rgb16-$sz.png"
    make_one sh -c "pnmtopng '$src/bw-$sz.pbm' > '$fmt/png/nb-bw-$sz.png'" "$fmt/png/nb-bw-$sz.png"
    make_one sh -c "pnmtopng -interlace '$src/grey16-$sz.pgm' > '$fmt/png/nb-grey16-interlace-$sz.png'" \
      "$fmt/png/nb-grey16-interlace-$sz.png"
  done
fi
cp "$src/strip-33x51.png" "$src/plate-r.png" "$src/plate-g.png" "$src/plate-b.png" "$fmt/png/"

# ---- GIF
if have convert; then
  for sz in "${sizes[@]}"; do
    for c in 2 4 16 256; do make_one convert "$src/rgb-$sz.png" -colors $c "$fmt/gif/im-c$c-$sz.gif"; done
    make_one convert "$src/rgb-$sz.png" -interlace GIF "$fmt/gif/im-interlaced-$sz.gif"
    make_one convert "$src/rgba-$sz.png" "$fmt/gif/im-transparent-$sz.gif"
    make_one convert -delay 10 -loop 0 "$src/rgb-$sz.png" "$src/grey-$sz.png" "$src/rgba-$sz.png" \
      "$fmt/gif/im-animated-$sz.gif"
    make_one convert -dispose Background -delay 5 -loop 3 "$src/rgba-$sz.png" "$src/bw-$sz.png" \
      "$fmt/gif/im-animated-dispose-$sz.gif"
  done
  make_one convert -dispose Previous -delay 5 "$src/rgb-33x17.png" "$src/rgba-7x5.png" -layers Optimize \
    "$fmt/gif/im-animated-optimized.gif"
fi
if have gifsicle; then
  for f in "$fmt"/gif/im-animated-33x17.gif "$fmt"/gif/im-c16-33x17.gif; do
    [ -f "$f" ] || continue
    b="$(basename "${f%.gif}")"
    make_one gifsicle --interlace "$f" -o "$fmt/gif/gs-$b-interlace.gif"
    make_one gifsicle -O3 "$f" -o "$fmt/gif/gs-$b-O3.gif"
    make_one gifsicle --colors 4 --no-loopcount "$f" -o "$fmt/gif/gs-$b-c4.gif"
    make_one gifsicle --crop 2,2+20x10 --comment seed "$f" -o "$fmt/gif/gs-$b-crop.gif"
    make_one gifsicle --local-colors "$f" --colors 8 -o "$fmt/gif/gs-$b-local.gif"
    make_one gifsicle --transparent "#000000" --disposal background "$f" -o "$fmt/gif/gs-$b-transparent.gif"
  done
fi
if have ppmtogif; then
  for sz in "${sizes[@]}"; do
    q="$src/pal16-$sz.png"
    make_one sh -c "pngtopam '$q' | ppmtogif > '$fmt/gif/nb-$sz.gif'" "$fmt/gif/nb-$sz.gif"
    make_one sh -c "pngtopam '$q' | ppmtogif -interlace -sort -transparent =rgb:00/00/00 -comment seed > \
      '$fmt/gif/nb-interlace-$sz.gif'" "$fmt/gif/nb-interlace-$sz.gif"
    make_one sh -c "ppmtogif < '$src/bw-$sz.pbm' > '$fmt/gif/nb-bw-$sz.gif'" "$fmt/gif/nb-bw-$sz.gif"
  done
fi

# ---- JPEG
if have cjpeg; then
  for sz in "${sizes[@]}"; do
    for pic in rgb-$sz.ppm grey-$sz.pgm; do
      p="${pic%.*}"
      for opt in "" -progressive -arithmetic "-progressive -arithmetic" "-restart 1" "-restart 1B" -optimize \
        -grayscale "-sample 1x1" "-sample 2x1" "-sample 1x2" "-sample 4x1" "-sample 2x2,1x2,1x1" "-quality 5" \
        "-quality 100" "-dct float" -baseline "-smooth 50" "-progressive -restart 2" "-arithmetic -restart 1"; do
        n="cj-$p$(echo "$opt" | tr -cd 'a-z0-9x')-.jpg"
        # shellcheck disable=SC2086
        make_one cjpeg $opt -outfile "$fmt/jpg/$n" "$src/$pic"
      done
    done
  done
fi
if have jpegtran; then
  for f in "$fmt"/jpg/cj-rgb-33x17-.jpg "$fmt"/jpg/cj-grey-33x17-.jpg; do
    [ -f "$f" ] || continue
    b="$(basename "${f%-.jpg}")"
    for opt in -progressive -arithmetic "-restart 2" "-rotate 90 -trim" "-transpose" -grayscale "-copy all -optimize" \
      "-crop 16x8+8+8"; do
      n="jt-$b$(echo "$opt" | tr -cd 'a-z0-9x').jpg"
      # shellcheck disable=SC2086
      make_one jpegtran $opt -outfile "$fmt/jpg/$n" "$f"
    done
  done
fi
if have convert; then
  for sz in "${sizes[@]}"; do
    make_one convert "$src/rgb-$sz.png" -colorspace CMYK -quality 70 "$fmt/jpg/im-cmyk-$sz.jpg"
    make_one convert "$src/rgb-$sz.png" -colorspace CMYK -interlace Plane "$fmt/jpg/im-cmyk-progressive-$sz.jpg"
    make_one convert "$src/rgb-$sz.png" -sampling-factor 4:2:0 -interlace Plane "$fmt/jpg/im-420-progressive-$sz.jpg"
    make_one convert "$src/rgb-$sz.png" -sampling-factor 4:1:1 "$fmt/jpg/im-411-$sz.jpg"
    make_one convert "$src/rgb-$sz.png" -density 300 -set comment seed "$fmt/jpg/im-meta-$sz.jpg"
    make_one convert "$src/rgb-$sz.png" -colorspace RGB -define jpeg:colorspace=2 "$fmt/jpg/im-rgb-$sz.jpg"
  done
  if have jpegtran && [ -f "$fmt/jpg/im-cmyk-33x17.jpg" ]; then
    make_one jpegtran -arithmetic -restart 1 -outfile "$fmt/jpg/jt-cmyk-arith-restart.jpg" "$fmt/jpg/im-cmyk-33x17.jpg"
  fi
fi

# ---- WebP
if have cwebp; then
  for sz in "${sizes[@]}"; do
    for pic in rgb rgba; do
      for opt in "-q 50" "-q 5 -m 0" -lossless "-lossless -exact" "-near_lossless 60" "-alpha_q 30" \
        "-alpha_filter best -alpha_method 0" "-sharp_yuv -af" "-noalpha" "-z 9" "-sns 0 -f 0 -segments 1"; do
        n="cw-$pic$(echo "$opt" | tr -cd 'a-z0-9_')-$sz.webp"
        # shellcheck disable=SC2086
        make_one cwebp -quiet $opt "$src/$pic-$sz.png" -o "$fmt/webp/$n"
      done
    done
  done
  make_one cwebp -quiet -metadata all "$fmt/jpg/im-meta-33x17.jpg" -o "$fmt/webp/cw-metadata.webp"
fi
if have img2webp; then
  make_one img2webp -loop 2 -lossy -d 80 "$src/rgb-33x17.png" -lossless "$src/rgba-33x17.png" -d 40 \
    "$src/grey-33x17.png" -o "$fmt/webp/i2w-mixed.webp"
  make_one img2webp -min_size -d 30 "$src/rgba-7x5.png" "$src/rgb-7x5.png" -o "$fmt/webp/i2w-minsize.webp"
fi
if have gif2webp; then
  for f in "$fmt"/gif/im-animated-7x5.gif "$fmt"/gif/im-animated-optimized.gif; do
    [ -f "$f" ] || continue
    b="$(basename "${f%.gif}")"
    make_one gif2webp -quiet -lossy "$f" -o "$fmt/webp/g2w-$b-lossy.webp"
    make_one gif2webp -quiet -mixed -kmin 1 -kmax 2 "$f" -o "$fmt/webp/g2w-$b-mixed.webp"
  done
fi

# ---- HEIF and AVIF
if have heif-enc; then
  for sz in "${sizes[@]}"; do
    for pic in rgb rgba grey; do
      make_one heif-enc -q 40 "$src/$pic-$sz.png" -o "$fmt/heif/he-$pic-$sz.heic"
      make_one heif-enc -q 40 "$src/$pic-$sz.png" -o "$fmt/heif/he-$pic-$sz.avif"
    done
    make_one heif-enc -L -p chroma=444 --matrix_coefficients=0 "$src/rgba-$sz.png" -o "$fmt/heif/he-lossless-$sz.avif"
    make_one heif-enc -q 50 -p chroma=420 --no-alpha "$src/rgba-$sz.png" -o "$fmt/heif/he-noalpha-$sz.avif"
    make_one heif-enc -q 50 -b 10 "$src/grey16-$sz.png" -o "$fmt/heif/he-grey10-$sz.heic"
    make_one heif-enc -q 50 -b 12 "$src/grey16-$sz.png" -o "$fmt/heif/he-grey12-$sz.avif"
  done
  make_one heif-enc -q 30 -t 8 "$src/rgb-33x17.png" -o "$fmt/heif/he-thumb.heic"
  make_one heif-enc -q 30 "$src/rgb-7x5.png" "$src/rgba-33x17.png" -o "$fmt/heif/he-two-images.heic"
  make_one heif-enc -q 30 -A "$src/rgb-7x5.png" "$src/grey-7x5.png" -o "$fmt/heif/he-two-images.avif"
fi

# ---- PNM and PAM: our byte-exact set plus what netpbm writes
"$py" "$root/fuzz/seed_pictures.py" pnm "$fmt/pnm" > /dev/null
for sz in "${sizes[@]}"; do
  for f in "$src/rgb-$sz.ppm" "$src/grey-$sz.pgm" "$src/bw-$sz.pbm" "$src/rgb16-$sz.ppm" "$src/grey16-$sz.pgm"; do
    b="$(basename "$f")"
    have pnmtoplainpnm && make_one sh -c "pnmtoplainpnm '$f' > '$fmt/pnm/nb-plain-$b'" "$fmt/pnm/nb-plain-$b"
    have pamtopam && make_one sh -c "pamtopam < '$f' > '$fmt/pnm/nb-$b.pam'" "$fmt/pnm/nb-$b.pam"
    cp "$f" "$fmt/pnm/"
  done
  have pamdepth && make_one sh -c "pamdepth 7 '$src/rgb-$sz.ppm' > '$fmt/pnm/nb-max7-$sz.ppm'" "$fmt/pnm/nb-max7-$sz.ppm"
done
cp "$src/plate-r.pgm" "$src/plate-g.pgm" "$src/plate-b.pgm" "$fmt/pnm/"

# ---- Targa
if have convert; then
  for sz in "${sizes[@]}"; do
    make_one convert "$src/rgb-$sz.png" "$fmt/tga/im-rgb-$sz.tga"
    make_one convert "$src/rgb-$sz.png" -compress RLE "$fmt/tga/im-rgb-rle-$sz.tga"
    make_one convert "$src/rgba-$sz.png" "$fmt/tga/im-rgba-$sz.tga"
    make_one convert "$src/rgba-$sz.png" -compress RLE "$fmt/tga/im-rgba-rle-$sz.tga"
    make_one convert "$src/rgb-$sz.png" -type Palette "$fmt/tga/im-mapped-$sz.tga"
    make_one convert "$src/rgb-$sz.png" -type Palette -compress RLE "$fmt/tga/im-mapped-rle-$sz.tga"
    make_one convert "$src/grey-$sz.png" -type Grayscale "$fmt/tga/im-grey-$sz.tga"
    make_one convert "$src/grey-$sz.png" -type Grayscale -compress RLE "$fmt/tga/im-grey-rle-$sz.tga"
    make_one convert "$src/rgb-$sz.png" -orient TopLeft "$fmt/tga/im-topleft-$sz.tga"
  done
fi
if have pamtotga; then
  for sz in "${sizes[@]}"; do
    for opt in -rgb "-rgb -norle" -cmap "-cmap -norle" -mono "-mono -norle" -cmap16; do
      n="nb$(echo "$opt" | tr -cd 'a-z0-9')-$sz.tga"
      # shellcheck disable=SC2086
      make_one sh -c "pngtopam '$src/pal16-$sz.png' | pamtotga $opt > '$fmt/tga/$n'" "$fmt/tga/$n"
    done
    make_one sh -c "pngtopam -alphapam '$src/rgba-$sz.png' | pamtotga -rgb > '$fmt/tga/nb-rgba-$sz.tga'" \
      "$fmt/tga/nb-rgba-$sz.tga"
  done
fi

# ---- layer files from our own writer: every pixel format it stores, each layer compression, the
# oldest layout it writes, and a multi-layer stack from the channel command
if [ -n "$rgbchan" ] && [ -x "$rgbchan" ]; then
  natives=("$src/rgb-33x17.png" "$src/rgba-33x17.png" "$src/grey-7x5.png" "$src/bw-33x17.png" "$src/pal16-7x5.png"
    "$src/grey16-33x17.png" "$src/rgb16-7x5.ppm" "$fmt/tif/f32-spp1-7x5.tif" "$fmt/tif/cmyk8-7x5.tif"
    "$fmt/tif/rgba16-assoc-7x5.tif" "$fmt/tif/lab8-7x5.tif")
  # -1 zlib, -2 raw, 1 TIFF (stored as zlib), 3 JPEG, 5 BMP, 8 PNG, 10003 JPEG unless the layer has alpha
  for f in "${natives[@]}"; do
    [ -f "$f" ] || continue
    b="$(basename "${f%.*}")"
    for c in -1 -2 1 3 5 8 10008; do
      make_one "$rgbchan" convert "$f" "$fmt/lyr/$b-c$c.lyr" --native --param IEN_Compression=$c
    done
    make_one "$rgbchan" convert "$f" "$fmt/lyr/$b-v9010.lyr" --native --param IEN_SaveAsVersion=9010
  done
  make_one "$rgbchan" convert "$src/rgb-7x5.png" "$fmt/lyr/described.lyr" --param "IEN_Description=seed layers"
  tmp="$out/channels.png"
  make_one "$rgbchan" channels "$src/rgb-33x17.png" "$tmp" --move red=3,1 --move blue=-2,4 --brightness green=20 \
    --layers "$fmt/lyr/channels.ien"
  make_one "$rgbchan" channels "$src/rgba-7x5.png" "$tmp" --move green=1,-1 --layers "$fmt/lyr/channels-alpha.ien"
  rm -f "$tmp"
fi

# ---- which seeds feed which target
declare -A feeds=(
  [load_tiff]="tif" [tiff_ifd]="tif" [exif]="tif jpg" [load_bmp]="bmp" [load_pcx]="pcx" [load_png]="png"
  [png_meta]="png" [load_gif]="gif" [giflzw]="gif" [load_jpeg]="jpg" [jpeg_markers]="jpg" [load_webp]="webp"
  [load_heif]="heif" [load_pnm]="pnm" [load_tga]="tga" [load_layers]="lyr"
  [detect]="bmp pcx png gif jpg webp heif pnm tga lyr")
for target in "${!feeds[@]}"; do
  mkdir -p "$out/$target"
  for kind in ${feeds[$target]}; do cp -l "$fmt/$kind"/* "$out/$target/" 2> /dev/null; done
done
# The format detection gets the TIFF files the peers wrote, not every layout of ours.
cp -l "$fmt"/tif/im-* "$fmt"/tif/pil-* "$fmt"/tif/*-33x17.tif "$out/detect/" 2> /dev/null
# The stream decoders get the files whose data uses them.
mkdir -p "$out/tiff_lzw" "$out/ccitt" "$out/packbits"
cp -l "$fmt"/tif/*lzw* "$out/tiff_lzw/" 2> /dev/null
cp -l "$fmt"/tif/*-g3* "$fmt"/tif/*-g4* "$fmt"/tif/*group* "$out/ccitt/" 2> /dev/null
cp -l "$fmt"/tif/*packbits* "$fmt"/tif/*-rle-* "$fmt"/pcx/* "$out/packbits/" 2> /dev/null

for d in "$out"/*/; do
  t="$(basename "$d")"
  case "$t" in source | by-format) continue ;; esac
  printf '%-14s %5d seeds\n' "$t" "$(find "$d" -type f | wc -l)"
done | sort
