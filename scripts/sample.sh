#!/usr/bin/env bash
# The main job on a built-in sample, for a newcomer (after scripts/setup.sh):
# builds paks and the native updater (Release, build/sample), makes a sample
# game folder with an old game executable and an old update pack that lacks
# the marker, builds the update package from the updater with `paks
# mkupdate`, writes TORVANE.INI into a sample Windows folder, runs the
# package as a player would (answering its dialog on standard input), shows
# the report and the replaced files, and runs it once more to show that the
# update is not applied twice. Then it ships the next update, 1.02, to the
# same game folder from the same updater, with its own marker and title
# (`paks mkupdate --marker --title`), and shows that 1.01's package, run
# after it, says it was applied. Where MinGW-w64, Wine and Xvfb are installed
# it then does the same with the Windows program under Wine
# (scripts/sample_wine.sh), saving screenshots. Everything it makes is
# generated under sample/ (never committed). Exits 0 when every run ends as
# it should. Last, the maker publishes 1.03 to a static site (nginx on
# 127.0.0.1) and a player on 1.02 updates through the online updater.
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

# Runs a package as a player: ANSWERS go to its standard input (an empty
# line is OK in the dialog and dismisses the report); its screen must hold
# EXPECTED.
play() {  # answers expected [package]
  local package=${3:-TorvUpd-1.01.exe}
  printf '$ printf "%s" | TORVANE_WINDIR=sample/windows ./%s\n' "$1" "$package"
  local out
  out=$(printf "$1" | TORVANE_WINDIR=$sample/windows "./$package")
  printf '%s\n' "$out"
  if ! grep -qF "$2" <<<"$out"; then
    echo "sample.sh: expected $2" >&2
    exit 1
  fi
}

# Whether the game folder holds the game executable and update pack of the
# maker's folder DIR, byte for byte.
game_is() {  # dir
  check_game_files game TORVANE.EXE "$1/Torvane.exe" TORVUPD.PAK "$1/TorvUpd.pak"
}

# Runs PACKAGE, whose title names VERSION; its screen must end in REPORT, and
# the game folder must then hold the files of the maker's folder DIR.
run_update() {  # package version report dir held fault
  play '\n\n' "== Zanthor V$2  更新程式 ==
$3" "$1"
  if game_is "$4"; then
    echo "$5"
  else
    echo "sample.sh: $6" >&2
    exit 1
  fi
}

# Makes DIR/TorvUpd.pak: the markers of every update so far, each given as
# FILE=@:\NAME, then DIR's data files.
make_update_pack() {  # dir marker... -- data...
  local pack=$1/TorvUpd.pak dir=$1
  shift
  show "$paks" create "$pack" --drives '?-@' --compress-dir
  while [ "$1" != -- ]; do
    show "$paks" add "$pack" "${1%%=*}" --name "${1#*=}"
    shift
  done
  shift
  show "$paks" add "$pack" -C "$dir" "$@"
}

step "Running the update package on sample/game (the player presses OK)"
show ls -l game
# The game looks its files up without regard to case, and so does the check.
run_update TorvUpd-1.01.exe 1.01 '更新完成 !' maker \
  "The game folder now holds the new game executable and update pack, byte for byte." \
  "the game folder does not hold the new files"
show ls -l game

step "Running the same update package again"
run_update TorvUpd-1.01.exe 1.01 '您已经更新过了。' maker \
  "The game folder is as the first run left it." "the second run changed the game folder"
show "$paks" list "$(game_file game TORVUPD.PAK)"

step "Shipping the next update, 1.02, with its own marker and title"
mkdir -p maker/1.02
make_program 1.02 maker/1.02/Torvane.exe
printf 'Update 1.02 installed.\r\n' >maker/1.02/UPDATE1.TXT
printf 'map data, second release\n' >maker/1.02/MAP01.DAT
# Music that stays from release to release: the next update's delta copies it.
awk 'BEGIN { for (i = 0; i < 60000; i++) printf "music frame %06d level %05d\n", i, (i * 7919) % 100003 }' \
  >maker/1.02/MUSIC.DAT
echo "Its update pack keeps 1.01's marker beside its own, so 1.01's package,"
echo "run later, still finds its marker and changes nothing:"
make_update_pack maker/1.02 'maker/UPDATE0.TXT=@:\UPDATE0.TXT' \
  'maker/1.02/UPDATE1.TXT=@:\UPDATE1.TXT' -- MAP01.DAT MUSIC.DAT
show "$paks" mkupdate --updater "$updater" --game maker/1.02/Torvane.exe \
  --pack maker/1.02/TorvUpd.pak -o TorvUpd-1.02.exe --marker '@:\UPDATE1.TXT' \
  --title 'Zanthor V1.02  更新程式'
show "$paks" list TorvUpd-1.02.exe

step "Running update 1.02 on the same game folder"
run_update TorvUpd-1.02.exe 1.02 '更新完成 !' maker/1.02 \
  "The game folder now holds update 1.02, byte for byte." "the game folder does not hold update 1.02"

step "Running 1.02 again, then 1.01's package after 1.02"
run_update TorvUpd-1.02.exe 1.02 '您已经更新过了。' maker/1.02 \
  "1.02 again changed nothing." "1.02 run again changed the game folder"
run_update TorvUpd-1.01.exe 1.01 '您已经更新过了。' maker/1.02 \
  "Neither changed the game folder: it still holds update 1.02." "a package applied over update 1.02"

