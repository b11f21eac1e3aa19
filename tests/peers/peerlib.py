"""Shared plumbing of the local test peers: the server, the handler skeleton, the fault rules,
the SigV4 check and botocore model checks.

A peer binds 127.0.0.1 (or ZOLT_PEER_HOST: the benchmark over a delayed link puts the peers in a
network namespace of their own) on a free port, prints "PORT <n>" on its first line of stdout and
serves until it gets SIGTERM or its stdin closes. With --tls-dir DIR it serves HTTPS with a throw-away CA
(DIR/ca.pem) made on first use; --cert-name NAME makes its certificate for that host name only.
Every peer has a control interface under /_control/ that needs no signature: GET stats, GET
requests, POST reset (stats, requests and faults), POST fault, POST clock {"offset": seconds}
which shifts the time the peer checks request dates against, and POST drop_connections, which
closes every other open connection without a word, as a server ends idle kept-alive ones.

Faults (POST /_control/fault, JSON) hold for the next `count` calls (default 1) of `operation`
("*" for any) whose request body holds the text `match` (when given), in this order:
  stall: seconds to wait first (the call then goes on, unless a key below answers it)
  reset: true closes the connection with an RST instead of an answer
  lose_answer: true carries the call out and then resets the connection instead of answering, as
      when an answer is lost on the way back
  the peer's own keys (its docstring names them)
  raw: a body sent as text/plain with `status` (default 400): an error without the protocol's form
  body: sent as it is with `status` (default 200): JSON for a JSON peer, the text for STS
  code, status, message: the service's error in its protocol's form (status 400, code
      "ServiceException" and message "injected fault" unless given); with "header": true the
      code goes in the x-amzn-ErrorType header instead of the body
"""

import argparse
import calendar
import fcntl
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def peer_host():
    """The address the peers listen on."""
    return os.environ.get("ZOLT_PEER_HOST") or "127.0.0.1"


