#!/usr/bin/env bash
# The main job on a built-in sample, for a newcomer (after scripts/setup.sh):
# builds paks (Release, build/sample), makes a sample game folder with an old
# game executable and an old update pack that lacks the marker, builds an
# update package with `paks mkupdate`, applies it with `paks apply`, and
# applies it once more to show that the update is not applied twice.
# Everything it makes is generated under sample/ (never committed).
# Exits 0 when both runs end as they should.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/sample
sample=$root/sample
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==> %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }

step "Configuring and building paks (Release) in build/sample"
mkdir -p "$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORV_TESTS=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target paks -j "$jobs"
paks=$build/tools/paks

# The updater program the package travels in: the real one when this tree
# builds it natively, otherwise a stand-in file (mkupdate only copies it).
updater=""
if cmake --build "$build" --target help 2>/dev/null | grep -q '^torvupd:'; then
  cmake --build "$build" --target torvupd -j "$jobs"
  updater=$(find "$build" -name torvupd -type f -perm -u+x | head -n 1)
fi

step "Generating the sample under sample/"
rm -rf "$sample"
mkdir -p "$sample/game" "$sample/maker"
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
if [ -z "$updater" ]; then
  printf 'MZ stand-in for the updater program\n' >maker/torvupd.exe
  updater=maker/torvupd.exe
fi

echo "The installed update pack, without the marker @:\\UPDATE0.TXT:"
show "$paks" create game/TORVUPD.PAK --drives '?-@' --compress-dir
show "$paks" add game/TORVUPD.PAK maker/MAP01.DAT
show "$paks" list game/TORVUPD.PAK

echo
echo "The new update pack; its first packed file is the marker:"
show "$paks" create maker/TorvUpd.pak --drives '?-@' --compress-dir
show "$paks" add maker/TorvUpd.pak maker/UPDATE0.TXT --name '@:\UPDATE0.TXT'
show "$paks" add maker/TorvUpd.pak maker/README.TXT maker/MAP01.DAT
show "$paks" list maker/TorvUpd.pak

step "Building the update package with paks mkupdate"
show "$paks" mkupdate --updater "$updater" --game maker/Torvane.exe --pack maker/TorvUpd.pak \
  -o TorvUpd-1.01.exe
show "$paks" list TorvUpd-1.01.exe

apply() {  # expected exit code
  set +e
  show "$paks" apply TorvUpd-1.01.exe game
  local code=$?
  set -e
  echo "(exit code $code)"
  if [ "$code" -ne "$1" ]; then
    echo "sample.sh: expected exit code $1" >&2
    exit 1
  fi
}

step "Applying the update to sample/game"
show ls -l game
apply 0
show ls -l game
# The updater writes the names Torvane.EXE and TorvUpd.pak in place of the old files.
if cmp -s game/Torvane.EXE maker/Torvane.exe && cmp -s game/TorvUpd.pak maker/TorvUpd.pak; then
  echo "The game folder now holds the new game executable and update pack, byte for byte."
else
  echo "sample.sh: the game folder does not hold the new files" >&2
  exit 1
fi

step "Applying the same update again"
apply 3
show "$paks" list game/TorvUpd.pak

step "Done: the update was applied once, and the second run saw that it had been."
