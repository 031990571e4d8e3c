#!/usr/bin/env bash
# The Windows half of the sample, run by scripts/sample.sh after its native
# half (which built paks into build/sample): cross-builds the 32-bit
# torvupd.exe, makes the update package from it with `paks mkupdate`, and
# runs it twice under Wine in a virtual X server, in a fresh prefix with a
# Chinese locale (ANSI code page 936) and TORVANE.INI in its Windows folder.
# A small clicker (xdotool) presses OK in the dialog and in the report; a
# screenshot of each is saved under sample/screenshots/ and its path printed.
# Where the kernel cannot run 32-bit programs it runs itself again in a user
# namespace with qemu-i386 registered there, as the Windows test leg does.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
sample=$root/sample
build=$root/build/sample-win32
paks=$root/build/sample/tools/paks
jobs=$(nproc 2>/dev/null || echo 2)
. "$root/scripts/i386.sh"
# shellcheck source=scripts/sample_check.sh
. "$root/scripts/sample_check.sh"

step() { printf '\n==> %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

[ -x "$paks" ] || { echo "sample_wine.sh: run scripts/sample.sh (it builds paks first)" >&2; exit 1; }
for tool in xdotool import; do
  command -v $tool >/dev/null || { echo "sample_wine.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

if [ "$(i386_mode)" = none ]; then
  if [ -n "${TORV_I386_NAMESPACE:-}" ]; then
    echo "sample_wine.sh: 32-bit programs do not run even with qemu-i386 registered" >&2
    exit 1
  fi
  step "32-bit programs do not run here: again in a user namespace with qemu-i386"
  exec env TORV_I386_NAMESPACE=1 unshare --user --map-root-user --mount -- \
    bash "$root/scripts/i386.sh" emulate bash "$0"
fi

step "Cross-building the Windows program (i686, Release) in build/sample-win32"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORV_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target torvupd -j "$jobs"

step "Building the Windows update package and a game folder for it"
win=$sample/windows-program
rm -rf "$win"
mkdir -p "$win/game" "$win/screenshots"
cd "$sample"
cp old/TORVANE.EXE old/TORVUPD.PAK "$win/game/"
show "$paks" mkupdate --updater "$build/app/torvupd.exe" --game maker/Torvane.exe \
  --pack maker/TorvUpd.pak -o "$win/TorvUpd-1.01.exe"

export WINEPREFIX=$win/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT INT TERM
step "Making a fresh Wine prefix (Chinese locale, code page 936) in $WINEPREFIX"
# The prefix, with no window manager on the virtual screen: Wine draws the
# captions. A first attempt that fails (seen once on a machine busy with
# another Wine prefix) gets one more try in a prefix made afresh; a second
# failure ends the script.
make_prefix() {
  LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 wine wineboot -i >/dev/null 2>&1 </dev/null &&
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 &&
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
}
if ! make_prefix; then
  echo "the Wine prefix could not be made; once more in a fresh one"
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  make_prefix
fi
# Wine's desktop process keeps the display it started on: each run below
# starts a fresh Wine server on its own virtual screen.
wineserver -k >/dev/null 2>&1 || true
windows=$WINEPREFIX/drive_c/windows
# The game folder as Windows sees it: the host's root is drive Z:.
gamedir="Z:$(printf '%s' "$win/game" | tr / '\\')"
printf '[INI]\r\nGAMEDIR=%s\r\n' "$gamedir" >"$windows/TORVANE.INI"
show cat "$windows/TORVANE.INI"

# Everything on one virtual screen: start the package, wait for each of its
# windows, photograph it, press Enter (OK), and wait for the program's end.
cat >"$win/play.sh" <<'EOF'
set -euo pipefail
shots=$1 tag=$2 package=$3
# The newest visible window titled like the updater that is larger than the
# one-pixel main window; waits up to five minutes (Wine may be emulated).
window_after() {
  local old=$1 id w h
  for _ in $(seq 1 600); do
    for id in $(xdotool search --onlyvisible --name 'Zanthor' 2>/dev/null); do
      [ "$id" = "$old" ] && continue
      eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | grep -E '^(WIDTH|HEIGHT)=')" || continue
      w=$WIDTH h=$HEIGHT
      if [ "$w" -gt 50 ] && [ "$h" -gt 30 ]; then echo "$id"; return 0; fi
    done
    sleep 0.5
  done
  return 1
}
# One Enter, to the window given: a second one would wait in Wine's input
# queue and close the next window before anyone saw it.
press_ok() {
  xdotool windowfocus --sync "$1"
  xdotool key Return
}
wine "$package" & pid=$!
dialog=$(window_after none) || { echo "no dialog appeared"; xdotool search --name . getwindowname %@; exit 1; }
sleep 1
import -window root "$shots/$tag-dialog.png"
echo "screenshot: $shots/$tag-dialog.png"
press_ok "$dialog"
report=$(window_after "$dialog") || { echo "no report appeared"; xdotool search --name . getwindowname %@; exit 1; }
sleep 1
import -window root "$shots/$tag-report.png"
echo "screenshot: $shots/$tag-report.png"
press_ok "$report"
for _ in $(seq 1 120); do kill -0 $pid 2>/dev/null || break; sleep 0.5; done
wait $pid
# The desktop process goes with this virtual screen.
wineserver -k >/dev/null 2>&1 || true
EOF

play() {  # tag
  LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 xvfb-run -a -s "-screen 0 800x600x24" bash "$win/play.sh" "$win/screenshots" "$1" \
    "$win/TorvUpd-1.01.exe"
}

step "Running the Windows update package under Wine (the clicker presses OK)"
show ls -l "$win/game"
play first
show ls -l "$win/game"
# Windows' replace keeps the old spelling (TORVANE.EXE): the check ignores case, as the game does.
if check_game_files "$win/game" TORVANE.EXE maker/Torvane.exe TORVUPD.PAK maker/TorvUpd.pak; then
  echo "The game folder now holds the new game executable and update pack, byte for byte."
else
  echo "sample_wine.sh: the game folder does not hold the new files" >&2
  exit 1
fi

step "Running the Windows update package again"
play again
check_game_files "$win/game" TORVANE.EXE maker/Torvane.exe TORVUPD.PAK maker/TorvUpd.pak || {
  echo "sample_wine.sh: the second run changed the game folder" >&2
  exit 1
}
echo
echo "Screenshots (the dialog, then the report 更新完成 ! and on the second run 您已经更新过了。):"
ls -1 "$win"/screenshots/*.png
