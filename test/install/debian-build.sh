#!/usr/bin/env bash
# Builds the Debian packages from a copy of the sources (without .git and the build folders),
# as a distribution does: the upstream tarball made of the copy without debian/, then
# dpkg-buildpackage -us -uc in WORK/<name>-<version>; the source package, the binary packages
# and the .changes then in WORK. A second call with another WORK and UMASK gives the copy that
# the packages' reproducibility is checked with.
#   debian-build.sh SOURCE WORK NAME VERSION [UMASK]
set -euo pipefail
source=$1 work=$2 name=$3 version=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dpkg-buildpackage >/dev/null || fail "no dpkg-buildpackage (scripts/install-deps.sh test installs it)"
[[ -z ${5-} ]] || umask "$5"

rm -rf "$work"
tree=$work/$name-$version
mkdir -p "$tree"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
tar -C "$work" --exclude="./$name-$version/debian" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@${SOURCE_DATE_EPOCH:-0}" -cf - "./$name-$version" | gzip -n >"$work/${name}_$version.orig.tar.gz"
cd "$tree"
# The build's own checks first: every Build-Depends there.
dpkg-checkbuilddeps || fail "missing Build-Depends (scripts/install-deps.sh test installs them)"
start=$SECONDS
dpkg-buildpackage -us -uc -J"${CMAKE_BUILD_PARALLEL_LEVEL:-auto}" >"$work/build.log" 2>&1 ||
  fail "dpkg-buildpackage: $(tail -40 "$work/build.log")"
echo "dpkg-buildpackage in $tree (umask $(umask)): $((SECONDS - start)) s"
(cd "$work" && ls -- *.dsc *.deb *.changes)
