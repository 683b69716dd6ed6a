#!/bin/sh
# Builds the agent and the Java side (the release preset: no test toolchain) and runs the demo
# workload under the agent. Installs only what that needs: CMake, g++ and a JDK.
# Usage: scripts/run-demo.sh [seconds] [reports]     Environment: JAVA_HOME picks the JDK.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-release"

"$root/scripts/install-deps.sh" build

cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target jvmprof_demo -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

java="$(sed -n 's/^Java_JAVA_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")"
[ -x "$java" ] || java=java
flags=""
# JDK 22 and later warn about System.load unless native access is granted.
if "$java" --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1; then
  flags="--enable-native-access=ALL-UNNAMED"
fi
# shellcheck disable=SC2086
exec "$java" -Xmx256m $flags -agentpath:"$build/src/libJvmProfAgent.so" \
  -cp "$build/java/jvmprof-demo.jar:$build/java/jvmprof.jar" com.tarvik.ov.qrn.server.jvmpi.demo.Demo "$@"
