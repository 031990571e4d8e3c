#!/usr/bin/env bash
# A delta applied by the product's 32-bit build against the largest pack it
# takes: a base of 2,147,483,647 bytes. A one-off measurement, not run by CI.
#
# Makes a new update pack of nearly 2 GiB with the native paks (its data file
# sparse but for 4 MiB of noise at the start and 16 MiB near the end, plus
# the update's marker), and a base pack of the same data file without the
# marker, changed at the start and 5 MiB before 2^31, then stretched to
# exactly 2^31-1 bytes. The native paks makes the delta package (--base);
# the i686 paks.exe applies it under Wine to a game folder holding the base,
# so the old pack is read at offsets up to 2^31 - 2 MiB. Checks both files
# byte for byte against the new ones and prints the apply's time and peak
# memory (the Wine process's resident peak as the host sees it, and over a
# `paks.exe --help` started the same way).
#
# Build: the native paks (build/bench or build/native) and the wine leg's
#        paks.exe and torvupd.exe (build/wine), as README says.
# Run:   bash bench/delta_2gib_wine.sh [NATIVE_PAKS [PAKS_EXE [TORVUPD_EXE]]]
# Needs about 6 GiB free in $TMPDIR (default /tmp); everything it makes is
# removed at the end. Where 32-bit programs do not run, it runs itself again
# inside a user namespace with qemu-i386 registered, as the wine leg does.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
native=${1:-}
if [ -z "$native" ]; then
  for p in "$root/build/bench/tools/paks" "$root/build/native/tools/paks"; do
    [ -x "$p" ] && { native=$p; break; }
  done
fi
paks_exe=${2:-$root/build/wine/tools/paks.exe}
updater=${3:-$root/build/wine/app/torvupd.exe}
for f in "$native" "$paks_exe" "$updater"; do
  [ -n "$f" ] && [ -f "$f" ] || { echo "delta_2gib_wine: ${f:-the native paks}: not built" >&2; exit 1; }
done

# shellcheck source=scripts/i386.sh
. "$root/scripts/i386.sh"
mode=$(i386_mode)
if [ "$mode" = none ]; then
  if [ -n "${TORV_I386_NAMESPACE:-}" ]; then
    echo "delta_2gib_wine: 32-bit programs do not run even with qemu-i386 registered" >&2; exit 1
  fi
  TORV_I386_NAMESPACE=1 exec unshare --user --map-root-user --mount -- \
    bash "$root/scripts/i386.sh" emulate bash "$0" "$native" "$paks_exe" "$updater"
fi
echo "32-bit programs run $(i386_describe); $(wine --version)"

# TORV_DELTA_BASE_BYTES (at least 64 MiB) tries the script on a smaller base.
base_size=${TORV_DELTA_BASE_BYTES:-2147483647}
big_size=$((base_size - 2 * 1024 * 1024))   # the data file; the archives add a few hundred bytes
mib=$((1024 * 1024))

work=$(mktemp -d "${TMPDIR:-/tmp}/torv-delta2g.XXXXXX")
cleanup() {
  WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((6 * 1024 * 1024)) ]; then
  echo "delta_2gib_wine: $work: needs 6 GiB free, has $((free_kib / 1024)) MiB" >&2; exit 1
fi

# noise FILE OFFSET BYTES: random bytes written over FILE at OFFSET.
noise() {
  head -c "$3" /dev/urandom | dd of="$1" bs=1M seek="$2" oflag=seek_bytes conv=notrunc status=none
}

