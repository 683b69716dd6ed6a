#!/usr/bin/env bash
# Unpacks one package that cpack made (.deb with dpkg-deb -x, or the .tar.gz) into a temporary
# folder and checks it as installed: its layout, the .deb's control fields, the library's
# hardening and needs, the jars' versions; then, on the JDK given, a JVM started with
# -agentpath and -javaagent from it, and the jvmprof command attaching the profiler to a JVM
# started without it. The counts must be above zero.
#   check-package.sh deb|tgz PACKAGE_DIR NAME VERSION DEBIAN_VERSION LIBDIR JDK_HOME WORKLOAD.java DOCS
# (DOCS: the sources' docs/ folder, which the package carries beside its README)
set -euo pipefail
kind=$1 dir=$2 name=$3 version=$4 debversion=$5 libdir=$6 jdk=$7 workload=$8 docs=$9
java=$jdk/bin/java

fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
target=
trap '[[ -z $target ]] || kill "$target" 2>/dev/null; rm -rf "$tmp"' EXIT

case $kind in
  deb) pattern="${name}_${debversion}_*.deb" ;;
  tgz) pattern="${name}-${version}-linux-*.tar.gz" ;;
  *) fail "kind is deb or tgz, not $kind" ;;
esac
shopt -s nullglob
packages=("$dir"/$pattern)
((${#packages[@]} == 1)) || fail "want one $pattern in $dir, found ${#packages[@]} (make the packages first: cpack --preset release)"
package=${packages[0]}
echo "package: $package"

mkdir "$tmp/root"
if [[ $kind == deb ]]; then
  field() { dpkg-deb -f "$package" "$1"; }
  [[ $(field Package) == "$name" ]] || fail "Package: $(field Package)"
  [[ $(field Version) == "$debversion" ]] || fail "Version: $(field Version)"
  [[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
  # libc alone, with the version dpkg-shlibdeps found.
  [[ $(field Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "Depends: $(field Depends)"
  [[ $(field Recommends) == java17-runtime-headless ]] || fail "Recommends: $(field Recommends)"
  # A private library: no ldconfig calls, no maintainer scripts at all.
  dpkg-deb -e "$package" "$tmp/control"
  [[ $(ls "$tmp/control") == $'control\nmd5sums' ]] || fail "control files: $(ls "$tmp/control")"
  dpkg-deb -x "$package" "$tmp/root"
  root=$tmp/root/usr
else
  tar -xzf "$package" -C "$tmp/root"
  root=$tmp/root/$(basename "$package" .tar.gz)
fi
[[ -d $root ]] || fail "no $root in the package: $(ls "$tmp/root")"

expected="bin/jvmprof
$libdir/libJvmProfAgent.so
share/doc/$name/README.md
share/doc/$name/changelog.Debian.gz
share/doc/$name/copyright
$(cd "$docs/.." && printf '%s\n' docs/*.md | LC_ALL=C sort | sed "s|^|share/doc/$name/|")
share/java/jvmprof-$version.jar
share/java/jvmprof-agent-$version.jar
share/java/jvmprof-agent.jar
share/java/jvmprof.jar
share/lintian/overrides/$name
share/man/man1/jvmprof.1.gz"
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[[ $actual == "$expected" ]] || fail "layout under $root:
$actual
expected:
$expected"
# The installed README's links into docs/ lead to installed files.
for link in $(grep -o '](docs/[^)#]*' "$root/share/doc/$name/README.md" | sed 's/^](//' | sort -u); do
  [[ -f $root/share/doc/$name/$link ]] || fail "the installed README links to $link, which is not installed"
done
for j in jvmprof jvmprof-agent; do
  [[ $(readlink "$root/share/java/$j.jar") == "$j-$version.jar" ]] || fail "$j.jar links to $(readlink "$root/share/java/$j.jar")"
done
[[ -x $root/bin/jvmprof ]] || fail "bin/jvmprof is not executable"

lib=$root/$libdir/libJvmProfAgent.so
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ $needed == libc.so.6 ]] || fail "the library needs: $needed"
# Hardened as a distribution builds it: the stack protector and fortified libc calls are
# imported, the relocations are read-only after start and bound at load.
undefined=$(nm -D --undefined-only "$lib")
grep -q ' __stack_chk_fail@' <<<"$undefined" || fail "no __stack_chk_fail: no stack protector; the library imports:
$undefined"
grep -Eq ' __[a-z]+_chk@' <<<"$undefined" || fail "no fortified (_chk) libc call; the library imports:
$undefined"
readelf -lW "$lib" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -dW "$lib" | grep -Eq 'FLAGS.*\bNOW\b' || fail "not bound at load (no BIND_NOW)"

# Both jars carry the package's version, and the companion names the library's folder.
for j in jvmprof jvmprof-agent; do
  (cd "$tmp" && "$jdk/bin/jar" xf "$root/share/java/$j.jar" META-INF/MANIFEST.MF && mv META-INF/MANIFEST.MF "$j.MF")
  grep -q "^Implementation-Version: $version"$'\r'"\?$" "$tmp/$j.MF" || fail "$j.jar's manifest: $(cat "$tmp/$j.MF")"
done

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
  fail "jvmprof attach did not load the package's library: $said"
exec 3>&-
wait "$target" || fail "the target JVM failed: $(cat "$tmp/target.out")"
target=
out=$(cat "$tmp/target.out")
echo "$out"
for count in gc threads waits GcCount ThreadsStarted MonitorWaits; do positive "$out" "$count"; done
echo "$kind on $("$java" -version 2>&1 | head -1): layout, hardening, counts and jvmprof attach as expected"
