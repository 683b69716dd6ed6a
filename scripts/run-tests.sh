#!/usr/bin/env bash
# Builds everything from a fresh clone and runs the whole test suite: the unit tests on the
# fake JVM host (plain, then under AddressSanitizer+UBSan and ThreadSanitizer), the
# end-to-end tests in every JDK found, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

"$root/scripts/install-deps.sh"

section() { printf '\n==== %s ====\n' "$1"; }

# The presets are in CMakePresets.json: default (everything), address and thread (the unit
# and fault tests under AddressSanitizer+UBSan and under ThreadSanitizer).
for preset in default address thread; do
  section "preset $preset: build and test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

if [[ -x "$root/fuzz/run-fuzz.sh" ]]; then
  section "fuzzing the native-method surface (short run)"
  "$root/fuzz/run-fuzz.sh" --seconds 60
fi
