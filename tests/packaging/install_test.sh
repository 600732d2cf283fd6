#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop and a Debian system rely on:
# both programs, a valid desktop entry, the icon in every size it claims, readable man pages; then
# makes the Debian package from the same build tree and checks its control data and contents.
#   install_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# ---- programs
for exe in rgbchan rgbchannels; do
  [ -x "$prefix/bin/$exe" ] || fail "bin/$exe is missing or not executable"
done
"$prefix/bin/rgbchan" --version >"$work/version.txt" || fail "rgbchan --version failed"
head -n1 "$work/version.txt" | grep -qx "rgbchan $version" || fail "rgbchan --version: $(head -n1 "$work/version.txt")"

# ---- the codec modules (HEIF/AVIF and WebP), which the installed programs find beside them (never in
# the build tree)
modules=()
for name in heif webp; do
  module="$(find "$prefix" -name "librgbchan-$name.so" | head -n1)"
  if [ -z "$module" ]; then
    fail "librgbchan-$name.so is not installed"
    continue
  fi
  modules+=("$module")
  case "$module" in "$prefix"/lib*/rgbchan/librgbchan-$name.so) ;; *) fail "a codec module is installed as $module" ;; esac
done
grep -q "^libheif " "$work/version.txt" || fail "the installed rgbchan does not find its HEIF/AVIF module: $(cat "$work/version.txt")"
grep -q "^libwebp " "$work/version.txt" || fail "the installed rgbchan does not find its WebP module: $(cat "$work/version.txt")"
printf 'P6\n4 2\n255\n%s' "$(head -c 24 /dev/zero | tr '\0' 'Z')" >"$work/tiny.ppm"
for ext in webp avif; do
  if "$prefix/bin/rgbchan" convert "$work/tiny.ppm" "$work/tiny.$ext" 2>"$work/module.txt"; then
    LD_DEBUG=files "$prefix/bin/rgbchan" info "$work/tiny.$ext" >/dev/null 2>"$work/module.txt" ||
      fail "the installed rgbchan cannot read its own $ext file"
    loaded="$(grep -o 'file=[^ ]*librgbchan-[a-z]*\.so' "$work/module.txt" | head -n1 | cut -d= -f2)"
    case "$loaded" in "$prefix"/*) ;; *) fail "the installed rgbchan loaded the module ${loaded:-(none)} for $ext" ;; esac
  elif ! grep -q "no AV1 (AVIF) encoder" "$work/module.txt"; then
    fail "the installed rgbchan cannot write $ext: $(cat "$work/module.txt")"
  fi
done

# ---- desktop entry
desktop="$prefix/share/applications/rgbchannels.desktop"
if [ -f "$desktop" ]; then
  desktop-file-validate "$desktop" >"$work/validate.txt" 2>&1 || fail "desktop-file-validate: $(cat "$work/validate.txt")"
  [ -s "$work/validate.txt" ] && fail "desktop-file-validate warns: $(cat "$work/validate.txt")"
  grep -qx 'Exec=rgbchannels %f' "$desktop" || fail "desktop entry does not start rgbchannels with one file"
  grep -qx 'Icon=rgbchannels' "$desktop" || fail "desktop entry names another icon"
  grep -qx 'Categories=Graphics;2DGraphics;RasterGraphics;' "$desktop" || fail "desktop entry categories"
  grep -q '^MimeType=image/' "$desktop" || fail "desktop entry has no MimeType"
else
  fail "share/applications/rgbchannels.desktop is missing"
fi

# ---- icons: the scalable one is an SVG drawing, each NxN folder holds an N x N PNG
icons="$prefix/share/icons/hicolor"
grep -q '<svg ' "$icons/scalable/apps/rgbchannels.svg" 2>/dev/null || fail "scalable icon missing or not SVG"
png_size() {  # width and height from the PNG header
  local f="$1"
  [ "$(head -c 8 "$f" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "not-png"; return; }
  local w h
  w=$(od -An -tu4 --endian=big -j16 -N4 "$f" | tr -d ' ')
  h=$(od -An -tu4 --endian=big -j20 -N4 "$f" | tr -d ' ')
  echo "${w}x${h}"
}
sizes=0
for dir in "$icons"/*x*/; do
  name="$(basename "$dir")"
  f="$dir/apps/rgbchannels.png"
  [ -f "$f" ] || { fail "$name has no rgbchannels.png"; continue; }
  got="$(png_size "$f")"
  [ "$got" = "$name" ] || fail "icon in $name is $got"
  sizes=$((sizes + 1))
