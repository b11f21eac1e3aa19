"""Local stand-in for Amazon Lightsail's instance firewall (awsJson 1.1, SigV4-signed).

Serves GetInstancePortStates, OpenInstancePublicPorts, CloseInstancePublicPorts and
PutInstancePublicPorts on in-memory instances. Requests and answers are checked against the
Lightsail service model that botocore ships: requests that break it get InvalidInputException,
answers that break it are a bug of this peer and become a 500 with the reason on stderr.

Usage: lightsail_peer.py [--tls-dir DIR] [--region us-east-1] [--access-key K --secret-key S]
                         [--session-token T] [--instance NAME]... [--open merge|replace]
                         [--close-v6 clears|keeps] [--delay SECONDS]

Control interface (no signature), besides peerlib's stats/requests/reset/fault/clock:
  POST /_control/instances {"name": N, "portStates": [...]}  creates or replaces instance N;
       without "portStates" it gets a new instance's default rules (22/tcp and 80/tcp from anywhere);
       with "raw": true the rules are kept exactly as given, even off-model (say "TCP", or a member
       "ipv4Cidrs"), and answers about that instance skip the output check, so a client can be
       shown what the real service never sends
  GET  /_control/instances/N                                 {"name": N, "portStates": [...]}
  DELETE /_control/instances/N                               removes it
  POST /_control/readings {"open": "merge"|"replace", "close_v6": "clears"|"keeps",
                           "delay": SECONDS}               switches the readings below (any subset)
Besides peerlib's faults, a fault with "lag": SECONDS makes a GetInstancePortStates answer with
the rules as they were that long ago, as when reads lag writes.
The requests list holds {"operation", "instanceName", "body", "status", "error"} per call.

ASSUMPTIONS (what the public documentation leaves open, decided here):
- Signature problems are answered as the AWS JSON services answer them: HTTP 400 with __type
  com.amazon.coral.service#InvalidSignatureException (signature differs, wrong service or region
  in the credential scope, X-Amz-Date more than 5 minutes off), #UnrecognizedClientException
  (unknown access key or session token), #MissingAuthenticationTokenException (no Authorization),
  #IncompleteSignatureException (malformed Authorization). Lightsail's own AccessDeniedException is
  kept for permission failures, which this peer has none of.
- Body checks come after the signature: malformed JSON is SerializationException (400); a wrong
  Content-Type is also SerializationException; a missing or foreign X-Amz-Target is
  UnknownOperationException (400).
- Members the model does not know are rejected with InvalidInputException. The real service may
  ignore them; rejecting them catches misspelt member names, which would otherwise pass silently.
- Besides the model (types, required members, enums, min/max, patterns), portInfo is checked as the
  docs describe: for tcp/udp both ports are within 0..65535 and fromPort <= toPort; every entry of
  cidrs is an IPv4 address or CIDR range, every entry of ipv6Cidrs an IPv6 one, and
  cidrListAliases only holds "lightsail-connect". A bare address is stored as address + "/32";
  a range is stored as sent.
- A rule is identified by (fromPort, toPort, protocol). Overlapping but different port ranges are
  separate rules; nothing is split or joined.
- Two points are switchable, since the documentation does not settle them (--open, --close-v6,
  /_control/readings); the program must be right under every combination:
  - open "merge" (default): OpenInstancePublicPorts on an existing rule adds the new ranges to it:
    its current ranges stay in their order, new ones follow in request order, duplicates are
    dropped. open "replace": the rule's cidrs, ipv6Cidrs and cidrListAliases become exactly the
    request's (a family the request leaves out ends empty).
  - close_v6 "clears" (default): a Close without ranges removes the whole rule. close_v6 "keeps":
    it removes only the IPv4 side (cidrs and aliases); a rule with IPv6 ranges stays with them.
  Without a matching rule an Open appends a new rule after the existing ones.
- --delay holds every service call that long before it is carried out (a slow service).
- An Open whose portInfo names no range at all (cidrs, ipv6Cidrs and cidrListAliases missing or
  empty) opens the ports to everyone: cidrs ["0.0.0.0/0"] and ipv6Cidrs ["::/0"]. A request that
  names only IPv4 ranges gets no IPv6 ranges (ipv6Cidrs []), and the other way round.
- CloseInstancePublicPorts whose portInfo names no range removes the whole matching rule (but see
  close_v6 above). One that names ranges removes only those ranges; the rule goes when none is left.
  Closing a rule that is not there succeeds and changes nothing.
- PutInstancePublicPorts replaces all rules by the given ones, each built as an Open on an empty
  instance would build it.
- GetInstancePortStates returns the rules in the order they were made, each with fromPort, toPort,
  protocol, state "open" (always, as the docs say), cidrs, ipv6Cidrs and cidrListAliases (lists,
  possibly empty), ranges in stored order. Rules set through the control interface are kept as
  given, with missing lists taken as [] and a missing state as "open".
- Open/Close/Put answer one Operation: a random id, resourceName, resourceType "Instance",
  location {availabilityZone region+"a", regionName region}, isTerminal true, operationType the
  call's name, status "Succeeded", createdAt and statusChangedAt the time of the call.
- Unknown instances give NotFoundException (400) with code "DoesNotExist" and the message
  "The Instance does not exist: NAME"; model errors carry code, docs, message and tip.
"""

