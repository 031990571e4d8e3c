#!/usr/bin/env python3
"""The tests' HTTP server: nginx on 127.0.0.1 serving a folder (byte ranges,
ETag and Last-Modified on), behind a small fault proxy on another port.

  http_server.py start --root DIR --state DIR   start both, wait until they
                                                 answer, print the URLs
  http_server.py stop --state DIR               stop both (no error when down)
  http_server.py run --root DIR --state DIR     the same, in the foreground

STATE/urls holds "direct=URL" (nginx itself) and "proxy=URL" (the proxy),
each without a trailing '/'. Everything the two write stays in STATE.

The proxy forwards a request to nginx unchanged unless its path begins with
fault segments, which it takes off before forwarding (they combine):
  /cut=N/...    the answer's body ends after N bytes: the connection closes
                with the head's length unmet
  /503xK/...    the first K requests for this whole path get a 503
  /stall=N/...  after N body bytes (N may be 0) nothing more is sent, and the
                connection stays open until the client gives up
  /norange/...  Range and If-Range are taken off the request and
                Accept-Ranges off the answer: a server without ranges
  /noetag/...   ETag taken off the answer: Last-Modified is the only validator
  /hang/...     no answer at all: the connection stays open and silent until
                the client gives up
  /_stats/PREFIX  "requests R" and "bytes B" lines: the requests the proxy
                took for paths that begin with /PREFIX (503s included), and
                the bytes of files it sent for them: the bodies of 200 and
                206 answers as far as they went (error pages do not count)
Started with "start", both stop by themselves once the program that ran
"start" (CTest, a test script) has ended, so an interrupted test run leaves
nothing running; --lifetime (seconds, default 12 hours) bounds them anyway.
"""
import argparse
import os
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time