def make_test_ca(directory, hostnames=None):
    """Creates ca.pem/ca.key and server.pem/server.key in directory unless they exist."""
    if hostnames is None:
        hostnames = tuple(dict.fromkeys((peer_host(), "127.0.0.1", "localhost")))
    os.makedirs(directory, exist_ok=True)
    # Peers started together may share the folder: only one of them makes the files.
    with open(os.path.join(directory, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _make_test_ca(directory, hostnames)


def _make_test_ca(directory, hostnames):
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
    """The fault rules of the control interface (this module's docstring): take() hands out the
    first rule that meets a call and counts it down."""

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

    @staticmethod
    def applies(rule, operation, body):
        # A rule with "match" only meets requests whose body holds that text.
        if rule["operation"] not in ("*", operation) or rule["count"] <= 0:
            return False
        match = rule.get("match")
        if match is None:
            return True
        text = body.decode("utf-8", "replace") if isinstance(body, bytes) else (body or "")
        return match in text

    def take(self, operation, body=None):
        with self.lock:
            for rule in self.rules:
                if self.applies(rule, operation, body):
                    rule["count"] -= 1
                    return dict(rule)
        return None


class PeerServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler, tls_dir=None, port=0):
        super().__init__((peer_host(), port), handler)
        self.stats_lock = threading.Lock()
        self.clock_offset = 0.0  # seconds added to the peer's idea of the time
        self.connections = 0
        self.open_sockets = set()  # for drop_connections
        self.api_clients = set()  # (host, port) of connections that carried a service call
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
        with self.stats_lock:
            self.open_sockets.add(sock)
        return sock, addr

    def shutdown_request(self, request):
        with self.stats_lock:
            self.open_sockets.discard(request)
        super().shutdown_request(request)

    def drop_connections(self, keep):
        """Closes every open connection but keep, sending nothing (no TLS close either)."""
        with self.stats_lock:
            others = [s for s in self.open_sockets if s is not keep]
        for s in others:
            try:
                socket.socket.shutdown(s, socket.SHUT_RDWR)
            except OSError:
                pass

    def now(self):
        return time.time() + self.clock_offset

    def record(self, entry):
        with self.stats_lock:
            self.requests.append(entry)

    def reset_stats(self):
        with self.stats_lock:
            self.connections = 0
            self.api_clients = set()
            self.requests = []


class ApiError(Exception):
    """A service error: the peer answers it in its protocol's form (send_api_error). tip is
    Lightsail's; kind is the query protocol's Type (Sender or Receiver)."""

    def __init__(self, status, code, message, tip="", kind="Sender"):
        super().__init__(message)
        self.status, self.code, self.message, self.tip, self.kind = status, code, message, tip, kind


class PeerHandler(BaseHTTPRequestHandler):
    """The skeleton of every peer: control paths first (peerlib's, then handle_own_control), then
    the service call (handle_call), whose ApiError becomes the protocol's error answer."""

    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # every kept-alive request would otherwise cost ~40 ms
    fault = None  # the fault rule of the current call, once apply_fault took it

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        body = self.read_body()
        if self.path.startswith("/_control/"):
            if not self.handle_control(body) and not self.handle_own_control(body):
                self.send_json(404, {"message": "unknown control path " + self.path})
            return
        self.handle_call(body)

    def handle_own_control(self, body):
        """The peer's own control paths; True when handled."""
        return False

    def new_entry(self):
        """The request log's entry of a call, before api() fills it in."""
        return {"operation": None, "status": None, "error": None}

    def handle_call(self, body):
        entry = self.new_entry()
        # Logged before the answer goes out: a client that has its answer may read the log at once.
        self.server.record(entry)
        try:
            entry["status"] = self.api(body, entry)
        except ApiError as e:
            entry.update(status=e.status, error=e.code)
            self.send_api_error(e)

    def api(self, body, entry):
        """Answers one service call and returns its status (None when no answer went out)."""
        raise ApiError(404, "UnknownOperationException", "Nothing is served at %s" % self.path)

    def send_api_error(self, e):
        """e in the protocol's form; awsJson unless the peer speaks another."""
        self.send_error_json(e.status, e.code, e.message)

    def send_fault_error(self, e, header):
        """An injected error: awsJson's two forms unless the peer speaks another protocol."""
        if header:
            self.send_json(e.status, {"message": e.message},
                           headers={"x-amzn-ErrorType": e.code + ":http://internal/"})
        else:
            self.send_error_json(e.status, e.code, e.message)

    def parse_request(self):
        ok = super().parse_request()
        # Control calls come on connections of their own; count only the program's.
        if ok and not self.path.startswith("/_control/"):
            with self.server.stats_lock:
                self.server.api_clients.add(self.client_address)
        return ok
    error_content_type = "application/x-amz-json-1.1"

    def log_message(self, *args):
        pass

    def date_time_string(self, timestamp=None):
        # The Date header follows the peer's clock, which a test may have shifted: clients learn
        # their skew from it.
        return super().date_time_string(self.server.now() if timestamp is None else timestamp)

    def setup(self):
        self.handshake_failed = False
        if self.server.tls:
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.handshake_failed = True
        super().setup()

    def handle(self):
        # A client that failed the handshake (plain HTTP, unknown CA) gets nothing more.
        if not self.handshake_failed:
            try:
                super().handle()
            except (ConnectionError, ssl.SSLError):
                pass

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
                self.send_json(200, {"connections": srv.connections, "requests": len(srv.requests),
                                     "api_connections": len(srv.api_clients)})
        elif path == "/_control/requests":
            with srv.stats_lock:
                self.send_json(200, list(srv.requests))
        elif path == "/_control/reset" and self.command == "POST":
            srv.reset_stats()
            srv.faults.clear()
            self.send_json(200, {})
        elif path == "/_control/drop_connections" and self.command == "POST":
            srv.drop_connections(self.request)
            self.send_json(200, {})
        elif path == "/_control/fault" and self.command == "POST":
            srv.faults.add(json.loads(body or b"{}"))
            self.send_json(200, {})
        elif path == "/_control/clock" and self.command == "POST":
            # Lets a test pretend the client's clock is off without touching the client.
            srv.clock_offset = float(json.loads(body or b"{}").get("offset", 0))
            self.send_json(200, {"offset": srv.clock_offset})
        else:
            return False
        return True

    def apply_fault(self, operation, body=None):
        """Applies the injected fault for this call (the rules in this module's docstring) and
        keeps its rule in self.fault; body is the request's, for "match". Returns None when the
        call goes on as usual (no fault, a stall, or a rule the peer applies later), else what
        was done: {"status", "error"} for the request log."""
        rule = self.fault = self.server.faults.take(operation, body)
        if not rule:
            return None
        if rule.get("stall"):
            time.sleep(float(rule["stall"]))
        if rule.get("reset"):
            self.reset_connection()
            return {"status": None, "error": "connection reset"}
        if rule.get("lose_answer"):
            return None  # carried out first: lose_answer() drops the answer
        done = self.apply_own_fault(rule)
        if done:
            return done
        if "raw" in rule:
            status = int(rule.get("status", 400))
            self.send_json(status, rule["raw"].encode(), content_type="text/plain")
            return {"status": status, "error": "raw body"}
        if "body" in rule:
            status = int(rule.get("status", 200))
            self.send_fault_body(status, rule["body"])
            return {"status": status, "error": "raw body"}
        if rule.get("code") or rule.get("status"):
            e = ApiError(int(rule.get("status", 400)), rule.get("code", "ServiceException"),
                         rule.get("message", "injected fault"))
            self.send_fault_error(e, bool(rule.get("header")))
            return {"status": e.status, "error": e.code}
        return None

    def apply_own_fault(self, rule):
        """The peer's own fault keys; like apply_fault's result."""
        return None

    def lose_answer(self, entry):
        """After the call was carried out: True when its rule says the answer is lost, and then
        the connection is reset instead of answering."""
        if not (self.fault and self.fault.get("lose_answer")):
            return False
        entry.update(status=None, error="answer lost")
        self.reset_connection()
        return True

    def send_fault_body(self, status, body):
        self.send_json(status, body)

    def send_error_json(self, status, code, message, extra=None):
        body = {"__type": code, "message": message}
        body.update(extra or {})
        self.send_json(status, body, content_type=self.error_content_type,
                       headers={"x-amzn-RequestId": request_id()})


def request_id():
    return os.urandom(16).hex().upper()


CORAL = "com.amazon.coral.service#"
SIGNATURE_MISMATCH = ("The request signature we calculated does not match the signature you "
                      "provided. Check your AWS Secret Access Key and signing method. Consult the "
                      "service documentation for details.")
MAX_SKEW = 5 * 60


class SigV4Verifier:
    """Checks an AWS Signature Version 4 Authorization header by signing the received request
    again with botocore's signer and the credentials this peer knows.

    check() returns None for a good request and (status, __type, message) otherwise; the errors
    are those the AWS JSON services answer (all HTTP 400)."""

    def __init__(self, service, region, access_key, secret_key, session_token=None,
                 any_token=False):
        """service None takes the scope's service (a peer that stands in for several); any_token
        leaves X-Amz-Security-Token unchecked (it is still signed)."""
        from botocore.credentials import Credentials
        self.service, self.region = service, region
        self.access_key = access_key
        self.session_token = session_token
        self.any_token = any_token
        self.credentials = Credentials(access_key, secret_key, session_token)

    def check(self, method, path, headers, body, now, scheme="http"):
        from botocore.auth import SigV4Auth
        from botocore.awsrequest import AWSRequest, HTTPHeaders

        def bad(code, message):
            return 400, CORAL + code, message

        auth = headers.get("Authorization")
        if not auth:
            return bad("MissingAuthenticationTokenException", "Request is missing Authentication Token")
        m = re.fullmatch(r"AWS4-HMAC-SHA256 +(.*)", auth.strip())
        if not m:
            return bad("IncompleteSignatureException", "Unsupported Authorization header: %r" % auth[:40])
        parts = {}
        for item in m.group(1).split(","):
            k, _, v = item.strip().partition("=")
            parts[k] = v
        missing = [k for k in ("Credential", "SignedHeaders", "Signature") if not parts.get(k)]
        if missing:
            return bad("IncompleteSignatureException",
                       "Authorization header requires '%s' parameter." % missing[0])
        scope = parts["Credential"].split("/")
        if len(scope) != 5 or scope[4] != "aws4_request":
            return bad("IncompleteSignatureException",
                       "Credential must have exactly 5 slash-delimited elements, e.g. "
                       "keyid/date/region/service/term, got '%s'" % parts["Credential"])
        key, day, region, service, _ = scope
        if key != self.access_key:
            return bad("UnrecognizedClientException", "The security token included in the request is invalid.")
        if not self.any_token and headers.get("X-Amz-Security-Token") != self.session_token:
            return bad("UnrecognizedClientException", "The security token included in the request is invalid.")
        if self.service is not None and service != self.service:
            return bad("InvalidSignatureException",
                       "Credential should be scoped to correct service: '%s'. " % self.service)
        if region != self.region:
            return bad("InvalidSignatureException",
                       "Credential should be scoped to a valid region, not '%s'. " % region)
        amz_date = headers.get("X-Amz-Date", "")
        try:
            sent = calendar.timegm(time.strptime(amz_date, "%Y%m%dT%H%M%SZ"))
        except ValueError:
            return bad("IncompleteSignatureException",
                       "Authorization header requires existence of a valid 'X-Amz-Date' header.")
        if day != amz_date[:8]:
            return bad("InvalidSignatureException",
                       "Date in Credential scope does not match YYYYMMDD from ISO-8601 version of "
                       "date from HTTP: '%s' != '%s', from '%s'." % (day, amz_date[:8], amz_date))
        signed = parts["SignedHeaders"].split(";")
        if "host" not in signed:
            return bad("InvalidSignatureException",
                       "'Host' or ':authority' must be a 'SignedHeader' in the AWS Authorization.")
        stamp = lambda t: time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(t))
        if sent < now - MAX_SKEW:
            return bad("InvalidSignatureException",
                       "Signature expired: %s is now earlier than %s (%s - 5 min.)"
                       % (amz_date, stamp(now - MAX_SKEW), stamp(now)))
        if sent > now + MAX_SKEW:
            return bad("InvalidSignatureException",
                       "Signature not yet current: %s is still later than %s (%s + 5 min.)"
                       % (amz_date, stamp(now + MAX_SKEW), stamp(now)))
        content_hash = headers.get("X-Amz-Content-SHA256")
        if content_hash is not None and content_hash != hashlib.sha256(body).hexdigest():
            return bad("InvalidSignatureException",
                       "The provided 'x-amz-content-sha256' header does not match what was computed.")

        # Exactly the headers the client says it signed, with every value it sent.
        chosen = HTTPHeaders()
        for name in signed:
            for value in headers.get_all(name) or []:
                chosen[name] = value

        class Resigner(SigV4Auth):
            def headers_to_sign(self, request):
                return chosen

        credentials = self.credentials
        if self.any_token:
            from botocore.credentials import Credentials
            credentials = Credentials(self.access_key, self.credentials.secret_key,
                                      headers.get("X-Amz-Security-Token"))
        signer = Resigner(credentials, service, self.region)
        request = AWSRequest(method=method, url="%s://%s%s" % (scheme, headers.get("Host", ""), path),
                             headers=dict(chosen.items()), data=body)
        request.context["timestamp"] = amz_date
        canonical = signer.canonical_request(request)
        to_sign = signer.string_to_sign(request, canonical)
        expected = signer.signature(to_sign, request)
        if not hmac.compare_digest(expected, parts["Signature"]):
            message = ("%s\n\nThe Canonical String for this request should have been\n'%s'\n\n"
                       "The String-to-Sign should have been\n'%s'\n" % (SIGNATURE_MISMATCH, canonical, to_sign))
            return bad("InvalidSignatureException", message)
        return None


