#!/usr/bin/env bash
# Installs from Debian's packages what the build, the demo and the tests need, when missing.
#   scripts/install-deps.sh [GROUP...]    groups: build (the library, the jars, the demo),
#                                         test (what the default, sanitizer, aarch64 and fuzz workflows add),
#                                         package (what the package workflow adds: the Debian packages and their tests),
#                                         bench (what scripts/run-bench.sh uses),
#                                         chroot (what scripts/debian-chroot.sh uses); default: build, test, package
set -euo pipefail

# One line per need: group, how to see that it is there, and the packages that bring it.
# The check is cmd:NAME (a command on the path), file:PATTERN (a file, globs allowed), or - (the packages
# themselves are installed). To add a need, add a line.
needs=(
  "build  cmd:cmake                                   cmake"
  "build  cmd:g++                                     g++"
  "build  cmd:javac                                   default-jdk-headless"
  "test   file:/usr/include/gtest/gtest.h             libgtest-dev"
  "test   file:/usr/include/gmock/gmock.h             libgmock-dev"
  "test   file:/usr/include/benchmark/benchmark.h     libbenchmark-dev"
  "test   cmd:clang++                                 clang"
  "test   cmd:clang-tidy                              clang-tidy"
  "test   file:/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a  libclang-rt-14-dev"
  "build  cmd:dpkg-buildflags                         dpkg-dev"
  "package cmd:file                                  file"
  "package cmd:dpkg-buildpackage                     dpkg-dev"
  "package cmd:lintian                               lintian"
  "package cmd:dh                                    debhelper"
  "package cmd:jh_installlibs                        javahelper"
  "package file:/usr/lib/jvm/default-java/bin/javac  default-jdk-headless"
  "chroot cmd:mmdebstrap                              mmdebstrap"
  "chroot cmd:autopkgtest                             autopkgtest"
  "chroot cmd:lintian                                 lintian"
  "test   cmd:aarch64-linux-gnu-g++                   g++-aarch64-linux-gnu"
  "test   cmd:qemu-aarch64                            qemu-user"
  "test   file:/usr/share/java/junit-platform-console-standalone.jar  junit5"
  "test   file:/usr/share/tomcat10/bin/catalina.sh  tomcat10"
  "test   cmd:promtool                                prometheus"
  "test   cmd:chromium                                chromium"
  "test   cmd:wrk                                     wrk"
  "test   cmd:curl                                    curl"
  "bench  file:/usr/include/benchmark/benchmark.h     libbenchmark-dev"
  "bench  cmd:valgrind                                valgrind"
  "bench  cmd:taskset                                 util-linux"
  "bench  cmd:python3                                 python3"
  "bench  file:/usr/share/jetty9/start.jar            jetty9"
  "bench  cmd:wrk                                     wrk"
  "bench  cmd:perf                                    linux-perf"
)

groups=("$@")
((${#groups[@]})) || groups=(build test package)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
present() {
  local check=$1; shift
  case $check in
    cmd:*) command -v "${check#cmd:}" >/dev/null ;;
    file:*) compgen -G "${check#file:}" >/dev/null ;;
    -) for p in "$@"; do installed "$p" || return 1; done ;;
  esac
}

missing=()
for line in "${needs[@]}"; do
  read -r group check packages <<<"$line"
  [[ " ${groups[*]} " == *" $group "* ]] || continue
  read -r -a list <<<"$packages"
  present "$check" "${list[@]}" || missing+=("${list[@]}")
done
((${#missing[@]})) || exit 0

echo "installing: ${missing[*]}"
sudo=
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "missing packages: ${missing[*]} (install them, or run this as root)" >&2; exit 1; }
  sudo=sudo
fi
# Another apt run may hold the lock for a while: wait for it rather than fail.
$sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}"
