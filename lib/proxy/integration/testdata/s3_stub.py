"""A loopback S3 stand-in that checks every request's AWS signature (run with /usr/bin/python3).

Usage: s3_stub.py ACCESS_KEY_ID SECRET_ACCESS_KEY SESSION_TOKEN
Prints the port it listens on (127.0.0.1), then one verdict line per request, and serves until
killed. Each request is checked:
the Authorization header is recomputed through botocore's canonical request with the real
secret (V4: HMAC; V4a: the ECDSA signature verified with the key derived from the secret), the
payload hash is checked against the body, and aws-chunked bodies have every chunk signature
checked in chain. A mismatch is answered 403 with the reason; a good request 200 with a line
"OK <method> <path> <decoded body length> <sha256 of the decoded body>" (to the AWS CLI an empty
body, or for "GET /" a bucket list of one "demo-bucket"). Nothing leaves loopback.
"""
import datetime
import hashlib
import hmac
import http.server
import sys
import types
from urllib.parse import urlsplit

import botocore.auth as bauth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

AKID, SECRET, TOKEN = sys.argv[1], sys.argv[2], sys.argv[3]
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
EMPTY = hashlib.sha256(b"").hexdigest()


def v4a_public_key():
    key = b"AWS4A" + SECRET.encode()
    for counter in range(1, 255):
        fixed = (b"\x00\x00\x00\x01" + b"AWS4-ECDSA-P256-SHA256" + b"\x00" + AKID.encode()
                 + bytes([counter]) + b"\x00\x00\x01\x00")
        k0 = int.from_bytes(hmac.new(key, fixed, hashlib.sha256).digest(), "big")
        if k0 <= P256_N - 2:
            return ec.derive_private_key(k0 + 1, ec.SECP256R1()).public_key()
    raise ValueError("no key")


PUBLIC = v4a_public_key()
# The canonical request holds exactly the headers the signer listed (as AWS checks it), not
# botocore's own choice of headers to sign.
bauth.SIGNED_HEADERS_BLACKLIST = []


def ecdsa_ok(signature_hex, message):
    try:
        PUBLIC.verify(bytes.fromhex(signature_hex), message.encode(), ec.ECDSA(hashes.SHA256()))
        return True
    except (InvalidSignature, ValueError):
        return False


def hmac256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


class Reject(Exception):
    pass


def read_http_chunked(rfile):
    out = b""
    while True:
        line = rfile.readline()
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            while rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            return out
        out += rfile.read(size)
        rfile.readline()


def decode_aws_chunked(body, seed, signing, v4a, self_headers=None):
    """Checks every chunk signature; returns the decoded content."""
    date_time, scope, key = signing
    algorithm = "AWS4-ECDSA-P256-SHA256-PAYLOAD" if v4a else "AWS4-HMAC-SHA256-PAYLOAD"
    previous, content, pos = seed, b"", 0
    while True:
        end = body.find(b"\r\n", pos)
        if end < 0:
            raise Reject("aws-chunked body cut after {} bytes of {}: {!r}".format(
                pos, len(body), body[-120:]) + str(dict(self_headers)))
        header = body[pos:end].decode()
        pos = end + 2
        size_text, _, ext = header.partition(";")
        size = int(size_text, 16)
        name, _, signature = ext.partition("=")
        if name != "chunk-signature":
            raise Reject("chunk without signature: " + header)
        data = body[pos:pos + size]
        pos += size
        if body[pos:pos + 2] != b"\r\n":
            raise Reject("chunk not closed")
        pos += 2
        sts = "\n".join([algorithm, date_time, scope, previous, EMPTY,
                         hashlib.sha256(data).hexdigest()])
        if v4a:
            unpadded = signature.rstrip("*")
            if len(signature) != 144 or not ecdsa_ok(unpadded, sts):
                raise Reject("bad V4a chunk signature")
            previous = unpadded
        else:
            if signature != hmac.new(key, sts.encode(), hashlib.sha256).hexdigest():
                raise Reject("bad chunk signature")
            previous = signature
        content += data
        if size == 0:
            return content