step "Shipping 1.03 as a delta package: only what changed since 1.02"
mkdir -p maker/1.03
make_program 1.03 maker/1.03/Torvane.exe
printf 'Update 1.03 installed.\r\n' >maker/1.03/UPDATE2.TXT
printf 'intro movie, new in 1.03\n' >maker/1.03/0INTRO.DAT
printf 'map data, third release\n' >maker/1.03/MAP01.DAT
cp maker/1.02/MUSIC.DAT maker/1.03/MUSIC.DAT
echo "A new file early in name order shifts every later one; the delta still"
echo "copies them from the player's pack:"
make_update_pack maker/1.03 'maker/UPDATE0.TXT=@:\UPDATE0.TXT' \
  'maker/1.02/UPDATE1.TXT=@:\UPDATE1.TXT' 'maker/1.03/UPDATE2.TXT=@:\UPDATE2.TXT' \
  -- 0INTRO.DAT MAP01.DAT MUSIC.DAT
show "$paks" mkupdate --updater "$updater" --game maker/1.03/Torvane.exe \
  --pack maker/1.03/TorvUpd.pak -o TorvUpd-1.03.exe --marker '@:\UPDATE2.TXT' \
  --title 'Zanthor V1.03  更新程式' --base maker/1.02/TorvUpd.pak
show "$paks" mkupdate --updater "$updater" --game maker/1.03/Torvane.exe \
  --pack maker/1.03/TorvUpd.pak -o TorvUpd-1.03-full.exe --marker '@:\UPDATE2.TXT' \
  --title 'Zanthor V1.03  更新程式' >/dev/null
echo "The delta package is $(wc -c <TorvUpd-1.03.exe) bytes; the full one would be $(wc -c <TorvUpd-1.03-full.exe)."
show "$paks" list TorvUpd-1.03.exe
show "$paks" verify TorvUpd-1.03.exe --base maker/1.02/TorvUpd.pak

step "Running the delta package 1.03 on the game folder, which holds 1.02"
run_update TorvUpd-1.03.exe 1.03 '更新完成 !' maker/1.03 \
  "The game folder now holds update 1.03, byte for byte." "the game folder does not hold update 1.03"

step "A player whose pack matches no base (still the release's): nothing is touched"
mkdir -p release
cp old/TORVANE.EXE old/TORVUPD.PAK release/
printf '[INI]\r\nGAMEDIR=%s\r\n' "$sample/release" >windows/TORVANE.INI
play '\n\n' '更新失败，游戏档案错误，请重新安装游戏。' TorvUpd-1.03.exe
if check_game_files release TORVANE.EXE old/TORVANE.EXE TORVUPD.PAK old/TORVUPD.PAK; then
  echo "The release game folder is as it was."
else
  echo "sample.sh: the update touched a game whose pack matched no base" >&2
  exit 1
fi
printf '[INI]\r\nGAMEDIR=%s\r\n' "$sample/game" >windows/TORVANE.INI

step "Publishing 1.03 online, and a player on 1.02 updating from the site"
echo "The maker's key pair, and a site folder with one package per way in:"
show "$paks" keygen maker/site
show "$paks" publish site TorvUpd-1.03-full.exe TorvUpd-1.03.exe --key maker/site.key
show ls -l site
# The site as any static host would serve it: nginx on 127.0.0.1, stopped
# when the script ends however it ends.
server_state=$sample/http
trap 'python3 "$root/tests/support/http_server.py" stop --state "$server_state" >/dev/null 2>&1 || true' EXIT
python3 "$root/tests/support/http_server.py" start --root "$sample/site" --state "$server_state" >/dev/null
feed_url="$(sed -n 's/^direct=//p' "$server_state/urls")/feed.ini"
echo "The online updater: the same updater with the feed's URL and the public key only:"
show "$paks" mkupdate --updater "$updater" --feed "$feed_url" --feed-key maker/site.pub \
  --title 'Zanthor V1.03  更新程式' -o GameUpdate.exe
mkdir -p online
cp maker/1.02/Torvane.exe online/TORVANE.EXE
cp maker/1.02/TorvUpd.pak online/TORVUPD.PAK
printf '[INI]\r\nGAMEDIR=%s\r\n' "$sample/online" >windows/TORVANE.INI
run_online() {  # report held fault
  play '\n\n' "== Zanthor V1.03  更新程式 ==
$1" GameUpdate.exe
  if check_game_files online TORVANE.EXE maker/1.03/Torvane.exe TORVUPD.PAK maker/1.03/TorvUpd.pak; then
    echo "$2"
  else
    echo "sample.sh: $3" >&2
    exit 1
  fi
}
run_online '更新完成 !' "The 1.02 game folder now holds update 1.03, byte for byte." \
  "the online update did not give update 1.03"
delta_file=$(sed -n 's/^DELTA = [0-9a-f]* \([^ ]*\) .*/\1/p' site/feed.ini | head -n 1)
echo "It downloaded the delta for its pack ($delta_file, $(wc -c <"site/$delta_file") bytes), not the full package ($(wc -c <TorvUpd-1.03-full.exe) bytes)."
run_online '您已经更新过了。' "Run again, it found 1.03's marker and changed nothing." \
  "the online updater changed an updated game"
show ls -l online
python3 "$root/tests/support/http_server.py" stop --state "$server_state" >/dev/null
trap - EXIT
printf '[INI]\r\nGAMEDIR=%s\r\n' "$sample/game" >windows/TORVANE.INI

if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null &&
  command -v xvfb-run >/dev/null; then
  bash "$root/scripts/sample_wine.sh"
else
  step "Skipping the Windows program: MinGW-w64, Wine or xvfb-run is not installed"
fi

step "Done: each update was applied once, in order, and every later run saw that it had been."
