#!/usr/bin/env bash
# Installs what is missing, checks the formatting of every tracked source file (check-format.sh)
# and the include graph of the engine (check-include-graph.py),
# builds, and runs every test twice: in the optimised build, then in the AddressSanitizer +
# UndefinedBehaviorSanitizer build (engine, command line and tests; the Qt window and the benchmarks
# are left out there to keep CI short). Both runs include the fuzz regression
# (fuzz_regression_* tests: every fuzz target over its seed corpus and fuzz/regressions/). Ends with
# CTest's summary of the sanitizer run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" test
# Formatting and the include graph are checked before anything is built: a badly formatted file,
# or a circle of files that use each other, fails CI at once.
bash "$root/scripts/check-format.sh"
python3 "$root/scripts/check-include-graph.py"
jobs="$(nproc)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRGBCHAN_BUILD_BENCH=ON
cmake --build "$root/build" -j"$jobs"
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 900)

# Sanitizer reports end the process (no recovery) so that a report fails its test.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRGBCHAN_SANITIZE=ON \
  -DRGBCHAN_BUILD_APP=OFF -DRGBCHAN_BUILD_BENCH=OFF
cmake --build "$root/build-sanitize" -j"$jobs"
cd "$root/build-sanitize"
ctest --output-on-failure -j"$jobs" --timeout 900
