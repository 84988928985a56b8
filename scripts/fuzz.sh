#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan and UBSan) in
# build-fuzz/ and runs each for SECONDS (default 20) on a copy of its seed
# corpus. Prints the executions per target; fails on any crash, leak,
# sanitizer report or time-out. A finding is left in build-fuzz/findings/.
#   usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
# libstdc++'s std::expected needs a clang that supports C++20 concepts in
# full: clang 19 does, clang 14 does not.
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for c in clang++-19 clang++-18 clang++-17; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
[ -n "$cxx" ] || { echo "fuzz.sh: no clang++ 17 or later found (install clang-19 and libclang-rt-19-dev)" >&2; exit 1; }

CXX=$cxx cmake -S . -B build-fuzz -G Ninja -DFILECOURIER_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build build-fuzz --target fuzzers >build-fuzz/build.log 2>&1; then
  tail -40 build-fuzz/build.log >&2
  exit 1
fi

findings=build-fuzz/findings
work=build-fuzz/corpus
mkdir -p "$findings"
status=0
total=0
for source in fuzz/*_fuzzer.cc; do
  name=$(basename "$source" .cc)
  target=${name%_fuzzer}
  rm -rf "${work:?}/$target"
  mkdir -p "$work/$target"
  log=build-fuzz/$name.log
  # New inputs go to the work copy; the seed corpus is read only.
  if build-fuzz/fuzz/$name -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$target-" \
      "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs=${runs:-0}
  total=$((total + runs))
  printf '%-14s %12s executions  %s\n' "$target" "$runs" "$result"
  if [ "$result" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20 >&2 || true
  fi
done
printf '%-14s %12s executions\n' total "$total"
exit $status