import ipaddress
import json
import sys
import threading
import time
import uuid

import botocore.loaders
import botocore.model

import peerlib

TARGET_PREFIX = "Lightsail_20161128."
CONTENT_TYPE = "application/x-amz-json-1.1"
OPERATIONS = ("GetInstancePortStates", "OpenInstancePublicPorts", "CloseInstancePublicPorts",
              "PutInstancePublicPorts")
DOCS = "https://lightsail.aws.amazon.com/ls/docs"

MODEL = botocore.model.ServiceModel(
    botocore.loaders.Loader().load_service_model("lightsail", "service-2"), "lightsail")


ApiError = peerlib.ApiError
check_against = peerlib.check_against


def invalid(message):
    return ApiError(400, "InvalidInputException", message)


def ranges(info, key, version):
    out = []
    for text in info.get(key) or []:
        try:
            net = ipaddress.ip_network(text, strict=False)
        except ValueError:
            net = None
        if net is None or net.version != version:
            raise invalid("%s entry %r is not an IPv%d address or CIDR range" % (key, text, version))
        out.append(text if "/" in text else text + "/%d" % net.max_prefixlen)
    return list(dict.fromkeys(out))


def check_ports(info):
    low, high, protocol = info.get("fromPort"), info.get("toPort"), info.get("protocol")
    if low is None or high is None or protocol is None:
        raise invalid("portInfo needs fromPort, toPort and protocol")
    if protocol in ("tcp", "udp", "all"):
        if not (0 <= low <= 65535 and 0 <= high <= 65535):
            raise invalid("Ports must be between 0 and 65535 for protocol %s" % protocol)
        if low > high:
            raise invalid("fromPort %d is greater than toPort %d" % (low, high))
    for alias in info.get("cidrListAliases") or []:
        if alias != "lightsail-connect":
            raise invalid("cidrListAliases entry %r is not a known alias" % alias)


def new_rule(info, default_to_anyone):
    rule = {"fromPort": info["fromPort"], "toPort": info["toPort"], "protocol": info["protocol"],
            "state": "open", "cidrs": ranges(info, "cidrs", 4),
            "ipv6Cidrs": ranges(info, "ipv6Cidrs", 6),
            "cidrListAliases": list(dict.fromkeys(info.get("cidrListAliases") or []))}
    if default_to_anyone and not (rule["cidrs"] or rule["ipv6Cidrs"] or rule["cidrListAliases"]):
        rule["cidrs"], rule["ipv6Cidrs"] = ["0.0.0.0/0"], ["::/0"]
    return rule


