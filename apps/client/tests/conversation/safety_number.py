#!/usr/bin/env python3
"""The safety number of two identity public keys, computed apart from the program's own code.

usage: safety_number.py <key A, Base64> <key B, Base64>
Prints the digits (12 groups of five, four groups a line) and, on a last line, the fingerprint.
"""
import base64
import sys

from cryptography.hazmat.primitives import hashes


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    keys = [base64.b64decode(arg, validate=True) for arg in sys.argv[1:]]
    # Python compares bytes as unsigned values, a prefix first: the same order on both sides.
    first, second = sorted(keys)
    sha = hashes.Hash(hashes.SHA512())
    sha.update(first + second)
    digest = sha.finalize()
    groups = ["%05d" % int.from_bytes(digest[2 * i:2 * i + 2], "big") for i in range(12)]
    lines = [" ".join(groups[i:i + 4]) for i in range(0, 12, 4)]
    print("\n".join(lines))
    print(digest[:32].hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