def model_problems(shape, value, where):
    """What botocore's ParamValidator leaves out: enums, max, patterns, unknown members, and
    booleans passed off as numbers. Returns a list of texts."""
    out = []
    meta = shape.metadata
    kind = shape.type_name
    if kind == "structure" and isinstance(value, dict):
        for name, v in value.items():
            if name in shape.members:
                out += model_problems(shape.members[name], v, "%s.%s" % (where, name))
    elif kind == "list" and isinstance(value, list):
        for i, v in enumerate(value):
            out += model_problems(shape.member, v, "%s[%d]" % (where, i))
    elif kind == "map" and isinstance(value, dict):
        for k, v in value.items():
            out += model_problems(shape.key, k, "%s key" % where)
            out += model_problems(shape.value, v, "%s.%s" % (where, k))
    if kind in ("integer", "long") and isinstance(value, bool):
        out.append("%s must be a number, not %r" % (where, value))
    if kind == "string" and isinstance(value, str):
        if shape.enum and value not in shape.enum:
            out.append("%s must be one of %s, not %r" % (where, shape.enum, value))
        if "pattern" in meta and not re.fullmatch(meta["pattern"], value, re.ASCII | re.DOTALL):
            out.append("%s %r does not match pattern %s" % (where, value, meta["pattern"]))
    size = None
    if kind in ("string", "list", "map") and isinstance(value, (str, list, dict)):
        size = len(value)
    elif kind in ("integer", "long", "double", "float") and isinstance(value, (int, float)):
        size = value
    if size is not None:
        if "max" in meta and size > meta["max"]:
            out.append("%s %r is above the maximum %s" % (where, value, meta["max"]))
        if "min" in meta and size < meta["min"]:
            out.append("%s %r is below the minimum %s" % (where, value, meta["min"]))
    return out


