#!/usr/bin/env python3
"""Runs the robot (robot.exe) against the real Windows updater under Wine.

Makes everything it uses and removes it afterwards: a private X server
(Xvfb), a fresh Wine prefix in a temporary folder, a Chinese locale (ANSI
code page 936), a sample game and an update package built from the updater
with `paks mkupdate`, plus a damaged copy of that package and a delta package
(`--base`) made against another installed pack. The robot asks for
screenshots ("snap NAME"), kept as NAME.png in the output folder with the
robot's report in robot.log, and for a player's keys and clicks through the
X server ("x key XID KEYSYM", "x click X Y"), made with xdotool. Exit code:
the robot's (0 = every case passed); 1 when the setting up fails.

Usage: wine_robot.py --wine LOADER --arch i686|x86_64 --updater torvupd.exe
                     --paks paks.exe --robot robot.exe --out FOLDER
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROBOT_TIMEOUT_S = 900
LARGE_PACK_BYTES = int(os.environ.get("TORV_ROBOT_LARGE_MB", "768")) * 1024 * 1024


def log(line):
    print(line, flush=True)


def start_xvfb(tmp):
    """A private X server on a free display; returns (process, display)."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=[write_fd], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(tmp, "xvfb.log"), "wb"), start_new_session=True)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def game_program(version):
    lines = [f"MZ Torvane game executable, version {version}\n"]
    lines += [f"v{version} code block {i:05d}\n" for i in range(1, 4001)]
    return "".join(lines).encode()


def wine_description(wine, arch, env):
    version = subprocess.run([wine, "--version"], env=env, capture_output=True, text=True,
                             timeout=120).stdout.strip()
    if arch == "i686":
        how = subprocess.run(["bash", os.path.join(ROOT, "scripts", "i386.sh"), "describe"],
                             capture_output=True, text=True).stdout.strip()
        return f"the i686 build (the product) under 32-bit Wine, {version}; 32-bit programs run {how}"
    return f"the {arch} build under 64-bit Wine, {version} (32-bit Wine cannot start here)"


def paks_in(args, env, maker):
    """paks.exe under Wine in the maker's folder, as a function of its words
    that returns what it printed, or raises RuntimeError when it failed."""
    def paks(*words):
        r = subprocess.run([args.wine, "paks.exe", *words], cwd=maker, env=env,
                           capture_output=True, timeout=300)
        if r.returncode != 0:
            raise RuntimeError(f"paks {' '.join(words)} failed: {r.stderr.decode(errors='replace')}")
        return r.stdout.decode(errors="replace")
    return paks


