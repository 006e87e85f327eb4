#!/usr/bin/env bash
# Installs the Debian packages that the build and every test need, only those
# that are missing.  Run by the demo and the CI script; on a fresh Debian 12
# machine it is all that is needed before a build.
set -euo pipefail
packages=(
  # build
  cmake make g++ clang pkg-config
  # libraries: JSON (fwlog, mfutil), NATS (mfbridge), systemd notify
  # (quillon), PostgreSQL client and fast JSON reading (mfapply)
  nlohmann-json3-dev libnats-dev libsystemd-dev libpq-dev libsimdjson-dev
  # tests and fuzzing: GoogleTest, libFuzzer's runtime, a NATS server for the
  # bridge tests, a PostgreSQL server for the mfapply tests, the Python
  # binding's build and tests (and the JSON schema checks of its tests),
  # stress-ng to run the suite beside a loaded machine
  libgtest-dev libgmock-dev libclang-rt-14-dev nats-server postgresql
  python3-dev python3-cffi python3-pytest python3-jsonschema stress-ng
  # man pages (go-md2man) and their rendering check (groff, man-db);
  # the Debian packages (dpkg-buildpackage over debian/: build-essential,
  # debhelper, dh-python) and their checks (file, lintian, hardening-check
  # of devscripts, binutils' readelf); the Python package's pip builds
  # (pip, venv, setuptools, and wheel as a wheel file for an interpreter
  # that lacks it)
  go-md2man groff man-db dpkg-dev binutils file lintian
  build-essential debhelper dh-python devscripts
  python3-pip python3-venv python3-setuptools python3-wheel python3-wheel-whl
  # the units run under their sandboxes without systemd (tests/install)
  libseccomp-dev
)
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
