"""Local stand-in for the public IP echo service.

Any GET outside /_control/ is answered with the current answer, by default
{"ip": "203.0.113.7"}, and recorded (method, path, query) for /_control/requests.

POST /_control/answer sets the answer: {"status": 200, "body": "<raw text>",
"content_type": "...", "stall": seconds (read the request, then say nothing for that long
and close), "size": N (a body of N junk bytes instead of "body"), "chunked": true (send the body
without a Content-Length), "drip": seconds (pause that long after the headers and again halfway
through the body), "once": true (only for the next request, then back to the previous
answer)}. POST /_control/reset also restores the default answer.
POST /_control/fault takes peerlib's rules for the operation "GET"; a rule wins over the answer.
With --cert-name NAME the certificate is made for that host name only.
"""

import json
import os
import sys
import threading
import time
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402

DEFAULT_ANSWER = {"status": 200, "body": json.dumps({"ip": "203.0.113.7"}),
                  "content_type": "application/json"}


class EchoServer(peerlib.PeerServer):
    def __init__(self, handler, tls_dir=None):
        super().__init__(handler, tls_dir)
        self.answer_lock = threading.Lock()
        self.answer = dict(DEFAULT_ANSWER)
        self.once = None

    def reset_stats(self):
        super().reset_stats()
        with self.answer_lock:
            self.answer = dict(DEFAULT_ANSWER)
            self.once = None

    def take_answer(self):
        with self.answer_lock:
            if self.once is not None:
                answer, self.once = self.once, None
                return answer
            return dict(self.answer)


class EchoHandler(peerlib.PeerHandler):
    def handle_own_control(self, body):
        if self.path.split("?")[0] != "/_control/answer" or self.command != "POST":
            return False
        answer = dict(DEFAULT_ANSWER)
        answer.update(json.loads(body or b"{}"))
        with self.server.answer_lock:
            if answer.get("once"):
                self.server.once = answer
            else:
                self.server.answer = answer
        self.send_json(200, {})
        return True

    def handle_call(self, body):
        if self.command != "GET":
            self.send_json(404, {"message": "only GET is served"})
            return
        parts = urlsplit(self.path)
        self.server.record({"method": "GET", "path": parts.path, "query": parts.query,
                            "user_agent": self.headers.get("User-Agent", "")})
        try:
            if self.apply_fault("GET"):
                return
            self.answer(self.server.take_answer())
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True

    def answer(self, answer):
        if answer.get("stall"):
            time.sleep(float(answer["stall"]))
            self.close_connection = True
            return
        if answer.get("size") is not None:
            size = int(answer["size"])
            body = None
        else:
            body = answer["body"].encode()
            size = len(body)
        self.send_response(int(answer["status"]))
        self.send_header("Content-Type", answer["content_type"])
        if answer.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        drip = float(answer.get("drip") or 0)
        step = max(1, (size + 1) // 2) if drip else 65536
        sent = 0
        while sent < size:
            if drip:
                time.sleep(drip)
            piece = body[sent:sent + step] if body is not None else b"x" * min(step, size - sent)
            if answer.get("chunked"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
            sent += len(piece)
        if answer.get("chunked"):
            self.wfile.write(b"0\r\n\r\n")


def main():
    args = peerlib.parse_args(__doc__)
    server = EchoServer(EchoHandler, args.tls_dir)
    peerlib.serve(server)


if __name__ == "__main__":
    main()
