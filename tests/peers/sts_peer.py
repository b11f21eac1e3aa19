"""Local stand-in for AWS STS AssumeRole (query protocol: form-encoded requests, XML answers,
SigV4-signed).

Requests are checked against the STS service model that botocore ships; answers are read back
with botocore's own query parser and checked against the model too (a mismatch is a bug of this
peer and becomes a 500 with the reason on stderr).

Usage: sts_peer.py [--tls-dir DIR] [--region us-east-1] [--access-key K --secret-key S]
                   [--session-token T]
                   [--role ARN=KEY:SECRET:TOKEN]...   a role and the credentials it issues

Control interface (no signature), besides peerlib's stats/requests/reset/fault/clock:
  POST /_control/roles {"arn": A, "issue": {"AccessKeyId", "SecretAccessKey", "SessionToken"},
                        "externalId": E, "mfaSerial": S, "mfaCode": C, "trusts": [access keys],
                        "maxDuration": 3600, "expiresIn": seconds}
       creates or replaces role A. With externalId/mfaSerial the caller must send them (and the
       code C); with trusts only those access keys may assume it (default: every key the peer
       knows); expiresIn overrides how long issued credentials last (default DurationSeconds).
  GET  /_control/roles                                 the roles
The requests list holds {"operation", "params", "accessKey", "status", "error"} per call.
Faults (POST /_control/fault, peerlib's rules) for operation "AssumeRole" answer errors as
ErrorResponse XML, send "body" as text/xml, and also take "truncate": true (the good answer cut in
half, sent whole as far as HTTP goes).

ASSUMPTIONS (what the public documentation leaves open, decided here):
- Every key this peer knows may sign: the one given on the command line and every key a role
  issues, so that a role may be assumed with another role's credentials (chains).
- Signature problems answer as STS does, HTTP 403 unless said: MissingAuthenticationToken (no
  Authorization), IncompleteSignature (400, malformed Authorization), InvalidClientTokenId
  (unknown key or session token), SignatureDoesNotMatch (signature differs, wrong scope, or
  X-Amz-Date more than 5 minutes off, whose message begins "Signature expired" or "Signature not
  yet current").
- A role that is not there, not trusting the caller, or whose external id or MFA device differs
  answers AccessDenied (403) with "User: ... is not authorized to perform: sts:AssumeRole on
  resource: ARN"; a wrong MFA code answers AccessDenied "MultiFactorAuthentication failed with
  invalid MFA one time pass code."; DurationSeconds above the role's maximum answers
  ValidationError (400).
- Parameters the model does not know are rejected with ValidationError (catches misspelt names).
"""

import datetime
import sys
import threading
import urllib.parse
import uuid
from xml.sax.saxutils import escape

import botocore.loaders
import botocore.model
import botocore.parsers

import peerlib

MODEL = botocore.model.ServiceModel(
    botocore.loaders.Loader().load_service_model("sts", "service-2"), "sts")
NS = "https://sts.amazonaws.com/doc/2011-06-15/"
FORM = "application/x-www-form-urlencoded"


ApiError = peerlib.ApiError


