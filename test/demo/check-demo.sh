#!/bin/sh
# Runs the demo as scripts/run-demo.sh does (scripts/demo.sh) from a build folder, then checks its
# last table and the page it names.
# Usage: check-demo.sh SOURCE BUILD      Environment: DEMO_JAVA, the java to run.
set -u
src=$1 build=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$src/scripts/demo.sh" "$build" >"$out" 2>&1
status=$?
cat "$out"
[ "$status" -eq 0 ] || { echo "FAIL: the demo exited with status $status"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }

grep -q '^Switched on: .*monitor contention' "$out" || fail "the switched-on line leaves out contention"
# The last table: everything after the last header.
last=$(awk '/^--- statistics /{t=""} {t=t $0 "\n"} END{printf "%s", t}' "$out")
echo "$last" | grep -q '^--- statistics at the end' || fail "no table at the end"
count() { echo "$last" | awk -v row="$1" 'substr($0, 1, length(row)) == row && substr($0, length(row) + 1) ~ /^ +[0-9]/ {
  n = split(substr($0, length(row) + 1), f, " "); print f[1]; exit }'; }
for row in "garbage collections" "monitor waits" "threads started" "contended monitor enters" \
           "collection duration" "monitor wait time" "contended monitor enter time" "contended monitor classes" \
           "thread parks" "park time" "parked classes" "collection CPU time" "bytes allocated" "safepoints reached" \
           "time to safepoint" "time at safepoint"; do
  n=$(count "$row")
  [ -n "$n" ] || fail "no row \"$row\""
  [ "$n" -gt 0 ] || fail "\"$row\" counts $n"
done
for class in Ledger Cache; do
  echo "$last" | awk -v c="com.tarvik.ov.qrn.server.jvmpi.demo.Demo\$$class" '$1 == c && $2 > 0 && NF == 4 { found = 1 }
    END { exit !found }' || fail "no contended class row with enters for Demo\$$class"
done
echo "$last" | awk '$1 ~ /^java\.util\.concurrent\.SynchronousQueue/ && $2 > 0 { found = 1 } END { exit !found }' ||
  fail "no parked-class row with parks for the SynchronousQueue"
page=$(sed -n 's/^The page of this run: //p' "$out")
[ -n "$page" ] || fail "the page is not named"
[ -s "$page" ] || fail "the page $page does not exist"
grep -q '</html>' "$page" || fail "the page $page is not a whole page"
echo "PASS"
