"""Compares the text library's digest and signature functions with independent references:
hashlib for SHA-256 and BLAKE2b, the plain-Python RFC 8032 code in ed25519_ref.py for strict
Ed25519, and PyNaCl for signing and a second opinion. Usage: digest_oracle.py PROBE"""
import hashlib
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ed25519_ref as ref  # noqa: E402
import nacl.exceptions  # noqa: E402
import nacl.signing  # noqa: E402

DOMAIN = b"vorn-signed-v1:"
rng = random.Random(20261213)
failures = []


def hx(data):
    return data.hex() if data else "-"


def rand_bytes(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def run(probe, requests):
    answer = subprocess.run([probe], input="\n".join(r for r, _ in requests) + "\n",
                            capture_output=True, text=True, check=True).stdout.splitlines()
    if len(answer) != len(requests):
        sys.exit(f"probe answered {len(answer)} lines for {len(requests)} requests")
    for (request, expected), got in zip(requests, answer):
        if got != expected:
            failures.append(f"{request[:120]}: expected {expected}, got {got}")


def digest_requests(folder):
    requests = []
    for _ in range(300):
        data = rand_bytes(rng.choice([0, 1, 3, 55, 56, 63, 64, 65, 127, 128, 129, rng.randrange(2000)]))
        requests.append((f"sha {hx(data)}", hashlib.sha256(data).hexdigest()))
        length = rng.randrange(65)
        expected = hashlib.blake2b(data, digest_size=length).hexdigest() if length else "-"
        requests.append((f"blake {length} {hx(data)}", expected))
    for length in (65, 100):
        requests.append((f"blake {length} 616263", "fail"))
    for i, size in enumerate([0, 1, 1 << 20, (1 << 20) + 1, 2 * (1 << 20) + 777]):
        data = rand_bytes(size) if size < 4096 else os.urandom(size)
        path = os.path.join(folder, f"file{i}")
        with open(path, "wb") as f:
            f.write(data)
        requests.append((f"file {path}", hashlib.sha256(data).hexdigest()))
    requests.append((f"file {folder}", "fail"))
    requests.append((f"file {os.path.join(folder, 'missing')}", "fail"))
    return requests


def nacl_verdict(key, message, signature):
    try:
        nacl.signing.VerifyKey(key).verify(DOMAIN + message, signature)
        return True
    except (nacl.exceptions.BadSignatureError, ValueError, TypeError):
        return False


def signature_cases():
    small = ref.small_order_encodings()
    cases = []
    for i in range(160):
        seed = rand_bytes(32)
        signer = nacl.signing.SigningKey(seed)
        key = bytes(signer.verify_key)
        message = rand_bytes(rng.choice([0, 1, 32, rng.randrange(300)]))
        signature = signer.sign(DOMAIN + message).signature
        kind = i % 8
        if kind == 1:  # made without the domain prefix
            signature = signer.sign(message).signature
        elif kind == 2:  # one bit flipped somewhere
            bit = rng.randrange(512)
            signature = bytearray(signature)
            signature[bit // 8] ^= 1 << (bit % 8)
            signature = bytes(signature)
        elif kind == 3:  # S + L: a non-canonical scalar
            s = int.from_bytes(signature[32:], "little") + ref.L
            signature = signature[:32] + s.to_bytes(32, "little")
        elif kind == 4:  # small-order key
            key = rng.choice(small)
        elif kind == 5:  # small-order R with S = 0 against a small-order key
            key = rng.choice(small)
            signature = rng.choice(small) + bytes(32)
        elif kind == 6:  # random key bytes (often not a point)
            key = rand_bytes(32)
        elif kind == 7:  # small-order R
            signature = rng.choice(small) + signature[32:]
        cases.append((key, message, signature))
    # Mixed-order key: a valid key plus a small-order part. The cofactorless equation fails
    # unless the hash happens to cancel the torsion part, so the verdict is the reference's.
    for _ in range(8):
        a = rng.randrange(1, ref.L)
        torsion = ref.decompress(small[4])
        mixed = ref.compress(ref.add(ref.mul(a, ref.G), torsion))
        message = rand_bytes(10)
        r = rng.randrange(1, ref.L)
        R = ref.compress(ref.mul(r, ref.G))
        h = ref.hash_mod_l(R + mixed + DOMAIN + message)
        s = (r + h * a) % ref.L
        cases.append((mixed, message, R + s.to_bytes(32, "little")))
    return cases


def signature_requests():
    requests = []
    accepted = 0
    for key, message, signature in signature_cases():
        expected = ref.verify_strict(key, DOMAIN + message, signature)
        if expected != nacl_verdict(key, message, signature):
            failures.append(f"reference and PyNaCl disagree on {key.hex()} {signature.hex()}")
        accepted += expected
        requests.append((f"verify {hx(message)} {signature.hex()} {key.hex()}", "1" if expected else "0"))
    if accepted < 20:
        failures.append(f"only {accepted} signatures were valid: the cases are too weak")
    return requests


def main():
    probe = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        requests = digest_requests(folder) + signature_requests()
        run(probe, requests)
    for failure in failures:
        print(failure)
    print(f"{len(requests) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