def make_sample(args, env, robot_dir):
    """The installed game's old files, the new ones, and the two packages."""
    maker = os.path.join(robot_dir, "maker")
    for sub in ("old", "new", "new2", "dbase", "dnew"):
        os.makedirs(os.path.join(maker, sub))

    def put(rel, data):
        with open(os.path.join(maker, rel), "wb") as f:
            f.write(data)

    put("old/TORVANE.EXE", game_program("1.00"))
    put("new/Torvane.exe", game_program("1.01"))
    put("MAP01.DAT", b"map data, first release\n")
    put("UPDATE0.TXT", b"Update 1.01 installed.\r\n")
    put("new2/Torvane.exe", game_program("1.02"))
    put("UPDATE1.TXT", b"Update 1.02 installed.\r\n")
    shutil.copyfile(args.updater, os.path.join(maker, "torvupd.exe"))
    shutil.copyfile(args.paks, os.path.join(maker, "paks.exe"))

    paks = paks_in(args, env, maker)

    paks("create", "old\\TORVUPD.PAK", "--drives", "?-@", "--compress-dir")
    paks("add", "old\\TORVUPD.PAK", "MAP01.DAT")
    paks("create", "new\\TorvUpd.pak", "--drives", "?-@", "--compress-dir")
    paks("add", "new\\TorvUpd.pak", "UPDATE0.TXT", "--name", "@:\\UPDATE0.TXT")
    paks("add", "new\\TorvUpd.pak", "MAP01.DAT")
    paks("mkupdate", "--updater", "torvupd.exe", "--game", "new\\Torvane.exe",
         "--pack", "new\\TorvUpd.pak", "-o", "..\\update.exe")

    # The next update of the series from the same updater: its pack keeps
    # 1.01's marker beside its own, and it names its own marker and title.
    paks("create", "new2\\TorvUpd.pak", "--drives", "?-@", "--compress-dir")
    paks("add", "new2\\TorvUpd.pak", "UPDATE0.TXT", "--name", "@:\\UPDATE0.TXT")
    paks("add", "new2\\TorvUpd.pak", "UPDATE1.TXT", "--name", "@:\\UPDATE1.TXT")
    paks("add", "new2\\TorvUpd.pak", "MAP01.DAT")
    paks("mkupdate", "--updater", "torvupd.exe", "--game", "new2\\Torvane.exe",
         "--pack", "new2\\TorvUpd.pak", "-o", "..\\update2.exe", "--marker", "@:\\UPDATE1.TXT",
         "--title", "Zanthor V1.02  更新程式")

    # The delta package: an installed pack with a data file of its own (the
    # base), and a new pack with the marker added early, a stretch of the
    # data file changed and the rest moved along. The package must carry the
    # delta alone, or the robot would only test the full pack again.
    data = bytearray(random.Random(24).randbytes(384 * 1024))
    put("DATA.BIN", bytes(data))
    paks("create", "dbase\\TORVUPD.PAK", "--drives", "?-@", "--compress-dir")
    paks("add", "dbase\\TORVUPD.PAK", "MAP01.DAT")
    paks("add", "dbase\\TORVUPD.PAK", "DATA.BIN")
    data[200000:204096] = random.Random(25).randbytes(4096)
    put("DATA.BIN", bytes(data))
    put("dnew/Torvane.exe", game_program("1.01d"))
    paks("create", "dnew\\TorvUpd.pak", "--drives", "?-@", "--compress-dir")
    paks("add", "dnew\\TorvUpd.pak", "UPDATE0.TXT", "--name", "@:\\UPDATE0.TXT")
    paks("add", "dnew\\TorvUpd.pak", "MAP01.DAT")
    paks("add", "dnew\\TorvUpd.pak", "DATA.BIN")
    os.remove(os.path.join(maker, "DATA.BIN"))
    notes = paks("mkupdate", "--updater", "torvupd.exe", "--game", "dnew\\Torvane.exe",
                 "--pack", "dnew\\TorvUpd.pak", "--base", "dbase\\TORVUPD.PAK",
                 "-o", "..\\delta.exe")
    if "TorvUpd.d01 delta against" not in notes or "would not be smaller" in notes:
        raise RuntimeError(f"delta.exe does not carry the delta alone: {notes.strip()}")

    # The damaged package: the archive's magic, found through the trailer, spoilt.
    package = os.path.join(robot_dir, "update.exe")
    with open(package, "rb") as f:
        data = bytearray(f.read())
    (base,) = struct.unpack_from("<I", data, len(data) - 4)
    if data[base:base + 4] != b"PAKS":
        raise RuntimeError("update.exe: no archive where its trailer points")
    data[base:base + 4] = b"XXXX"
    with open(os.path.join(robot_dir, "damaged.exe"), "wb") as f:
        f.write(data)

    # The large package: its pack unpacks to LARGE_PACK_BYTES, mostly zeros,
    # so the update takes several seconds and can be watched and cancelled.
    os.makedirs(os.path.join(maker, "large"))
    with open(os.path.join(maker, "ZEROS.DAT"), "wb") as f:
        f.truncate(LARGE_PACK_BYTES)
    paks("create", "large\\TorvUpd.pak", "--drives", "?-@", "--compress-dir")
    paks("add", "large\\TorvUpd.pak", "UPDATE0.TXT", "--name", "@:\\UPDATE0.TXT")
    paks("add", "large\\TorvUpd.pak", "ZEROS.DAT")
    os.remove(os.path.join(maker, "ZEROS.DAT"))
    paks("mkupdate", "--updater", "torvupd.exe", "--game", "new\\Torvane.exe",
         "--pack", "large\\TorvUpd.pak", "-o", "..\\large.exe")
    os.remove(os.path.join(maker, "large", "TorvUpd.pak"))