cd "$work"
echo "making the packs in $work"
printf 'Update installed.\r\n' >UPDATE0.TXT
truncate -s "$big_size" BIG.DAT
noise BIG.DAT 0 $((4 * mib))
noise BIG.DAT $((big_size - 16 * mib)) $((16 * mib))
"$native" create new.pak --drives '?-@' --compress-dir >/dev/null
"$native" add new.pak UPDATE0.TXT --name '@:\UPDATE0.TXT' >/dev/null
"$native" add new.pak BIG.DAT >/dev/null
# The base: the same data file changed in two places, no marker.
noise BIG.DAT $((1 * mib)) $((64 * 1024))
noise BIG.DAT $((big_size - 3 * mib)) $((256 * 1024))
"$native" create base.pak --drives '?-@' --compress-dir >/dev/null
"$native" add base.pak BIG.DAT >/dev/null
rm BIG.DAT
[ "$(stat -c %s base.pak)" -le "$base_size" ] || { echo "delta_2gib_wine: base.pak too large" >&2; exit 1; }
truncate -s "$base_size" base.pak
echo "base.pak $(stat -c %s base.pak) bytes, new.pak $(stat -c %s new.pak) bytes"

printf 'MZ old game\r\n' >Torvane-old.exe
# A stand-in game: a program's first bytes, as mkupdate wants, then noise.
{ printf MZ; head -c $((1 * mib - 2)) /dev/urandom; } >Torvane.exe
cp "$updater" torvupd.exe
/usr/bin/time -f "%e %M" -o mkupdate.time "$native" mkupdate --updater torvupd.exe --game Torvane.exe \
  --pack new.pak --base base.pak -o delta.exe >mkupdate.out
read -r mk_s mk_kib <mkupdate.time
grep -q 'TorvUpd.d01 delta against' mkupdate.out && ! grep -q 'would not be smaller' mkupdate.out \
  || { cat mkupdate.out; echo "delta_2gib_wine: the package does not carry the delta alone" >&2; exit 1; }
echo "native mkupdate --base: ${mk_s} s, peak ${mk_kib} KiB; package $(stat -c %s delta.exe) bytes"
new_hash=$(sha256sum new.pak | cut -d' ' -f1)
exe_hash=$(sha256sum Torvane.exe | cut -d' ' -f1)
rm new.pak

mkdir game
mv base.pak game/TORVUPD.PAK
mv Torvane-old.exe game/TORVANE.EXE
cp "$paks_exe" paks.exe
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot -i >/dev/null 2>&1 </dev/null
/usr/bin/time -f "%e %M" -o start.time wine paks.exe --help >/dev/null
read -r start_s start_kib <start.time
status=0
/usr/bin/time -f "%e %M" -o apply.time wine paks.exe apply 'Z:'"${work//\//\\}"'\delta.exe' \
  'Z:'"${work//\//\\}"'\game' >apply.out 2>&1 || status=$?
read -r ap_s ap_kib <apply.time
[ "$status" -eq 0 ] || { cat apply.out; echo "delta_2gib_wine: paks.exe apply exited $status" >&2; exit 1; }

pack=$(find game -maxdepth 1 -iname torvupd.pak)
exe=$(find game -maxdepth 1 -iname torvane.exe)
if [ "$(find game -maxdepth 1 -iname torvupd.pak | wc -l)" != 1 ] ||
   [ "$(find game -maxdepth 1 -iname torvane.exe | wc -l)" != 1 ]; then
  ls -l game; echo "delta_2gib_wine: the game folder does not hold one pack and one executable" >&2; exit 1
fi
[ "$(sha256sum "$pack" | cut -d' ' -f1)" = "$new_hash" ] \
  || { echo "delta_2gib_wine: $pack is not the new pack" >&2; exit 1; }
[ "$(sha256sum "$exe" | cut -d' ' -f1)" = "$exe_hash" ] \
  || { echo "delta_2gib_wine: $exe is not the new executable" >&2; exit 1; }
[ -z "$(find game -maxdepth 1 -iname '*.new')" ] || { echo "delta_2gib_wine: a temporary file was left" >&2; exit 1; }

echo "i686 paks.exe apply under Wine, base of $base_size bytes: ${ap_s} s, peak ${ap_kib} KiB" \
  "(paks.exe --help: ${start_s} s, ${start_kib} KiB; over it $((ap_kib - start_kib)) KiB)"
echo "the game folder holds the new pack and executable byte for byte (SHA-256)"
