#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window on girl.jpg.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRGBCHAN_BUILD_TESTS=OFF -DRGBCHAN_BUILD_BENCH=OFF
cmake --build "$root/build" -j"$(nproc)"
cd "$root"   # girl.jpg is loaded from the working folder
if [ -x "$root/build/app/rgbchannels" ]; then
  exec "$root/build/app/rgbchannels" "$@"
fi
exec "$root/build/cli/rgbchan" --help