def x_request(words, env):
    """A player's key or click through the X server (xdotool), as the robot
    asks for it: "key XID KEYSYM" gives the X window the input focus and
    types the key; "click X Y" clicks the left button at that screen point.
    Returns "ok" or what went wrong."""
    if len(words) == 3 and words[0] == "key":
        commands = [["xdotool", "windowfocus", "--sync", words[1]], ["xdotool", "key", words[2]]]
    elif len(words) == 3 and words[0] == "click":
        commands = [["xdotool", "mousemove", "--sync", words[1], words[2]],
                    ["xdotool", "click", "1"]]
    else:
        return "not a request: " + " ".join(words)
    for command in commands:
        r = subprocess.run(command, env=env, capture_output=True, timeout=60)
        if r.returncode != 0:
            return f"{' '.join(command)} failed: {r.stderr.decode(errors='replace').strip()}"
    return "ok"


def make_online_site(args, env, robot_dir, tmp):
    """The delta package's release as a static site (its full package and its
    delta package, a feed written here from the format and signed with the
    openssl tool), served by nginx on 127.0.0.1, and the online updater
    built for it. Returns the state folder of the server, to stop it."""
    maker = os.path.join(robot_dir, "maker")
    site = os.path.join(robot_dir, "site")
    os.makedirs(site)

    paks = paks_in(args, env, maker)

    paks("mkupdate", "--updater", "torvupd.exe", "--game", "dnew\\Torvane.exe",
         "--pack", "dnew\\TorvUpd.pak", "-o", "..\\site\\full.exe")
    shutil.copyfile(os.path.join(robot_dir, "delta.exe"), os.path.join(site, "delta.exe"))
    base = re.search(r"\b([0-9a-f]{32})\b", paks("list", "..\\delta.exe"))
    if not base:
        raise RuntimeError("paks list delta.exe shows no base hash")

    def entry(name):
        with open(os.path.join(site, name), "rb") as f:
            data = f.read()
        return name, len(data), hashlib.sha256(data).hexdigest()

    full, delta = entry("full.exe"), entry("delta.exe")
    title = "Zanthor V1.01  更新程式".encode("gbk")
    feed = (b"; Update feed of the robot's site.\r\n[FEED]\r\nVERSION = 1\r\n[RELEASE]\r\n"
            b"MARKER = @:\\UPDATE0.TXT\r\nTITLE = " + title + b"\r\n" +
            f"FULL = {full[0]}\r\nFULL_SIZE = {full[1]}\r\nFULL_SHA256 = {full[2]}\r\n"
            f"DELTA = {base.group(1)} {delta[0]} {delta[1]} {delta[2]}\r\n".encode())
    with open(os.path.join(site, "feed.ini"), "wb") as f:
        f.write(feed)
    key = os.path.join(tmp, "site.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072",
                    "-out", key], check=True, capture_output=True, timeout=300)
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out",
                    os.path.join(maker, "site.pub")], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out",
                    os.path.join(site, "feed.ini.sig"), os.path.join(site, "feed.ini")],
                   check=True, capture_output=True, timeout=60)
    state = os.path.join(tmp, "http")
    subprocess.run([sys.executable, os.path.join(ROOT, "tests", "support", "http_server.py"),
                    "start", "--root", site, "--state", state], check=True, capture_output=True,
                   timeout=120)
    with open(os.path.join(state, "urls")) as f:
        urls = dict(line.strip().split("=", 1) for line in f if "=" in line)
    try:
        paks("mkupdate", "--updater", "torvupd.exe", "--feed", urls["direct"] + "/feed.ini",
             "--feed-key", "site.pub", "-o", "..\\online.exe")
        # The same site through the fault proxy: every answer stops after
        # 4000 bytes and the connection hangs, so a download stalls.
        paks("mkupdate", "--updater", "torvupd.exe", "--feed",
             urls["proxy"] + "/stall=4000/feed.ini", "--feed-key", "site.pub",
             "-o", "..\\online-stall.exe")
    except RuntimeError:
        stop_site(state)
        raise
    return state


