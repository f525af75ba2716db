#!/usr/bin/python3
"""Checks a received request's AWS Signature Version 4 with botocore.

Reads one JSON object on standard input: method, url, headers (list of [name, value] as
received), body (text), access_key, secret_key, token (or null), region, service. Rebuilds the
request from the headers named in the received SignedHeaders, signs it with botocore (S3's rules for the
service "s3") at the received X-Amz-Date, and prints "OK" when the Authorization values agree (exit 0), else the
two values (exit 1)."""
import datetime
import json
import sys

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

case = json.load(sys.stdin)
received = {}
for name, value in case["headers"]:
    received.setdefault(name.lower(), value)
authorization = received["authorization"]
signed = authorization.split("SignedHeaders=")[1].split(",")[0].split(";")

headers = {name: received[name] for name in signed}
request = AWSRequest(method=case["method"], url=case["url"], data=case["body"].encode(), headers=headers)
amz_date = received["x-amz-date"]
moment = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")


# S3 encodes the path once and keeps it as it stands; every other service encodes it twice.
Base = S3SigV4Auth if case["service"] == "s3" else SigV4Auth


class FixedTime(Base):
    def add_auth(self, request):
        request.context["timestamp"] = amz_date
        # botocore takes the time from the clock; pin it to the request's own.
        import botocore.auth as auth
        real = auth.datetime.datetime

        class Pinned(real):
            @classmethod
            def utcnow(cls):
                return moment

            @classmethod
            def now(cls, tz=None):
                return moment.replace(tzinfo=tz) if tz else moment

        auth.datetime.datetime = Pinned
        try:
            super().add_auth(request)
        finally:
            auth.datetime.datetime = real


credentials = Credentials(case["access_key"], case["secret_key"], case["token"])
FixedTime(credentials, case["service"], case["region"]).add_auth(request)
expected = request.headers["Authorization"]
if expected == authorization:
    print("OK")
    sys.exit(0)
print("expected: " + expected)
print("received: " + authorization)
sys.exit(1)
