#!/usr/bin/env bash
# Installs the delta tools bench_delta measures paks against: xdelta3, zstd
# (its --patch-from) and rdiff (librsync's tool), Debian's packages.
set -euo pipefail
need=()
command -v xdelta3 >/dev/null || need+=(xdelta3)
command -v zstd >/dev/null || need+=(zstd)
command -v rdiff >/dev/null || need+=(rdiff)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${need[@]}"
fi
xdelta3 -V 2>&1 | head -n 1
zstd --version
rdiff --version | head -n 1
