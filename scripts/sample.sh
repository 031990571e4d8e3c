#!/usr/bin/env bash
# The main job on a built-in sample, for a newcomer (after scripts/setup.sh):
# builds paks and the native updater (Release, build/sample), makes a sample
# game folder with an old game executable and an old update pack that lacks
# the marker, builds the update package from the updater with `paks
# mkupdate`, writes TORVANE.INI into a sample Windows folder, runs the
# package as a player would (answering its dialog on standard input), shows
# the report and the replaced files, and runs it once more to show that the
# update is not applied twice. Where MinGW-w64, Wine and Xvfb are installed
# it then does the same with the Windows program under Wine
# (scripts/sample_wine.sh), saving screenshots. Everything it makes is
# generated under sample/ (never committed). Exits 0 when every run ends as
# it should.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/sample_check.sh
. "$root/scripts/sample_check.sh"
build=$root/build/sample
sample=$root/sample
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==> %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

step "Configuring and building paks and the updater (Release) in build/sample"
mkdir -p "$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORV_TESTS=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target paks torvupd -j "$jobs"
paks=$build/tools/paks
updater=$build/app/torvupd

step "Generating the sample under sample/"
rm -rf "$sample"
mkdir -p "$sample/game" "$sample/maker" "$sample/windows"
cd "$sample"
# Pretend programs: a recognisable first line, then enough bytes to compress.
make_program() {  # VERSION FILE
  { printf 'MZ Torvane game executable, version %s\n' "$1"
    for i in $(seq 1 4000); do printf 'v%s code block %05d\n' "$1" "$i"; done; } >"$2"
}
make_program 1.00 game/TORVANE.EXE
make_program 1.01 maker/Torvane.exe
printf 'map data, first release\n' >maker/MAP01.DAT
printf 'Update 1.01 installed.\r\n' >maker/UPDATE0.TXT
printf 'Torvane 1.01: new map data.\r\n' >maker/README.TXT

echo "The installed update pack, without the marker @:\\UPDATE0.TXT:"
show "$paks" create game/TORVUPD.PAK --drives '?-@' --compress-dir
show "$paks" add game/TORVUPD.PAK -C maker MAP01.DAT
show "$paks" list game/TORVUPD.PAK

echo
echo "The new update pack; its first packed file is the marker:"
show "$paks" create maker/TorvUpd.pak --drives '?-@' --compress-dir
show "$paks" add maker/TorvUpd.pak maker/UPDATE0.TXT --name '@:\UPDATE0.TXT'
show "$paks" add maker/TorvUpd.pak -C maker README.TXT MAP01.DAT
show "$paks" list maker/TorvUpd.pak

step "Building the update package with paks mkupdate"
show "$paks" mkupdate --updater "$updater" --game maker/Torvane.exe --pack maker/TorvUpd.pak \
  -o TorvUpd-1.01.exe
show "$paks" list TorvUpd-1.01.exe

# The old game as installed, kept for the Windows half.
mkdir -p old && cp game/TORVANE.EXE game/TORVUPD.PAK old/

echo
echo "The game's settings in the sample Windows folder (TORVANE_WINDIR):"
printf '[INI]\r\nGAMEDIR=%s\r\n' "$sample/game" >windows/TORVANE.INI
show cat windows/TORVANE.INI

# Runs the package as a player: ANSWERS go to its standard input (an empty
# line is OK in the dialog and dismisses the report); its screen must hold
# EXPECTED.
play() {  # answers expected
  printf '$ printf "%s" | TORVANE_WINDIR=sample/windows ./TorvUpd-1.01.exe\n' "$1"
  local out
  out=$(printf "$1" | TORVANE_WINDIR=$sample/windows ./TorvUpd-1.01.exe)
  printf '%s\n' "$out"
  if ! grep -qF "$2" <<<"$out"; then
    echo "sample.sh: expected the report $2" >&2
    exit 1
  fi
}

step "Running the update package on sample/game (the player presses OK)"
show ls -l game
play '\n\n' '更新完成 !'
show ls -l game
# The game looks its files up without regard to case, and so does the check.
if check_game_files game TORVANE.EXE maker/Torvane.exe TORVUPD.PAK maker/TorvUpd.pak; then
  echo "The game folder now holds the new game executable and update pack, byte for byte."
else
  echo "sample.sh: the game folder does not hold the new files" >&2
  exit 1
fi

step "Running the same update package again"
play '\n\n' '您已经更新过了。'
check_game_files game TORVANE.EXE maker/Torvane.exe TORVUPD.PAK maker/TorvUpd.pak || {
  echo "sample.sh: the second run changed the game folder" >&2
  exit 1
}
show "$paks" list "$(game_file game TORVUPD.PAK)"

if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null &&
  command -v xvfb-run >/dev/null; then
  bash "$root/scripts/sample_wine.sh"
else
  step "Skipping the Windows program: MinGW-w64, Wine or xvfb-run is not installed"
fi

step "Done: the update was applied once, and the second run saw that it had been."
