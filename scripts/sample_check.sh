# Sourced by scripts/sample.sh and scripts/sample_wine.sh: finds the game's
# files the way the game and Windows do, without regard to letter case, and
# says what it compared. Windows' replace keeps the spelling of the file it
# replaces (TORVANE.EXE stays TORVANE.EXE); the Linux build writes the new
# name's spelling. Either is right.

# Prints the path of the entry of FOLDER named NAME without regard to ASCII
# case; fails when there is none, or more than one (which Windows could not
# hold).
game_file() {  # FOLDER NAME
  local folder=$1 want=${2,,} entry found=""
  for entry in "$folder"/* "$folder"/.[!.]*; do
    [ -e "$entry" ] || continue
    if [ "$(basename "$entry" | tr 'A-Z' 'a-z')" = "$want" ]; then
      if [ -n "$found" ]; then
        echo "$folder holds both $(basename "$found") and $(basename "$entry")" >&2
        return 1
      fi
      found=$entry
    fi
  done
  [ -n "$found" ] || { echo "$folder holds no $2 (in any letter case)" >&2; return 1; }
  printf '%s\n' "$found"
}

# Compares each NAME found in GAME_FOLDER (any case) with the file EXPECTED,
# byte for byte, and prints one line per file saying what was compared.
# Usage: check_game_files GAME_FOLDER NAME EXPECTED [NAME EXPECTED ...]
check_game_files() {
  local game=$1 name expected found status=0
  shift
  while [ $# -ge 2 ]; do
    name=$1 expected=$2
    shift 2
    if ! found=$(game_file "$game" "$name"); then status=1; continue; fi
    if cmp -s "$found" "$expected"; then
      printf 'checked: %s is %s byte for byte (%s bytes)\n' "$found" "$expected" "$(wc -c <"$found")"
    else
      printf 'MISMATCH: %s differs from %s\n' "$found" "$expected" >&2
      status=1
    fi
  done
  return $status
}
