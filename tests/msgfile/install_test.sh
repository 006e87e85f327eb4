#!/bin/sh
# install_test.sh BUILD_DIR SOURCE_FILE - installs the optionc component of
# the build into a temporary prefix, moves it to another, builds c_consumer.c
# against the installed header and library the ordinary ways (pkg-config
# with the C compiler, and a CMake project using find_package(optionc)), and
# runs both.
# Exits nonzero on the first failure; removes the prefix at the end.
set -eu
build=$1
src=$2
tmp=$(mktemp -d /tmp/optionc-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --component optionc --prefix "$tmp/first" >/dev/null
# The one public header, once, as <optionc.h>; nothing internal.
test -f "$tmp/first/include/optionc.h"
test "$(find "$tmp/first/include" -type f | wc -l)" -eq 1
# The pkg-config file finds its prefix from where it lies: the tree works
# after it is moved to another prefix.
mv "$tmp/first" "$tmp/prefix"
libdir=$(find "$tmp/prefix" -type d -name pkgconfig | head -n 1)
export PKG_CONFIG_PATH="$libdir"
incdir=$(pkg-config --variable=includedir optionc)
if [ "$(cd "$incdir" && pwd -P)" != "$(cd "$tmp/prefix/include" && pwd -P)" ]; then
  echo "pkg-config names $incdir, not the moved prefix" >&2
  exit 1
fi
cc -std=c99 -Wall -Werror -o "$tmp/consumer" "$src" $(pkg-config --cflags --libs optionc)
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
