#!/usr/bin/env bash
# Debian's lintian on the .changes of the Debian packages, pedantic and with its info tags: any
# tag that is not overridden fails. The overrides are printed with their reasons.
#   lintian.sh LINTIAN CHANGES
set -euo pipefail
lintian=$1 changes=$2
command -v "$lintian" >/dev/null || { echo "FAIL: no lintian (scripts/install-deps.sh test installs it)" >&2; exit 1; }
[[ -f $changes ]] || { echo "FAIL: no $changes" >&2; exit 1; }
echo "lintian $("$lintian" --version) on $changes"
echo "overrides in debian/:"
grep -h . "$(dirname "$0")"/../../debian/*.lintian-overrides
"$lintian" --pedantic --display-info --fail-on error,warning,info,pedantic --tag-display-limit 0 "$changes"
echo "lintian --pedantic --display-info: no tag"
