#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzz smoke runs and the
# Windows leg need. Idempotent; run as root on Debian 12.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

apt-get update -qq

apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  clang libclang-rt-14-dev \
  googletest libgtest-dev libbenchmark-dev \
  zlib1g-dev \
  g++-mingw-w64-i686 mingw-w64-i686-dev libz-mingw-w64-dev \
  g++-mingw-w64-x86-64 wine64 \
  wine wine32:i386 \
  ncompress libphysfs-dev libinih-dev qpdf python3 \
  locales >/dev/null

echo "setup.sh: packages installed"
