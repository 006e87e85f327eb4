#!/usr/bin/env bash
# Builds the tree in every usual build type with g++ and clang, each with
# the test suite and the benchmarks on or off, warnings as errors
# (QUILLON_WERROR=ON).  Builds only; runs no test.  One line per cell:
#
#   gcc Release tests=ON bench=OFF: ok (73 s)
#   clang Debug tests=OFF bench=ON: FAILED at build (see DIR/build.log)
#
# MATRIX_DIR (default /tmp/quillon-matrix) holds one build folder per cell,
# removed when the cell builds; MATRIX_JOBS (default 8) the parallel jobs;
# MATRIX_COMPILERS and MATRIX_TYPES narrow the matrix.  Exits nonzero when a
# cell fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir=${MATRIX_DIR:-/tmp/quillon-matrix}
jobs=${MATRIX_JOBS:-8}
compilers=${MATRIX_COMPILERS:-gcc clang}
types=${MATRIX_TYPES:-Debug Release RelWithDebInfo MinSizeRel}
mkdir -p "$dir"
status=0
for cc in $compilers; do
  case $cc in
    gcc) c=gcc cxx=g++ ;;
    clang) c=clang cxx=clang++ ;;
    *) echo "unknown compiler $cc" >&2; exit 2 ;;
  esac
  for type in $types; do
    for tests in ON OFF; do
      for bench in ON OFF; do
        cell="$cc $type tests=$tests bench=$bench"
        out="$dir/$cc-$type-t$tests-b$bench"
        rm -rf "$out"
        mkdir -p "$out"
        start=$(date +%s)
        if ! CC=$c CXX=$cxx cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE="$type" \
          -DQUILLON_TESTS="$tests" -DQUILLON_BENCH="$bench" -DQUILLON_WERROR=ON \
          >"$out/configure.log" 2>&1; then
          echo "$cell: FAILED at configure (see $out/configure.log)"
          status=1
          continue
        fi
        if ! cmake --build "$out" -j"$jobs" >"$out/build.log" 2>&1; then
          echo "$cell: FAILED at build (see $out/build.log)"
          status=1
          continue
        fi
        echo "$cell: ok ($(($(date +%s) - start)) s)"
        rm -rf "$out"
      done
    done
  done
done
exit $status
