"""Starts and stops the local peers for test programs that cannot start them themselves.

Windows test programs under Wine cannot run the Linux interpreter, so scripts/windows starts this
broker on the Linux side and hands its address to them in ZOLT_PEER_BROKER. It prints
"PORT <n>" like a peer. POST /start {"script": "x_peer.py", "args": [...]} starts a peer (Wine
paths such as Z:\\tmp\\d in the arguments become /tmp/d) and answers {"id": n, "port": p};
POST /stop {"id": n} ends it. Peers still running when the broker ends are ended with it.
"""

import json
import os
import re
import signal
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = {}
LOCK = threading.Lock()
NEXT = [1]


def unix_path(arg):
    m = re.match(r"^[Zz]:[\\/](.*)$", arg)
    if m:
        return "/" + m.group(1).replace("\\", "/")
    if re.match(r"^[A-Za-z]:[\\/]", arg):
        raise ValueError("a Windows path the Linux side cannot see (not on Z:): " + arg)
    return arg


def start(script, args):
    if "/" in script or "\\" in script or not script.endswith(".py"):
        raise ValueError("not a peer: " + script)
    argv = [sys.executable, "-u", os.path.join(HERE, script)] + [unix_path(a) for a in args]
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    port = 0
    for line in proc.stdout:
        m = re.match(rb"PORT (\d+)", line)
        if m:
            port = int(m.group(1))
            break
    if not port:
        proc.kill()
        proc.wait()
        raise RuntimeError("peer %s did not report its port" % script)
    # Keep draining its output so that it never blocks on a full pipe.
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    with LOCK:
        ident = NEXT[0]
        NEXT[0] += 1
        PEERS[ident] = proc
    return ident, port


def stop(ident):
    with LOCK:
        proc = PEERS.pop(ident, None)
    if proc:
        proc.terminate()
        try:
            proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        try:
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
            if self.path == "/start":
                ident, port = start(body["script"], body.get("args", []))
                answer = {"id": ident, "port": port}
            elif self.path == "/stop":
                stop(int(body["id"]))
                answer = {}
            else:
                self.send_error(404)
                return
            data, status = json.dumps(answer).encode(), 200
        except Exception as e:  # the test program shows the reason
            data, status = json.dumps({"error": str(e)}).encode(), 500
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    def end(*_):
        threading.Thread(target=server.shutdown).start()

    signal.signal(signal.SIGTERM, end)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        for ident in list(PEERS):
            stop(ident)


if __name__ == "__main__":
    main()