done
for want in 16x16 32x32 48x48 64x64 128x128 256x256; do
  [ -f "$icons/$want/apps/rgbchannels.png" ] || fail "no $want icon"
done

# ---- man pages: format without warnings; rgbchan's page describes every command its --help lists
for page in rgbchan rgbchannels; do
  f="$prefix/share/man/man1/$page.1.gz"
  if [ ! -f "$f" ]; then
    fail "man page $page.1.gz is missing"
    continue
  fi
  if command -v groff >/dev/null; then
    zcat "$f" | groff -man -ww -z -Tutf8 >"$work/groff.txt" 2>&1 || fail "groff failed on $page.1"
    [ -s "$work/groff.txt" ] && fail "groff warns on $page.1: $(cat "$work/groff.txt")"
  fi
  zcat "$f" | grep -q "^\.TH $(echo "$page" | tr a-z A-Z) 1 .*$version" || fail "$page.1 has no title line with version $version"
done
commands=$("$prefix/bin/rgbchan" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "rgbchan --help lists no commands"
for c in $commands; do
  zcat "$prefix/share/man/man1/rgbchan.1.gz" | grep -Eq "^\.BI? \"?$c( |\"|$)" || fail "rgbchan.1 does not describe '$c'"
done

# ---- the Debian package, made from this build tree
cpack -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
deb="$(ls "$work"/deb/rgbchannels_*.deb 2>/dev/null | head -n1)"
if [ -z "$deb" ]; then
  fail "no rgbchannels_*.deb"
else
  info="$(dpkg-deb -I "$deb")"
  echo "$info"
  field() { echo "$info" | sed -n "s/^ $1: //p"; }
  [ "$(field Package)" = rgbchannels ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
  # The Maintainer is the one the build was configured with, in Debian's "Name <address>" form.
  contact="$(sed -n 's/^RGBCHAN_PACKAGE_CONTACT:STRING=//p' "$build/CMakeCache.txt")"
  [ "$(field Maintainer)" = "$contact" ] || fail "Maintainer: $(field Maintainer), configured: $contact"
  echo "$contact" | grep -Eq '^[^<>]*[^ <>] <[^<> ]+@[^<> ]+>$' || fail "Maintainer is not 'Name <address>': $contact"
  depends="$(field Depends)"
  # The package that owns a library file. With /usr merged, dpkg may know the file under /lib or
  # under /usr/lib, by its link name or by its real name.
  owner_of() {
    local real candidates c
    real="$(readlink -f "$1")"
    candidates=("$real" "${real#/usr}" "$(dirname "$1")/$(basename "$real")" "$1")
    for c in "${candidates[@]}"; do
      dpkg -S "$c" 2>/dev/null | head -n1 | cut -d: -f1 && return 0
    done
    return 0
  }
  # Every shared library the programs need must come from a package the .deb depends on.
  for exe in "$prefix/bin/rgbchan" "$prefix/bin/rgbchannels" "${modules[@]}"; do
    for lib in $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path="$(ldd "$exe" | awk -v l="$lib" '$1 == l { print $3 }')"
      [ -n "$path" ] || { fail "$lib of $(basename "$exe") is not found"; continue; }
      owner="$(owner_of "$path")"
      [ -n "$owner" ] || { fail "no Debian package owns $path"; continue; }
      echo "$depends" | tr ',|' '\n\n' | awk '{ print $1 }' | grep -qxF "$owner" || fail "Depends lacks $owner (for $lib)"
    done
  done
  dpkg-deb -c "$deb" >"$work/contents.txt"
  for f in ./usr/bin/rgbchan ./usr/bin/rgbchannels ./usr/share/applications/rgbchannels.desktop \
    ./usr/share/icons/hicolor/scalable/apps/rgbchannels.svg ./usr/share/icons/hicolor/48x48/apps/rgbchannels.png \
    ./usr/share/man/man1/rgbchan.1.gz ./usr/share/man/man1/rgbchannels.1.gz; do
    grep -q " $f\$" "$work/contents.txt" || fail "the package lacks $f"
  done
  for name in heif webp; do
    grep -Eq " ./usr/lib/([^/]+/)?rgbchan/librgbchan-$name.so\$" "$work/contents.txt" || fail "the package lacks librgbchan-$name.so"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed files, $sizes icon sizes, man pages and the Debian package are in order"
