#!/usr/bin/env bash
# Builds filecourier twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite in each build
# (with the Postfix cases, the schema, manual page and scheduling checks).
# Then runs the benchmark's 1 MiB smoke run on the plain build, builds the
# Debian package from it, installs it, runs it
# and removes it, and runs each fuzz target for 20 s. Prints how long each
# stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs a stage (its name, then the command) and prints its duration.
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== $name took $((SECONDS - start)) s"
}

build() {
  local sanitize=OFF
  [ "$1" = build-asan ] && sanitize=ON
  cmake -S . -B "$1" -G Ninja -DFILECOURIER_SANITIZE="$sanitize" >/dev/null
  cmake --build "$1"
}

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
