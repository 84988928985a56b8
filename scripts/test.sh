#!/usr/bin/env bash
# Builds filecourier twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite in each build
# (with the Postfix cases, the schema, manual page and scheduling checks).
# Then builds the Debian package from the plain build, installs it, runs it
# and removes it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for variant in build build-asan; do
  sanitize=OFF
  [ "$variant" = build-asan ] && sanitize=ON
  cmake -S . -B "$variant" -G Ninja -DFILECOURIER_SANITIZE="$sanitize" >/dev/null
  cmake --build "$variant"
  ctest --test-dir "$variant" --output-on-failure -j2 --timeout 300
done

bash scripts/package-test.sh build
