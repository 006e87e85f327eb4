#!/usr/bin/env bash
# Builds the put_ascii fuzz target with clang and libFuzzer in its own build
# directory (build-fuzz, or $FUZZ_BUILD_DIR) and runs it for a bounded time
# ($FUZZ_SECONDS, default 60).  Needs only the conversion and diagnostics
# sources, so it works from a clean checkout.  Exits nonzero when the build
# fails or the fuzzer finds a crash; the crashing input is left in the build
# directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
secs="${FUZZ_SECONDS:-60}"
mkdir -p "$out/corpus"
CXX="${FUZZ_CXX:-clang++}"
"$CXX" -std=c++20 -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root" \
  "$root/tests/fuzz/fuzz_put_ascii.cpp" "$root/capture/ascc.cpp" "$root/driver/diag.cpp" \
  -o "$out/fuzz_put_ascii"
cd "$out"
# -close_fd_mask=2 silences the conversion's own error lines; libFuzzer and
# the sanitizers keep reporting on a duplicate of standard error.
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
  ./fuzz_put_ascii -max_total_time="$secs" -close_fd_mask=2 -print_final_stats=1 \
  -artifact_prefix="$out/" corpus
