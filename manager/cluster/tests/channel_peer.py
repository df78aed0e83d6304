"""A cluster channel peer on python3-cryptography (OpenSSL), written from the wire format, in
both roles against channel_probe.

Usage: channel_peer.py PROBE
"""
import hashlib
import hmac
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

RAW = serialization.Encoding.Raw
PUB = serialization.PublicFormat.Raw
LINE = b"VORN-CLUSTER 1\n"
ANSWER_SIGN, CLIENT_SIGN = b"VORN answer sign v1", b"VORN client sign v1"
ANSWER_PROOF, CLIENT_PROOF = b"PRFa", b"PRFc"
CODE_SALT, CODE_INFO = b"CODE KEY SALT VORN 1", b"CKIN"
C2A, A2C = b"KEY client>agent", b"KEY agent>client"
CODE = "ABCDEFGHJKMN"


def check(condition, message):
    if not condition:
        raise SystemExit("FAIL: " + message)


def code_key(code):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=CODE_SALT, info=CODE_INFO).derive(code.encode())


def proof(key, label, h):
    return hmac.new(key, label + h, hashlib.sha256).digest()


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def session(own_secret, other_public, h):
    shared = own_secret.exchange(X25519PublicKey.from_public_bytes(other_public))
    prk = hmac.new(h, shared, hashlib.sha256).digest()
    expand = lambda info: HKDFExpand(algorithm=hashes.SHA256(), length=32, info=info).derive(prk)
    return expand(C2A), expand(A2C)


class Frames:
    def __init__(self, sock, send_key, receive_key):
        self.sock, self.send_key, self.receive_key = sock, send_key, receive_key
        self.sent = self.received = 0

    def send(self, value):
        plain = json.dumps(value, separators=(",", ":")).encode() + b"\n"
        head = struct.pack(">I", len(plain) + 16)
        nonce = b"\0" * 4 + struct.pack(">Q", self.sent)
        self.sent += 1
        self.sock.sendall(head + ChaCha20Poly1305(self.send_key).encrypt(nonce, plain, head))

    def receive(self):
        head = read_exact(self.sock, 4)
        (length,) = struct.unpack(">I", head)
        check(16 <= length <= 1 << 20, "frame length")
        nonce = b"\0" * 4 + struct.pack(">Q", self.received)
        self.received += 1
        return json.loads(ChaCha20Poly1305(self.receive_key).decrypt(nonce, read_exact(self.sock, length), head))


def public(private):
    return private.public_key().public_bytes(RAW, PUB)


def python_connects(port, agent_key, *, join=False, code=CODE, bad_signature=False):
    """Python as the connecting side; returns the echo or raises."""
    me = Ed25519PrivateKey.generate()
    eph = X25519PrivateKey.generate()
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    greeting = LINE + bytes([1 if join else 2]) + public(me) + public(eph) + os.urandom(32)
    check(len(greeting) == 112, "greeting size")
    sock.sendall(greeting)
    status = read_exact(sock, 1)
    check(status == b"\1", f"status byte {status!r}")
    head = status + read_exact(sock, 96)
    signature = read_exact(sock, 64)
    check(head[1:33] == agent_key, "the agent's node key")
    h = hashlib.sha256(greeting + head).digest()
    Ed25519PublicKey.from_public_bytes(head[1:33]).verify(signature, ANSWER_SIGN + h)
    last = me.sign(CLIENT_SIGN + h)
    if bad_signature:
        last = bytes([last[0] ^ 1]) + last[1:]
    if join:
        their = read_exact(sock, 32)
        check(hmac.compare_digest(their, proof(code_key(CODE), ANSWER_PROOF, h)), "the agent's code proof")
        last += proof(code_key(code), CLIENT_PROOF, h)
    sock.sendall(last)
    c2a, a2c = session(eph, head[33:65], h)
    frames = Frames(sock, c2a, a2c)
    frames.send({"op": "join" if join else "status", "from": "python"})
    try:
        return frames.receive()
    except EOFError:
        return None
    finally:
        sock.close()


