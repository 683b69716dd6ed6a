#!/bin/sh
# Builds the agent and the Java side (the release preset: no test toolchain) and runs the demo
# workload under the agent, with the companion writing the HTML page of the run. Installs only
# what that needs: CMake, g++ and a JDK.
# Usage: scripts/run-demo.sh [seconds] [reports]     Environment: JAVA_HOME picks the JDK.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"

"$root/scripts/install-deps.sh" build

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target jvmprof_demo jvmprof_agent -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

java="$(sed -n 's/^Java_JAVA_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")"
[ -x "$java" ] || java=java
flags=""
# JDK 24 and later warn about System.load unless native access is granted.
if "$java" --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1; then
  flags="--enable-native-access=ALL-UNNAMED"
fi
page="$build/jvmprof-demo.html"
# shellcheck disable=SC2086
"$java" -Xmx256m $flags -agentpath:"$build/src/libJvmProfAgent.so" \
  -javaagent:"$build/java/agent/jvmprof-agent.jar=stats=all,html=$page" \
  -cp "$build/java/jvmprof-demo.jar:$build/java/jvmprof.jar" com.tarvik.ov.qrn.server.jvmpi.demo.Demo "$@"
echo "The page of this run: $page"
