#!/usr/bin/env bash
# The whole test suite from a fresh clone, as CI runs it. Each step is a workflow preset of
# CMakePresets.json (configure, build, test):
#   default   the library, the Java side and every test: unit and fault tests on the fake JVM
#             host, clang-tidy, and the real-JVM tests on every JDK found
#   address   the unit and fault tests under AddressSanitizer and UBSan
#   thread    the unit and fault tests under ThreadSanitizer
#   aarch64   the library and the unit and fault tests cross-built for aarch64, run under qemu
#   package   the release build (hardened as Debian builds), its .deb and .tar.gz, each package's
#             installed layout run on every JDK, lintian on the .deb, and a second build of the
#             same sources that must give the same bytes
#   fuzz      the libFuzzer target (clang) and a 60-second run
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

"$root/scripts/install-deps.sh" build test

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

section() { printf '\n==== %s ====\n' "$1"; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

for workflow in default address thread aarch64 package fuzz; do
  section "workflow $workflow: configure, build, test"
  start=$SECONDS
  cmake --workflow --preset "$workflow" 2>&1 | tee "$logs/$workflow.log"
  echo "workflow $workflow: $((SECONDS - start)) s"
done

# Every workflow's test step ended with ctest's "N% tests passed, F tests failed out of T".
read -r passed failed < <(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$logs"/*.log |
  awk '{ f += $1; t += $2 } END { print t - f, f }')
section "summary"
echo "tests: $passed passed, $failed failed"
