#!/usr/bin/env bash
# The whole test suite from a fresh clone, as CI runs it. Each step is a workflow preset of
# CMakePresets.json (configure, build, test):
#   default   the library, the Java side and every test: unit and fault tests on the fake JVM
#             host, clang-tidy, and the real-JVM tests on every JDK found
#   address   the unit and fault tests under AddressSanitizer and UBSan
#   thread    the unit and fault tests under ThreadSanitizer
#   aarch64   the library and the unit and fault tests cross-built for aarch64, run under qemu
#   package   the release build (hardened as Debian builds) and its .tar.gz; the Debian packages
#             that dpkg-buildpackage makes from debian/ in a copy of the sources; each package's
#             installed layout run on every JDK, lintian --pedantic on the .changes, and a second
#             build of each from another copy that must give the same bytes
#   fuzz      the libFuzzer target (clang) and a 60-second run
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

"$root/scripts/install-deps.sh" build test package

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

section() { printf '\n==== %s ====\n' "$1"; }

# A test in a real JVM compares the agent with the JVM's own accounting over windows of time, on a
# machine whose other load it does not choose. When every failed test of a workflow is such a test,
# they run once more, alone; those that pass then are listed in the summary as passed on a second
# run, and any that fails again fails the workflow. A unit or fault test gets no second run.
rerun_jvm_tests() {
  local workflow=$1 dir=$root/${dirs[$1]}
  local failed_log=$dir/Testing/Temporary/LastTestsFailed.log
  ((status[$workflow] != 0)) && [[ -s $failed_log ]] || return 0
  local jvm names
  jvm=$(ctest --test-dir "$dir" -N -L '^jdk' | sed -n 's/^ *Test *#[0-9]*: //p')
  names=$(cut -d: -f2- "$failed_log")
  while read -r name; do
    grep -qxF "$name" <<<"$jvm" || return 0
  done <<<"$names"
  section "workflow $workflow: the failed real-JVM tests once more"
  if CTEST_PARALLEL_LEVEL=1 ctest --test-dir "$dir" --rerun-failed --output-on-failure 2>&1 | tee "$logs/$workflow.rerun.log"; then
    status[$workflow]=0
    second[$workflow]=$names
  fi
}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Every step runs, whatever the ones before it gave, so that one run shows every failure; the
# summary counts what each workflow's test step reported, and the script fails if any step did.
workflows=(default address thread aarch64 package fuzz)
declare -A status dirs=([default]=build [address]=build-address [thread]=build-thread
  [aarch64]=build-aarch64 [package]=build-release [fuzz]=build-fuzz)
declare -A second
for workflow in "${workflows[@]}"; do
  section "workflow $workflow: configure, build, test"
  start=$SECONDS
  status[$workflow]=0
  rm -f "$root/${dirs[$workflow]}/Testing/Temporary/LastTestsFailed.log"
  cmake --workflow --preset "$workflow" 2>&1 | tee "$logs/$workflow.log" || status[$workflow]=$?
  rerun_jvm_tests "$workflow"
  echo "workflow $workflow: $((SECONDS - start)) s, exit ${status[$workflow]}"
done

section "summary"
total=0 failed=0 skipped=0 bad=0
for workflow in "${workflows[@]}"; do
  log="$logs/$workflow.log"
  # ctest's "N% tests passed, F tests failed out of T", and one "(Skipped)" line per skip.
  line=$(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -1)
  s=$(grep -c '(Skipped)$' "$log" || true)
  if [[ -n $line ]]; then
    read -r f t <<<"$line"
    [[ -z ${second[$workflow]:-} ]] || f=0
    total=$((total + t)) failed=$((failed + f)) skipped=$((skipped + s))
    printf '%-8s %5d tests, %4d failed, %4d skipped' "$workflow" "$t" "$f" "$s"
  else
    printf '%-8s no test step reached (configure or build failed)' "$workflow"
  fi
  ((status[$workflow] == 0)) || { printf ', exit %d' "${status[$workflow]}"; bad=1; }
  printf '\n'
  if [[ -n ${second[$workflow]:-} ]]; then
    echo "  failed, then passed on a second run:"
    sed 's/^/\t/' <<<"${second[$workflow]}"
  else
    # The names of the failed tests, as ctest lists them.
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/{/^[[:space:]]*[0-9]* - /p}' "$log"
  fi
done
echo "all      $total tests"
echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit "$bad"
