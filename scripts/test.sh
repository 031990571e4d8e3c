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
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout "${TORV_TEST_TIMEOUT:-600}" \
    ${ctest_repeat:+--repeat "$ctest_repeat"}) || return 1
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

# Windows leg: the product's 32-bit build, cross-built with MinGW-w64 (every
# warning an error), runs the whole suite under 32-bit Wine in a fresh 64-bit
# prefix, made and removed here. Where the kernel cannot run 32-bit x86 code
# and no binfmt_misc entry does it, the leg runs again inside a private user
# namespace with QEMU's user-mode emulator registered there.
wine_leg() {
  local mode tmp status=0 xvfb_pid=""
  mode=$(i386_mode) || return 1
  if [ "$mode" = none ]; then
    if [ -n "${TORV_I386_NAMESPACE:-}" ]; then
      echo "=== leg wine: 32-bit programs do not run even with qemu-i386 registered"; return 1
    fi
    echo "=== leg wine: 32-bit programs do not run here; again in a user namespace with qemu-i386"
    TORV_I386_NAMESPACE=1 unshare --user --map-root-user --mount -- \
      bash "$root/scripts/i386.sh" emulate bash "$root/scripts/test.sh" wine
    return
  fi
  echo "=== leg wine: 32-bit programs run $(i386_describe)"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/torv-wine.XXXXXX")
  # An interrupted run must not leave the persistent Wine server or the X server behind.
  trap 'WINEPREFIX=$tmp/prefix wineserver -k >/dev/null 2>&1; stop_xvfb "$xvfb_pid"; rm -rf "$tmp"' \
    EXIT INT TERM
  # The dialog tests show real windows: a private X server for the leg.
  xvfb_pid=$(start_xvfb "$tmp") || { echo "=== leg wine: Xvfb did not start"; return 1; }
  (
    export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export DISPLAY=:$(head -n 1 "$tmp/display")
    # The emulator translates every new process afresh: the tests that start
    # hundreds of programs take several times as long.
    if [ "$mode" = emulated ]; then export TORV_TEST_TIMEOUT=${TORV_TEST_TIMEOUT:-1800}; fi
    wine --version >/dev/null 2>&1 || { echo "=== leg wine: 32-bit Wine does not start"; exit 1; }
    wine_prepare wine || exit 1
    # Wine's process teardown now and then crashes a test program after it
    # has reported every test passed; a second run of a failed test tells
    # such a crash from a real failure, and both runs stay in the log.
    ctest_repeat=until-pass:2
    ctest_leg wine -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ) || status=1
  WINEPREFIX=$tmp/prefix wineserver -k >/dev/null 2>&1 || true
  stop_xvfb "$xvfb_pid"
  rm -rf "$tmp"
  trap - EXIT INT TERM
  return $status
}

# Starts Xvfb on a free display, whose number it writes to DIR/display;
# prints the server's process id.
start_xvfb() {
  local dir=$1 i
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 </dev/null &
  local pid=$!
  for i in $(seq 1 100); do
    [ -s "$dir/display" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  return 1
}

stop_xvfb() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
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

# shellcheck source=scripts/i386.sh
. "$root/scripts/i386.sh"
selected=("$@")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The legs. Adding one is one line here.
run native ctest_leg native -DCMAKE_BUILD_TYPE=RelWithDebInfo
run asan   ctest_leg asan   -DCMAKE_BUILD_TYPE=Debug -DTORV_SANITIZE=ON
run fuzz   fuzz_leg
run wine   wine_leg

# The wine leg run again inside a namespace leaves the summary to its caller.
[ -z "${TORV_I386_NAMESPACE:-}" ] || { [ ${#failed[@]} -eq 0 ]; exit; }
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED legs: ${failed[*]}"
  exit 1
fi
echo "all legs passed"
