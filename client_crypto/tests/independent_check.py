#!/usr/bin/env python3
"""Independent implementations of the media, backup, safety-number and group-frame formats, used by
the tests to check the C++ library both ways. Reads one JSON request on stdin (bytes as hex), writes
one JSON answer on stdout."""
import hashlib
import json
import os
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def argon2id(passphrase: bytes, salt: bytes) -> bytes:
    # The reference implementation's command line: salt as an argument, passphrase on stdin.
    if b"\0" in salt:
        raise SystemExit("salt with a zero byte cannot pass through the argon2 command line")
    out = subprocess.run([b"argon2", salt, b"-id", b"-t", b"2", b"-k", b"19456", b"-p", b"1", b"-l", b"32", b"-r"],
                         input=passphrase, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def main():
    req = json.load(sys.stdin)
    op = req["op"]
    h = bytes.fromhex
    if op == "media-open":
        plain = AESGCM(h(req["key"])).decrypt(h(req["nonce"]), h(req["data"]), None)
        ans = {"plain": plain.hex()}
    elif op == "media-seal":
        key, nonce = os.urandom(32), os.urandom(12)
        ans = {"key": key.hex(), "nonce": nonce.hex(), "data": AESGCM(key).encrypt(nonce, h(req["plain"]), None).hex()}
    elif op == "backup-open":
        blob = h(req["blob"])
        assert blob[0] == 1
        s = blob[1]
        salt = blob[2:2 + s]
        n = blob[2 + s]
        nonce = blob[3 + s:3 + s + n]
        key = argon2id(req["passphrase"].encode("utf-8"), salt)
        plain = AESGCM(key).decrypt(nonce, blob[3 + s + n:], None)
        ans = {"document": json.loads(plain.decode("utf-8"))}
    elif op == "backup-seal":
        salt = bytes(b % 255 + 1 for b in os.urandom(16))  # no zero byte: see argon2id()
        nonce = os.urandom(12)
        key = argon2id(req["passphrase"].encode("utf-8"), salt)
        plain = json.dumps(req["document"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        blob = bytes([1, len(salt)]) + salt + bytes([len(nonce)]) + nonce + AESGCM(key).encrypt(nonce, plain, None)
        ans = {"blob": blob.hex()}
    elif op == "safety":
        a, b = h(req["a"]), h(req["b"])
        first, second = (a, b) if a <= b else (b, a)
        d = hashlib.sha512(first + second).digest()
        groups = ["%05d" % (d[2 * i] * 256 + d[2 * i + 1]) for i in range(12)]
        lines = [" ".join(groups[i:i + 4]) for i in (0, 4, 8)]
        ans = {"digits": "\n".join(lines), "fingerprint": d[:32].hex()}
    elif op == "group-open":
        chain, frame = h(req["chain"]), h(req["frame"])
        assert frame[0] == 1
        it = frame[1:5]
        key = hashlib.sha256(chain + it + b"\x53").digest()
        ans = {"iteration": int.from_bytes(it, "big"),
               "plain": AESGCM(key).decrypt(frame[5:17], frame[17:], None).hex()}
    elif op == "group-seal":
        chain, it = h(req["chain"]), int(req["iteration"]).to_bytes(4, "big")
        key = hashlib.sha256(chain + it + b"\x53").digest()
        nonce = os.urandom(12)
        ans = {"frame": (b"\x01" + it + nonce + AESGCM(key).encrypt(nonce, h(req["plain"]), None)).hex()}
    else:
        raise SystemExit("unknown op " + op)
    json.dump(ans, sys.stdout)


main()
