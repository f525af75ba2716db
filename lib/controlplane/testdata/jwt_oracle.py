#!/usr/bin/python3
"""Mints JWS tokens with PyJWT for every algorithm the verifier accepts, with a JWKS to match.

Usage: jwt_oracle.py NOW  (seconds since the epoch). Writes one JSON document to stdout:
{"now": N, "jwks": {...}, "cases": [{"alg", "kid", "token", "expired", "leeway"}]}
"""
import json
import sys

import jwt
from jwt.algorithms import ECAlgorithm, HMACAlgorithm, OKPAlgorithm, RSAAlgorithm
from jwt.utils import base64url_encode
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

now = int(sys.argv[1])
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
p256 = ec.generate_private_key(ec.SECP256R1())
p384 = ec.generate_private_key(ec.SECP384R1())
ed = ed25519.Ed25519PrivateKey.generate()
secrets = {"HS256": b"s" * 32, "HS384": b"t" * 48, "HS512": b"u" * 64}

keys = []
def add_jwk(text, kid):
    jwk = json.loads(text)
    jwk["kid"] = kid
    keys.append(jwk)

add_jwk(RSAAlgorithm.to_jwk(rsa_key.public_key()), "rsa")
def add_ec_jwk(key, kid, size):
    # Coordinates at their full length (RFC 7518 section 6.2.1.2); PyJWT strips leading zeros.
    add_jwk(ECAlgorithm.to_jwk(key.public_key()), kid)
    numbers = key.public_key().public_numbers()
    keys[-1]["x"] = base64url_encode(numbers.x.to_bytes(size, "big")).decode()
    keys[-1]["y"] = base64url_encode(numbers.y.to_bytes(size, "big")).decode()

add_ec_jwk(p256, "p256", 32)
add_ec_jwk(p384, "p384", 48)
add_jwk(OKPAlgorithm.to_jwk(ed.public_key()), "ed")
for alg, secret in secrets.items():
    add_jwk(HMACAlgorithm.to_jwk(secret), "oct-" + alg)
# Keys the verifier cannot build: skipped with a warning, the others still usable.
keys.append({"kty": "EC", "crv": "P-521", "kid": "p521", "x": "AA", "y": "AA"})
keys.append({"kty": "unknown", "kid": "odd"})

signers = [
    ("RS256", rsa_key, "rsa"), ("RS384", rsa_key, "rsa"), ("RS512", rsa_key, "rsa"),
    ("PS256", rsa_key, "rsa"), ("PS384", rsa_key, "rsa"), ("PS512", rsa_key, "rsa"),
    ("ES256", p256, "p256"), ("ES384", p384, "p384"), ("EdDSA", ed, "ed"),
]
signers += [(alg, secret, "oct-" + alg) for alg, secret in secrets.items()]

def mint(alg, key, kid, exp):
    claims = {"aud": "agents", "iss": "https://acme.id.eu.kestro.io", "tenant": "acme", "exp": exp}
    return jwt.encode(claims, key, algorithm=alg, headers={"kid": kid})

cases = []
for alg, key, kid in signers:
    cases.append({
        "alg": alg,
        "kid": kid,
        "token": mint(alg, key, kid, now + 3600),
        "expired": mint(alg, key, kid, now - 61),
        "leeway": mint(alg, key, kid, now - 60),
    })
json.dump({"now": now, "jwks": {"keys": keys}, "cases": cases}, sys.stdout)
