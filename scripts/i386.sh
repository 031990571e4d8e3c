#!/usr/bin/env bash
# 32-bit x86 Linux programs (the 32-bit Wine loader among them) on hosts whose
# kernel cannot run them: QEMU's user-mode emulator registered in binfmt_misc.
# Sourced by setup.sh and test.sh for the i386_ functions.
#   bash scripts/i386.sh describe       says how 32-bit programs run here
#   bash scripts/i386.sh emulate CMD [ARG...]
# inside a fresh user and mount namespace (unshare --user --map-root-user
# --mount) it registers the emulator in that namespace's own binfmt_misc
# (Linux 6.7 and later) and runs CMD there, leaving the machine's state alone.

i386_binfmt=/proc/sys/fs/binfmt_misc
# An i386 ELF executable or shared object: class 32-bit, little-endian, any OS
# ABI, zero padding, type EXEC or DYN, machine 386.
i386_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# The magic as binfmt_misc prints it back, to recognise an entry of this kind
# whatever its name.
i386_magic_hex=7f454c4601010100000000000000000002000300

# i386_probe DIR: builds DIR/probe, a static i386 program that exits 0, and
# DIR/probe-native, the same program with a nonzero ELF ABI version byte. No
# binfmt_misc entry for i386 matches that one (the mask wants zero padding
# there) while the kernel's own loader ignores the byte, so probe-native runs
# only where the kernel runs 32-bit code itself, emulator or not.
i386_probe() {
  local dir=$1
  printf '.globl _start\n_start:\n movl $1, %%eax\n xorl %%ebx, %%ebx\n int $0x80\n' >"$dir/probe.s"
  as --32 -o "$dir/probe.o" "$dir/probe.s" && ld -m elf_i386 -o "$dir/probe" "$dir/probe.o" \
    || { echo "i386: cannot build the probe program (binutils missing?)" >&2; return 1; }
  cp "$dir/probe" "$dir/probe-native"
  printf '\001' | dd of="$dir/probe-native" bs=1 seek=8 conv=notrunc status=none
}

# i386_entry: prints the path of the enabled binfmt_misc entry for i386
# programs in this namespace, if there is one.
i386_entry() {
  local entry
  for entry in "$i386_binfmt"/*; do
    [ -f "$entry" ] && [ "${entry##*/}" != status ] && [ "${entry##*/}" != register ] || continue
    if head -n 1 "$entry" | grep -qx enabled && grep -qx "magic $i386_magic_hex" "$entry"; then
      echo "$entry"
      return 0
    fi
  done 2>/dev/null
  return 1
}

# i386_mode: prints how 32-bit programs run in this namespace: "native",
# "emulated" (through a binfmt_misc entry; it takes precedence over the
# kernel's loader) or "none". TORV_I386=emulate makes a host that runs them
# natively answer "none" unless an entry is in place, so that the emulated path
# can be tried there.
i386_mode() {
  local dir mode=none
  dir=$(mktemp -d "${TMPDIR:-/tmp}/torv-i386.XXXXXX") || return 1
  if ! i386_probe "$dir"; then rm -rf "$dir"; return 1; fi
  if i386_entry >/dev/null && "$dir/probe" 2>/dev/null; then
    mode=emulated
  elif [ "${TORV_I386:-}" != emulate ] && "$dir/probe-native" 2>/dev/null; then
    mode=native
  fi
  rm -rf "$dir"
  echo "$mode"
}

# i386_describe: one line on how 32-bit programs run here, for the logs.
i386_describe() {
  local entry interp
  case $(i386_mode) in
    native) echo "native (the kernel runs 32-bit x86 code)" ;;
    emulated)
      entry=$(i386_entry)
      interp=$(sed -n 's/^interpreter //p' "$entry")
      echo "emulated by $("$interp" --version | head -n 1) (binfmt_misc entry $entry)" ;;
    *) echo "not at all" ;;
  esac
}

# i386_qemu: prints the path of a user-mode emulator new enough for 32-bit
# Wine; older ones crash or hang its multi-threaded processes.
i386_qemu() {
  local qemu version
  qemu=$(command -v qemu-i386 || command -v qemu-i386-static) \
    || { echo "i386: qemu-i386 is not installed (scripts/setup.sh installs it)" >&2; return 1; }
  version=$("$qemu" --version | sed -n '1s/.* version \([0-9][0-9]*\)\..*/\1/p')
  if [ -z "$version" ] || [ "$version" -lt 9 ]; then
    echo "i386: $qemu is $("$qemu" --version | head -n 1); 32-bit Wine needs QEMU 9 or newer" >&2
    return 1
  fi
  echo "$qemu"
}

# i386_register: registers qemu-i386 for i386 programs in this namespace's
# binfmt_misc, mounting it first if needed. Flag F opens the emulator now, so
# the entry keeps working in other mount namespaces, and keeps pointing at
# this binary after QEMU is upgraded: a previous entry is therefore always
# dropped and made again.
i386_register() {
  local qemu
  qemu=$(i386_qemu) || return 1
  if [ ! -e "$i386_binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$i386_binfmt" \
      || { echo "i386: cannot mount binfmt_misc at $i386_binfmt" >&2; return 1; }
  fi
  if [ -e "$i386_binfmt/qemu-i386" ]; then echo -1 >"$i386_binfmt/qemu-i386" || return 1; fi
  printf '%s' ":qemu-i386:M::$i386_magic:$i386_mask:$qemu:F" >"$i386_binfmt/register" \
    || { echo "i386: binfmt_misc refused the qemu-i386 entry" >&2; return 1; }
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case ${1:-} in
    describe) i386_describe ;;
    emulate)
      shift
      [ $# -gt 0 ] || { echo "usage: bash scripts/i386.sh emulate CMD [ARG...]" >&2; exit 2; }
      i386_register
      exec "$@" ;;
    *) echo "usage: bash scripts/i386.sh describe | emulate CMD [ARG...]" >&2; exit 2 ;;
  esac
fi
