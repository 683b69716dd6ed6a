#!/usr/bin/env bash
# Builds the Debian packages again from another copy of the sources, under another path and
# another umask, and compares each .deb with the first build's byte for byte.
#   debian-reproduce.sh SOURCE FIRST_WORK SECOND_WORK NAME VERSION
set -euo pipefail
source=$1 first=$2 second=$3 name=$4 version=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
shopt -s nullglob
debs=("$first"/*.deb)
((${#debs[@]} > 0)) || fail "no first build's packages in $first"
if [[ $(umask) == 0022 ]]; then other=0002; else other=0022; fi
bash "$(dirname "$0")/debian-build.sh" "$source" "$second/elsewhere" "$name" "$version" "$other"
for deb in "${debs[@]}"; do
  again=$second/elsewhere/$(basename "$deb")
  [[ -f $again ]] || fail "the second build made no $(basename "$deb")"
  cmp "$deb" "$again" || fail "$(basename "$deb") differs between two builds of the same sources"
  echo "same bytes: $(basename "$deb") ($(stat -c %s "$deb") bytes, sha256 $(sha256sum <"$deb" | cut -c1-16))"
done
((${#debs[@]} == $(ls "$second/elsewhere"/*.deb | wc -l))) || fail "the second build made other packages: $(ls "$second/elsewhere")"
rm -rf "$second"
