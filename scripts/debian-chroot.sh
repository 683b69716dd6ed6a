#!/usr/bin/env bash
# The Debian packages built the way a distribution builds them, which is slower than CI's own
# build (the package workflow's install.debian) and needs the mirror: a clean Debian 12 chroot
# made by mmdebstrap with build-essential and the Build-Depends of debian/control alone, the
# sources copied in, and dpkg-buildpackage -b run there without a network (a network namespace
# of its own, with only loopback). Then lintian --pedantic --display-info on the .changes, and
# autopkgtest (debian/tests) in a fresh copy of the chroot, with the packages installed by apt,
# on its JDK 17 and on every further JDK home given.
#   scripts/debian-chroot.sh [WORK [JDK_HOME...]]    (as root; WORK: /tmp/jvmprof-chroot)
# The packages stay in WORK/out.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
work=${1:-/tmp/jvmprof-chroot}
shift || true
((EUID == 0)) || { echo "run as root: the chroot's build runs in namespaces of its own" >&2; exit 1; }
"$source/scripts/install-deps.sh" chroot
section() { printf '\n==== %s ====\n' "$1"; }

name=$(sed -n 's/^Source: //p' debian/control)
version=$(sed -n '1s/^[^ ]* (\([^-)]*\)-.*/\1/p' debian/changelog)
# The names in Build-Depends (the first of any alternatives; the versions are bookworm's).
depends=$(sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://;/^[A-Z]/d;p}' debian/control |
          tr ',' '\n' | sed 's/|.*//;s/(.*)//;s/\[.*\]//;s/[[:space:]]//g' | grep . | paste -sd, -)

rm -rf "$work"
mkdir -p "$work/out"
section "mmdebstrap bookworm: build-essential and $depends"
start=$SECONDS
mmdebstrap --variant=buildd --include="$depends" bookworm "$work/chroot.tar" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -20 "$work/mmdebstrap.log"; exit 1; }
echo "chroot tarball: $(du -h "$work/chroot.tar" | cut -f1), $((SECONDS - start)) s"

root=$work/root
mkdir "$root"
tar -C "$root" -xf "$work/chroot.tar"
tree=/build/$name-$version
mkdir -p "$root$tree"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$root$tree" -xf -

section "dpkg-buildpackage -b in the chroot, offline"
start=$SECONDS
unshare --net --mount --pid --fork --mount-proc="$root/proc" chroot "$root" /bin/sh -euc "
  echo \"network interfaces: \$(sed -n 's/^ *\([a-z0-9]*\):.*/\1/p' /proc/net/dev | paste -sd' ')\"
  cd $tree
  dpkg-checkbuilddeps
  dpkg-buildpackage -us -uc -b -J\$(nproc)" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
head -1 "$work/build.log"
echo "dpkg-buildpackage: $((SECONDS - start)) s"
cp "$root/build"/*.deb "$root/build"/*.changes "$root/build"/*.buildinfo "$work/out/"
(cd "$work/out" && ls -l -- *.deb)

section "lintian --pedantic --display-info"
changes=$(ls "$work/out"/*.changes)
lintian --pedantic --display-info --fail-on error,warning,info,pedantic --tag-display-limit 0 "$changes"
echo "lintian: no tag; overridden, with the reasons in debian/*.lintian-overrides:"
lintian --pedantic --display-info --show-overrides --tag-display-limit 0 "$changes" | grep '^O:' || true

section "autopkgtest in a fresh copy of the chroot"
# autopkgtest's chroot server, in a mount and process namespace of its own: the testbed's /proc,
# and the further JDKs bound in beside its own, vanish with it. The testbed gets apt-utils from
# the mirror, for the local archive autopkgtest installs the packages from.
testbed=$work/testbed
mkdir "$testbed"
tar -C "$testbed" -xf "$work/chroot.tar"
mounts=""
for home in "$@"; do
  mkdir -p "$testbed$home"
  mounts+="mount --bind '$home' '$testbed$home'; "
done
status=0
unshare --mount --pid --fork --mount-proc="$testbed/proc" sh -euc "$mounts
  autopkgtest --output-dir '$work/autopkgtest' --setup-commands 'apt-get update -q && apt-get install -y -q apt-utils' \\
    '$work/out'/*.deb '$source' -- chroot '$testbed'" \
  >"$work/autopkgtest.log" 2>&1 || status=$?
grep -E '^== |as expected$|^installed: ' "$work/autopkgtest/installed-stdout" 2>/dev/null || true
grep -E '^installed +(PASS|FAIL)|^autopkgtest.*(ERROR|tests? .*)' "$work/autopkgtest.log" || true
((status == 0)) || { tail -20 "$work/autopkgtest.log"; echo "autopkgtest: exit $status (the log: $work/autopkgtest.log)"; exit 1; }
rm -rf "$testbed"
rm -rf "$root"
echo "chroot build, lintian and autopkgtest passed; the packages are in $work/out"