def role_python_connects(probe):
    with tempfile.TemporaryDirectory() as home:
        proc = subprocess.Popen([probe, "answer", home, CODE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port, key_hex = proc.stdout.readline().split()
        port, key = int(port), bytes.fromhex(key_hex)

        def one(**kwargs):
            proc.stdin.write("next\n")
            proc.stdin.flush()
            echo = python_connects(port, key, **kwargs)
            return echo, proc.stdout.readline().strip()

        echo, line = one()
        check(echo == {"ok": True, "echo": {"op": "status", "from": "python"}}, f"control echo {echo}")
        check(line == "served status", line)
        echo, line = one(join=True)
        check(echo == {"ok": True, "echo": {"op": "join", "from": "python"}}, f"join echo {echo}")
        echo, line = one(join=True, code="ABCDEFGHJKMP")
        check(echo is None and line == "failure the client does not know the code", line)
        echo, line = one(bad_signature=True)
        check(echo is None and line == "failure the client's signature does not match its key", line)
        proc.stdin.close()
        proc.wait(timeout=10)


def python_answers(probe, home, behaviour, *, join=False, code=CODE, expected=None):
    """Python as the answering side for one connection of the probe; returns the probe's line."""
    agent = Ed25519PrivateKey.generate()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    result = {}

    def serve():
        conn, _ = listener.accept()
        conn.settimeout(5)
        try:
            greeting = read_exact(conn, 112)
            check(greeting[:15] == LINE and greeting[15] == (1 if join else 2), "the probe's greeting")
            if behaviour == "refuse":
                reason = ("é" * 750).encode()  # 1,500 bytes
                conn.sendall(b"\0" + struct.pack(">H", len(reason)) + reason)
                return
            eph = X25519PrivateKey.generate()
            eph_public = b"\0" * 32 if behaviour == "zero" else public(eph)
            head = b"\1" + public(agent) + eph_public + os.urandom(32)
            h = hashlib.sha256(greeting + head).digest()
            signature = agent.sign(ANSWER_SIGN + h)
            if behaviour == "badsig":
                signature = bytes([signature[0] ^ 1]) + signature[1:]
            reply = head + signature
            if join:
                reply += proof(code_key(code), ANSWER_PROOF, h)
            conn.sendall(reply)
            last = read_exact(conn, 96 if join else 64)
            Ed25519PublicKey.from_public_bytes(greeting[16:48]).verify(last[:64], CLIENT_SIGN + h)
            if join:
                check(hmac.compare_digest(last[64:], proof(code_key(CODE), CLIENT_PROOF, h)), "the probe's proof")
            c2a, a2c = session(eph, greeting[48:80], h)
            frames = Frames(conn, a2c, c2a)
            request = frames.receive()
            frames.send({"ok": True, "name": "python", "request": request})
            result["served"] = True
        except EOFError:
            pass
        finally:
            conn.close()

    thread = threading.Thread(target=serve)
    thread.start()
    args = [probe, "connect", home, str(port), "join" if join else "control", CODE if join else "-"]
    if expected == "agent":
        args.append(public(agent).hex())
    elif expected is not None:
        args.append(expected.hex())
    line = subprocess.run(args, capture_output=True, text=True, timeout=20).stdout.strip()
    thread.join()
    listener.close()
    return line, port


def role_python_answers(probe):
    with tempfile.TemporaryDirectory() as home:
        line, _ = python_answers(probe, home, "ok", expected="agent")
        check(line == '{"ok":true,"name":"python","request":{"op":"status"}}', line)
        line, _ = python_answers(probe, home, "ok", join=True)
        check(line.startswith('{"ok":true'), line)
        line, _ = python_answers(probe, home, "ok", join=True, code="ABCDEFGHJKMP")
        check(line.startswith("failure the code is not the one this main server made"), line)
        line, port = python_answers(probe, home, "badsig", expected=b"\7" * 32)
        check(line == f"failure 127.0.0.1:{port} answers with another key than the one this server keeps for it "
                      "(cluster.json): another machine has that address now, or it was set up again", line)
        line, port = python_answers(probe, home, "badsig")
        check(line == f"failure 127.0.0.1:{port}: its signature does not match its key", line)
        line, _ = python_answers(probe, home, "zero")
        check(line == "failure the other side's session key is not a valid X25519 key", line)
        line, _ = python_answers(probe, home, "refuse")
        check(line == "failure " + "é" * 500, f"refusal cut to 1000 bytes: {len(line)}")


def main():
    role_python_connects(sys.argv[1])
    role_python_answers(sys.argv[1])
    print("the channel agrees with the Python peer in both roles")


if __name__ == "__main__":
    main()
