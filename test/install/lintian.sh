#!/usr/bin/env bash
# Debian's lintian on the .deb that cpack made: any error or warning fails. The overrides the
# package ships are printed with their reasons (lintian's --show-overrides would count them as
# failures).
#   lintian.sh LINTIAN PACKAGE_PREFIX     (the .deb is PACKAGE_PREFIX<arch>.deb)
set -euo pipefail
lintian=$1 prefix=$2
command -v "$lintian" >/dev/null || { echo "FAIL: no lintian (scripts/install-deps.sh test installs it)" >&2; exit 1; }
shopt -s nullglob
debs=("$prefix"*.deb)
((${#debs[@]} == 1)) || { echo "FAIL: want one ${prefix}*.deb, found ${#debs[@]}" >&2; exit 1; }
echo "lintian $("$lintian" --version) on ${debs[0]}"
echo "overrides in the package:"
dpkg-deb --fsys-tarfile "${debs[0]}" | tar -xOf - --wildcards './usr/share/lintian/overrides/*'
"$lintian" --fail-on error,warning --tag-display-limit 0 "${debs[0]}"
echo "lintian: no error and no warning"
