#!/bin/sh
# Builds the agent and the Java side (the release preset: no test toolchain) and runs the demo
# workload under the agent (scripts/demo.sh), with the companion writing the HTML page of the
# run. Installs only what that needs: scripts/install-deps.sh's build group.
# Usage: scripts/run-demo.sh [seconds] [reports]     Environment: JAVA_HOME picks the JDK.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh" build

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target jvmprof_demo jvmprof_agent -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
exec "$root/scripts/demo.sh" "$root/build-release" "$@"