def same_ports(rule, info):
    return (rule.get("fromPort"), rule.get("toPort"), rule.get("protocol")) == (
        info["fromPort"], info["toPort"], info["protocol"])


def default_port_states():
    return [{"fromPort": p, "toPort": p, "protocol": "tcp", "state": "open", "cidrs": ["0.0.0.0/0"],
             "ipv6Cidrs": ["::/0"], "cidrListAliases": []} for p in (22, 80)]


def normalise_stored(state):
    rule = {"state": "open", "cidrs": [], "ipv6Cidrs": [], "cidrListAliases": []}
    rule.update(state)
    return rule


OPEN_READINGS = ("merge", "replace")
CLOSE_V6_READINGS = ("clears", "keeps")


class Lightsail:
    def __init__(self, region):
        self.region = region
        self.open_reading = "merge"
        self.close_v6 = "clears"
        self.delay = 0.0
        self.lock = threading.Lock()
        self.instances = {}  # name -> list of rules
        self.raw = set()  # instances whose rules were set off-model on purpose
        self.history = {}  # name -> [(time, rules)], for reads that lag writes

    def get_instance(self, name):
        if name not in self.instances:
            raise ApiError(400, "NotFoundException", "The Instance does not exist: %s" % name,
                           "Check the name of the instance and the region.")
        return self.instances[name]

    def operation(self, name, kind):
        now = time.time()
        return {"operation": {
            "id": str(uuid.uuid4()), "resourceName": name, "resourceType": "Instance",
            "createdAt": now, "location": {"availabilityZone": self.region + "a",
                                           "regionName": self.region},
            "isTerminal": True, "operationDetails": "", "operationType": kind,
            "status": "Succeeded", "statusChangedAt": now}}

    # Reads that lag writes: the history of each instance's rules, and the rules as they were
    # `lag` seconds ago. Callers hold the lock.
    def remember(self, name):
        if name in self.instances:
            past = self.history.setdefault(name, [])
            past.append((time.time(), json.loads(json.dumps(self.instances[name]))))
            del past[:-100]

    def rules_as_of(self, name, lag):
        past = [r for t, r in self.history.get(name, []) if t <= time.time() - lag]
        return past[-1] if past else self.history.get(name, [(0, [])])[0][1]

    def call(self, op, body, lag=0.0):
        result = self.call_now(op, body, lag)
        if op != "GetInstancePortStates":
            with self.lock:
                self.remember(body["instanceName"])
        return result

    def call_now(self, op, body, lag):
        name = body["instanceName"]
        with self.lock:
            rules = self.get_instance(name)
            if op == "GetInstancePortStates":
                if lag:
                    return {"portStates": json.loads(json.dumps(self.rules_as_of(name, lag)))}
                return {"portStates": json.loads(json.dumps(rules))}
            if op == "PutInstancePublicPorts":
                infos = body["portInfos"]
                for info in infos:
                    check_ports(info)
                fresh = []
                for info in infos:
                    rule = new_rule(info, True)
                    match = next((r for r in fresh if same_ports(r, info)), None)
                    if match:
                        for key in ("cidrs", "ipv6Cidrs", "cidrListAliases"):
                            match[key] = list(dict.fromkeys(match.get(key, []) + rule[key]))
                    else:
                        fresh.append(rule)
                rules[:] = fresh
                return self.operation(name, op)
            info = body["portInfo"]
            check_ports(info)
            match = next((r for r in rules if same_ports(r, info)), None)
            if op == "OpenInstancePublicPorts":
                rule = new_rule(info, True)
                if match is None:
                    rules.append(rule)
                else:
                    for key in ("cidrs", "ipv6Cidrs", "cidrListAliases"):
                        if self.open_reading == "replace":
                            match[key] = rule[key]
                        else:
                            match[key] = list(dict.fromkeys(match.get(key, []) + rule[key]))
            else:  # CloseInstancePublicPorts
                named = new_rule(info, False)
                if match is not None:
                    if not (named["cidrs"] or named["ipv6Cidrs"] or named["cidrListAliases"]):
                        if self.close_v6 == "keeps" and match.get("ipv6Cidrs"):
                            match["cidrs"], match["cidrListAliases"] = [], []
                        else:
                            rules.remove(match)
                    else:
                        for key in ("cidrs", "ipv6Cidrs", "cidrListAliases"):
                            match[key] = [c for c in match.get(key, []) if c not in named[key]]
                        if not (match["cidrs"] or match["ipv6Cidrs"] or match["cidrListAliases"]):
                            rules.remove(match)
            return self.operation(name, op)


