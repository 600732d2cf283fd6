#!/usr/bin/env bash
# Installs the Debian packages the project needs and skips those already present.
#   install-deps.sh build   what building and running the program needs
#   install-deps.sh test    that plus the peers the tests use as oracles
set -euo pipefail

# libheif-dev brings libheif with its HEVC (libde265, x265) and AV1 (dav1d, aom) coders built in.
build_pkgs=(cmake ninja-build g++ pkg-config libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev
            libwebp-dev libheif-dev
            libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev)
test_pkgs=(imagemagick python3 python3-pil python3-numpy libtiff-tools giflib-tools libvips-tools
           libjpeg-turbo-progs pngcheck gifsicle xvfb xauth xdotool clang clang-format webp libheif-examples netpbm
           dpkg-dev file desktop-file-utils groff-base python3-skimage python3-opencv)

want=("${build_pkgs[@]}")
if [ "${1:-build}" = "test" ]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