def check_against(shape, value):
    """All the ways value breaks the shape (a botocore model shape), as one text (empty when it
    fits)."""
    import botocore.validate
    problems = []
    report = botocore.validate.ParamValidator().validate(value, shape)
    if report.has_errors():
        problems.append(report.generate_report())
    problems += model_problems(shape, value, shape.name)
    return "\n".join(problems)


def add_signing_options(p, region):
    p.add_argument("--access-key", default="AKIDEXAMPLE")
    p.add_argument("--secret-key", default="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    p.add_argument("--session-token", help="also demand this X-Amz-Security-Token")
    p.add_argument("--region", default=region)


def parse_args(description, extra=None):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--tls-dir", help="serve HTTPS with a throw-away CA kept in this folder")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert-name", help="make the certificate for this host name only")
    if extra:
        extra(p)
    args = p.parse_args()
    if args.tls_dir and args.cert_name:
        # Made before the server so that it finds these files instead of its own default.
        make_test_ca(args.tls_dir, (args.cert_name,))
    return args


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
    # A short poll interval keeps shutdown quick; tests start and stop many peers.
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    stop.wait()
    server.shutdown()


def run(main):
    """Runs a peer's main; a failure before the PORT line is printed with its traceback."""
    try:
        main()
    except Exception:
        traceback.print_exc()
        sys.exit(1)
