#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzz smoke runs and the
# Windows leg need. Idempotent; run as root on Debian 12.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

# Debian 12's own QEMU (7.2) crashes multi-threaded 32-bit Wine; its backports
# suite has a newer one, installed below only where it is needed.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
backports=()
if [ "$codename" = bookworm ]; then
  cat >/etc/apt/sources.list.d/bookworm-backports.sources <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  backports=(-t bookworm-backports)
fi

apt-get update -qq

apt-get install -y -qq --no-install-recommends \
  build-essential binutils cmake ninja-build pkg-config \
  clang libclang-rt-14-dev \
  googletest libgtest-dev libbenchmark-dev \
  zlib1g-dev libxxhash-dev \
  g++-mingw-w64-i686 mingw-w64-i686-dev libz-mingw-w64-dev \
  g++-mingw-w64-x86-64 wine64 \
  wine wine32:i386 \
  ncompress libphysfs-dev libinih-dev qpdf python3 \
  openssl libssl-dev libcurl4-openssl-dev \
  libarchive-tools zip unzip time \
  xvfb xauth xdotool imagemagick fonts-wqy-microhei \
  locales >/dev/null

# The HTTP tests start nginx themselves on 127.0.0.1; the package must not
# start or enable a system-wide server (policy-rc.d is Debian's switch for that).
if ! dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q 'ok installed'; then
  policy_added=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_added=1
  fi
  apt-get install -y -qq --no-install-recommends nginx >/dev/null
  [ -z "$policy_added" ] || rm -f /usr/sbin/policy-rc.d
  if [ -d /run/systemd/system ]; then systemctl disable --now nginx >/dev/null 2>&1 || true; fi
fi

# The signing tests were written against the backports suite's osslsigncode
# (2.9); Debian 12's own 2.5 words its verdicts differently.
apt-get install -y -qq --no-install-recommends "${backports[@]}" osslsigncode >/dev/null

# The Windows program is driven under Wine in a Chinese locale, so that the
# ANSI code page is 936 (GBK).
if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
  sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -qx 'zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' >>/etc/locale.gen
  locale-gen >/dev/null
fi

echo "setup.sh: packages installed"

# 32-bit Windows programs need the 32-bit Linux side of Wine. Where the kernel
# cannot run i386 code, QEMU's user-mode emulator runs it, registered in
# binfmt_misc: by scripts/test.sh in a private user namespace where the kernel
# allows one (nothing global changes), else here for the whole machine (the
# registration is gone after a reboot, so setup runs every time).
# TORV_I386=emulate tries the emulated path on a host that has native support.
# shellcheck source=scripts/i386.sh
. "$(dirname "$0")/i386.sh"
in_namespace=(unshare --user --map-root-user --mount -- bash "$(dirname "$0")/i386.sh" emulate)
mode=$(i386_mode)
if [ "$mode" = native ]; then
  wine --version >/dev/null || { echo "setup.sh: wine does not start" >&2; exit 1; }
  echo "setup.sh: 32-bit programs run natively; $(wine --version)"
else
  apt-get install -y -qq --no-install-recommends "${backports[@]}" qemu-user >/dev/null
  i386_qemu >/dev/null
  probe_dir=$(mktemp -d)
  trap 'rm -rf "$probe_dir"' EXIT
  i386_probe "$probe_dir"
  if "${in_namespace[@]}" "$probe_dir/probe" 2>/dev/null; then
    echo "setup.sh: 32-bit programs run emulated in a private user namespace (scripts/test.sh sets it up)"
    run32=("${in_namespace[@]}")
  elif [ "${TORV_I386:-}" = emulate ] && "$probe_dir/probe-native" 2>/dev/null; then
    echo "setup.sh: no private user namespace for the emulator here, and this host runs 32-bit code natively" >&2
    exit 1
  else
    i386_register
    "$probe_dir/probe" || { echo "setup.sh: 32-bit programs still do not run after registering qemu-i386" >&2; exit 1; }
    echo "setup.sh: 32-bit programs run emulated; qemu-i386 registered for the whole machine"
    run32=()
  fi
  "${run32[@]}" wine --version >/dev/null || { echo "setup.sh: 32-bit Wine does not start under qemu-i386" >&2; exit 1; }
  echo "setup.sh: $("${run32[@]}" bash "$(dirname "$0")/i386.sh" describe); $("${run32[@]}" wine --version)"
fi
