"""An EC2 instance metadata stub (IMDSv2) for the loopback-only network namespaces of
testing/netns/loopback_netns.sh: a session token, then the identity document and its signature
for requests that carry it; 404 for anything else.

    imds_stub.py HOST PORT

With IMDS_STUB_DOCUMENT_BYTES=N in its environment the identity document is N bytes of JSON
instead (a hostile service's reply).

Prints "listening HOST:PORT" once it accepts connections, then one line per request it answered:
"<method> <path> <status>"."""
import http.server
import os
import sys
import threading

TOKEN = "netns-token"
# Requests are answered on threads of their own: one line is written at a time, whole.
LOG_LOCK = threading.Lock()
ROUTES = {
    "/latest/dynamic/instance-identity/document": '{"instanceId":"i-0netns"}',
    "/latest/dynamic/instance-identity/signature": "netns-signature",
}
if os.environ.get("IMDS_STUB_DOCUMENT_BYTES"):
    size = int(os.environ["IMDS_STUB_DOCUMENT_BYTES"])
    ROUTES["/latest/dynamic/instance-identity/document"] = (
        '{"instanceId":"' + "i" * max(size - 17, 0) + '"}')


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body=""):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        with LOG_LOCK:
            sys.stdout.write(f"{self.command} {self.path} {status}\n")
            sys.stdout.flush()

    def do_PUT(self):
        if self.path == "/latest/api/token":
            self.answer(200, TOKEN)
        else:
            self.answer(404)

    def do_GET(self):
        if self.headers.get("X-aws-ec2-metadata-token") == TOKEN and self.path in ROUTES:
            self.answer(200, ROUTES[self.path])
        else:
            self.answer(404)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
print(f"listening {sys.argv[1]}:{sys.argv[2]}", flush=True)
server.serve_forever()