FAULT = re.compile(r"^(cut=(\d+)|503x(\d+)|stall(?:=(\d+))?|norange|noetag|hang)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def nginx_conf(root, state, port):
    tmp = os.path.join(state, "tmp")
    os.makedirs(tmp, exist_ok=True)
    # As root (a container, a user namespace) the workers would switch to
    # nobody, who may not reach the temp folders; they stay root instead.
    user = "user root root;\n" if os.geteuid() == 0 else ""
    return f"""{user}worker_processes 1;
daemon off;
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log {state}/access.log;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    etag on;
    if_modified_since exact;
    location /_redirect/ {{ rewrite ^/_redirect/(.*)$ /$1 redirect; }}
  }}
}}
"""


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []  # (path, body bytes sent)
        self.refused = {}  # whole path -> 503s given

    def add(self, path, sent):
        with self.lock:
            self.entries.append((path, sent))

    def total(self, prefix):
        with self.lock:
            hits = [b for p, b in self.entries if p.startswith(prefix)]
        return len(hits), sum(hits)

    def refuse(self, key, limit):
        with self.lock:
            n = self.refused.get(key, 0)
            if n >= limit:
                return False
            self.refused[key] = n + 1
            return True


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > 65536:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def answer(sock, status, text):
    body = text.encode()
    sock.sendall(f"HTTP/1.1 {status}\r\nContent-Type: text/plain\r\nContent-Length: {len(body)}\r\n"
                 f"Connection: close\r\n\r\n".encode() + body)


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_handler(upstream_port, stats):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            client = self.request
            lines, _ = read_head(client)
            if not lines:
                return
            try:
                method, target, _ = lines[0].split(" ", 2)
            except ValueError:
                answer(client, "400 Bad Request", "bad request line\n")
                return
            if target.startswith("/_stats/"):
                n, b = stats.total(target[len("/_stats"):])
                answer(client, "200 OK", f"requests {n}\nbytes {b}\n")
                return
            cut = stall = None
            norange = noetag = False
            rest = target
            while True:
                seg, _, after = rest[1:].partition("/")
                m = FAULT.match(seg)
                if not m or not after:
                    break
                if m.group(2) is not None:
                    cut = int(m.group(2))
                elif m.group(3) is not None:
                    if stats.refuse(target, int(m.group(3))):
                        stats.add(rest, 0)
                        answer(client, "503 Service Unavailable", "try later\n")
                        return
                elif seg.startswith("stall"):
                    stall = int(m.group(4) or 0)
                elif seg == "hang":
                    stats.add("/" + after, 0)
                    hold(client)
                    return
                elif seg == "noetag":
                    noetag = True
                else:
                    norange = True
                rest = "/" + after
            drop = {"connection", "proxy-connection", "keep-alive"}
            if norange:
                drop |= {"range", "if-range"}
            head = [f"{method} {rest} HTTP/1.1"]
            head += [h for h in lines[1:] if h.split(":", 1)[0].strip().lower() not in drop]
            head.append("Connection: close")
            up = socket.create_connection(("127.0.0.1", upstream_port))
            sent = 0
            file_body = False
            try:
                up.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
                rlines, body = read_head(up)
                if not rlines:
                    return
                file_body = rlines[0].split(" ")[1:2] in (["200"], ["206"])
                rdrop = {"connection", "keep-alive"}
                if norange:
                    rdrop.add("accept-ranges")
                if noetag:
                    rdrop.add("etag")
                out = [rlines[0]] + [h for h in rlines[1:]
                                     if h.split(":", 1)[0].strip().lower() not in rdrop]
                out.append("Connection: close")
                client.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
                limit = min(x for x in (cut, stall) if x is not None) if (cut is not None or stall is not None) else None
                while True:
                    if not body:
                        body = up.recv(65536)
                        if not body:
                            break
                    if limit is not None and sent + len(body) >= limit:
                        part = body[:limit - sent]
                        client.sendall(part)
                        sent += len(part)
                        if stall is not None and sent == stall:
                            hold(client)
                        break
                    client.sendall(body)
                    sent += len(body)
                    body = b""
            except OSError:
                pass
            finally:
                up.close()
                stats.add(rest, sent if file_body else 0)
                try:
                    client.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    return Handler


def hold(client):
    # Until the client closes its end (or five minutes pass).
    client.settimeout(300)
    try:
        while client.recv(4096):
            pass
    except OSError:
        pass


def wait_port(port, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def run(args):
    root = os.path.abspath(args.root)
    state = os.path.abspath(args.state)
    os.makedirs(root, exist_ok=True)
    os.makedirs(state, exist_ok=True)
    nginx = None
    port = 0
    for _ in range(5):  # another program may take the free port before nginx does
        port = free_port()
        conf = os.path.join(state, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(root, state, port))
        nginx = subprocess.Popen([args.nginx, "-p", state, "-c", conf, "-e", os.path.join(state, "error.log")],
                                 stdin=subprocess.DEVNULL)
        if wait_port(port, 10) and nginx.poll() is None:
            break
        nginx.kill()
        nginx.wait()
        nginx = None
    if nginx is None:
        sys.exit("http_server.py: nginx did not start (see %s/error.log)" % state)

    stats = Stats()
    proxy = Proxy(("127.0.0.1", 0), make_handler(port, stats))
    threading.Thread(target=proxy.serve_forever, daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    urls = os.path.join(state, "urls")
    with open(urls + ".new", "w") as f:
        f.write(f"direct=http://127.0.0.1:{port}\nproxy=http://127.0.0.1:{proxy.server_address[1]}\n")
    os.replace(urls + ".new", urls)
    end = time.time() + args.lifetime
    try:
        while not done.wait(1.0) and time.time() < end and alive(args.watch):
            pass
    finally:
        try:
            os.remove(urls)
        except OSError:
            pass
        proxy.shutdown()
        nginx.terminate()
        try:
            nginx.wait(10)
        except subprocess.TimeoutExpired:
            nginx.kill()
            nginx.wait()


def alive(pid):
    if not pid:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def stop(args):
    state = os.path.abspath(args.state)
    pid_file = os.path.join(state, "server.pid")
    try:
        with open(pid_file) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    for _ in range(200):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
    os.remove(pid_file)


def start(args):
    state = os.path.abspath(args.state)
    os.makedirs(state, exist_ok=True)
    stop(args)  # one left from an interrupted run
    urls = os.path.join(state, "urls")
    if os.path.exists(urls):
        os.remove(urls)
    log = open(os.path.join(state, "server.log"), "w")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "run", "--root", args.root,
                              "--state", state, "--nginx", args.nginx, "--lifetime", str(args.lifetime),
                              "--watch", str(os.getppid())],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(os.path.join(state, "server.pid"), "w") as f:
        f.write(str(child.pid))
    for _ in range(400):
        if os.path.exists(urls):
            with open(urls) as f:
                sys.stdout.write(f.read())
            return
        if child.poll() is not None:
            break
        time.sleep(0.05)
    stop(args)
    with open(os.path.join(state, "server.log")) as f:
        sys.stderr.write(f.read())
    sys.exit("http_server.py: the server did not start")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("command", choices=["start", "stop", "run"])
    p.add_argument("--root", help="the folder to serve")
    p.add_argument("--state", required=True, help="the folder for the servers' own files")
    p.add_argument("--nginx", default="/usr/sbin/nginx")
    p.add_argument("--lifetime", type=float, default=12 * 3600.0)
    p.add_argument("--watch", type=int, default=0, help="stop once this process has ended")
    args = p.parse_args()
    if args.command != "stop" and not args.root:
        p.error("--root is needed")
    {"start": start, "stop": stop, "run": run}[args.command](args)


if __name__ == "__main__":
    main()
