#!/bin/bash
# Times filecourier beside curl's MIME upload and `base64 -w 76 FILE >
# /dev/null` on the same random files (0 B, 1 MiB, 64 MiB, 512 MiB; 512 MiB
# also over implicit TLS and STARTTLS; 10,000 files of 1 KiB beside one of
# 10 MiB), each mailed to our discarding SMTP sink on 127.0.0.1, and prints
# one table of medians, spread, MiB/s, peak RSS, CPU seconds and ratios, and
# what the system calls each of the small files needs take alone.
# Every program's message is decoded and checked by SHA-256 before timing.
#
#   bash bench/compare.sh [--quick] [--sizes 0,1M,64M,512M] [--runs N] [--build DIR]
#   bash bench/compare.sh --scaling [--runs N] [--build DIR]
#
# --scaling prints instead what a file costs as folders grow (1,000 to
# 100,000 files, with and without a journal; see bench/compare.py).
#
# It builds a Release build in build-bench first, unless --build names a
# build folder to use as it is. --quick is a smoke run of seconds (1 MiB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ -z "$build" ]; then
  build=$root/build-bench
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target filecourier smtp_sink file_calls >/dev/null
fi
exec /usr/bin/python3 "$root/bench/compare.py" --build "$build" "${args[@]}"