def denied(caller, arn):
    return ApiError(403, "AccessDenied", "User: arn:aws:iam::123456789012:user/%s is not "
                    "authorized to perform: sts:AssumeRole on resource: %s" % (caller, arn))


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Sts:
    def __init__(self, region, keys):
        self.region = region
        self.lock = threading.Lock()
        self.keys = dict(keys)  # access key -> (secret, session token)
        self.roles = {}  # arn -> role

    def add_role(self, role):
        issue = role["issue"]
        with self.lock:
            self.roles[role["arn"]] = role
            self.keys[issue["AccessKeyId"]] = (issue["SecretAccessKey"], issue["SessionToken"])

    def verifier(self, auth_header):
        key = ""
        if auth_header and "Credential=" in auth_header:
            key = auth_header.split("Credential=", 1)[1].split("/", 1)[0]
        with self.lock:
            secret, token = self.keys.get(key) or next(iter(self.keys.values()))
            known = key in self.keys
        return peerlib.SigV4Verifier("sts", self.region, key if known else "\0", secret, token)

    def assume_role(self, caller, params, now):
        arn = params["RoleArn"]
        with self.lock:
            role = self.roles.get(arn)
        if role is None or caller not in role.get("trusts", [caller]):
            raise denied(caller, arn)
        if role.get("externalId") and params.get("ExternalId") != role["externalId"]:
            raise denied(caller, arn)
        if role.get("mfaSerial"):
            if params.get("SerialNumber") != role["mfaSerial"]:
                raise denied(caller, arn)
            if params.get("TokenCode") != role.get("mfaCode"):
                raise ApiError(403, "AccessDenied",
                               "MultiFactorAuthentication failed with invalid MFA one time pass code.")
        duration = params.get("DurationSeconds", 3600)
        if duration > role.get("maxDuration", 3600):
            raise ApiError(400, "ValidationError", "The requested DurationSeconds exceeds the "
                           "MaxSessionDuration set for this role.")
        lasts = role.get("expiresIn", duration)
        issue = role["issue"]
        account, name = arn.split(":")[4], arn.split("/")[-1]
        return (
            "<AssumeRoleResponse xmlns=\"%s\">\n  <AssumeRoleResult>\n"
            "    <AssumedRoleUser>\n      <AssumedRoleId>AROA3XFRBF535PLBIFPI4:%s</AssumedRoleId>\n"
            "      <Arn>arn:aws:sts::%s:assumed-role/%s/%s</Arn>\n    </AssumedRoleUser>\n"
            "    <Credentials>\n      <AccessKeyId>%s</AccessKeyId>\n"
            "      <SecretAccessKey>%s</SecretAccessKey>\n      <SessionToken>%s</SessionToken>\n"
            "      <Expiration>%s</Expiration>\n    </Credentials>\n  </AssumeRoleResult>\n"
            "  <ResponseMetadata>\n    <RequestId>%s</RequestId>\n  </ResponseMetadata>\n"
            "</AssumeRoleResponse>\n" % (
                NS, escape(params["RoleSessionName"]), account, escape(name),
                escape(params["RoleSessionName"]), escape(issue["AccessKeyId"]),
                escape(issue["SecretAccessKey"]), escape(issue["SessionToken"]),
                iso(now + lasts), uuid.uuid4()))


def typed_params(shape, fields):
    """The form fields as the input shape's members, or an ApiError."""
    params = {}
    for name, values in fields.items():
        if name in ("Action", "Version"):
            continue
        if name not in shape.members:
            raise ApiError(400, "ValidationError", "Unknown parameter %s" % name)
        value = values[-1]
        if shape.members[name].type_name == "integer":
            try:
                value = int(value)
            except ValueError:
                raise ApiError(400, "ValidationError", "%s must be an integer, not %r" % (name, value))
        params[name] = value
    return params


