#!/usr/bin/env bash
# An installed layout at work, on one JDK: both jars carry the version and the companion names
# the library's folder; a JVM started with -agentpath and -javaagent from the layout counts; the
# jvmprof command gives its texts and errors, and attaches the profiler to a JVM started
# without it, which then counts. Run on a package unpacked into a folder (check-package.sh) and
# on the packages installed under /usr (debian/tests/installed).
#   run-installed.sh PREFIX LIBDIR VERSION JDK_HOME WORKLOAD.java
set -euo pipefail
root=$1 libdir=$2 version=$3 jdk=$4 workload=$5
java=$jdk/bin/java
lib=$root/$libdir/libJvmProfAgent.so

fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
target=
trap '[[ -z $target ]] || kill "$target" 2>/dev/null; rm -rf "$tmp"' EXIT
[[ -f $lib ]] || fail "no library $lib"

for j in jvmprof jvmprof-agent; do
  (cd "$tmp" && "$jdk/bin/jar" xf "$root/share/java/$j.jar" META-INF/MANIFEST.MF && mv META-INF/MANIFEST.MF "$j.MF")
  grep -q "^Implementation-Version: $version"$'\r'"\?$" "$tmp/$j.MF" || fail "$j.jar's manifest: $(cat "$tmp/$j.MF")"
done
grep -q "^JvmProf-Library-Dir: $libdir"$'\r'"\?$" "$tmp/jvmprof-agent.MF" || fail "the companion names another library folder than $libdir: $(cat "$tmp/jvmprof-agent.MF")"

positive() { grep -Eq "$2=[1-9][0-9]*" <<<"$1" || fail "no $2 above zero"; }

# Started with both flags: the companion's report at exit, and the workload's own reading
# through jvmprof.jar.
out=$("$java" -Xmx64m --enable-native-access=ALL-UNNAMED -agentpath:"$lib" \
  -javaagent:"$root/share/java/jvmprof-agent.jar=report=1m,format=line" \
  -cp "$root/share/java/jvmprof.jar" "$workload" 2>&1) || fail "the JVM failed:
$out"
echo "$out"
for count in gc threads waits GcCount ThreadsStarted MonitorWaits; do positive "$out" "$count"; done

# The command: its own texts, the Java it finds, and an attach to a JVM started without the
# profiler, which then counts.
jvmprof=$root/bin/jvmprof
[[ $("$jvmprof" --version) == "jvmprof $version" ]] || fail "--version: $("$jvmprof" --version)"
"$jvmprof" --help | grep -q '^Usage: jvmprof attach \[--agent PATH\] PID \[OPTIONS\]' || fail "--help: $("$jvmprof" --help)"
status=0; said=$("$jvmprof" 2>&1) || status=$?
((status == 2)) && grep -q '^Usage: ' <<<"$said" || fail "no arguments: status $status, $said"
status=0; said=$(JAVA_HOME=$tmp/nojdk "$jvmprof" attach 1 2>&1) || status=$?
((status == 1)) && [[ $said == "jvmprof: JAVA_HOME is $tmp/nojdk, which has no bin/java"* ]] || fail "a JAVA_HOME without java: status $status, $said"
# No JAVA_HOME and no java on the PATH: only the tools the command itself uses.
mkdir "$tmp/bin"
for tool in readlink dirname; do ln -s "$(command -v $tool)" "$tmp/bin/$tool"; done
status=0; said=$(env -u JAVA_HOME PATH="$tmp/bin" "$jvmprof" attach nopid 2>&1) || status=$?
if [[ -x /usr/lib/jvm/default-java/bin/java ]]; then
  # Debian's default JDK is found then, and the tool itself refuses the word.
  ((status == 2)) && [[ $said == *'"nopid" is not a process id'* ]] || fail "default-java: status $status, $said"
else
  ((status == 1)) && [[ $said == "jvmprof: no Java found"* ]] || fail "no Java: status $status, $said"
fi

mkfifo "$tmp/in"
"$java" -Xmx64m -cp "$root/share/java/jvmprof.jar" "$workload" wait <"$tmp/in" >"$tmp/target.out" 2>&1 &
target=$!
exec 3>"$tmp/in"
for ((i = 0; i < 300; i++)); do
  grep -q '^ready$' "$tmp/target.out" && break
  kill -0 "$target" 2>/dev/null || fail "the target JVM ended: $(cat "$tmp/target.out")"
  sleep 0.1
done
grep -q '^ready$' "$tmp/target.out" || fail "the target JVM did not start in 30 s: $(cat "$tmp/target.out")"
said=$(JAVA_HOME=$jdk "$jvmprof" attach "$target" stats=all,report=1m,format=line 2>&1) || fail "jvmprof attach: $said"
echo "$said"
[[ $said == *"jvmprof-agent: process $target: native agent $lib started; companion started: profiling "* ]] ||
  fail "jvmprof attach did not load the layout's library: $said"
exec 3>&-
wait "$target" || fail "the target JVM failed: $(cat "$tmp/target.out")"
target=
out=$(cat "$tmp/target.out")
echo "$out"
for count in gc threads waits GcCount ThreadsStarted MonitorWaits; do positive "$out" "$count"; done
echo "$root on $("$java" -version 2>&1 | head -1): the jars, the counts and jvmprof attach as expected"
