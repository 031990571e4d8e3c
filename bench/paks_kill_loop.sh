#!/usr/bin/env bash
# Kills `paks add` at random moments and checks what is left on disk.
#
# A 20,000-file archive (about 166 MB) gets 3,000 more files; each round
# starts the add on a fresh copy of the archive, kills it after a random
# delay between 0 and the time a whole add takes, then asks `paks verify`
# and `paks list` what the archive holds. Every archive must verify and
# list either the 20,000 old files or all 23,000, and running the same add
# again must finish the job. Prints one line per round and a summary; exits
# non-zero when any archive was damaged.
#
# Usage: bench/paks_kill_loop.sh PAKS [--rounds N] [--signal KILL|TERM|HUP]
#                                [--files N] [--add N] [WORKDIR]
set -euo pipefail

[ $# -ge 1 ] || { sed -n 2,13p "$0"; exit 2; }
paks=$(realpath "$1"); shift
rounds=50 sig=KILL files=20000 adding=3000 work=""
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --signal) sig=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --add) adding=$2; shift 2 ;;
    -h|--help) sed -n 2,13p "$0"; exit 0 ;;
    *) work=$1; shift ;;
  esac
done
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/paks-kill.XXXXXX")
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# Seeded trees: 200 B to 16 KB files in 40 folders.
make_tree() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, random, sys
root, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
for i in range(count):
    d = os.path.join(root, "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d.bin" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(200, 16384)))
EOF
}

echo "making $files + $adding files in $work"
make_tree "$work/old" "$files" 1
make_tree "$work/new" "$adding" 2
"$paks" create "$work/base.pak" --drives '#' >/dev/null
"$paks" add "$work/base.pak" -C "$work/old" --prefix 'OLD\' . >/dev/null
old_count=$("$paks" list "$work/base.pak" | wc -l)

# How long a whole add takes: the kills land anywhere in it.
cp "$work/base.pak" "$work/full.pak"
start=$(date +%s%N)
"$paks" add "$work/full.pak" -C "$work/new" --prefix 'NEW\' . >/dev/null
full_ns=$(( $(date +%s%N) - start ))
new_count=$("$paks" list "$work/full.pak" | wc -l)
echo "old archive: $old_count files; after the add: $new_count files; add takes $((full_ns / 1000000)) ms"

damaged=0 old_state=0 new_state=0 finished=0
for round in $(seq 1 "$rounds"); do
  cp "$work/base.pak" "$work/a.pak"
  delay_ns=$(( ((RANDOM << 30) | (RANDOM << 15) | RANDOM) % (full_ns + 1) ))
  "$paks" add "$work/a.pak" -C "$work/new" --prefix 'NEW\' . >/dev/null 2>"$work/err" &
  pid=$!
  sleep "$(printf '%d.%09d' $((delay_ns / 1000000000)) $((delay_ns % 1000000000)))"
  kill -s "$sig" "$pid" 2>/dev/null || true
  status=0; { wait "$pid"; } 2>/dev/null || status=$?
  state=damaged
  if "$paks" verify "$work/a.pak" >/dev/null 2>&1; then
    count=$("$paks" list "$work/a.pak" | wc -l)
    if [ "$count" -eq "$old_count" ]; then state=old; old_state=$((old_state + 1))
    elif [ "$count" -eq "$new_count" ]; then state=new; new_state=$((new_state + 1))
    elif [ "$sig" != KILL ] && [ "$count" -gt "$old_count" ] && [ "$count" -lt "$new_count" ]; then
      # A handled signal stops at a safe point: the complete files stay.
      state=partial
    fi
  fi
  if [ "$state" != damaged ]; then
    # The same command again must finish the job (a file already there is replaced).
    if "$paks" add "$work/a.pak" -C "$work/new" --prefix 'NEW\' . >/dev/null 2>&1 &&
       [ "$("$paks" list "$work/a.pak" | wc -l)" -eq "$new_count" ] &&
       "$paks" verify "$work/a.pak" >/dev/null 2>&1; then
      finished=$((finished + 1))
    else
      state="$state, the rerun failed"
    fi
  fi
  [[ $state == old || $state == new || $state == partial ]] || damaged=$((damaged + 1))
  printf 'round %2d: SIG%s after %5d ms, exit %3d: %s' "$round" "$sig" $((delay_ns / 1000000)) "$status" "$state"
  if [ -s "$work/err" ]; then printf ' (%s)' "$(tail -n 1 "$work/err" | tr -d '\r')"; fi
  echo
done
echo "SIG$sig x $rounds: $old_state old, $new_state new, $((rounds - old_state - new_state - damaged)) stopped at a safe point, $damaged damaged; the rerun finished $finished"
[ "$damaged" -eq 0 ]
