"""Compares the crypto layer with python3-cryptography (OpenSSL underneath) on random inputs.

Usage: crypto_peer.py PROBE
"""
import os
import random
import subprocess
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw


def h(data):
    return data.hex() if data else "-"


class Probe:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.proc.stdin.write(" ".join(words) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait() != 0:
            raise SystemExit("probe failed")


def main():
    probe = Probe(sys.argv[1])
    rng = random.Random(20261214)
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got} want {want}")

    for n in range(60):
        size = rng.choice([0, 1, 31, 64, 65, 200, 1023, 4000])
        message = os.urandom(size)
        seed = os.urandom(32)
        private = Ed25519PrivateKey.from_private_bytes(seed)
        public = private.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
        signature = private.sign(message)
        check("sign", probe.ask("sign", seed.hex(), h(message)), f"{public.hex()} {signature.hex()}")
        check("verify", probe.ask("verify", public.hex(), h(message), signature.hex()), "1")
        bad = bytearray(signature)
        bad[rng.randrange(64)] ^= 1 << rng.randrange(8)
        try:
            Ed25519PublicKey.from_public_bytes(public).verify(bytes(bad), message)
            want = "1"
        except InvalidSignature:
            want = "0"
        check("verify flipped", probe.ask("verify", public.hex(), h(message), bytes(bad).hex()), want)

        a, b = X25519PrivateKey.generate(), X25519PrivateKey.generate()
        a_raw = a.private_bytes(RAW, serialization.PrivateFormat.Raw, serialization.NoEncryption())
        b_public = b.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
        check("x25519base", probe.ask("x25519base", a_raw.hex()),
              a.public_key().public_bytes(RAW, serialization.PublicFormat.Raw).hex())
        check("x25519", probe.ask("x25519", a_raw.hex(), b_public.hex()), a.exchange(b.public_key()).hex())

        key, nonce = os.urandom(32), os.urandom(12)
        aad = os.urandom(rng.choice([0, 5, 40]))
        plain = os.urandom(size)
        sealed = ChaCha20Poly1305(key).encrypt(nonce, plain, aad)
        check("seal", probe.ask("seal", key.hex(), nonce.hex(), h(aad), h(plain)),
              f"{h(sealed[:-16])} {sealed[-16:].hex()}")
        check("open", probe.ask("open", key.hex(), nonce.hex(), h(aad), h(sealed[:-16]), sealed[-16:].hex()), h(plain))
        tampered = bytearray(sealed)
        tampered[rng.randrange(len(tampered))] ^= 1
        try:
            ChaCha20Poly1305(key).decrypt(nonce, bytes(tampered), aad)
            raise SystemExit("peer accepted a tampered message")
        except InvalidTag:
            pass
        check("open tampered", probe.ask("open", key.hex(), nonce.hex(), h(aad), h(bytes(tampered[:-16])),
                                         bytes(tampered[-16:]).hex()), "none")

        mac_key = os.urandom(rng.choice([0, 1, 32, 64, 65, 131]))
        mac = hmac.HMAC(mac_key, hashes.SHA256())
        mac.update(message)
        check("hmac", probe.ask("hmac", h(mac_key), h(message)), mac.finalize().hex())

        salt, info = os.urandom(rng.choice([0, 13, 80])), os.urandom(rng.choice([0, 10, 80]))
        length = rng.choice([1, 32, 33, 42, 255, 8160])
        okm = HKDF(algorithm=hashes.SHA256(), length=length, salt=salt or None, info=info).derive(message)
        check("hkdf", probe.ask("hkdf", h(salt), h(message), h(info), str(length)), okm.hex())

        digest = hashes.Hash(hashes.SHA256())
        digest.update(message)
        check("sha256", probe.ask("sha256", h(message)), digest.finalize().hex())

    probe.close()
    for failure in failures[:20]:
        print(failure)
    if failures:
        raise SystemExit(f"{len(failures)} mismatches")
    print("crypto layer agrees with python3-cryptography")


if __name__ == "__main__":
    main()