def stop_site(state):
    subprocess.run([sys.executable, os.path.join(ROOT, "tests", "support", "http_server.py"),
                    "stop", "--state", state], capture_output=True, timeout=60)


def run_robot(args, env, robot_dir, out):
    shutil.copyfile(args.robot, os.path.join(robot_dir, "robot.exe"))
    robot = subprocess.Popen(
        [args.wine, "robot.exe", "C:\\robot\\update.exe", "C:\\robot\\damaged.exe",
         "C:\\robot\\maker", "C:\\robot\\update2.exe", "C:\\robot\\delta.exe",
         "C:\\robot\\large.exe", "C:\\robot\\online.exe",
         "C:\\robot\\online-stall.exe"],
        cwd=robot_dir, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT)
    timed_out = threading.Event()

    def give_up():
        timed_out.set()
        robot.kill()

    timer = threading.Timer(ROBOT_TIMEOUT_S, give_up)
    timer.start()
    shots = []
    try:
        with open(os.path.join(out, "robot.log"), "w", encoding="utf-8") as report:
            for raw in robot.stdout:
                line = raw.decode("utf-8", errors="replace").rstrip("\r\n")
                if line.startswith("snap "):
                    name = line[5:].strip()
                    png = os.path.join(out, name + ".png")
                    r = subprocess.run(["import", "-window", "root", png], env=env,
                                       capture_output=True, timeout=60)
                    if r.returncode == 0:
                        shots.append(png)
                    else:
                        line = f"FAIL screenshot {name}: {r.stderr.decode(errors='replace').strip()}"
                        log(line)
                    robot.stdin.write(b"ok\n")
                    robot.stdin.flush()
                    continue
                if line.startswith("x "):
                    answer = x_request(line[2:].split(), env)
                    if answer != "ok":
                        log(f"FAIL x {line[2:]}: {answer}")
                    robot.stdin.write((answer + "\n").encode())
                    robot.stdin.flush()
                    continue
                log(line)
                report.write(line + "\n")
        code = robot.wait()
    finally:
        timer.cancel()
    if timed_out.is_set():
        log(f"wine_robot: the robot did not finish within {ROBOT_TIMEOUT_S} s")
    for png in shots:
        log(f"screenshot: {png}")
    return code


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("wine", "arch", "updater", "paks", "robot", "out"):
        p.add_argument("--" + name, required=True)
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for old in os.listdir(args.out):
        if old.endswith(".png"):
            os.remove(os.path.join(args.out, old))

    tmp = tempfile.mkdtemp(prefix="torv-robot.")
    env = dict(os.environ)
    env.update(WINEPREFIX=os.path.join(tmp, "prefix"), HOME=os.path.join(tmp, "home"),
               LANG="zh_CN.UTF-8", LC_ALL="zh_CN.UTF-8", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    os.makedirs(env["HOME"])
    os.makedirs(env["WINEPREFIX"])
    wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    xvfb = None
    site_state = None
    try:
        xvfb, env["DISPLAY"] = start_xvfb(tmp)
        log("wine_robot: " + wine_description(args.wine, args.arch, env))
        subprocess.run([wineserver, "-p"], env=env, check=True, timeout=60)
        subprocess.run([args.wine, "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=600)
        # No window manager runs in the X server: Wine then draws the frames
        # and captions itself, so the screenshots show the captions.
        subprocess.run([args.wine, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v",
                        "Decorated", "/d", "N", "/f"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=120)
        robot_dir = os.path.join(env["WINEPREFIX"], "drive_c", "robot")
        os.makedirs(robot_dir)
        make_sample(args, env, robot_dir)
        # The platform's HTTP calls would take a proxy from these, and Wine's
        # ignore no_proxy.
        for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
            env.pop(name, None)
            env.pop(name.upper(), None)
        site_state = make_online_site(args, env, robot_dir, tmp)
        return run_robot(args, env, robot_dir, args.out)
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        log(f"wine_robot: {e}")
        return 1
    finally:
        if site_state:
            stop_site(site_state)
        subprocess.run([wineserver, "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if xvfb:
            xvfb.terminate()
            try:
                xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                xvfb.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
