#!/usr/bin/env bash
# Copies the sources (without their build folders and .git) into WORK/src, configures, builds
# and packages them again in the same folder relative to them, with the same settings, the same
# SOURCE_DATE_EPOCH and another umask, and compares the tarball with the first build's byte for byte.
#   reproduce.sh SOURCE BINARY_IN_SOURCE WORK PACKAGE_DIR EPOCH -DNAME=VALUE...
set -euo pipefail
source=$1 binary=$2 work=$3 packages=$4 epoch=$5
shift 5
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"  # kept on failure, for a look
mkdir -p "$work/src"
tar -C "$source" --exclude=./.git --exclude="./$binary" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
copy=$work/src/$binary
export SOURCE_DATE_EPOCH=$epoch
# Another umask than the first build's, which must not show in the packages either.
if [[ $(umask) == 0022 ]]; then umask 0002; else umask 0022; fi
cmake -S "$work/src" -B "$copy" "$@" >"$work/configure.log" || fail "configure: $(tail -20 "$work/configure.log")"
cmake --build "$copy" >"$work/build.log" || fail "build: $(tail -40 "$work/build.log")"
(cd "$copy" && cpack -G TGZ >"$work/cpack.log") || fail "cpack: $(tail -20 "$work/cpack.log")"

shopt -s nullglob
first=("$packages"/*.tar.gz)
((${#first[@]} == 1)) || fail "want the first build's .tar.gz in $packages, found: ${first[*]}"
for p in "${first[@]}"; do
  again=$copy/packages/$(basename "$p")
  [[ -f $again ]] || fail "the second build made no $(basename "$p"): $(ls "$copy/packages")"
  cmp "$p" "$again" || fail "$(basename "$p") differs between two builds of the same sources"
  echo "same bytes: $(basename "$p") ($(stat -c %s "$p") bytes, sha256 $(sha256sum <"$p" | cut -c1-16))"
done
rm -rf "$work"  # kept on failure, for a look
