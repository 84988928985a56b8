#!/usr/bin/env bash
# Builds filecourier twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite in each build
# (with the Postfix cases, the schema, manual page and scheduling checks).
# Then runs the benchmark's 1 MiB smoke run on the plain build, builds the
# Debian package from it, installs it, runs it
# and removes it, and runs each fuzz target for 20 s. Prints how long each
# stage took.
#
# With --quick, only builds the plain build and runs its unit tests (the
# cases that start no program and no mail server): the inner loop.
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs a stage (its name, then the command) and prints its duration.
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== $name took $((SECONDS - start)) s"
}

# The plain build fails on any warning; the sanitizer build is judged by its
# tests alone.
build() {
  local sanitize=OFF werror=ON
  [ "$1" = build-asan ] && sanitize=ON werror=OFF
  cmake -S . -B "$1" -G Ninja -DFILECOURIER_SANITIZE="$sanitize" -DFILECOURIER_WERROR="$werror" >/dev/null
  cmake --build "$1"
}

if [ "${1:-}" = --quick ]; then
  stage "build: build" build build
  stage "build: unit tests" ctest --test-dir build -L unit --output-on-failure -j2 --timeout 60
  exit 0
fi

stage "install" bash scripts/install-deps.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for variant in build build-asan; do
  stage "$variant: build" build "$variant"
  stage "$variant: tests" ctest --test-dir "$variant" --output-on-failure -j2 --timeout 300
done

# The benchmark's smoke run: every program's message arrives whole; no
# timing is judged.
stage "benchmark smoke run" bash bench/compare.sh --quick --build build
stage "package" bash scripts/package-test.sh build
# Every libFuzzer target for a bounded time, with ASan and UBSan.
stage "fuzz" bash scripts/fuzz.sh 20
