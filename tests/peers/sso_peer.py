"""Local stand-in for the AWS IAM Identity Center portal's GetRoleCredentials (rest-json).

GET /federation/credentials?account_id=A&role_name=R with the access token of "aws sso login"
in the x-amz-sso_bearer_token header. The portal checks the token, not a SigV4 signature. Inputs
are checked against the SSO service model that botocore ships, answers read back with botocore's
rest-json parser and checked against the model.

Usage: sso_peer.py [--tls-dir DIR]
                   [--token TOKEN=ACCOUNT:ROLE:KEY:SECRET:SESSIONTOKEN]...

Control interface, besides peerlib's stats/requests/reset/fault/clock (faults for operation
"GetRoleCredentials" answer errors in the portal's own form, below):
  POST /_control/tokens {"accessToken": T, "accountId": A, "roleName": R,
                         "credentials": {"accessKeyId", "secretAccessKey", "sessionToken"},
                         "expiresIn": 3600}
       lets token T get those credentials for account A, role R (expiration now + expiresIn)
  DELETE /_control/tokens/T     the token is no longer valid (as after a sign-out)
The requests list holds {"operation", "accountId", "roleName", "tokenKnown", "signed", "status",
"error"} per call: signed says whether the request carried an Authorization header.

ASSUMPTIONS:
- An unknown or missing token answers UnauthorizedException (401) "Session token not found or
  invalid"; a known token without that account and role answers ForbiddenException (403) "No
  access"; errors carry x-amzn-ErrorType and a JSON body {"message"}.
- expiration is milliseconds since the epoch, as the model's ExpirationTimestampType (a long).
"""

import json
import sys
import threading
import urllib.parse

import botocore.loaders
import botocore.model
import botocore.parsers

import peerlib

MODEL = botocore.model.ServiceModel(
    botocore.loaders.Loader().load_service_model("sso", "service-2"), "sso")
OPERATION = MODEL.operation_model("GetRoleCredentials")


ApiError = peerlib.ApiError


class Handler(peerlib.PeerHandler):
    error_content_type = "application/json"

    def new_entry(self):
        return {"operation": None, "accountId": None, "roleName": None, "tokenKnown": False,
                "signed": "Authorization" in self.headers, "status": None, "error": None}

    def handle_own_control(self, body):
        return self.handle_tokens(body)

    def send_api_error(self, e):
        self.send_json(e.status, {"message": e.message},
                       headers={"x-amzn-ErrorType": e.code + ":http://internal.amazon.com/",
                                "x-amzn-RequestId": peerlib.request_id()})

    def send_fault_error(self, e, header):
        self.send_api_error(e)

    def handle_tokens(self, body):
        srv = self.server
        path = self.path.split("?")[0]
        if path == "/_control/tokens" and self.command == "POST":
            grant = json.loads(body or b"{}")
            with srv.lock:
                srv.grants[(grant["accessToken"], grant["accountId"], grant["roleName"])] = grant
            self.send_json(200, grant)
            return True
        if path.startswith("/_control/tokens/") and self.command == "DELETE":
            token = urllib.parse.unquote(path[len("/_control/tokens/"):])
            with srv.lock:
                for k in [k for k in srv.grants if k[0] == token]:
                    del srv.grants[k]
            self.send_json(200, {})
            return True
        return False

    def api(self, body, entry):
        srv = self.server
        url = urllib.parse.urlsplit(self.path)
        if self.command != "GET" or url.path != OPERATION.http["requestUri"].split("?")[0]:
            raise ApiError(404, "ResourceNotFoundException", "Unknown path %s" % url.path)
        entry["operation"] = OPERATION.name
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        params = {}
        for name, member in OPERATION.input_shape.members.items():
            where, wire = member.serialization.get("location"), member.serialization.get("name")
            value = query.get(wire, [None])[-1] if where == "querystring" else self.headers.get(wire)
            if value is not None:
                params[name] = value
        entry["accountId"], entry["roleName"] = params.get("accountId"), params.get("roleName")
        fault = self.apply_fault(OPERATION.name)
        if fault:
            entry.update(fault)
            return fault["status"]
        token = params.get("accessToken")
        with srv.lock:
            entry["tokenKnown"] = any(k[0] == token for k in srv.grants)
        if not entry["tokenKnown"]:
            raise ApiError(401, "UnauthorizedException", "Session token not found or invalid")
        problem = peerlib.check_against(OPERATION.input_shape, params)
        if problem:
            raise ApiError(400, "InvalidRequestException", problem)
        with srv.lock:
            grant = srv.grants.get((token, params["accountId"], params["roleName"]))
        if grant is None:
            raise ApiError(403, "ForbiddenException", "No access")
        creds = dict(grant["credentials"])
        creds["expiration"] = int((srv.now() + grant.get("expiresIn", 3600)) * 1000)
        answer = {"roleCredentials": creds}
        parsed = botocore.parsers.RestJSONParser().parse(
            {"body": json.dumps(answer).encode(), "headers": {}, "status_code": 200},
            OPERATION.output_shape)
        parsed.pop("ResponseMetadata", None)
        problem = peerlib.check_against(OPERATION.output_shape, parsed)
        if problem or parsed != answer:
            print("sso_peer: own answer breaks the model:\n%s\n%s" % (problem, answer),
                  file=sys.stderr, flush=True)
            raise ApiError(500, "InternalServerException", "The peer's answer broke the model")
        self.send_json(200, answer, headers={"x-amzn-RequestId": peerlib.request_id()})
        return 200


def main():
    def options(p):
        p.add_argument("--token", action="append", default=[],
                       help="TOKEN=ACCOUNT:ROLE:KEY:SECRET:SESSIONTOKEN")

    args = peerlib.parse_args("Local SSO portal stand-in", options)
    server = peerlib.PeerServer(Handler, args.tls_dir, args.port)
    server.lock = threading.Lock()
    server.grants = {}
    for text in args.token:
        token, _, rest = text.partition("=")
        account, role, key, secret, session = rest.split(":", 4)
        server.grants[(token, account, role)] = {
            "accessToken": token, "accountId": account, "roleName": role,
            "credentials": {"accessKeyId": key, "secretAccessKey": secret, "sessionToken": session}}
    peerlib.serve(server)


if __name__ == "__main__":
    peerlib.run(main)
