#!/usr/bin/env bash
# Runs every libFuzzer target of a build-fuzz folder for SECONDS each, PARALLEL at a time, over a
# working corpus seeded from ../shared/corpus, fuzz/seeds, fuzz/regressions and the small variants
# fuzz/make-seeds.sh writes into BUILD_DIR/seeds-generated (all copied there, so the committed
# folders never change). Set RGBCHAN_FUZZ_NO_GENERATE=1 to reuse seeds generated before, and
# RGBCHAN_FUZZ_TIMEOUT to a larger number of seconds per input on a machine busy with other work (a
# starved process can pass libFuzzer's wall-clock limit of 10 s on an input it decodes in 50 ms).
# Usage: fuzz/run-all.sh BUILD_DIR [SECONDS] [PARALLEL] [TARGET...]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"; secs="${2:-600}"; par="${3:-2}"; shift $(( $# < 3 ? $# : 3 ))
shared="$root/../shared/corpus"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  while read -r line; do
    line="${line%%#*}"; line="$(echo "$line" | tr -d ' ')"
    [[ "$line" == *:* ]] || continue
    targets+=("$line")
  done < <(sed -n '/RGBCHAN_FUZZ_TARGETS/,/^)/p' "$root/fuzz/targets.cmake")
fi
# Leaks inside the system libraries we cannot change are ignored as in the sanitizer test run.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
generated="$build/seeds-generated"
if [ -z "${RGBCHAN_FUZZ_NO_GENERATE:-}" ] || [ ! -d "$generated" ]; then
  "$root/fuzz/make-seeds.sh" "$generated"
fi
run_one() {
  local entry="$1" name="${1%%:*}" seeds="${1#*:}"
  local work="$build/corpus/$name" art="$build/artifacts/$name/"
  mkdir -p "$work" "$art"
  for s in ${seeds//,/ }; do [ -d "$shared/$s" ] && cp -n "$shared/$s"/* "$work"/ 2>/dev/null; done
  for d in seeds regressions; do
    [ -d "$root/fuzz/$d/$name" ] && cp -n "$root/fuzz/$d/$name"/* "$work"/ 2>/dev/null
  done
  [ -d "$generated/$name" ] && cp -n "$generated/$name"/* "$work"/ 2>/dev/null
  local dict=()
  [ -f "$root/fuzz/dict/$name.dict" ] && dict=(-dict="$root/fuzz/dict/$name.dict")
  "$build/fuzz_$name" "$work" "${dict[@]}" -max_total_time="$secs" -timeout="${RGBCHAN_FUZZ_TIMEOUT:-10}" -rss_limit_mb=2560 \
    -artifact_prefix="$art" -print_final_stats=1 > "$build/log-$name.txt" 2>&1
  echo "$name exit=$? $(grep -E 'stat::number_of_executed_units' "$build/log-$name.txt")"
}
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$par" ]; do wait -n; done
  run_one "$t" &
done
wait
