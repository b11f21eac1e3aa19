"""Local DynamoDB: dynalite (in memory) behind a proxy that checks every request's SigV4 signature.

dynalite accepts any signature, so the proxy signs each request again with botocore's signer and
the credentials it was given, and answers a signature problem itself as DynamoDB does (HTTP 400,
com.amazon.coral.service#InvalidSignatureException / #UnrecognizedClientException /
#MissingAuthenticationTokenException). Everything else goes to dynalite, whose answer (status,
x-amzn-RequestId, x-amz-crc32, body) is relayed unchanged.

Usage: dynamo_peer.py [--tls-dir DIR] [--region us-east-1] [--access-key K --secret-key S]
                      [--session-token T] [--create-table NAME]... [--seed FILE.json]
--create-table makes a PAY_PER_REQUEST table keyed by the string attribute "id"; --seed puts items
before the PORT line: {"table": [item, ...], ...} in DynamoDB's attribute-value form, or a plain
list of items for the first --create-table table. dynalite runs from the repository's node_modules
(scripts/setup installs it) and stops with the proxy, also when the proxy is killed.

Control interface (no signature), besides peerlib's stats/requests/reset/fault/clock:
  GET  /_control/items?table=T              every item of T (all Scan pages), attribute-value form
  POST /_control/items {"table": T, "items": [...]}   puts the items
Faults (POST /_control/fault) are peerlib's and name DynamoDB operations: {"operation": "PutItem",
"status": 400, "code": "ProvisionedThroughputExceededException"}; a code without "#" gets
DynamoDB's namespace; "match": TEXT limits a fault to one item's writes, say.
The requests list holds {"operation", "table", "body", "status", "error"} per call. reset keeps the
tables and items.
"""

import ctypes
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import zlib
from urllib.parse import unquote

import peerlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGET_PREFIX = "DynamoDB_20120810."
NAMESPACE = "com.amazonaws.dynamodb.v20120810#"
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "date", "server"}


def die_with_parent():
    # PR_SET_PDEATHSIG: dynalite gets SIGTERM when the proxy goes, however it goes.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)


