"""A tiny awsJson endpoint for the transport tests of src/aws.

POST / with X-Amz-Target "<Prefix>.<Operation>": checks the SigV4 signature with botocore
(access key, secret, optional session token and region from the command line), then answers
{"operation": <Operation>, "input": <request body>} unless a rule says otherwise.

Rules (POST /_control/fault, JSON; the next `count` calls of `operation`, "*" for any):
  stall: seconds to wait first      reset: true closes the connection with an RST
  status, code, message: an awsJson error (code in "__type"; with "header": true in the
      x-amzn-ErrorType header instead)
  raw: a body sent as text/plain with `status` (an error without JSON)
  body: a JSON body sent with `status` (default 200)
  endless_pages: true answers a Scan page without items whose LastEvaluatedKey is new each time
      (a table that never ends)
  echo_secrets: true answers 400 with the Authorization header, the session token and the
      peer's secret key inside the message (to check that clients keep them out of their texts)
GET /_control/stats adds "api_connections": connections that carried at least one signed call.
"""

import hmac
import json
import re
import time

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import peerlib

AUTH_RE = re.compile(
    r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")


def extra_args(p):
    p.add_argument("--access-key", default="AKIDEXAMPLE")
    p.add_argument("--secret", default="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    p.add_argument("--token", default="")
    p.add_argument("--region", default="us-east-1")


ARGS = peerlib.parse_args("awsJson fault peer", extra_args)


class Server(peerlib.PeerServer):
    api_connections = 0
    pages = 0

    def handle_error(self, request, client_address):
        pass  # a client that gave up on a stalled call; nothing to report

    def reset_stats(self):
        super().reset_stats()
        with self.stats_lock:
            self.api_connections = 0


class Handler(peerlib.PeerHandler):
    counted = False

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        body = self.read_body()
        if self.path.startswith("/_control/"):
            if self.path.split("?")[0] == "/_control/stats":
                srv = self.server
                with srv.stats_lock:
                    self.send_json(200, {"connections": srv.connections,
                                         "requests": len(srv.requests),
                                         "api_connections": srv.api_connections})
            elif not self.handle_control(body):
                self.send_json(404, {"message": "no such control path"})
            return
        if not self.counted:
            self.counted = True
            with self.server.stats_lock:
                self.server.api_connections += 1
        target = self.headers.get("X-Amz-Target", "")
        operation = target.split(".", 1)[1] if "." in target else ""
        try:
            data = json.loads(body) if body else None
        except ValueError:
            data = None
        problem = self.verify(body)
        self.server.record({
            "operation": operation, "target": target, "path": self.path,
            "content_type": self.headers.get("Content-Type"),
            "user_agent": self.headers.get("User-Agent"), "host": self.headers.get("Host"),
            "has_token": "X-Amz-Security-Token" in self.headers,
            "signed": problem is None, "body": data})
        if problem:
            self.send_error_json(400, problem[0], problem[1])
            return
        rule = self.server.faults.take(operation)
        if rule and self.apply(rule):
            return
        self.send_json(200, {"operation": operation, "input": data},
                       content_type=self.headers.get("Content-Type") or "application/json")

    def apply(self, rule):
        if rule.get("stall"):
            time.sleep(float(rule["stall"]))
        if rule.get("reset"):
            self.reset_connection()
            return True
        status = int(rule.get("status", 400))
        if rule.get("echo_secrets"):
            self.send_error_json(400, "AccessDeniedException", "rejected %s with token %s, key %s" % (
                self.headers.get("Authorization"), self.headers.get("X-Amz-Security-Token"),
                ARGS.secret))
            return True
        if "raw" in rule:
            self.send_json(status, rule["raw"].encode(), content_type="text/plain")
            return True
        if rule.get("endless_pages"):
            with self.server.stats_lock:
                self.server.pages += 1
                key = "k%d" % self.server.pages
            self.send_json(200, {"Items": [], "Count": 0, "ScannedCount": 0,
                                 "LastEvaluatedKey": {"id": {"S": key}}},
                           content_type="application/x-amz-json-1.0")
            return True
        if "body" in rule:
            self.send_json(int(rule.get("status", 200)), rule["body"])
            return True
        if rule.get("code"):
            if rule.get("header"):
                self.send_json(status, {"message": rule.get("message", "injected fault")},
                               headers={"x-amzn-ErrorType": rule["code"] + ":http://internal/"})
            else:
                self.send_error_json(status, rule["code"], rule.get("message", "injected fault"))
            return True
        if rule.get("status"):
            self.send_json(status, b"", content_type="text/plain")
            return True
        return False

    def verify(self, body):
        """None when the SigV4 signature is right, else (code, message)."""
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        if not m:
            return ("IncompleteSignatureException", "no valid Authorization header")
        key, date, region, service, signed, signature = m.groups()
        if key != ARGS.access_key:
            return ("UnrecognizedClientException", "The security token included in the request "
                    "is invalid.")
        if ARGS.token and self.headers.get("X-Amz-Security-Token") != ARGS.token:
            return ("UnrecognizedClientException", "The security token included in the request "
                    "is invalid.")
        if region != ARGS.region:
            return ("InvalidSignatureException", "Credential should be scoped to a valid region.")
        amz_date = self.headers.get("X-Amz-Date", "")
        names = signed.split(";")
        if amz_date[:8] != date or "host" not in names or "x-amz-date" not in names:
            return ("IncompleteSignatureException", "date or host not signed")
        when = time.mktime(time.strptime(amz_date, "%Y%m%dT%H%M%SZ")) - time.timezone
        if abs(when - time.time()) > 15 * 60:
            return ("InvalidSignatureException", "Signature expired")
        headers = {n: self.headers.get(n, "") for n in names}
        scheme = "https" if self.server.tls else "http"
        request = AWSRequest(method=self.command, data=body, headers=headers,
                             url="%s://%s%s" % (scheme, self.headers.get("Host"), self.path))
        request.context["timestamp"] = amz_date
        signer = SigV4Auth(Credentials(ARGS.access_key, ARGS.secret, ARGS.token or None),
                           service, region)
        expected = signer.signature(
            signer.string_to_sign(request, signer.canonical_request(request)), request)
        if not hmac.compare_digest(expected, signature):
            return ("InvalidSignatureException", "The request signature we calculated does not "
                    "match the signature you provided.")
        return None


if __name__ == "__main__":
    peerlib.serve(Server(Handler, ARGS.tls_dir))
