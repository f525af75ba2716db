"""Independent AWS signing oracle for the signing tests (run with /usr/bin/python3).

Reads one case per line on standard input: a keyword, then tab-separated hex-encoded UTF-8
fields. Writes one line per case, fields hex-encoded and tab-separated.

  v4  name method url headers body service region akid secret token epoch unsigned
      -> name authorization x-amz-date x-amz-content-sha256   (signed by botocore)
  v4a name method path headers body service region_set akid secret token epoch payload_hash
      our_canonical_request our_signature our_signed_headers
      -> name awscrt_signed_headers ours_verifies awscrt_matches_our_canonical_request

`headers` is "name\\0value\\0name\\0value..."; `token` is empty for none. Signing is offline.
"""
import datetime
import hashlib
import hmac
import sys
import types

import awscrt.auth as crt_auth
import awscrt.http as crt_http
import botocore.auth as bauth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.exceptions import InvalidSignature

P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


class _Clock(datetime.datetime):
    now_value = None

    @classmethod
    def utcnow(cls):
        return cls.now_value


bauth.datetime = types.SimpleNamespace(datetime=_Clock)


def unhex(field):
    return bytes.fromhex(field).decode("utf-8")


def out(*fields):
    print("\t".join(f.encode("utf-8").hex() for f in fields), flush=True)


def header_pairs(text):
    parts = text.split("\0")
    return [(parts[i], parts[i + 1]) for i in range(0, len(parts) - 1, 2)]


def sign_v4(name, method, url, headers, body, service, region, akid, secret, token, epoch, unsigned):
    _Clock.now_value = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=int(epoch))
    creds = Credentials(akid, secret, token or None)
    request = AWSRequest(method=method, url=url, data=body.encode("utf-8"))
    for key, value in header_pairs(headers):
        request.headers[key] = value
    unsigned = unsigned == "1"
    if service == "s3":
        if unsigned:
            request.context["client_config"] = types.SimpleNamespace(
                s3={"payload_signing_enabled": False})
        signer = bauth.S3SigV4Auth(creds, service, region)
    else:
        if unsigned:
            request.context["payload_signing_enabled"] = False
        else:
            # The re-signer always sends the payload hash header; botocore signs it when present.
            request.headers["X-Amz-Content-SHA256"] = hashlib.sha256(body.encode("utf-8")).hexdigest()
        signer = bauth.SigV4Auth(creds, service, region)
    signer.add_auth(request)
    out(name, request.headers["Authorization"], request.headers["X-Amz-Date"],
        request.headers["X-Amz-Content-SHA256"])


def v4a_public_key(akid, secret):
    key = b"AWS4A" + secret.encode("utf-8")
    for counter in range(1, 255):
        fixed = (b"\x00\x00\x00\x01" + b"AWS4-ECDSA-P256-SHA256" + b"\x00" + akid.encode("utf-8")
                 + bytes([counter]) + b"\x00\x00\x01\x00")
        k0 = int.from_bytes(hmac.new(key, fixed, hashlib.sha256).digest(), "big")
        if k0 <= P256_N - 2:
            return ec.derive_private_key(k0 + 1, ec.SECP256R1()).public_key()
    raise ValueError("no key")


def verifies(public_key, signature_hex, message):
    try:
        public_key.verify(bytes.fromhex(signature_hex), message.encode("utf-8"),
                          ec.ECDSA(hashes.SHA256()))
        return "1"
    except (InvalidSignature, ValueError):
        return "0"


def sign_v4a(name, method, path, headers, body, service, region_set, akid, secret, token, epoch,
             payload_hash, our_creq, our_signature, our_signed_headers):
    when = datetime.datetime.fromtimestamp(int(epoch), tz=datetime.timezone.utc)
    date_time = when.strftime("%Y%m%dT%H%M%SZ")
    scope = f"{date_time[:8]}/{service}/aws4_request"
    string_to_sign = "\n".join(["AWS4-ECDSA-P256-SHA256", date_time, scope,
                                hashlib.sha256(our_creq.encode("utf-8")).hexdigest()])
    public_key = v4a_public_key(akid, secret)

    request = crt_http.HttpRequest(method=method, path=path,
                                   headers=crt_http.HttpHeaders(header_pairs(headers)))
    config = crt_auth.AwsSigningConfig(
        algorithm=crt_auth.AwsSigningAlgorithm.V4_ASYMMETRIC,
        signature_type=crt_auth.AwsSignatureType.HTTP_REQUEST_HEADERS,
        credentials_provider=crt_auth.AwsCredentialsProvider.new_static(akid, secret, token or None),
        region=region_set, service=service, date=when,
        use_double_uri_encode=service != "s3", should_normalize_uri_path=service != "s3",
        signed_body_value=payload_hash,
        signed_body_header_type=crt_auth.AwsSignedBodyHeaderType.X_AMZ_CONTENT_SHA_256)
    signed = crt_auth.aws_sign_request(request, config).result()
    authorization = signed.headers.get("Authorization")
    crt_signed_headers = authorization.split("SignedHeaders=")[1].split(",")[0]
    crt_signature = authorization.split("Signature=")[1]
    out(name, crt_signed_headers, verifies(public_key, our_signature, string_to_sign),
        verifies(public_key, crt_signature, string_to_sign))


def main():
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        kind, *fields = line.split("\t")
        fields = [unhex(f) for f in fields]
        if kind == "v4":
            sign_v4(*fields)
        else:
            sign_v4a(*fields)


if __name__ == "__main__":
    main()