class Dynalite:
    def __init__(self, verifier):
        exe = os.path.join(ROOT, "node_modules", ".bin", "dynalite")
        if not os.path.exists(exe):
            raise SystemExit("dynamo_peer: %s is missing; run scripts/setup" % exe)
        # dynalite takes "--port 0" for its default 4567, so pick a free port here; another
        # process may grab it in between, hence the retries.
        for attempt in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            self.proc = subprocess.Popen(
                [exe, "--host", "127.0.0.1", "--port", str(self.port), "--createTableMs", "0",
                 "--deleteTableMs", "0", "--updateTableMs", "0"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=die_with_parent)
            line = self.proc.stdout.readline().decode()
            if "listening at" in line:
                break
            err = self.proc.stderr.read().decode(errors="replace")
            self.stop()
            if "EADDRINUSE" not in err or attempt == 4:
                raise SystemExit("dynamo_peer: dynalite did not start: %r\n%s" % (line, err))
        threading.Thread(target=self.relay_stderr, daemon=True).start()
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.verifier = verifier
        self.local = threading.local()

    def relay_stderr(self):
        for line in self.proc.stderr:
            sys.stderr.write("dynalite: " + line.decode(errors="replace"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def forward(self, method, path, headers, body):
        """Sends one request over this thread's kept-alive connection; (status, headers, body)."""
        for attempt in (1, 2):
            conn = getattr(self.local, "conn", None)
            if conn is None:
                conn = self.local.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                conn.request(method, path, body=body, headers=headers)
                resp = conn.getresponse()
                return resp.status, resp.getheaders(), resp.read()
            except (ConnectionError, http.client.HTTPException):
                # dynalite drops idle connections after 5 s: one fresh try.
                conn.close()
                self.local.conn = None
                if attempt == 2:
                    raise

    def call(self, op, params):
        """A signed call of our own (setup and control); raises on an error answer."""
        from botocore.auth import SigV4Auth
        from botocore.awsrequest import AWSRequest
        body = json.dumps(params).encode()
        request = AWSRequest("POST", "http://127.0.0.1:%d/" % self.port, data=body, headers={
            "X-Amz-Target": TARGET_PREFIX + op, "Content-Type": "application/x-amz-json-1.0"})
        SigV4Auth(self.verifier.credentials, "dynamodb", self.verifier.region).add_auth(request)
        status, _, answer = self.forward("POST", "/", dict(request.headers.items()), body)
        result = json.loads(answer or b"{}")
        if status != 200:
            raise RuntimeError("%s failed: %s" % (op, result))
        return result

    def create_table(self, name):
        self.call("CreateTable", {
            "TableName": name, "BillingMode": "PAY_PER_REQUEST",
            "AttributeDefinitions": [{"AttributeName": "id", "AttributeType": "S"}],
            "KeySchema": [{"AttributeName": "id", "KeyType": "HASH"}]})
        for _ in range(200):
            if self.call("DescribeTable", {"TableName": name})["Table"]["TableStatus"] == "ACTIVE":
                return
            threading.Event().wait(0.01)
        raise RuntimeError("table %s did not become active" % name)

    def put_items(self, table, items):
        for item in items:
            self.call("PutItem", {"TableName": table, "Item": item})

    def scan_all(self, table):
        items, start = [], None
        while True:
            params = {"TableName": table}
            if start:
                params["ExclusiveStartKey"] = start
            page = self.call("Scan", params)
            items += page.get("Items", [])
            start = page.get("LastEvaluatedKey")
            if not start:
                return items


class Handler(peerlib.PeerHandler):
    error_content_type = "application/x-amz-json-1.0"

    def send_error_json(self, status, code, message, extra=None):
        if "#" not in code:
            code = NAMESPACE + code
        body = json.dumps({"__type": code, "message": message}).encode()
        self.send_json(status, body, content_type=self.error_content_type, headers={
            "x-amzn-RequestId": peerlib.request_id(), "x-amz-crc32": str(zlib.crc32(body))})

    def handle_own_control(self, body):
        return self.handle_items(body)

    def handle_call(self, body):
        srv = self.server
        target = self.headers.get("X-Amz-Target", "")
        op = target[len(TARGET_PREFIX):] if target.startswith(TARGET_PREFIX) else (target or None)
        # The client's port tells which of its connections carried the request.
        entry = {"operation": op, "table": None, "body": None, "status": None, "error": None,
                 "connection": self.client_address[1]}
        scheme = "https" if srv.tls else "http"
        denied = srv.verifier.check(self.command, self.path, self.headers, body, srv.now(), scheme)
        if denied:
            status, code, message = denied
            print("dynamo_peer: %d %s: %s" % (status, code, message), file=sys.stderr, flush=True)
            entry.update(status=status, error=code)
            self.send_error_json(status, code, message)
            srv.record(entry)
            return
        try:
            entry["body"] = json.loads(body or b"{}")
            entry["table"] = entry["body"].get("TableName")
        except (ValueError, AttributeError):
            pass
        fault = self.apply_fault(op or "", body)
        if fault:
            entry.update(fault)
            srv.record(entry)
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        try:
            status, answer_headers, answer = srv.dynalite.forward(self.command, self.path, headers, body)
        except (OSError, http.client.HTTPException) as e:
            print("dynamo_peer: dynalite failed: %r" % e, file=sys.stderr, flush=True)
            entry.update(status=500, error="InternalServerError")
            self.send_error_json(500, "InternalServerError", "dynalite failed: %r" % e)
            srv.record(entry)
            return
        if self.lose_answer(entry):
            srv.record(entry)
            return
        entry["status"] = status
        if status != 200:
            try:
                entry["error"] = json.loads(answer).get("__type")
            except ValueError:
                entry["error"] = "unparsable"
        self.send_response(status)
        for k, v in answer_headers:
            if k.lower() not in HOP_BY_HOP:
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        srv.record(entry)

    def handle_items(self, body):
        path, _, query = self.path.partition("?")
        if path != "/_control/items":
            return False
        dynalite = self.server.dynalite
        try:
            if self.command == "POST":
                wanted = json.loads(body or b"{}")
                dynalite.put_items(wanted["table"], wanted.get("items", []))
                self.send_json(200, {})
            else:
                params = dict(p.partition("=")[::2] for p in query.split("&") if p)
                self.send_json(200, dynalite.scan_all(unquote(params.get("table", ""))))
        except (RuntimeError, KeyError, ValueError) as e:
            self.send_json(400, {"message": str(e)})
        return True


def main():
    def options(p):
        peerlib.add_signing_options(p, "us-east-1")
        p.add_argument("--create-table", action="append", default=[])
        p.add_argument("--seed", help="JSON file of items to put before serving")

    args = peerlib.parse_args("Local DynamoDB with signature checks", options)
    verifier = peerlib.SigV4Verifier("dynamodb", args.region, args.access_key, args.secret_key,
                                     args.session_token)
    dynalite = Dynalite(verifier)
    try:
        for table in args.create_table:
            dynalite.create_table(table)
        if args.seed:
            with open(args.seed) as f:
                seed = json.load(f)
            if isinstance(seed, list):
                seed = {args.create_table[0]: seed}
            for table, items in seed.items():
                dynalite.put_items(table, items)
        server = peerlib.PeerServer(Handler, args.tls_dir, args.port)
        server.verifier = verifier
        server.dynalite = dynalite
        peerlib.serve(server)
    finally:
        dynalite.stop()


if __name__ == "__main__":
    peerlib.run(main)
