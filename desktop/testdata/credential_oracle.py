#!/usr/bin/python3
"""An independent reader and writer of the credential file's container, for the store's tests.

  credential_oracle.py seal <key> <cipher 1|2> <level 1|2> <plaintext file>  -> base64 container
  credential_oracle.py open <key> <base64 container>                          -> plaintext bytes
  credential_oracle.py envelope <key id> <key> <cipher> <level> <plaintext file> -> envelope JSON
  credential_oracle.py random <hex seed> <n>                                  -> alphanumeric text
"""
import base64
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

LABEL = b"JXDCF1"
ITERATIONS = {1: 100000, 2: 10000}
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def derive(key, salt, level):
    return PBKDF2HMAC(hashes.SHA256(), 32, LABEL + salt, ITERATIONS[level]).derive(key)


def aead(cipher, k):
    return AESGCM(k) if cipher == 2 else ChaCha20Poly1305(k)


def seal(key, plaintext, cipher, level):
    salt, nonce = os.urandom(16), os.urandom(12)
    header = bytes([0x7F, 0xC0, 0x0A, 1, cipher, 1, level, 0]) + salt + nonce
    header += struct.pack(">Q", len(plaintext))
    sealed = aead(cipher, derive(key, salt, level)).encrypt(nonce, plaintext, header)
    return header + sealed[-16:] + sealed[:-16]


def open_(key, c):
    if len(c) < 44 or c[:3] != b"\x7f\xc0\x0a" or c[3] != 1 or c[4] not in (1, 2) or c[5] != 1 \
            or c[6] not in (1, 2) or len(c) < 60:
        raise SystemExit("Unrecognized format")
    n = struct.unpack(">Q", c[36:44])[0]
    if len(c) < 60 + n:
        raise SystemExit("Insufficient buffer size for decrypted data")
    k = derive(key, c[8:24], c[6])
    return aead(c[4], k).decrypt(c[24:36], c[60:60 + n] + c[44:60], c[:44])


def random_text(seed, n):
    stream = Cipher(algorithms.ChaCha20(seed, b"\0" * 16), mode=None).encryptor()
    out = []
    while len(out) < n:
        block = stream.update(b"\0" * 64)
        for i in range(0, 64, 4):
            word = struct.unpack_from("<I", block, i)[0]
            if word < 0xF8000000 and len(out) < n:
                out.append(ALPHABET[word >> 26])
    return "".join(out)


def main():
    cmd = sys.argv[1]
    if cmd == "seal":
        with open(sys.argv[5], "rb") as f:
            plaintext = f.read()
        c = seal(sys.argv[2].encode(), plaintext, int(sys.argv[3]), int(sys.argv[4]))
        sys.stdout.write(base64.b64encode(c).decode())
    elif cmd == "envelope":
        with open(sys.argv[6], "rb") as f:
            plaintext = f.read()
        c = seal(sys.argv[3].encode(), plaintext, int(sys.argv[4]), int(sys.argv[5]))
        env = {"key_id": sys.argv[2], "protected": base64.b64encode(c).decode()}
        sys.stdout.write(json.dumps(env, separators=(",", ":")))
    elif cmd == "open":
        sys.stdout.buffer.write(open_(sys.argv[2].encode(), base64.b64decode(sys.argv[3], validate=True)))
    elif cmd == "random":
        sys.stdout.write(random_text(bytes.fromhex(sys.argv[2]), int(sys.argv[3])))


main()
