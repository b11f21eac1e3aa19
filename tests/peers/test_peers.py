"""Tests of the local peers themselves.

AwsCliHonesty drives both peers with Debian's AWS CLI, so botocore's own serializer, signer and
parser have to accept every exchange; the other classes check the peers' rules with botocore
clients and hand-signed requests, which is much quicker than the CLI.
"""

import hashlib
import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest
import zlib

import botocore.session
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
AWS = "/usr/bin/aws"
KEY, SECRET, REGION = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1"
TABLE = "tbl_dorbe_vpn"


class Peer:
    def __init__(self, script, *args, tls_dir=None):
        argv = [PYTHON, "-u", os.path.join(HERE, script)] + (["--tls-dir", tls_dir] if tls_dir else [])
        self.errlog = tempfile.TemporaryFile()
        self.clients = []
        self.proc = subprocess.Popen(argv + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errlog)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.proc.wait(10)
            log = self.stderr()
            self.stop()
            raise RuntimeError("%s did not start: %r %s" % (script, line, log))
        self.port = int(line.split()[1])
        self.tls_dir = tls_dir
        self.url = "%s://127.0.0.1:%d" % ("https" if tls_dir else "http", self.port)

    def stop(self):
        for client in self.clients:
            client.close()
        try:
            self.proc.stdin.close()  # the peer stops when its stdin closes
        except BrokenPipeError:
            pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.errlog.close()

    def stderr(self):
        self.errlog.seek(0)
        return self.errlog.read().decode(errors="replace")

    def connection(self):
        if self.tls_dir:
            ctx = ssl.create_default_context(cafile=os.path.join(self.tls_dir, "ca.pem"))
            return http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=30)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def control(self, method, path, body=None):
        conn = self.connection()
        conn.request(method, "/_control/" + path, body=None if body is None else json.dumps(body))
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        if resp.status != 200:
            raise AssertionError("control %s %s: %d %s" % (method, path, resp.status, data))
        return json.loads(data) if data else None

    def client(self, service, region=REGION, **credentials):
        credentials.setdefault("aws_access_key_id", KEY)
        credentials.setdefault("aws_secret_access_key", SECRET)
        client = botocore.session.get_session().create_client(
            service, region_name=region, endpoint_url=self.url,
            verify=os.path.join(self.tls_dir, "ca.pem") if self.tls_dir else None,
            config=Config(retries={"max_attempts": 0}), **credentials)
        self.clients.append(client)
        return client

    def raw(self, target, body, service, content_type, key=KEY, secret=SECRET, region=REGION,
            scope_service=None, tamper=None):
        """A request signed by hand; tamper(headers, body) may change it after signing."""
        data = json.dumps(body).encode()
        headers = {"X-Amz-Target": target, "Content-Type": content_type,
                   "Host": "127.0.0.1:%d" % self.port}
        request = AWSRequest("POST", self.url + "/", data=data, headers=headers)
        SigV4Auth(Credentials(key, secret), scope_service or service, region).add_auth(request)
        headers = dict(request.headers.items())
        if tamper:
            headers, data = tamper(headers, data)
        conn = self.connection()
        conn.request("POST", "/", body=data, headers=headers)
        resp = conn.getresponse()
        answer = resp.read()
        conn.close()
        return resp.status, json.loads(answer) if answer else None


def start(test, script, *args, tls_dir=None):
    peer = Peer(script, *args, tls_dir=tls_dir)
    test.addCleanup(peer.stop)
    return peer


def error_type(answer):
    return answer["__type"].rsplit("#", 1)[-1]


def run_aws(home, peer, args, key=KEY, secret=SECRET, token=None, ca_bundle=None):
    """Debian's AWS CLI against the peer; (exit code, parsed JSON output or None, stderr)."""
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "AWS_ACCESS_KEY_ID": key,
           "AWS_SECRET_ACCESS_KEY": secret, "AWS_DEFAULT_REGION": REGION,
           "AWS_MAX_ATTEMPTS": "1", "AWS_PAGER": "", "AWS_EC2_METADATA_DISABLED": "true"}
    if token:
        env["AWS_SESSION_TOKEN"] = token
    if ca_bundle:
        env["AWS_CA_BUNDLE"] = ca_bundle
    run = subprocess.run([AWS, "--endpoint-url", peer.url, "--output", "json"] + list(args),
                         env=env, capture_output=True, text=True, timeout=60)
    out = json.loads(run.stdout) if run.returncode == 0 and run.stdout.strip() else None
    return run.returncode, out, run.stderr


