"""Shared plumbing of the local test peers.

A peer binds 127.0.0.1 on a free port, prints "PORT <n>" on its first line of stdout and serves
until it gets SIGTERM or its stdin closes. With --tls-dir DIR it serves HTTPS with a throw-away CA
(DIR/ca.pem) made on first use. Every peer has a control interface under /_control/ that needs no
signature: GET stats, GET requests, POST reset, POST fault.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_test_ca(directory, hostnames=("127.0.0.1", "localhost")):
    """Creates ca.pem/ca.key and server.pem/server.key in directory unless they exist."""
    os.makedirs(directory, exist_ok=True)
    ca, ca_key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    if os.path.exists(cert) and os.path.exists(key) and os.path.exists(ca):
        return ca, cert, key
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "2", "-subj", "/CN=zolt test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    csr = os.path.join(directory, "server.csr")
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + hostnames[0]], **quiet)
    san = ",".join(("IP:" if h[0].isdigit() else "DNS:") + h for h in hostnames)
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


class Faults:
    """Faults injected through the control interface: the next `count` calls of an operation
    ("*" for any) fail with an error code and HTTP status, stall for `stall` seconds before
    answering, or have their connection reset."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []

    def add(self, rule):
        rule = dict(rule)
        rule.setdefault("operation", "*")
        rule.setdefault("count", 1)
        with self.lock:
            self.rules.append(rule)

    def clear(self):
        with self.lock:
            self.rules.clear()

    def take(self, operation):
        with self.lock:
            for rule in self.rules:
                if rule["operation"] in ("*", operation) and rule["count"] > 0:
                    rule["count"] -= 1
                    return dict(rule)
        return None


class PeerServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler, tls_dir=None):
        super().__init__(("127.0.0.1", 0), handler)
        self.stats_lock = threading.Lock()
        self.connections = 0
        self.requests = []
        self.faults = Faults()
        self.tls = None
        if tls_dir:
            ca, cert, key = make_test_ca(tls_dir)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.tls = ctx

    def get_request(self):
        sock, addr = super().get_request()
        with self.stats_lock:
            self.connections += 1
        if self.tls:
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def record(self, entry):
        with self.stats_lock:
            self.requests.append(entry)

    def reset_stats(self):
        with self.stats_lock:
            self.connections = 0
            self.requests = []


class PeerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # every kept-alive request would otherwise cost ~40 ms

    def log_message(self, *args):
        pass

    def setup(self):
        if self.server.tls:
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True
        super().setup()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_json(self, status, obj, content_type="application/json", headers=None):
        body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def reset_connection(self):
        """Closes the socket with an RST instead of an answer."""
        import struct
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        try:
            self.request.close()
        except OSError:
            pass

    def handle_control(self, body):
        """Common control paths; returns True when handled."""
        path = self.path.split("?")[0]
        srv = self.server
        if path == "/_control/stats":
            with srv.stats_lock:
                self.send_json(200, {"connections": srv.connections, "requests": len(srv.requests)})
        elif path == "/_control/requests":
            with srv.stats_lock:
                self.send_json(200, list(srv.requests))
        elif path == "/_control/reset" and self.command == "POST":
            srv.reset_stats()
            srv.faults.clear()
            self.send_json(200, {})
        elif path == "/_control/fault" and self.command == "POST":
            srv.faults.add(json.loads(body or b"{}"))
            self.send_json(200, {})
        else:
            return False
        return True

    def apply_fault(self, operation):
        """Applies an injected fault for this call; returns True when the call was answered."""
        rule = self.server.faults.take(operation)
        if not rule:
            return False
        if rule.get("stall"):
            time.sleep(float(rule["stall"]))
        if rule.get("reset"):
            self.reset_connection()
            return True
        if rule.get("code") or rule.get("status"):
            self.send_error_json(int(rule.get("status", 400)), rule.get("code", "ServiceException"),
                                 rule.get("message", "injected fault"))
            return True
        return False

    def send_error_json(self, status, code, message):
        self.send_json(status, {"__type": code, "message": message},
                       content_type="application/x-amz-json-1.1")


def parse_args(description, extra=None):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--tls-dir", help="serve HTTPS with a throw-away CA kept in this folder")
    p.add_argument("--port", type=int, default=0)
    if extra:
        extra(p)
    return p.parse_args()


def serve(server, port_line_extra=""):
    """Prints the port line and serves until SIGTERM or stdin closes."""
    print("PORT %d%s" % (server.server_address[1], port_line_extra), flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())

    def watch_stdin():
        try:
            if sys.stdin and not sys.stdin.isatty():
                sys.stdin.read()
                # EOF on a pipe means our parent went away; /dev/null gives EOF at once, so ignore it.
                if not os.path.samefile("/dev/stdin", "/dev/null"):
                    stop.set()
        except (OSError, ValueError):
            pass

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop.wait()
    server.shutdown()
