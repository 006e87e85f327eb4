#!/bin/sh
# install_test.sh BUILD_DIR SOURCE_FILE - installs the optionc component of
# the build into a temporary prefix, builds c_consumer.c against the
# installed header and library the ordinary ways (pkg-config with the C
# compiler, and a CMake project using find_package(optionc)), and runs both.
# Exits nonzero on the first failure; removes the prefix at the end.
set -eu
build=$1
src=$2
tmp=$(mktemp -d /tmp/optionc-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --component optionc --prefix "$tmp/prefix" >/dev/null
libdir=$(ls -d "$tmp"/prefix/lib*/pkgconfig | head -n 1)
export PKG_CONFIG_PATH="$libdir"
cc -std=c99 -Wall -Werror -o "$tmp/consumer" "$src" $(pkg-config --define-variable=prefix="$tmp/prefix" --cflags --libs optionc)
LD_LIBRARY_PATH="$(dirname "$libdir")" "$tmp/consumer" "$tmp/mf1"

mkdir "$tmp/proj"
cp "$src" "$tmp/proj/c_consumer.c"
cat > "$tmp/proj/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(optionc REQUIRED)
add_executable(consumer c_consumer.c)
target_link_libraries(consumer PRIVATE optionc::optionc)
CM
cmake -S "$tmp/proj" -B "$tmp/proj/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/proj/build" >/dev/null
"$tmp/proj/build/consumer" "$tmp/mf2"