LIST_BUCKETS = (b'<?xml version="1.0" encoding="UTF-8"?>'
                b'<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                b"<Owner><ID>demo</ID><DisplayName>demo</DisplayName></Owner>"
                b"<Buckets><Bucket><Name>demo-bucket</Name>"
                b"<CreationDate>2026-01-01T00:00:00.000Z</CreationDate></Bucket></Buckets>"
                b"</ListAllMyBucketsResult>")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = read_http_chunked(self.rfile)
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            decoded = self.check(body)
            text = "OK {} {} {} {}\n".format(self.command, urlsplit(self.path).path, len(decoded),
                                             hashlib.sha256(decoded).hexdigest())
            status = 200
        except Reject as e:
            text, status = "REJECT " + str(e) + "\n", 403
        print(text.strip(), flush=True)
        payload = text.encode()
        if self.headers.get("User-Agent", "").startswith("aws-cli"):
            payload = b""  # the CLI reads an empty PutObject answer
            if status == 200 and self.command == "GET" and urlsplit(self.path).path == "/":
                payload = LIST_BUCKETS  # `aws s3 ls` lists the buckets
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = handle_any

    def check(self, body):
        auth = self.headers.get("Authorization", "")
        algorithm, _, rest = auth.partition(" ")
        fields = dict(part.strip().split("=", 1) for part in rest.split(","))
        credential = fields["Credential"].split("/")
        if credential[0] != AKID:
            raise Reject("access key id " + credential[0])
        if TOKEN and self.headers.get("X-Amz-Security-Token") != TOKEN:
            raise Reject("session token")
        v4a = algorithm == "AWS4-ECDSA-P256-SHA256"
        if not v4a and algorithm != "AWS4-HMAC-SHA256":
            raise Reject("algorithm " + algorithm)
        date_time = self.headers["X-Amz-Date"]
        signed = fields["SignedHeaders"].split(";")
        request = AWSRequest(method=self.command,
                             url="http://" + self.headers["Host"] + self.path)
        for name in signed:
            if name == "host":
                continue
            values = self.headers.get_all(name) or []
            request.headers[name] = ",".join(v.strip() for v in values)
        request.context["timestamp"] = date_time
        service = credential[3] if v4a else credential[3]
        if v4a:
            signer = bauth.S3SigV4Auth(Credentials(AKID, SECRET, TOKEN or None), credential[2],
                                       "ignored")
            creq = signer.canonical_request(request)
            scope = "/".join(credential[1:])
            sts = "\n".join([algorithm, date_time, scope,
                             hashlib.sha256(creq.encode()).hexdigest()])
            if not ecdsa_ok(fields["Signature"], sts):
                raise Reject("bad V4a signature")
            signing = (date_time, scope, None)
        else:
            region, service = credential[2], credential[3]
            signer = bauth.S3SigV4Auth(Credentials(AKID, SECRET, TOKEN or None), service, region)
            creq = signer.canonical_request(request)
            sts = signer.string_to_sign(request, creq)
            if signer.signature(sts, request) != fields["Signature"]:
                raise Reject("bad signature")
            scope = "/".join(credential[1:])
            key = hmac256(("AWS4" + SECRET).encode(), date_time[:8])
            for part in (region, service, "aws4_request"):
                key = hmac256(key, part)
            signing = (date_time, scope, key)
        content_hash = self.headers.get("X-Amz-Content-SHA256")
        if content_hash is None or content_hash.startswith("STREAMING-UNSIGNED"):
            raise Reject("no payload hash")
        if content_hash == "UNSIGNED-PAYLOAD":
            return body
        if content_hash.startswith("STREAMING-"):
            decoded = decode_aws_chunked(body, fields["Signature"], signing, v4a, self.headers)
            if len(decoded) != int(self.headers["X-Amz-Decoded-Content-Length"]):
                raise Reject("decoded length")
            return decoded
        if hashlib.sha256(body).hexdigest() != content_hash:
            raise Reject("payload hash")
        return body


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