class AwsCliHonesty(unittest.TestCase):
    """Every exchange goes through the real AWS CLI: its parser must take the peers' answers."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zolt-peers-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def aws(self, peer, *args, secret=SECRET, ca_bundle=None):
        return run_aws(self.home, peer, args, secret=secret, ca_bundle=ca_bundle)

    def test_lightsail_allow_list_update(self):
        peer = start(self, "lightsail_peer.py")
        peer.control("POST", "instances", {"name": "vpn-a", "portStates": [
            {"fromPort": 22, "toPort": 22, "protocol": "tcp", "cidrs": ["0.0.0.0/0"]},
            {"fromPort": 443, "toPort": 443, "protocol": "tcp",
             "cidrs": ["203.0.113.7/32", "198.51.100.4/32"]}]})
        rc, out, err = self.aws(peer, "lightsail", "get-instance-port-states", "--instance-name", "vpn-a")
        self.assertEqual(rc, 0, err)
        self.assertEqual([(s["fromPort"], s["protocol"], s["cidrs"]) for s in out["portStates"]],
                         [(22, "tcp", ["0.0.0.0/0"]), (443, "tcp", ["203.0.113.7/32", "198.51.100.4/32"])])

        rc, out, err = self.aws(peer, "lightsail", "close-instance-public-ports", "--instance-name",
                                "vpn-a", "--port-info", "fromPort=443,toPort=443,protocol=tcp")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out["operation"]["operationType"], "CloseInstancePublicPorts")
        rc, out, err = self.aws(peer, "lightsail", "open-instance-public-ports", "--instance-name",
                                "vpn-a", "--port-info",
                                "fromPort=443,toPort=443,protocol=tcp,cidrs=198.51.100.4/32")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out["operation"]["status"], "Succeeded")

        states = peer.control("GET", "instances/vpn-a")["portStates"]
        self.assertEqual([(s["fromPort"], s["cidrs"]) for s in states],
                         [(22, ["0.0.0.0/0"]), (443, ["198.51.100.4/32"])])
        calls = peer.control("GET", "requests")
        self.assertEqual([(c["operation"], c["instanceName"], c["status"]) for c in calls], [
            ("GetInstancePortStates", "vpn-a", 200), ("CloseInstancePublicPorts", "vpn-a", 200),
            ("OpenInstancePublicPorts", "vpn-a", 200)])
        self.assertEqual(calls[2]["body"]["portInfo"]["cidrs"], ["198.51.100.4/32"])
        self.assertNotIn("AWS4-HMAC-SHA256", json.dumps(calls))

    def test_lightsail_unknown_instance_and_wrong_secret(self):
        peer = start(self, "lightsail_peer.py", "--instance", "vpn-a")
        rc, _, err = self.aws(peer, "lightsail", "get-instance-port-states", "--instance-name", "vpn-zz")
        self.assertNotEqual(rc, 0)
        self.assertIn("NotFoundException", err)
        self.assertIn("vpn-zz", err)
        rc, _, err = self.aws(peer, "lightsail", "close-instance-public-ports", "--instance-name",
                              "vpn-a", "--port-info", "fromPort=22,toPort=22,protocol=tcp",
                              secret="wrong" + SECRET)
        self.assertNotEqual(rc, 0)
        self.assertIn("InvalidSignatureException", err)
        self.assertEqual(len(peer.control("GET", "instances/vpn-a")["portStates"]), 2)

    def test_dynamo_put_scan_delete(self):
        peer = start(self, "dynamo_peer.py", "--create-table", TABLE)
        item = {"id": {"S": "6f1c2a9e-0000-4000-8000-000000000001"}, "country": {"S": "Singapore"},
                "createdAt": {"N": "1712345678"}}
        rc, _, err = self.aws(peer, "dynamodb", "put-item", "--table-name", TABLE, "--item", json.dumps(item))
        self.assertEqual(rc, 0, err)
        rc, out, err = self.aws(peer, "dynamodb", "scan", "--table-name", TABLE)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out["Items"], [item])
        rc, _, err = self.aws(peer, "dynamodb", "delete-item", "--table-name", TABLE,
                              "--key", json.dumps({"id": item["id"]}))
        self.assertEqual(rc, 0, err)
        self.assertEqual(peer.control("GET", "items?table=" + TABLE), [])
        rc, _, err = self.aws(peer, "dynamodb", "scan", "--table-name", TABLE, secret="wrong" + SECRET)
        self.assertNotEqual(rc, 0)
        self.assertIn("InvalidSignatureException", err)
        self.assertEqual([(c["operation"], c["status"]) for c in peer.control("GET", "requests")],
                         [("PutItem", 200), ("Scan", 200), ("DeleteItem", 200), ("Scan", 400)])

    def test_both_peers_over_tls(self):
        tls = tempfile.mkdtemp(prefix="zolt-peers-tls-")
        self.addCleanup(shutil.rmtree, tls, True)
        # Both peers share one folder, and so one CA.
        lightsail = start(self, "lightsail_peer.py", "--instance", "vpn-a", tls_dir=tls)
        dynamo = start(self, "dynamo_peer.py", "--create-table", TABLE, tls_dir=tls)
        ca = os.path.join(tls, "ca.pem")
        rc, out, err = self.aws(lightsail, "lightsail", "get-instance-port-states",
                                "--instance-name", "vpn-a", ca_bundle=ca)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out["portStates"]), 2)
        rc, out, err = self.aws(dynamo, "dynamodb", "scan", "--table-name", TABLE, ca_bundle=ca)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out["Items"], [])
        rc, _, err = self.aws(dynamo, "dynamodb", "scan", "--table-name", TABLE)
        self.assertNotEqual(rc, 0)
        self.assertIn("SSL", err)


LIGHTSAIL_JSON = "application/x-amz-json-1.1"
DYNAMO_JSON = "application/x-amz-json-1.0"


def skew(seconds):
    return lambda peer: peer.control("POST", "clock", {"offset": seconds})


def change_body(headers, data):
    return headers, data.replace(b"}", b', "extra": 1}', 1)


def drop_auth(headers, data):
    return {k: v for k, v in headers.items() if k != "Authorization"}, data


def wrong_content_hash(headers, data):
    return dict(headers, **{"X-Amz-Content-SHA256": hashlib.sha256(b"x").hexdigest()}), data


# (case, keyword arguments of Peer.raw, something to do to the peer first, expected __type)
SIGNATURE_CASES = [
    ("wrong secret", {"secret": "x" + SECRET}, None, "InvalidSignatureException"),
    ("unknown access key", {"key": "AKIDOTHER"}, None, "UnrecognizedClientException"),
    ("scope names another region", {"region": "eu-west-1"}, None, "InvalidSignatureException"),
    ("scope names another service", {"scope_service": "s3"}, None, "InvalidSignatureException"),
    ("body changed after signing", {"tamper": change_body}, None, "InvalidSignatureException"),
    ("no Authorization header", {"tamper": drop_auth}, None, "MissingAuthenticationTokenException"),
    ("content hash differs", {"tamper": wrong_content_hash}, None, "InvalidSignatureException"),
    ("client clock 6 minutes behind", {}, skew(360), "InvalidSignatureException"),
    ("client clock 6 minutes ahead", {}, skew(-360), "InvalidSignatureException"),
]


class SignatureChecks(unittest.TestCase):
    def check_peer(self, peer, target, body, service, content_type):
        status, _ = peer.raw(target, body, service, content_type)
        self.assertEqual(status, 200, "a correctly signed call must pass")
        for name, kwargs, before, expected in SIGNATURE_CASES:
            with self.subTest(service=service, case=name):
                if before:
                    before(peer)
                status, answer = peer.raw(target, body, service, content_type, **kwargs)
                peer.control("POST", "clock", {"offset": 0})
                self.assertEqual(status, 400)
                self.assertEqual(error_type(answer), expected, answer["message"])
        with self.subTest(service=service, case="4 minutes off is still accepted"):
            skew(240)(peer)
            status, _ = peer.raw(target, body, service, content_type)
            peer.control("POST", "clock", {"offset": 0})
            self.assertEqual(status, 200)

    def test_lightsail(self):
        peer = start(self, "lightsail_peer.py", "--instance", "vpn-a")
        self.check_peer(peer, "Lightsail_20161128.GetInstancePortStates", {"instanceName": "vpn-a"},
                        "lightsail", LIGHTSAIL_JSON)

    def test_dynamo(self):
        peer = start(self, "dynamo_peer.py", "--create-table", TABLE)
        self.check_peer(peer, "DynamoDB_20120810.Scan", {"TableName": TABLE}, "dynamodb", DYNAMO_JSON)

    def test_session_token_is_demanded_when_configured(self):
        peer = start(self, "lightsail_peer.py", "--instance", "vpn-a", "--session-token", "TOKEN1")
        client = peer.client("lightsail", aws_session_token="TOKEN1")
        self.assertEqual(len(client.get_instance_port_states(instanceName="vpn-a")["portStates"]), 2)
        status, answer = peer.raw("Lightsail_20161128.GetInstancePortStates",
                                  {"instanceName": "vpn-a"}, "lightsail", LIGHTSAIL_JSON)
        self.assertEqual((status, error_type(answer)), (400, "UnrecognizedClientException"))


def rule(port, cidrs, protocol="tcp", ipv6=()):
    return {"fromPort": port, "toPort": port, "protocol": protocol, "state": "open",
            "cidrs": list(cidrs), "ipv6Cidrs": list(ipv6), "cidrListAliases": []}


class LightsailRules(unittest.TestCase):
    def setUp(self):
        self.peer = start(self, "lightsail_peer.py")
        self.client = self.peer.client("lightsail")

    def given(self, *rules):
        self.peer.control("POST", "instances", {"name": "vpn-a", "portStates": list(rules)})

    def states(self):
        return self.client.get_instance_port_states(instanceName="vpn-a")["portStates"]

    def port_info(self, port=443, **ranges):
        return dict({"fromPort": port, "toPort": port, "protocol": "tcp"}, **ranges)

    def test_open_adds_to_the_matching_rule_in_order_without_duplicates(self):
        self.given(rule(22, ["0.0.0.0/0"]), rule(443, ["203.0.113.7/32"]), rule(443, ["10.0.0.0/8"], "udp"))
        self.client.open_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info(
            cidrs=["198.51.100.4/32", "203.0.113.7/32", "192.0.2.44"]))
        self.assertEqual(self.states(), [
            rule(22, ["0.0.0.0/0"]),
            rule(443, ["203.0.113.7/32", "198.51.100.4/32", "192.0.2.44/32"]),
            rule(443, ["10.0.0.0/8"], "udp")])

    def test_open_of_a_new_rule_appends_it_and_no_ranges_means_everyone(self):
        self.given(rule(22, ["0.0.0.0/0"]))
        self.client.open_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info(cidrs=[]))
        self.assertEqual(self.states(), [rule(22, ["0.0.0.0/0"]), rule(443, ["0.0.0.0/0"], ipv6=["::/0"])])

    def test_close(self):
        both = ["203.0.113.7/32", "198.51.100.4/32"]
        cases = [  # (case, portInfo ranges, 443 rule afterwards or None)
            ("without ranges closes the whole rule", {}, None),
            ("with one range removes only it", {"cidrs": ["203.0.113.7/32"]}, rule(443, ["198.51.100.4/32"])),
            ("with all ranges removes the rule", {"cidrs": both}, None),
        ]
        for name, ranges, after in cases:
            with self.subTest(name):
                self.given(rule(22, ["0.0.0.0/0"]), rule(443, both))
                self.client.close_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info(**ranges))
                self.assertEqual(self.states(), [rule(22, ["0.0.0.0/0"])] + ([after] if after else []))
        with self.subTest("of a rule that is not there changes nothing"):
            self.given(rule(22, ["0.0.0.0/0"]))
            self.client.close_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info())
            self.assertEqual(self.states(), [rule(22, ["0.0.0.0/0"])])

    def readings(self, **wanted):
        self.peer.control("POST", "readings", wanted)

    def test_the_readings_the_documentation_leaves_open(self):
        v4, v6 = ["203.0.113.7/32"], ["2001:db8::/64"]
        opened = ["198.51.100.4/32"]
        cases = [  # (open, close_v6, 443 rule after an Open, 443 rule after a Close without ranges)
            ("merge", "clears", rule(443, v4 + opened, ipv6=v6), None),
            ("merge", "keeps", rule(443, v4 + opened, ipv6=v6), rule(443, [], ipv6=v6)),
            ("replace", "clears", rule(443, opened), None),
            ("replace", "keeps", rule(443, opened), rule(443, [], ipv6=v6)),
        ]
        for open_reading, close_v6, after_open, after_close in cases:
            with self.subTest(open=open_reading, close_v6=close_v6):
                self.readings(open=open_reading, close_v6=close_v6)
                self.given(rule(443, v4, ipv6=v6))
                self.client.open_instance_public_ports(instanceName="vpn-a",
                                                       portInfo=self.port_info(cidrs=opened))
                self.assertEqual(self.states(), [after_open])
                self.given(rule(443, v4, ipv6=v6))
                self.client.close_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info())
                self.assertEqual(self.states(), [after_close] if after_close else [])
        with self.assertRaises(AssertionError):
            self.readings(open="sometimes")

    def test_a_lost_answer_still_carries_the_call_out(self):
        self.given(rule(443, ["203.0.113.7/32"]))
        self.peer.control("POST", "fault", {"operation": "CloseInstancePublicPorts", "lose_answer": True})
        with self.assertRaises(Exception):  # the client makes no retries
            self.client.close_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info())
        self.assertEqual(self.states(), [])

    def test_put_replaces_every_rule(self):
        self.given(rule(22, ["0.0.0.0/0"]), rule(443, ["203.0.113.7/32"]))
        self.client.put_instance_public_ports(instanceName="vpn-a", portInfos=[
            self.port_info(cidrs=["198.51.100.4/32"])])
        self.assertEqual(self.states(), [rule(443, ["198.51.100.4/32"])])

    def test_invalid_input_is_rejected_before_any_change(self):
        self.given(rule(443, ["203.0.113.7/32"]))
        open_ = "Lightsail_20161128.OpenInstancePublicPorts"
        good = {"fromPort": 443, "toPort": 443, "protocol": "tcp", "cidrs": ["198.51.100.4/32"]}
        cases = [
            ("protocol outside the enum", {"portInfo": dict(good, protocol="TCP")}),
            ("port above 65535", {"portInfo": dict(good, toPort=65536)}),
            ("port below -1", {"portInfo": dict(good, fromPort=-2)}),
            ("fromPort above toPort", {"portInfo": dict(good, fromPort=444)}),
            ("port as text", {"portInfo": dict(good, fromPort="443")}),
            ("port as boolean", {"portInfo": dict(good, fromPort=True)}),
            ("not a CIDR", {"portInfo": dict(good, cidrs=["203.0.113.300/32"])}),
            ("IPv6 range among cidrs", {"portInfo": dict(good, cidrs=["2001:db8::/32"])}),
            ("misspelt member", {"portInfo": dict(good, cidrList=["198.51.100.4/32"])}),
            ("instance name outside the pattern", {"instanceName": "vpn a", "portInfo": good}),
            ("no portInfo", {}),
        ]
        for name, body in cases:
            with self.subTest(name):
                body = dict({"instanceName": "vpn-a"}, **body)
                status, answer = self.peer.raw(open_, body, "lightsail", LIGHTSAIL_JSON)
                self.assertEqual((status, answer["__type"]), (400, "InvalidInputException"), answer)
        self.assertEqual(self.states(), [rule(443, ["203.0.113.7/32"])])

    def test_protocol_errors(self):
        cases = [
            ("unknown operation", "Lightsail_20161128.DeleteEverything", LIGHTSAIL_JSON, "UnknownOperationException"),
            ("foreign target prefix", "DynamoDB_20120810.GetInstancePortStates", LIGHTSAIL_JSON, "UnknownOperationException"),
            ("wrong content type", "Lightsail_20161128.GetInstancePortStates", DYNAMO_JSON, "SerializationException"),
        ]
        for name, target, content_type, expected in cases:
            with self.subTest(name):
                status, answer = self.peer.raw(target, {"instanceName": "vpn-a"}, "lightsail", content_type)
                self.assertEqual((status, answer["__type"]), (400, expected))

    def test_model_errors_carry_code_docs_and_tip(self):
        status, answer = self.peer.raw("Lightsail_20161128.GetInstancePortStates",
                                       {"instanceName": "vpn-zz"}, "lightsail", LIGHTSAIL_JSON)
        self.assertEqual(status, 400)
        self.assertEqual(answer["__type"], "NotFoundException")
        self.assertTrue({"code", "docs", "message", "tip"} <= answer.keys(), answer)

    def test_faults(self):
        self.given(rule(443, ["203.0.113.7/32"]))
        self.peer.control("POST", "fault", {"operation": "OpenInstancePublicPorts",
                                            "code": "ServiceException", "status": 500, "count": 1})
        with self.assertRaises(self.client.exceptions.ServiceException):
            self.client.open_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info(cidrs=["192.0.2.1/32"]))
        self.assertEqual(self.states(), [rule(443, ["203.0.113.7/32"])], "a failed open changes nothing")
        self.client.open_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info(cidrs=["192.0.2.1/32"]))

        self.peer.control("POST", "fault", {"operation": "GetInstancePortStates", "reset": True})
        with self.assertRaises(Exception) as caught:
            self.states()
        self.assertIn("Connection", type(caught.exception).__name__)

        self.peer.control("POST", "fault", {"operation": "*", "stall": 0.3})
        began = time.monotonic()
        self.states()
        self.assertGreaterEqual(time.monotonic() - began, 0.3)

    def test_raw_instance_is_served_off_model_and_still_updatable(self):
        self.peer.control("POST", "instances", {"name": "vpn-a", "raw": True, "portStates": [
            {"fromPort": 443, "toPort": 443, "protocol": "TCP", "ipv4Cidrs": ["203.0.113.7/32"]}]})
        self.assertEqual(self.states(), [
            {"fromPort": 443, "toPort": 443, "protocol": "TCP"}],
            "botocore's parser drops the unknown member but takes the rest")
        status, answer = self.peer.raw("Lightsail_20161128.GetInstancePortStates",
                                       {"instanceName": "vpn-a"}, "lightsail", LIGHTSAIL_JSON)
        self.assertEqual((status, answer["portStates"][0]["ipv4Cidrs"]), (200, ["203.0.113.7/32"]))
        self.client.open_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info(cidrs=["192.0.2.1/32"]))
        self.assertEqual(len(self.states()), 2, "TCP and tcp are different rules")
        with self.assertRaises(AssertionError):  # off-model only when asked for
            self.peer.control("POST", "instances", {"name": "vpn-a", "portStates": [
                {"fromPort": 443, "toPort": 443, "protocol": "TCP"}]})

    def test_own_answer_outside_the_model_is_a_loud_500(self):
        # The model's RegionName enum lacks this region, so the Operation answer breaks it.
        peer = start(self, "lightsail_peer.py", "--region", "ap-east-1", "--instance", "vpn-a")
        client = peer.client("lightsail", region="ap-east-1")
        with self.assertRaises(client.exceptions.ServiceException):
            client.close_instance_public_ports(instanceName="vpn-a", portInfo=self.port_info(22))
        self.assertIn("breaks the model", peer.stderr())


class DynamoPeer(unittest.TestCase):
    def test_seed_items_and_control_items_read_every_page(self):
        seed_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        self.addCleanup(os.unlink, seed_file.name)
        json.dump([{"id": {"S": "seed-1"}, "ip": {"S": "203.0.113.9"}}], seed_file)
        seed_file.close()
        peer = start(self, "dynamo_peer.py", "--create-table", TABLE, "--seed", seed_file.name)
        # Four items of 350 KB do not fit in one 1 MB Scan page.
        big = [{"id": {"S": "big-%d" % i}, "pad": {"S": "x" * 350_000}} for i in range(4)]
        peer.control("POST", "items", {"table": TABLE, "items": big})
        client = peer.client("dynamodb")
        self.assertIn("LastEvaluatedKey", client.scan(TableName=TABLE))
        items = peer.control("GET", "items?table=" + TABLE)
        self.assertEqual(sorted(i["id"]["S"] for i in items), ["big-0", "big-1", "big-2", "big-3", "seed-1"])

    def test_answers_are_relayed_from_dynalite(self):
        peer = start(self, "dynamo_peer.py", "--create-table", TABLE)
        conn = peer.connection()
        for op, body, status in [("DescribeTable", {"TableName": TABLE}, 200),
                                 ("DescribeTable", {"TableName": "nope"}, 400)]:
            data = json.dumps(body).encode()
            request = AWSRequest("POST", peer.url + "/", data=data, headers={
                "X-Amz-Target": "DynamoDB_20120810." + op, "Content-Type": DYNAMO_JSON})
            SigV4Auth(Credentials(KEY, SECRET), "dynamodb", REGION).add_auth(request)
            conn.request("POST", "/", body=data, headers=dict(request.headers.items()))
            resp = conn.getresponse()
            answer = resp.read()
            self.assertEqual(resp.status, status)
            self.assertTrue(resp.getheader("x-amzn-RequestId"))
            self.assertEqual(int(resp.getheader("x-amz-crc32")), zlib.crc32(answer))
        self.assertIn("ResourceNotFoundException", json.loads(answer)["__type"])
        conn.close()
        # One kept-alive connection for both calls, and one for this control call.
        self.assertEqual(peer.control("GET", "stats")["connections"], 2)

    def test_faults_by_operation(self):
        peer = start(self, "dynamo_peer.py", "--create-table", TABLE)
        client = peer.client("dynamodb")
        peer.control("POST", "fault", {"operation": "PutItem", "status": 400,
                                       "code": "ProvisionedThroughputExceededException"})
        with self.assertRaises(client.exceptions.ProvisionedThroughputExceededException):
            client.put_item(TableName=TABLE, Item={"id": {"S": "a"}})
        self.assertEqual(client.scan(TableName=TABLE)["Items"], [], "the faulted put reached nothing")
        client.put_item(TableName=TABLE, Item={"id": {"S": "a"}})
        self.assertEqual(len(client.scan(TableName=TABLE)["Items"]), 1)

    def test_dynalite_goes_with_the_proxy(self):
        for how in ("SIGTERM", "SIGKILL"):
            with self.subTest(how):
                peer = Peer("dynamo_peer.py")
                with open("/proc/%d/task/%d/children" % (peer.proc.pid, peer.proc.pid)) as f:
                    children = [int(p) for p in f.read().split()]
                self.assertEqual(len(children), 1)
                peer.proc.send_signal(getattr(signal, how))
                peer.proc.wait(5)
                peer.stop()
                deadline = time.monotonic() + 5
                while os.path.exists("/proc/%d" % children[0]) and time.monotonic() < deadline:
                    time.sleep(0.05)
                alive = os.path.exists("/proc/%d" % children[0])
                if alive:  # maybe a zombie of an init that reaps slowly
                    with open("/proc/%d/stat" % children[0]) as f:
                        alive = f.read().split(")")[1].split()[0] != "Z"
                self.assertFalse(alive, "dynalite still runs")


ROLE = "arn:aws:iam::111122223333:role/vpn-admin"
ROLE_KEYS = ("ASIAROLEKEY0000001", "roleSECRET0123456789abcdefghijklmnopqrstu",
             "roleTOKEN9876543210zyxwvutsrqponmlkjihgfedcba")
BASE_ROLE = "arn:aws:iam::111122223333:role/base"
BASE_KEYS = ("ASIABASEKEY0000001", "baseROLEsecret0123456789abcdefghijklmnopq",
             "baseROLEtoken0123456789abcdefghijklmnopqrstuvw")


class StsAndSsoPeers(unittest.TestCase):
    """The STS and SSO portal stand-ins: the AWS CLI takes their answers, and their rules."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zolt-peers-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def aws(self, peer, *args, key=KEY, secret=SECRET, token=None):
        return run_aws(self.home, peer, args, key=key, secret=secret, token=token)

    def sts(self):
        peer = start(self, "sts_peer.py", "--role", "%s=%s:%s:%s" % ((ROLE,) + ROLE_KEYS),
                     "--role", "%s=%s:%s:%s" % ((BASE_ROLE,) + BASE_KEYS))
        return peer

    def test_cli_assumes_roles_and_chains_them(self):
        peer = self.sts()
        rc, out, err = self.aws(peer, "sts", "assume-role", "--role-arn", BASE_ROLE,
                                "--role-session-name", "ana", "--duration-seconds", "900")
        self.assertEqual(rc, 0, err)
        creds = out["Credentials"]
        self.assertEqual((creds["AccessKeyId"], creds["SecretAccessKey"], creds["SessionToken"]),
                         BASE_KEYS)
        self.assertEqual(out["AssumedRoleUser"]["Arn"],
                         "arn:aws:sts::111122223333:assumed-role/base/ana")
        # The issued credentials, session token included, sign the next AssumeRole.
        rc, out, err = self.aws(peer, "sts", "assume-role", "--role-arn", ROLE,
                                "--role-session-name", "ana", key=BASE_KEYS[0],
                                secret=BASE_KEYS[1], token=BASE_KEYS[2])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out["Credentials"]["AccessKeyId"], ROLE_KEYS[0])
        rc, _, err = self.aws(peer, "sts", "assume-role", "--role-arn", ROLE,
                              "--role-session-name", "ana", key=BASE_KEYS[0], secret=BASE_KEYS[1])
        self.assertNotEqual(rc, 0)
        self.assertIn("InvalidClientTokenId", err)
        calls = peer.control("GET", "requests")
        # The signature is checked before the form is read.
        self.assertEqual([((c["params"] or {}).get("RoleArn"), c["accessKey"], c["status"],
                           c["error"]) for c in calls],
                         [(BASE_ROLE, KEY, 200, None), (ROLE, BASE_KEYS[0], 200, None),
                          (None, BASE_KEYS[0], 403, "InvalidClientTokenId")])
        self.assertEqual(calls[0]["params"]["DurationSeconds"], 900)

    def test_cli_reads_role_refusals(self):
        peer = self.sts()
        peer.control("POST", "roles", {"arn": ROLE, "issue": dict(zip(
            ("AccessKeyId", "SecretAccessKey", "SessionToken"), ROLE_KEYS)),
            "externalId": "ext-1", "mfaSerial": "arn:aws:iam::111122223333:mfa/ana",
            "mfaCode": "246810", "maxDuration": 3600})
        cases = [
            ("unknown role", ["--role-arn", "arn:aws:iam::111122223333:role/none"], "AccessDenied",
             "not authorized to perform: sts:AssumeRole"),
            ("no external id", ["--role-arn", ROLE], "AccessDenied", "not authorized"),
            ("wrong MFA code", ["--role-arn", ROLE, "--external-id", "ext-1", "--serial-number",
                                "arn:aws:iam::111122223333:mfa/ana", "--token-code", "135790"],
             "AccessDenied", "MultiFactorAuthentication failed"),
            ("too long", ["--role-arn", ROLE, "--external-id", "ext-1", "--serial-number",
                          "arn:aws:iam::111122223333:mfa/ana", "--token-code", "246810",
                          "--duration-seconds", "7200"], "ValidationError", "MaxSessionDuration"),
            ("wrong secret", ["--role-arn", ROLE], "SignatureDoesNotMatch", "does not match"),
        ]
        for name, args, code, text in cases:
            with self.subTest(name):
                rc, _, err = self.aws(peer, "sts", "assume-role", "--role-session-name", "ana",
                                      *args, secret=("x" + SECRET) if name == "wrong secret" else SECRET)
                self.assertNotEqual(rc, 0)
                self.assertIn(code, err)
                self.assertIn(text, err)
        rc, out, err = self.aws(peer, "sts", "assume-role", "--role-session-name", "ana",
                                "--role-arn", ROLE, "--external-id", "ext-1", "--serial-number",
                                "arn:aws:iam::111122223333:mfa/ana", "--token-code", "246810")
        self.assertEqual(rc, 0, err)

    def test_sts_signature_clock_and_faults(self):
        peer = self.sts()
        client = peer.client("sts")
        peer.control("POST", "clock", {"offset": 600})
        with self.assertRaises(client.exceptions.ClientError) as caught:
            client.assume_role(RoleArn=ROLE, RoleSessionName="ana")
        error = caught.exception.response
        self.assertEqual(error["Error"]["Code"], "SignatureDoesNotMatch")
        self.assertIn("Signature expired", error["Error"]["Message"])
        self.assertEqual(error["ResponseMetadata"]["HTTPStatusCode"], 403)
        # The Date header follows the shifted clock, so that a client can learn its skew.
        served = time.mktime(time.strptime(error["ResponseMetadata"]["HTTPHeaders"]["date"],
                                           "%a, %d %b %Y %H:%M:%S GMT")) - time.timezone
        self.assertAlmostEqual(served, time.time() + 600, delta=5)
        peer.control("POST", "clock", {"offset": 0})

        peer.control("POST", "fault", {"operation": "AssumeRole", "truncate": True})
        with self.assertRaises(Exception):
            client.assume_role(RoleArn=ROLE, RoleSessionName="ana")
        peer.control("POST", "fault", {"operation": "AssumeRole", "status": 400,
                                       "code": "Throttling", "message": "Rate exceeded"})
        with self.assertRaises(client.exceptions.ClientError) as caught:
            client.assume_role(RoleArn=ROLE, RoleSessionName="ana")
        self.assertEqual(caught.exception.response["Error"]["Code"], "Throttling")
        self.assertEqual(client.assume_role(RoleArn=ROLE, RoleSessionName="ana")
                         ["Credentials"]["AccessKeyId"], ROLE_KEYS[0])
        # Inputs off the model are refused before anything else (botocore's own client would
        # refuse them before sending, so these go by hand).
        for fields, text in [("RoleArn=short&RoleSessionName=ana", "RoleArn"),
                             ("RoleArn=%s&RoleSessionName=a%%20b" % ROLE, "pattern"),
                             ("RoleArn=%s&RoleSessionName=ana&Bogus=1" % ROLE, "Bogus")]:
            body = ("Action=AssumeRole&Version=2011-06-15&" + fields).encode()
            request = AWSRequest("POST", peer.url + "/", data=body, headers={
                "Content-Type": "application/x-www-form-urlencoded; charset=utf-8",
                "Host": "127.0.0.1:%d" % peer.port})
            SigV4Auth(Credentials(KEY, SECRET), "sts", REGION).add_auth(request)
            conn = peer.connection()
            conn.request("POST", "/", body=body, headers=dict(request.headers.items()))
            resp = conn.getresponse()
            answer = resp.read().decode()
            conn.close()
            with self.subTest(fields):
                self.assertEqual(resp.status, 400)
                self.assertIn("<Code>ValidationError</Code>", answer)
                self.assertIn(text, answer)

    def test_cli_gets_sso_role_credentials(self):
        peer = start(self, "sso_peer.py", "--token",
                     "tok-abcdef0123456789=111122223333:VpnAdmin:%s:%s:%s" % ROLE_KEYS)
        rc, out, err = self.aws(peer, "sso", "get-role-credentials", "--role-name", "VpnAdmin",
                                "--account-id", "111122223333", "--access-token",
                                "tok-abcdef0123456789")
        self.assertEqual(rc, 0, err)
        rc_creds = out["roleCredentials"]
        self.assertEqual((rc_creds["accessKeyId"], rc_creds["secretAccessKey"],
                          rc_creds["sessionToken"]), ROLE_KEYS)
        self.assertAlmostEqual(rc_creds["expiration"] / 1000, time.time() + 3600, delta=10)
        for name, role, token, code in [
                ("other role", "Other", "tok-abcdef0123456789", "ForbiddenException"),
                ("unknown token", "VpnAdmin", "tok-unknown", "UnauthorizedException")]:
            with self.subTest(name):
                rc, _, err = self.aws(peer, "sso", "get-role-credentials", "--role-name", role,
                                      "--account-id", "111122223333", "--access-token", token)
                self.assertNotEqual(rc, 0)
                self.assertIn(code, err)
        peer.control("DELETE", "tokens/tok-abcdef0123456789")
        rc, _, err = self.aws(peer, "sso", "get-role-credentials", "--role-name", "VpnAdmin",
                              "--account-id", "111122223333", "--access-token",
                              "tok-abcdef0123456789")
        self.assertIn("UnauthorizedException", err)
        calls = peer.control("GET", "requests")
        self.assertEqual([(c["roleName"], c["status"], c["signed"]) for c in calls],
                         [("VpnAdmin", 200, False), ("Other", 403, False),
                          ("VpnAdmin", 401, False), ("VpnAdmin", 401, False)])


if __name__ == "__main__":
    unittest.main()
