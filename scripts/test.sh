#!/usr/bin/env bash
# Builds and runs the whole test suite in every leg: native, sanitizers, and
# the others listed at the bottom. Exits non-zero when any leg fails.
# Usage: scripts/test.sh [LEG...]   (no argument runs every leg)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
failed=()

# A leg: configure into build/NAME with the given CMake arguments, build,
# then run CTest. Extra per-leg work goes into a function named after it.
ctest_leg() {
  local name=$1; shift
  local dir=$root/build/$name
  echo "=== leg $name: configure"
  cmake -S "$root" -B "$dir" -G Ninja -DTORV_TESTS=ON -DTORV_FAULT_SEAM=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  echo "=== leg $name: build"
  cmake --build "$dir" -j "$jobs" || return 1
  echo "=== leg $name: test"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600) || return 1
  if declare -F "after_$name" >/dev/null; then "after_$name" "$dir" || return 1; fi
}

# Fuzz smoke: every libFuzzer target for FUZZ_SECONDS (default 30) over its
# seed corpus; new inputs go to a scratch corpus inside the build folder.
fuzz_leg() {
  local dir=$root/build/fuzz
  echo "=== leg fuzz: configure"
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DTORV_TESTS=OFF -DTORV_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" || return 1
  local bin name count=0
  for bin in "$dir"/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin"); name=${name#fuzz_}
    mkdir -p "$dir/scratch/$name" "$root/fuzz/corpus/$name"
    echo "=== leg fuzz: $name for ${FUZZ_SECONDS:-30}s"
    "$bin" -max_total_time="${FUZZ_SECONDS:-30}" -print_final_stats=0 -close_fd_mask=1 \
      -artifact_prefix="$dir/crash-$name-" \
      "$dir/scratch/$name" "$root/fuzz/corpus/$name" >"$dir/$name.log" 2>&1 \
      || { tail -n 60 "$dir/$name.log"; return 1; }
    count=$((count + 1))
  done
  [ "$count" -gt 0 ] || { echo "no fuzz target was built"; return 1; }
  echo "=== leg fuzz: $count targets clean"
}

# Windows leg: the whole suite cross-built with MinGW-w64 and run under Wine
# in a fresh prefix, made and removed here. The product is 32-bit; where the
# kernel cannot start the 32-bit Wine loader (no IA-32 support), the 32-bit
# build is still compiled with every warning an error, and the suite runs as a
# 64-bit build under 64-bit Wine instead.
wine_leg() {
  local tmp status=0
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/torv-wine.XXXXXX")
  # An interrupted run must not leave the persistent Wine server behind.
  trap 'WINEPREFIX=$tmp/prefix wineserver -k >/dev/null 2>&1; rm -rf "$tmp"' EXIT INT TERM
  (
    export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    local cross=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    if wine --version >/dev/null 2>&1; then
      wine_prepare wine || exit 1
      ctest_leg wine -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" "${cross[@]}"
    else
      echo "=== leg wine: 32-bit Wine cannot start here; 32-bit build only, tests under 64-bit Wine"
      local dir=$root/build/wine32
      cmake -S "$root" -B "$dir" -G Ninja -DTORV_TESTS=ON -DTORV_FAULT_SEAM=ON "${cross[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; exit 1; }
      cmake --build "$dir" -j "$jobs" || exit 1
      export TORV_WINE=/usr/lib/wine/wine64
      wine_prepare "$TORV_WINE" || exit 1
      ctest_leg wine64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" "${cross[@]}"
    fi
  ) || status=1
  WINEPREFIX=$tmp/prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
  trap - EXIT INT TERM
  return $status
}

# Makes the prefix with one Wine server that stays up for all the test
# programs. Wine's background processes start here, with output to
# /dev/null: started by the first test program they would hold CTest's pipe
# open after the program ends.
wine_prepare() {
  echo "=== leg wine: prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineserver -p || { echo "wineserver failed"; return 1; }
  "$1" wineboot -i >/dev/null 2>&1 </dev/null || { echo "wineboot failed"; return 1; }
}

run() {
  local name=$1
  if [ ${#selected[@]} -gt 0 ] && [[ ! " ${selected[*]} " =~ " $name " ]]; then return 0; fi
  shift
  mkdir -p "$root/build"
  if "$@"; then echo "=== leg $name: ok"; else echo "=== leg $name: FAILED"; failed+=("$name"); fi
}

selected=("$@")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The legs. Adding one is one line here.
run native ctest_leg native -DCMAKE_BUILD_TYPE=RelWithDebInfo
run asan   ctest_leg asan   -DCMAKE_BUILD_TYPE=Debug -DTORV_SANITIZE=ON
run fuzz   fuzz_leg
run wine   wine_leg

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED legs: ${failed[*]}"
  exit 1
fi
echo "all legs passed"
