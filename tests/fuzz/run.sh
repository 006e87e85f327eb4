#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer through CMake
# (QUILLON_FUZZ=ON) in a build directory of its own (build-fuzz, or
# $FUZZ_BUILD_DIR), then runs each for a bounded time ($FUZZ_SECONDS each,
# default 45).  The targets are those tests/fuzz/CMakeLists.txt declares; the
# configure step lists them in <build>/fuzz-targets.txt.
#
# Each target keeps its corpus in <build>/corpus/<name>, seeded from
# tests/fuzz/corpus/<name> when that exists; a crashing input is left as
# <build>/<name>-crash-*.  Exits nonzero when the build fails or any target
# finds a fault; the others still run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
secs="${FUZZ_SECONDS:-45}"
jobs="${FUZZ_JOBS:-$(nproc)}"

CC="${FUZZ_CC:-clang}" CXX="${FUZZ_CXX:-clang++}" \
  cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_FUZZ=ON \
  -DQUILLON_BENCH=OFF -DQUILLON_MANPAGES=OFF >/dev/null
list="$out/fuzz-targets.txt"
if [ ! -s "$list" ]; then
  echo "fuzz: no fuzz targets listed in $list" >&2
  exit 1
fi
mapfile -t targets < <(cut -d' ' -f1 "$list")
cmake --build "$out" -j"$jobs" --target "${targets[@]}"

status=0
while read -r name path; do
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/tests/fuzz/corpus/$name" ] && seeds=("$root/tests/fuzz/corpus/$name")
  echo "=== $name (${secs}s)"
  # -close_fd_mask=2 silences the targets' own error lines; libFuzzer and the
  # sanitizers keep reporting on a duplicate of standard error.  timeout(1)
  # is a guard in case the target hangs past libFuzzer's own limit.  The
  # whole report goes to <build>/<name>.log; what is printed is its summary,
  # or its end when the target failed.
  log="$out/$name.log"
  if (cd "$out" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    timeout --kill-after=10 $((secs + 120)) "$path" -max_total_time="$secs" -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$out/$name-" "$corpus" "${seeds[@]}") >"$log" 2>&1; then
    grep -E '^(Done |stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    tail -n 60 "$log"
    echo "fuzz: $name failed; see $log and $out/$name-*" >&2
    status=1
  fi
done <"$list"
exit $status
