#!/bin/sh
# Builds the agent and the Java side (the release preset: no test toolchain) and runs the demo
# workload under the agent (scripts/demo.sh), with the companion writing the HTML page of the
# run. Installs only what that needs: scripts/install-deps.sh's build group.
# Usage: scripts/run-demo.sh [seconds] [reports]
# Environment: JAVA_HOME picks the JDK that builds (at the first configure) and runs the demo.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh" build

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target jvmprof_demo jvmprof_agent -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
# The demo runs on JAVA_HOME's java when it names a JDK, whichever one build-release was configured with.
if [ -n "${JAVA_HOME-}" ] && [ -x "$JAVA_HOME/bin/java" ]; then
  DEMO_JAVA="$JAVA_HOME/bin/java"
  export DEMO_JAVA
fi
exec "$root/scripts/demo.sh" "$root/build-release" "$@"
