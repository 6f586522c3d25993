#!/usr/bin/env bash
# Builds the parser fuzz targets (clang 14 with libFuzzer, AddressSanitizer and UBSan, in
# build-fuzz/) and runs each for a bounded time, then prints one line per target: executions,
# new corpus entries and findings. Run as root: each target runs in a private mount namespace.
#
#   scripts/fuzz.sh [seconds-per-target] [target ...]
#
# New corpus entries are kept in build-fuzz/run/<target>/corpus (the committed seeds in
# tests/fuzz/corpus/<target> are read, never written); findings (crash, leak, timeout, out of
# memory) are written to build-fuzz/run/<target>/artifacts. A finding is fixed by committing its
# file to tests/fuzz/crashes/<target>/, where the replay test runs it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
scripts/install-deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOXN_FUZZ=ON -DBUILD_TESTING=OFF -DOXN_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)"

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

count() { find "$1" -maxdepth 1 -type f | wc -l; }

status=0
rows=()
for t in "${targets[@]}"; do
  exe=build-fuzz/tests/fuzz/fuzz_$t
  run=build-fuzz/run/$t
  mkdir -p "$run/corpus" "$run/artifacts"
  before=$(count "$run/corpus")
  found_before=$(count "$run/artifacts")
  echo "== $t (${seconds}s)"
  rc=0
  "$exe" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$run/artifacts/" "$run/corpus" "tests/fuzz/corpus/$t" >"$run/log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -n 1)
  new=$(($(count "$run/corpus") - before))
  findings=$(($(count "$run/artifacts") - found_before))
  if ((rc != 0 || findings > 0)); then
    status=1
    grep -m 3 -E 'ERROR|property violated|SUMMARY' "$run/log" || true
  fi
  rows+=("$(printf '%-16s %12s %12s %9s' "$t" "${execs:-?}" "$new" "$findings")")
done

echo
printf '%-16s %12s %12s %9s\n' target executions new-corpus findings
printf '%s\n' "${rows[@]}"
exit $status
