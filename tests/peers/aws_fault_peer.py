"""A tiny awsJson endpoint for the transport tests of src/aws.

POST / with X-Amz-Target "<Prefix>.<Operation>": checks the SigV4 signature (peerlib's check, for
whichever service the scope names; access key, secret, optional session token and region from
the command line), then answers {"operation": <Operation>, "input": <request body>} unless a
fault rule says otherwise.

Faults (POST /_control/fault): peerlib's rules, and of this peer's own:
  endless_pages: true answers a Scan page without items whose LastEvaluatedKey is new each time
      (a table that never ends)
  echo_secrets: true answers 400 with the Authorization header, the session token and the
      peer's secret key inside the message (to check that clients keep them out of their texts)
GET /_control/stats counts in "api_connections" the connections that carried a call.
"""

import json

import peerlib


def extra_args(p):
    p.add_argument("--access-key", default="AKIDEXAMPLE")
    p.add_argument("--secret", default="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    p.add_argument("--token", default="")
    p.add_argument("--region", default="us-east-1")


ARGS = peerlib.parse_args("awsJson fault peer", extra_args)
# Without --token a session token is signed but not checked.
VERIFIER = peerlib.SigV4Verifier(None, ARGS.region, ARGS.access_key, ARGS.secret,
                                 ARGS.token or None, any_token=not ARGS.token)


class Server(peerlib.PeerServer):
    pages = 0

    def handle_error(self, request, client_address):
        pass  # a client that gave up on a stalled call; nothing to report


class Handler(peerlib.PeerHandler):
    def handle_call(self, body):
        target = self.headers.get("X-Amz-Target", "")
        operation = target.split(".", 1)[1] if "." in target else ""
        try:
            data = json.loads(body) if body else None
        except ValueError:
            data = None
        scheme = "https" if self.server.tls else "http"
        problem = VERIFIER.check(self.command, self.path, self.headers, body, self.server.now(),
                                 scheme)
        self.server.record({
            "operation": operation, "target": target, "path": self.path,
            "content_type": self.headers.get("Content-Type"),
            "user_agent": self.headers.get("User-Agent"), "host": self.headers.get("Host"),
            "has_token": "X-Amz-Security-Token" in self.headers,
            "signed": problem is None, "body": data})
        if problem:
            self.send_error_json(*problem)
            return
        if self.apply_fault(operation):
            return
        self.send_json(200, {"operation": operation, "input": data},
                       content_type=self.headers.get("Content-Type") or "application/json")

    def apply_own_fault(self, rule):
        if rule.get("echo_secrets"):
            self.send_error_json(400, "AccessDeniedException", "rejected %s with token %s, key %s" % (
                self.headers.get("Authorization"), self.headers.get("X-Amz-Security-Token"),
                ARGS.secret))
            return {"status": 400, "error": "AccessDeniedException"}
        if rule.get("endless_pages"):
            with self.server.stats_lock:
                self.server.pages += 1
                key = "k%d" % self.server.pages
            self.send_json(200, {"Items": [], "Count": 0, "ScannedCount": 0,
                                 "LastEvaluatedKey": {"id": {"S": key}}},
                           content_type="application/x-amz-json-1.0")
            return {"status": 200, "error": None}
        return None


if __name__ == "__main__":
    peerlib.serve(Server(Handler, ARGS.tls_dir))