class Handler(peerlib.PeerHandler):
    error_content_type = "text/xml"

    def new_entry(self):
        return {"operation": None, "params": None, "accessKey": None, "status": None,
                "error": None}

    def handle_own_control(self, body):
        return self.handle_roles(body)

    def handle_roles(self, body):
        import json
        path = self.path.split("?")[0]
        if path != "/_control/roles":
            return False
        if self.command == "POST":
            role = json.loads(body or b"{}")
            if not isinstance(role.get("arn"), str) or not isinstance(role.get("issue"), dict):
                self.send_json(400, {"message": "a role needs arn and issue"})
                return True
            self.server.sts.add_role(role)
            self.send_json(200, role)
        else:
            with self.server.sts.lock:
                self.send_json(200, list(self.server.sts.roles.values()))
        return True

    def api(self, body, entry):
        srv = self.server
        auth = self.headers.get("Authorization")
        if auth and "Credential=" in auth:
            entry["accessKey"] = auth.split("Credential=", 1)[1].split("/", 1)[0]
        scheme = "https" if srv.tls else "http"
        problem = srv.sts.verifier(auth).check(self.command, self.path, self.headers, body,
                                               srv.now(), scheme)
        if problem:
            _, kind, message = problem
            kind = kind.rsplit("#", 1)[-1]
            if kind == "MissingAuthenticationTokenException":
                raise ApiError(403, "MissingAuthenticationToken", message)
            if kind == "IncompleteSignatureException":
                raise ApiError(400, "IncompleteSignature", message)
            if kind == "UnrecognizedClientException":
                raise ApiError(403, "InvalidClientTokenId", message)
            raise ApiError(403, "SignatureDoesNotMatch", message)
        if self.command != "POST" or self.path.split("?")[0] != "/":
            raise ApiError(400, "InvalidAction", "Only POST / is served")
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        if content_type != FORM:
            raise ApiError(400, "InvalidParameterValue",
                           "Unsupported Content-Type %r, expected %s" % (content_type, FORM))
        try:
            fields = urllib.parse.parse_qs(body.decode("utf-8"), keep_blank_values=True,
                                           strict_parsing=bool(body))
        except (UnicodeDecodeError, ValueError) as e:
            raise ApiError(400, "MalformedInput", "Malformed form body: %s" % e)
        action = (fields.get("Action") or [""])[-1]
        entry["operation"] = action or None
        if (fields.get("Version") or [""])[-1] != "2011-06-15":
            raise ApiError(400, "InvalidAction",
                           "Could not find operation %s for version %s"
                           % (action, (fields.get("Version") or [""])[-1]))
        if action != "AssumeRole":
            raise ApiError(400, "InvalidAction", "Could not find operation %s" % action)
        model = MODEL.operation_model(action)
        params = typed_params(model.input_shape, fields)
        entry["params"] = params
        fault = self.apply_fault(action)
        if fault:
            entry.update(fault)
            return fault["status"]
        problem = peerlib.check_against(model.input_shape, params)
        if problem:
            raise ApiError(400, "ValidationError", problem)
        xml = srv.sts.assume_role(entry["accessKey"], params, srv.now())
        # The answer must read back through botocore's own parser as the model has it.
        parsed = botocore.parsers.QueryParser().parse(
            {"body": xml.encode(), "headers": {}, "status_code": 200}, model.output_shape)
        parsed.pop("ResponseMetadata", None)
        for member in ("Credentials", "AssumedRoleUser"):
            if member not in parsed:
                problem = "the answer lost %s" % member
        problem = problem or peerlib.check_against(model.output_shape, parsed)
        if problem:
            print("sts_peer: own answer breaks the model:\n%s\n%s" % (problem, xml),
                  file=sys.stderr, flush=True)
            raise ApiError(500, "InternalFailure", "The peer's answer broke the model",
                           kind="Receiver")
        if self.fault and self.fault.get("truncate"):
            xml = xml[:len(xml) // 2]
        self.send_xml(200, xml)
        return 200

    def send_xml(self, status, text):
        self.send_json(status, text.encode(), content_type="text/xml",
                       headers={"x-amzn-RequestId": str(uuid.uuid4())})

    def send_fault_body(self, status, body):
        self.send_xml(status, body)

    def send_fault_error(self, e, header):
        self.send_api_error(e)

    def send_api_error(self, e):
        request_id = str(uuid.uuid4())
        xml = ("<ErrorResponse xmlns=\"%s\">\n  <Error>\n    <Type>%s</Type>\n"
               "    <Code>%s</Code>\n    <Message>%s</Message>\n  </Error>\n"
               "  <RequestId>%s</RequestId>\n</ErrorResponse>\n"
               % (NS, e.kind, escape(e.code), escape(e.message), request_id))
        if e.status >= 500:
            print("sts_peer: %d %s: %s" % (e.status, e.code, e.message), file=sys.stderr, flush=True)
        self.send_json(e.status, xml.encode(), content_type="text/xml",
                       headers={"x-amzn-RequestId": request_id})


def main():
    def options(p):
        peerlib.add_signing_options(p, "us-east-1")
        p.add_argument("--role", action="append", default=[],
                       help="ARN=KEY:SECRET:TOKEN, a role and the credentials it issues")

    args = peerlib.parse_args("Local STS AssumeRole stand-in", options)
    server = peerlib.PeerServer(Handler, args.tls_dir, args.port)
    server.sts = Sts(args.region, {args.access_key: (args.secret_key, args.session_token)})
    for text in args.role:
        arn, _, issued = text.partition("=")
        key, secret, token = issued.split(":", 2)
        server.sts.add_role({"arn": arn, "issue": {"AccessKeyId": key, "SecretAccessKey": secret,
                                                   "SessionToken": token}})
    peerlib.serve(server)


if __name__ == "__main__":
    peerlib.run(main)
