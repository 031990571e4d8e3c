#!/usr/bin/env python3
"""Runs the Windows paks under Wine on a console, as a maker types commands.

Wine gives a program started on a terminal a console, which shows its output
in the console's code page (936 in a Chinese locale) converted to the
terminal's UTF-8. A console write that splits a double-byte character shows
it as two wrong characters, so the GBK names that paks prints must arrive in
whole lines. The check reads what the terminal shows: the tree of an archive
with a Chinese name, and an error line naming a Chinese file.

Usage: wine_console.py --wine WINE --paks paks.exe
Exit code 0 when all holds, 77 when the host lacks the zh_CN.UTF-8 locale.
"""
import argparse
import os
import pty
import re
import select
import subprocess
import sys
import tempfile

SKIP = 77
NAME = "地图00.map"
MISSING = "表格.pak"


def on_terminal(argv, cwd, env, timeout=120):
    """Runs argv with a pseudo-terminal as its standard streams: (exit code, text shown)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                            close_fds=True)
    os.close(slave)
    out = b""
    while True:
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            proc.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal closed with the program's end
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    code = proc.wait()
    # What a terminal shows: the console's cursor and erase sequences left out.
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out).decode("utf-8", "replace")
    return code, text.replace("\r", "")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--wine", required=True)
    p.add_argument("--paks", required=True)
    args = p.parse_args()
    locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.lower()
    if "zh_cn.utf8" not in locales and "zh_cn.utf-8" not in locales:
        print("no zh_CN.UTF-8 locale on this host: skipped")
        return SKIP
    env = dict(os.environ, LANG="zh_CN.UTF-8", LC_ALL="zh_CN.UTF-8")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "maps"))
        with open(os.path.join(tmp, "maps", NAME), "wb") as f:
            f.write(b"map")
        paks = [args.wine, args.paks]
        for cmd in (["create", "g.pak", "--drives", "#"], ["add", "g.pak", "maps"]):
            r = subprocess.run(paks + cmd, cwd=tmp, env=env, capture_output=True)
            if r.returncode != 0:
                print("paks %s failed: %s" % (cmd[0], r.stderr.decode("utf-8", "replace")))
                return 1
        code, shown = on_terminal(paks + ["list", "g.pak", "--tree"], tmp, env)
        print(shown)
        if code != 0 or NAME not in shown:
            failures.append("list --tree does not show %s whole (exit %d)" % (NAME, code))
        code, shown = on_terminal(paks + ["list", MISSING], tmp, env)
        print(shown)
        if code != 1 or ("paks: %s: no such file" % MISSING) not in shown:
            failures.append("the error line does not name %s whole (exit %d)" % (MISSING, code))
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
