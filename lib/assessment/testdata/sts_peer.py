"""An STS GetCallerIdentity endpoint on 127.0.0.1 that verifies Signature Version 4 with
botocore, and an offline botocore signer for the same request. Run with /usr/bin/python3.

  sts_peer.py serve ACCOUNT AKID:SECRET[:TOKEN]...
      Listens on 127.0.0.1 (a free port) and prints "listening <port>". A POST whose signature
      botocore recomputes identically, for a known key (and its session token, when it has one),
      with the GetCallerIdentity body, is answered 200 with the caller's identity; anything else
      403 (SignatureDoesNotMatch, InvalidClientTokenId, IncompleteSignature) or 400.

  sts_peer.py sign
      Reads cases from standard input, one a line: url, region, akid, secret, token (may be
      empty) and the signing time in Unix seconds, tab-separated. Writes per case the
      authorization, x-amz-date and x-amz-security-token (empty when none) values, tab-separated.
"""
import datetime
import hmac
import http.server
import re
import sys
import types

import botocore.auth as bauth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

BODY = b"Action=GetCallerIdentity&Version=2011-06-15"
NS = "https://sts.amazonaws.com/doc/2011-06-15/"
AUTH = re.compile(
    r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([a-z0-9-]+)/([a-z0-9-]+)/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})")


class _Clock(datetime.datetime):
    now_value = None

    @classmethod
    def utcnow(cls):
        return cls.now_value


def sign(url, region, akid, secret, token, epoch):
    _Clock.now_value = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=int(epoch))
    saved = bauth.datetime
    bauth.datetime = types.SimpleNamespace(datetime=_Clock)
    try:
        request = AWSRequest(method="POST", url=url, data=BODY)
        bauth.SigV4Auth(Credentials(akid, secret, token or None), "sts", region).add_auth(request)
    finally:
        bauth.datetime = saved
    return (request.headers["Authorization"], request.headers["X-Amz-Date"],
            request.headers.get("X-Amz-Security-Token", ""))


def expected_signature(method, host, path, headers, signed, body, akid, secret, token, region,
                       amz_date):
    request = AWSRequest(method=method, url="https://" + host + path, data=body)
    for name in signed:
        request.headers[name] = headers[name]
    request.context["timestamp"] = amz_date
    signer = bauth.SigV4Auth(Credentials(akid, secret, token), "sts", region)
    canonical = signer.canonical_request(request)
    return signer.signature(signer.string_to_sign(request, canonical), request)


def serve(account, keys):
    known = {}
    for entry in keys:
        parts = entry.split(":", 2)
        known[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else None)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, text):
            data = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def refuse(self, status, code):
            self.answer(status, '<ErrorResponse xmlns="%s"><Error><Type>Sender</Type><Code>%s'
                        '</Code><Message>refused</Message></Error><RequestId>r</RequestId>'
                        '</ErrorResponse>' % (NS, code))

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            headers = {k.lower(): v for k, v in self.headers.items()}
            match = AUTH.fullmatch(headers.get("authorization", ""))
            if not match:
                return self.refuse(403, "IncompleteSignature")
            akid, date, region, service, signed, signature = match.groups()
            signed = signed.split(";")
            amz_date = headers.get("x-amz-date", "")
            if (service != "sts" or not amz_date.startswith(date) or "host" not in signed
                    or "x-amz-date" not in signed or any(n not in headers for n in signed)):
                return self.refuse(403, "IncompleteSignature")
            if akid not in known:
                return self.refuse(403, "InvalidClientTokenId")
            secret, token = known[akid]
            if headers.get("x-amz-security-token") != token or (
                    token is not None and "x-amz-security-token" not in signed):
                return self.refuse(403, "InvalidClientTokenId")
            want = expected_signature("POST", headers["host"], self.path, headers, signed, body,
                                      akid, secret, token, region, amz_date)
            if not hmac.compare_digest(want, signature):
                return self.refuse(403, "SignatureDoesNotMatch")
            if body != BODY:
                return self.refuse(400, "InvalidAction")
            self.answer(200, '<GetCallerIdentityResponse xmlns="%s"><GetCallerIdentityResult>'
                        '<Arn>arn:aws:iam::%s:user/u1</Arn><UserId>AIDAEXAMPLE</UserId>'
                        '<Account>%s</Account></GetCallerIdentityResult><ResponseMetadata>'
                        '<RequestId>r</RequestId></ResponseMetadata></GetCallerIdentityResponse>'
                        % (NS, account, account))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


def main():
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "sign":
        for line in sys.stdin:
            if not line.strip():
                continue
            url, region, akid, secret, token, epoch = line.rstrip("\n").split("\t")
            print("\t".join(sign(url, region, akid, secret, token, epoch)), flush=True)


if __name__ == "__main__":
    main()
