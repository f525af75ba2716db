"""A loopback smart-HTTP git server for the demo: `git http-backend` behind a small CGI host.

Usage: git_cgi_host.py PROJECT_ROOT LOG_FILE
Listens on 127.0.0.1 (a free port, printed first), serves the repositories under PROJECT_ROOT
read-only, and appends one line per request to LOG_FILE: the method, the path and query, and the
Authorization header as received ("-" when none). A request without an Authorization header is
answered 401, so a clone or ls-remote only works when something added the credential.
Serves until killed. Run with /usr/bin/python3.
"""
import http.server
import os
import subprocess
import sys
from urllib.parse import urlsplit

ROOT, LOG = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        authorization = self.headers.get("Authorization", "")
        with open(LOG, "a") as log:
            log.write("git {} {} authorization={}\n".format(self.command, self.path, authorization or "-"))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if not authorization:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="demo"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        parts = urlsplit(self.path)
        env = {
            "PATH": "/usr/bin:/bin",
            "GIT_PROJECT_ROOT": ROOT,
            "GIT_HTTP_EXPORT_ALL": "1",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": parts.path,
            "QUERY_STRING": parts.query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": self.client_address[0],
            "REMOTE_USER": "demo",
        }
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        # No shell: the argument list is fixed, the request only reaches the CGI variables.
        result = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True,
                                check=False)
        head, _, payload = result.stdout.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = result.stdout.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
