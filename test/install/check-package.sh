#!/usr/bin/env bash
# Unpacks one package that cpack made (.deb with dpkg-deb -x, or the .tar.gz) into a temporary
# folder, checks its layout, the .deb's control fields and the jars' versions, and runs a JVM with -agentpath and
# -javaagent from it: the counts must be above zero.
#   check-package.sh deb|tgz PACKAGE_DIR NAME VERSION JAVA WORKLOAD.java
set -euo pipefail
kind=$1 dir=$2 name=$3 version=$4 java=$5 workload=$6

fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case $kind in
  deb) pattern="${name}_${version}_*.deb" ;;
  tgz) pattern="${name}-${version}-linux-*.tar.gz" ;;
  *) fail "kind is deb or tgz, not $kind" ;;
esac
shopt -s nullglob
packages=("$dir"/$pattern)
((${#packages[@]} == 1)) || fail "want one $pattern in $dir, found ${#packages[@]} (make the packages first: cpack --preset release)"
package=${packages[0]}
echo "package: $package"

if [[ $kind == deb ]]; then
  field() { dpkg-deb -f "$package" "$1"; }
  [[ $(field Package) == "$name" ]] || fail "Package: $(field Package)"
  [[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
  [[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
  # libc alone, with the version dpkg-shlibdeps found.
  [[ $(field Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "Depends: $(field Depends)"
  [[ $(field Recommends) == java17-runtime-headless ]] || fail "Recommends: $(field Recommends)"
  dpkg-deb -x "$package" "$tmp"
  root=$tmp/usr
else
  tar -xzf "$package" -C "$tmp"
  root=$tmp/$(basename "$package" .tar.gz)
fi
[[ -d $root ]] || fail "no $root in the package: $(ls "$tmp")"

expected="lib/libJvmProfAgent.so
share/doc/$name/README.md
share/java/jvmprof-agent.jar
share/java/jvmprof.jar"
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[[ $actual == "$expected" ]] || fail "layout under $root:
$actual
expected:
$expected"

lib=$root/lib/libJvmProfAgent.so
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ $needed == libc.so.6 ]] || fail "the library needs: $needed"

# Both jars carry the package's version.
jar=$(dirname "$java")/jar
for j in jvmprof jvmprof-agent; do
  (cd "$tmp" && "$jar" xf "$root/share/java/$j.jar" META-INF/MANIFEST.MF && mv META-INF/MANIFEST.MF "$j.MF")
  grep -q "^Implementation-Version: $version"$'\r'"\?$" "$tmp/$j.MF" || fail "$j.jar's manifest: $(cat "$tmp/$j.MF")"
done

# The companion's report at exit, and the workload's own reading through jvmprof.jar.
out=$("$java" -Xmx64m --enable-native-access=ALL-UNNAMED -agentpath:"$lib" \
  -javaagent:"$root/share/java/jvmprof-agent.jar=report=1m,format=line" \
  -cp "$root/share/java/jvmprof.jar" "$workload" 2>&1) || fail "the JVM failed:
$out"
echo "$out"
positive() { grep -Eq "$1=[1-9][0-9]*" <<<"$out" || fail "no $1 above zero"; }
for count in gc threads waits GcCount ThreadsStarted MonitorWaits; do positive "$count"; done
echo "$kind: layout and counts as expected"
