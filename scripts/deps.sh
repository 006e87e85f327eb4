#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing.  Sourced or run by the demo and the test command.
set -euo pipefail
packages=(cmake make g++ clang pkg-config libgtest-dev libgmock-dev nlohmann-json3-dev libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
