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

section "build and test (unit + real JVMs)"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

for sanitizer in address thread; do
  section "unit tests under the $sanitizer sanitizer"
  dir="$root/build-$sanitizer"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DJVMPROF_JAVA=OFF -DJVMPROF_SANITIZE="$sanitizer" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

if [[ -x "$root/fuzz/run-fuzz.sh" ]]; then
  section "fuzzing the native-method surface (short run)"
  "$root/fuzz/run-fuzz.sh" --seconds 60
fi
