"""A discovery peer on python3-cryptography, written from the datagram formats, in both roles.

Usage: discovery_peer.py PROBE
"""
import base64
import hashlib
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

RAW = serialization.Encoding.Raw


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    if "=" in text:
        raise ValueError("padded")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def public_bytes(private):
    return private.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def node_id(key):
    digest = hashlib.sha256(key).hexdigest()
    return f"{digest[0:4]}-{digest[4:8]}-{digest[8:12]}"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def answer(private, host, nonce, *, sign_text=None, id_of=None, nonce_override=None):
    key = public_bytes(private)
    body = {"host": host, "version": "9.9", "os": "peer", "gpus": [{"name": "A100", "memory": 85899345920}],
            "model": None, "cluster": None, "network": {"interfaces": [], "rdma": [], "gpudirect": None},
            "nonce": nonce_override or nonce, "id": node_id(id_of or key)}
    text = compact(body)
    sig = private.sign((sign_text or text).encode())
    return compact({"vorn": "node", "v": 1, "body": text, "key": b64(key), "sig": b64(sig)}).encode()


def check(condition, message):
    if not condition:
        raise SystemExit("FAIL: " + message)


def we_search(probe):
    """The probe searches; Python answers from 127.0.0.1 and 127.0.0.2."""
    one = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    one.bind(("127.0.0.1", 0))
    two = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    two.bind(("127.0.0.2", 0))
    alpha, beta, mallory = (Ed25519PrivateKey.generate() for _ in range(3))
    queries = []

    def serve():
        deadline = 3.0
        while True:
            ready, _, _ = select.select([one, two], [], [], deadline)
            if not ready:
                return
            for sock in ready:
                data, source = sock.recvfrom(65536)
                queries.append(data)
                query = json.loads(data, object_pairs_hook=lambda pairs: pairs)
                nonce = dict(query)["nonce"]
                sock.sendto(answer(alpha, "alpha", nonce), source)
                if sock is one:
                    sock.sendto(answer(beta, "beta\u001b[31m", nonce), source)
                    # Forged, foreign and mislabelled answers: all dropped.
                    sock.sendto(answer(mallory, "forged", nonce, sign_text="something else"), source)
                    sock.sendto(answer(mallory, "stale", nonce, nonce_override="A" * 24), source)
                    sock.sendto(answer(mallory, "borrowed id", nonce, id_of=public_bytes(alpha)), source)
            deadline = 1.5

    thread = threading.Thread(target=serve)
    thread.start()
    out = subprocess.run([probe, "search", "1200", "127.0.0.1:%d" % one.getsockname()[1],
                          "127.0.0.2:%d" % two.getsockname()[1]], capture_output=True, text=True, check=True).stdout
    thread.join()

    check(len(queries) == 6, f"three bursts to two targets, got {len(queries)}")
    for data in queries:
        check(len(data) == 512, "query of 512 bytes")
        pairs = json.loads(data, object_pairs_hook=lambda pairs: pairs)
        check([k for k, _ in pairs] == ["vorn", "v", "nonce", "pad"], "query key order")
        fields = dict(pairs)
        check(fields["vorn"] == "discover" and fields["v"] == 1 and type(fields["v"]) is int, "query kind")
        check(len(unb64(fields["nonce"])) == 18 and len(fields["nonce"]) == 24, "nonce of 18 bytes")
        check(set(fields["pad"]) == {"0"}, "pad of zeros")
        check(data == compact(dict(pairs)).encode(), "compact query")
    check(len({dict(json.loads(d, object_pairs_hook=lambda p: p))["nonce"] for d in queries}) == 1, "one nonce")

    lines = out.splitlines()
    want = [
        f"{node_id(public_bytes(alpha))} {b64(public_bytes(alpha))} alpha 127.0.0.1,127.0.0.2 A100 ",
        f"{node_id(public_bytes(beta))} {b64(public_bytes(beta))} beta[31m 127.0.0.1 A100 ",
    ]
    check(len(lines) == 2, f"two servers, got {lines}")
    for line, prefix in zip(lines, want):
        check(line.startswith(prefix), f"{line!r} starts with {prefix!r}")


def we_answer(probe):
    """The probe answers; Python searches."""
    with tempfile.TemporaryDirectory() as home:
        proc = subprocess.Popen([probe, "answer", home], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline())
            seed = open(os.path.join(home, "node-key"), "rb").read()[16:48]
            key = public_bytes(Ed25519PrivateKey.from_private_bytes(seed))
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.0.0.1", 0))
            sock.settimeout(0.3)
            nonce = b64(os.urandom(18))
            short = compact({"vorn": "discover", "v": 1, "nonce": nonce, "pad": ""}).encode()
            for bad in [short, short.replace(b'"v":1', b'"v":2').ljust(512, b" "),
                        short.replace(b'"v":1', b'"v":1.0').ljust(512, b" ")]:
                sock.sendto(bad, ("127.0.0.1", port))
                try:
                    sock.recvfrom(65536)
                    raise SystemExit("FAIL: answered a datagram that is not a query")
                except socket.timeout:
                    pass
            query = compact({"vorn": "discover", "v": 1, "nonce": nonce, "pad": ""})
            query = compact({"vorn": "discover", "v": 1, "nonce": nonce, "pad": "0" * (512 - len(query))}).encode()
            sock.sendto(query, ("127.0.0.1", port))
            data, _ = sock.recvfrom(65536)
            pairs = json.loads(data, object_pairs_hook=lambda p: p)
            check([k for k, _ in pairs] == ["vorn", "v", "body", "key", "sig"], "answer key order")
            fields = dict(pairs)
            check(fields["vorn"] == "node" and fields["v"] == 1, "answer kind")
            check(unb64(fields["key"]) == key, "answer key is the node-key's")
            check(len(fields["key"]) == 43 and len(fields["sig"]) == 86, "key and signature lengths")
            try:
                Ed25519PublicKey.from_public_bytes(key).verify(unb64(fields["sig"]), fields["body"].encode())
            except InvalidSignature:
                raise SystemExit("FAIL: the answer's signature does not verify")
            body = json.loads(fields["body"], object_pairs_hook=lambda p: p)
            check([k for k, _ in body][-2:] == ["nonce", "id"], "nonce and id come last")
            check(dict(body)["nonce"] == nonce and dict(body)["id"] == node_id(key), "nonce and id")
            check(fields["body"] == compact(json.loads(fields["body"])), "compact body")
        finally:
            proc.stdin.close()
            proc.wait(timeout=10)


def main():
    we_search(sys.argv[1])
    we_answer(sys.argv[1])
    print("discovery agrees with the Python peer in both roles")


if __name__ == "__main__":
    main()
