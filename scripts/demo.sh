#!/bin/sh
# Runs the demo workload from a build folder under the agent, with the companion writing the
# HTML page of the run, and names the page at the end. scripts/run-demo.sh builds and runs this;
# the demo tests run it from build/.
# Usage: scripts/demo.sh BUILD [seconds] [reports]
# Environment: DEMO_JAVA, the java to run (default: the build's JDK).
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BUILD [seconds] [reports]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift

java="${DEMO_JAVA:-$(sed -n 's/^Java_JAVA_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")}"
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
