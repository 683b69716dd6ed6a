#!/usr/bin/env bash
# Checks the packages as they install: the Debian packages that dpkg-buildpackage made (deb), or
# the tarball that cpack made (tgz). Each package's files and, for the .debs, control fields;
# the library's needs and hardening; then, unpacked into a temporary folder, the layout at work
# on the JDK given (run-installed.sh).
#   check-package.sh deb|tgz PACKAGE_DIR NAME VERSION DEBIAN_VERSION LIBDIR JDK_HOME WORKLOAD.java
set -euo pipefail
kind=$1 dir=$2 name=$3 version=$4 debversion=$5 libdir=$6 jdk=$7 workload=$8
here=$(dirname "$0")

fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
shopt -s nullglob
one() {
  local found=("$dir"/$1)
  ((${#found[@]} == 1)) || fail "want one $1 in $dir, found ${#found[@]}"
  echo "${found[0]}"
}
# The files and links of a folder, relative to it, in order.
files() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort); }
same() { [[ $2 == "$3" ]] || fail "$1:
$2
expected:
$3"; }

mkdir "$tmp/root"
docs=$(cd "$here/../../docs" && ls -- *.md)
if [[ $kind == deb ]]; then
  arch=$(dpkg --print-architecture)
  agent=$(one "${name}_${debversion}_$arch.deb")
  jars=$(one "libjvmprof-java_${debversion}_all.deb")
  doc=$(one "$name-doc_${debversion}_all.deb")
  dbgsym=$(one "$name-dbgsym_${debversion}_$arch.deb")
  echo "packages: $agent $jars $doc $dbgsym"
  field() { dpkg-deb -f "$1" "$2"; }
  for package in "$agent" "$jars" "$doc"; do
    [[ $(field "$package" Version) == "$debversion" ]] || fail "$package: Version $(field "$package" Version)"
    [[ $(field "$package" Multi-Arch) == foreign ]] || fail "$package: Multi-Arch $(field "$package" Multi-Arch)"
    # Nothing to run at install: a private library needs no ldconfig, and no package has a
    # maintainer script.
    rm -rf "$tmp/control"
    dpkg-deb -e "$package" "$tmp/control"
    same "$package: control files" "$(ls "$tmp/control")" $'control\nmd5sums'
  done
  [[ $(field "$agent" Architecture) == "$arch" ]] || fail "$agent: Architecture $(field "$agent" Architecture)"
  # The command needs a Java runtime, the jars, and libc with the version dpkg-shlibdeps found.
  [[ $(field "$agent" Depends) =~ ^default-jre-headless\ \(\>=\ 2:1\.17\)\ \|\ java17-runtime-headless,\ libjvmprof-java\ \(=\ ${debversion//./\\.}\),\ libc6\ \(\>=\ [0-9.]+\)$ ]] ||
    fail "$agent: Depends $(field "$agent" Depends)"
  for package in "$jars" "$doc"; do
    [[ $(field "$package" Architecture) == all ]] || fail "$package: Architecture $(field "$package" Architecture)"
    [[ -z $(field "$package" Depends) ]] || fail "$package: Depends $(field "$package" Depends)"
  done

  for package in "$agent" "$jars" "$doc" "$dbgsym"; do
    rm -rf "$tmp/one" && mkdir "$tmp/one" && dpkg-deb -x "$package" "$tmp/one"
    case $package in
      "$agent") expected="usr/bin/jvmprof
usr/lib/jvmprof/libJvmProfAgent.so
usr/share/doc/$name/NOTICE
usr/share/doc/$name/README.md.gz
usr/share/doc/$name/changelog.Debian.gz
usr/share/doc/$name/copyright
usr/share/lintian/overrides/$name
usr/share/man/man1/jvmprof.1.gz" ;;
      "$jars") expected="usr/share/doc/libjvmprof-java/NOTICE
usr/share/doc/libjvmprof-java/changelog.Debian.gz
usr/share/doc/libjvmprof-java/copyright
usr/share/java/jvmprof-$version.jar
usr/share/java/jvmprof-agent-$version.jar
usr/share/java/jvmprof-agent.jar
usr/share/java/jvmprof.jar
usr/share/lintian/overrides/libjvmprof-java" ;;
      # The pages uncompressed, README.md beside docs/, so that their links resolve.
      "$doc") expected=$( (printf '%s\n' NOTICE README.md changelog.Debian.gz copyright; sed 's|^|docs/|' <<<"$docs") |
                           sed "s|^|usr/share/doc/$name-doc/|"; echo "usr/share/lintian/overrides/$name-doc") ;;
      "$dbgsym") expected="usr/lib/debug/.build-id/$(readelf -n "$tmp/root/usr/lib/jvmprof/libJvmProfAgent.so" |
                           sed -n 's/.*Build ID: \(..\)\(.*\)/\1\/\2/p').debug
usr/share/doc/$name-dbgsym" ;;
    esac
    same "the files of $(basename "$package")" "$(files "$tmp/one")" "$(LC_ALL=C sort <<<"$expected")"
    # One root for the three that install together; the agent's first, for the build id.
    [[ $package == "$dbgsym" ]] || dpkg-deb -x "$package" "$tmp/root"
  done
  root=$tmp/root/usr
else
  package=$(one "${name}-${version}-linux-*.tar.gz")
  echo "package: $package"
  tar -xzf "$package" -C "$tmp/root"
  root=$tmp/root/$(basename "$package" .tar.gz)
  expected="bin/jvmprof
$libdir/libJvmProfAgent.so
share/doc/$name/LICENSE
share/doc/$name/NOTICE
share/doc/$name/README.md
$(sed "s|^|share/doc/$name/docs/|" <<<"$docs")
share/java/jvmprof-$version.jar
share/java/jvmprof-agent-$version.jar
share/java/jvmprof-agent.jar
share/java/jvmprof.jar
share/man/man1/jvmprof.1"
  same "the files under $root" "$(files "$root")" "$(LC_ALL=C sort <<<"$expected")"
fi
# The installed README's links into docs/ lead to installed files.
readme=$root/share/doc/$name/README.md
[[ $kind == tgz ]] || readme=$root/share/doc/$name-doc/README.md
for link in $(grep -o '](docs/[^)#]*' "$readme" | sed 's/^](//' | sort -u); do
  [[ -f $(dirname "$readme")/$link ]] || fail "the installed README links to $link, which is not installed"
done
for j in jvmprof jvmprof-agent; do
  [[ $(readlink "$root/share/java/$j.jar") == "$j-$version.jar" ]] || fail "$j.jar links to $(readlink "$root/share/java/$j.jar")"
done
[[ -x $root/bin/jvmprof ]] || fail "bin/jvmprof is not executable"

lib=$root/$libdir/libJvmProfAgent.so
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ $needed == libc.so.6 ]] || fail "the library needs: $needed"
# Hardened as a distribution builds it: the stack protector and fortified libc calls are
# imported, the relocations are read-only after start and bound at load, and no symbol table
# or debug information is left in the file.
undefined=$(nm -D --undefined-only "$lib")
grep -q ' __stack_chk_fail@' <<<"$undefined" || fail "no __stack_chk_fail: no stack protector; the library imports:
$undefined"
grep -Eq ' __[a-z]+_chk@' <<<"$undefined" || fail "no fortified (_chk) libc call; the library imports:
$undefined"
readelf -lW "$lib" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -dW "$lib" | grep -Eq 'FLAGS.*\bNOW\b' || fail "not bound at load (no BIND_NOW)"
! readelf -SW "$lib" | grep -Eq '\.(symtab|debug_info) ' || fail "not stripped: $(readelf -SW "$lib" | grep -E '\.(symtab|debug_)')"
# x86: every indirect branch target starts with endbr64 (the objects are built for IBT).
if [[ $(dpkg --print-architecture) == amd64 && $kind == deb ]]; then
  objdump -d "$lib" | grep -c endbr64 >/dev/null || fail "no endbr64 in the library: not built with -fcf-protection"
fi

bash "$here/run-installed.sh" "$root" "$libdir" "$version" "$jdk" "$workload"
echo "$kind: files, control fields and hardening as expected"