class Handler(peerlib.PeerHandler):
    def new_entry(self):
        return {"operation": None, "instanceName": None, "body": None, "status": None, "error": None}

    def handle_own_control(self, body):
        return self.handle_instances(body)

    def handle_instances(self, body):
        lightsail = self.server.lightsail
        path = self.path.split("?")[0]
        if path == "/_control/instances" and self.command == "POST":
            wanted = json.loads(body or b"{}")
            name, states, raw = wanted.get("name"), wanted.get("portStates"), bool(wanted.get("raw"))
            problem = check_against(MODEL.shape_for("ResourceName"), name)
            if raw:
                if not isinstance(states, list):
                    problem = "raw needs a portStates list"
            else:
                states = default_port_states() if states is None else [normalise_stored(s) for s in states]
                problem = problem or check_against(MODEL.shape_for("InstancePortStateList"), states)
            if problem:
                self.send_json(400, {"message": problem})
                return True
            with lightsail.lock:
                lightsail.instances[name] = states
                (lightsail.raw.add if raw else lightsail.raw.discard)(name)
                lightsail.history.pop(name, None)
                lightsail.remember(name)
            self.send_json(200, {"name": name, "portStates": states})
            return True
        if path == "/_control/readings" and self.command == "POST":
            wanted = json.loads(body or b"{}")
            if wanted.get("open", lightsail.open_reading) not in OPEN_READINGS or wanted.get(
                    "close_v6", lightsail.close_v6) not in CLOSE_V6_READINGS:
                self.send_json(400, {"message": "unknown reading in %r" % wanted})
                return True
            with lightsail.lock:
                lightsail.open_reading = wanted.get("open", lightsail.open_reading)
                lightsail.close_v6 = wanted.get("close_v6", lightsail.close_v6)
                lightsail.delay = float(wanted.get("delay", lightsail.delay))
            self.send_json(200, {"open": lightsail.open_reading, "close_v6": lightsail.close_v6,
                                 "delay": lightsail.delay})
            return True
        if path.startswith("/_control/instances/"):
            name = path[len("/_control/instances/"):]
            with lightsail.lock:
                if name not in lightsail.instances:
                    self.send_json(404, {"message": "no instance " + name})
                elif self.command == "DELETE":
                    del lightsail.instances[name]
                    lightsail.raw.discard(name)
                    self.send_json(200, {})
                else:
                    self.send_json(200, {"name": name, "portStates": lightsail.instances[name]})
            return True
        return False

    def api(self, body, entry):
        srv = self.server
        target = self.headers.get("X-Amz-Target", "")
        op = target[len(TARGET_PREFIX):] if target.startswith(TARGET_PREFIX) else None
        entry["operation"] = op or target or None
        scheme = "https" if srv.tls else "http"
        denied = srv.verifier.check(self.command, self.path, self.headers, body, srv.now(), scheme)
        if denied:
            raise ApiError(*denied)
        if self.command != "POST" or self.path.split("?")[0] != "/":
            raise ApiError(404, "UnknownOperationException", "Only POST / is served")
        if op is None or op not in MODEL.operation_names:
            raise ApiError(400, "UnknownOperationException", "Unknown operation %r" % target)
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        if content_type != CONTENT_TYPE:
            raise ApiError(400, "SerializationException",
                           "Unsupported Content-Type %r, expected %s" % (content_type, CONTENT_TYPE))
        try:
            params = json.loads(body or b"{}")
        except ValueError as e:
            raise ApiError(400, "SerializationException", "Malformed JSON: %s" % e)
        entry["body"] = params
        if isinstance(params, dict):
            entry["instanceName"] = params.get("instanceName")
        if srv.lightsail.delay:
            time.sleep(srv.lightsail.delay)
        fault = self.apply_fault(op)
        if fault:
            entry.update(fault)
            return fault["status"]
        # A read that lags writes answers with the rules as they were that many seconds ago.
        lag = float(self.fault.get("lag") or 0) if self.fault else 0.0
        if op not in OPERATIONS:
            raise ApiError(400, "UnknownOperationException", "%s is not served by this peer" % op)
        model = MODEL.operation_model(op)
        problem = check_against(model.input_shape, params)
        if problem:
            raise invalid(problem)
        result = srv.lightsail.call(op, params, lag)
        raw = params["instanceName"] in srv.lightsail.raw
        problem = check_against(model.output_shape, result)
        if problem and raw:
            print("lightsail_peer: %s answer for raw instance %s is off-model, as asked:\n%s"
                  % (op, params["instanceName"], problem), file=sys.stderr, flush=True)
        elif problem:
            print("lightsail_peer: own %s answer breaks the model:\n%s\n%s"
                  % (op, problem, json.dumps(result)), file=sys.stderr, flush=True)
            raise ApiError(500, "ServiceException", "The peer's answer broke the model: " + problem)
        if self.lose_answer(entry):
            return None
        entry["status"] = 200
        self.send_json(200, result, content_type=CONTENT_TYPE,
                       headers={"x-amzn-RequestId": peerlib.request_id()})
        return 200

    def send_api_error(self, e):
        extra = {}
        if not e.code.startswith(peerlib.CORAL) and e.code in MODEL.shape_names:
            # Lightsail's own errors carry code, docs and tip beside the message.
            extra = {"code": e.code.replace("Exception", ""), "docs": DOCS, "tip": e.tip}
            if e.code == "NotFoundException":
                extra["code"] = "DoesNotExist"
        if e.status >= 500 or e.code not in ("NotFoundException", "InvalidInputException"):
            print("lightsail_peer: %d %s: %s" % (e.status, e.code, e.message), file=sys.stderr,
                  flush=True)
        self.send_error_json(e.status, e.code, e.message, extra)


def main():
    def options(p):
        peerlib.add_signing_options(p, "us-east-1")
        p.add_argument("--instance", action="append", default=[],
                       help="an instance with a new instance's default rules")
        p.add_argument("--open", choices=OPEN_READINGS, default="merge",
                       help="how an Open meets an existing rule")
        p.add_argument("--close-v6", choices=CLOSE_V6_READINGS, default="clears",
                       help="whether a Close without ranges clears the IPv6 side too")
        p.add_argument("--delay", type=float, default=0.0, help="seconds before each call")

    args = peerlib.parse_args("Local Lightsail firewall stand-in", options)
    server = peerlib.PeerServer(Handler, args.tls_dir, args.port)
    server.verifier = peerlib.SigV4Verifier("lightsail", args.region, args.access_key,
                                            args.secret_key, args.session_token)
    server.lightsail = Lightsail(args.region)
    server.lightsail.open_reading, server.lightsail.close_v6 = args.open, args.close_v6
    server.lightsail.delay = args.delay
    for name in args.instance:
        server.lightsail.instances[name] = default_port_states()
    peerlib.serve(server)


if __name__ == "__main__":
    peerlib.run(main)
