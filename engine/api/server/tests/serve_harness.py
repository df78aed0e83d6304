#!/usr/bin/python3
"""Runs `vorn-engine-fake serve --port 0` over scripted workers and checks the serving side
from outside: replies through curl, raw sockets for what must happen before a body is sent,
the metrics through the Prometheus client's own parser, tokens against the expected ids of
the tokenizer fixtures (made by the reference tokenizer package)."""

import ctypes
import gzip
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zlib

from prometheus_client.parser import text_string_to_metric_families

FAKE = sys.argv[1] if len(sys.argv) > 1 else ""
SOURCE = os.environ.get("VORN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../../.."))
FIXTURES = os.path.join(SOURCE, "engine/text/tokenizer/tests/fixtures")
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


class Serve:
    """One serve process; its standard error is collected in a file."""

    def __init__(self, script, *options, env=None, wait_port=True):
        self.errors = tempfile.NamedTemporaryFile("w+", delete=False)
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("INFERENCE_") and not k.startswith("VORN_FAKE")}
        environment["VORN_FAKE_SCRIPT"] = json.dumps(script)
        environment.update(env or {})
        self.process = subprocess.Popen([FAKE, "serve", "--port", "0", *options],
                                        stderr=self.errors, env=environment)
        self.port = None
        if wait_port:
            deadline = time.time() + 10
            while self.port is None and time.time() < deadline:
                for line in self.lines():
                    if "openai_api" in line:
                        self.port = int(line["openai_api"].rsplit(":", 1)[1].split("/")[0])
                if self.process.poll() is not None:
                    break
                time.sleep(0.02)

    def lines(self):
        with open(self.errors.name) as f:
            out = []
            for text in f:
                try:
                    out.append(json.loads(text))
                except ValueError:
                    out.append({"raw": text})
            return out

    def wait_for(self, key, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(key in line for line in self.lines()):
                return True
            time.sleep(0.02)
        return False

    def curl(self, path, *args, data=None):
        command = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-m", "60"]
        if data is not None:
            command += ["--data-binary", "@-"]
        command += [*args, "http://127.0.0.1:%d%s" % (self.port, path)]
        result = subprocess.run(command, input=data, capture_output=True)
        body, _, code = result.stdout.rpartition(b"\n")
        return int(code), body

    def json(self, path, *args, data=None):
        code, body = self.curl(path, *args, data=data)
        try:
            return code, json.loads(body)
        except ValueError:
            return code, body.decode("utf-8", "replace")

    def ended(self, idle=30):
        """Serve's exit status once it ends, however slowly a loaded machine runs it and its
        worker; None only when neither has used any CPU time for `idle` seconds on end: a hang,
        not slowness."""
        used, since = None, time.monotonic()
        while True:
            status = self.process.poll()
            if status is not None:
                return status
            now_used = cpu_ticks(self.process.pid)
            if now_used != used:
                used, since = now_used, time.monotonic()
            elif time.monotonic() - since > idle:
                return None
            time.sleep(0.1)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=30)
        os.unlink(self.errors.name)
        return status


def cpu_ticks(pid):
    """The CPU time, in clock ticks, of a process (with its ended children) and of the children
    it still has."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == pid:
            total += sum(int(x) for x in fields[11:15])
        elif int(fields[1]) == pid:
            total += int(fields[11]) + int(fields[12])
    return total


def raw_exchange(port, head, wait=3.0):
    """Sends only `head` (request line and headers) and returns what the server answers."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(head.encode("latin-1") if isinstance(head, str) else head)
        s.settimeout(wait)
        data = b""
        try:
            while b"\r\n\r\n" not in data or len(data) < data.find(b"\r\n\r\n") + 4 + content_length(data):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        return data


def refused_then(port, head, body, follow):
    """Sends `head` and `body`, reads one reply, then sends `follow` on the same connection and
    returns the reply and everything that came after it until the server closed."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(30)
        s.sendall(head)
        try:
            s.sendall(body)
        except OSError:
            pass
        data = b""
        while b"\r\n\r\n" not in data or len(data) < data.find(b"\r\n\r\n") + 4 + content_length(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        end = data.find(b"\r\n\r\n") + 4 + content_length(data)
        rest = data[end:]
        try:
            s.sendall(follow)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                rest += chunk
        except OSError:
            pass
        return data[:end], rest


def content_length(data):
    for line in data.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return int(line.split(b":")[1])
    return 0


def status_of(data):
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0


def model_folder():
    folder = tempfile.mkdtemp(prefix="vorn-serve-model-")
    shutil.copy(os.path.join(FIXTURES, "roberta.tokenizer.json"), os.path.join(folder, "tokenizer.json"))
    for name, text in (("tokenizer_config.json", "{}"), ("config.json", '{"model_type":"qwen3"}'),
                       ("generation_config.json", "{\"eos_token_id\": 0}"),
                       ("chat_template.jinja", "{% for m in messages %}{{ m.content }}{% endfor %}")):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    return folder


def test_loading_then_ready():
    # Long enough that the checks below run before the worker is ready on a busy machine.
    serve = Serve({"readyAfterMs": 5000, "ready": {"slots": 3, "degraded": True}})
    code, body = serve.curl("/health")
    check((code, body) == (503, b"loading"), "health while loading: %r" % ((code, body),))
    code, body = serve.json("/v1/models")
    check(code == 503 and body["error"]["message"] == "the model is loading", "models while loading")
    for path in ("/metrics", "/version", "/", "/v1", "/v1/"):
        check(serve.curl(path)[0] == 200, "%s answers while loading" % path)
    check(serve.wait_for("openai_api_ready"), "ready line")
    check(serve.curl("/health") == (200, b"ok (degraded)"), "degraded health")
    code, body = serve.json("/v1/models")
    check(code == 200 and body == {"object": "list", "data": [
        {"id": "vorn", "object": "model", "created": 0, "owned_by": "vorn", "root": "vorn",
         "max_model_len": 131328, "thinking_default": True}]}, "model list: %r" % (body,))
    check(any(l.get("openai_api_ready") is True and l.get("slots") == 3 for l in serve.lines()), "ready slots")
    check(serve.stop() == 0, "SIGTERM ends serve with status 0")


def test_keys_and_early_refusals():
    serve = Serve({}, "--max-request-mb", "1", "--served-model-name", "vorn", "alias",
                  env={"INFERENCE_API_KEYS": "k1,k2"})
    serve.wait_for("openai_api_ready")
    errors = 0
    for path in ("/health", "/metrics", "/version", "/"):
        check(serve.curl(path)[0] == 200, "%s needs no key" % path)
    code, body = serve.json("/v1/models")
    errors += 1
    check(code == 401 and body["error"]["type"] == "authentication_error"
          and body["error"]["message"] == "invalid API key", "models without key: %r" % (body,))
    check(serve.curl("/v1/models", "-H", "Authorization: Bearer nope", "-H", "x-api-key: k2")[0] == 200,
          "x-api-key beside a wrong bearer")
    check(serve.curl("/v1/models", "-H", "Authorization: bearer k1")[0] == 401, "lower-case scheme")
    errors += 1
    check(serve.curl("/nowhere")[0] == 401, "unknown path without key is 401")
    errors += 1
    code, body = serve.json("/nowhere", "-H", "Authorization: Bearer k1")
    errors += 1
    check(code == 404 and body["error"]["message"] == "no route /nowhere", "unknown path with key")
    code, body = serve.json("/v1/models/alias", "-H", "x-api-key: k1")
    check(code == 200 and body["id"] == "vorn", "alias names the served model")
    code, body = serve.json("/v1/models/other", "-H", "x-api-key: k1")
    errors += 1
    check(code == 404 and body["error"]["code"] == "model_not_found", "unknown model")

    # The key is refused before any body byte is sent: headers alone get the answer.
    answer = raw_exchange(serve.port, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                                      "Content-Length: 500000\r\n\r\n")
    errors += 1
    check(status_of(answer) == 401 and b"invalid API key" in answer, "401 before the body: %r" % answer[:80])
    # With Expect: 100-continue curl sends nothing of the body.
    big = b"{" + b" " * 600000 + b"}"
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_upload}",
                             "-H", "Expect: 100-continue", "--data-binary", "@-",
                             "http://127.0.0.1:%d/tokenize" % serve.port], input=big, capture_output=True)
    errors += 1
    check(result.stdout.split() == [b"401", b"0"], "expect-continue refused unsent: %r" % result.stdout)

    # A declared body over the limit: 413 from the headers alone, Anthropic form on /v1/messages.
    answer = raw_exchange(serve.port, "POST /v1/messages HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\n"
                                      "Content-Length: 2147483648\r\n\r\n")
    errors += 1
    body = json.loads(answer[answer.find(b"\r\n\r\n") + 4:] or b"{}")
    check(status_of(answer) == 413 and body.get("type") == "error"
          and body["error"]["type"] == "request_too_large"
          and "1 MiB (--max-request-mb)" in body["error"]["message"], "declared 2 GiB: %r" % answer[:200])
    # Chunked and gzip bodies are capped by what they decode to.
    code, body = serve.json("/tokenize", "-H", "x-api-key: k1", "-H", "Transfer-Encoding: chunked",
                            data=b"{\"prompt\": \"" + b"a" * (2 << 20) + b"\"}")
    errors += 1
    check(code == 413 and body["error"]["code"] == "request_too_large", "chunked over the limit: %r" % code)
    packed = gzip.compress(b"{\"prompt\": \"" + b"a" * (3 << 20) + b"\"}")
    check(len(packed) < 64 * 1024, "gzip fixture is small")
    code, body = serve.json("/tokenize", "-H", "x-api-key: k1", "-H", "Content-Encoding: gzip", data=packed)
    errors += 1
    check(code == 413 and body["error"]["code"] == "request_too_large", "gzip over the limit: %r" % code)

    # What follows a refused request on its connection is the rest of that body, never a request:
    # a request hidden there must not run, whatever the refusal was.
    hidden = b"GET /v1/models HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\n\r\n"
    chunked = b"".join(b"%x\r\n" % (1 << 16) + b"a" * (1 << 16) + b"\r\n" for _ in range(20)) + b"0\r\n\r\n"
    for head, body, status in (
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n", b"", 401),
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nContent-Length: 2147483648\r\n\r\n", b"", 413),
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nContent-Length: -5\r\n\r\n", b"", 400),
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nContent-Length: 1" + b"0" * 40 + b"\r\n\r\n",
             b"", 413),
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nContent-Length: 1e3\r\n\r\n", b"", 400),
            # A framing header with no value: the library drops it, and the body would be read as
            # the next request.
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nContent-Length:\r\n\r\n", b"", 400),
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\ncontent-LENGTH: \t \r\n\r\n", b"", 400),
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nContent-Length: 2\r\n"
             b"Content-Length:\r\n\r\n", b"{}", 400),
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nTransfer-Encoding:\r\n\r\n", b"", 400),
            # Two lengths that differ: the hidden request could be read as part of the body or not.
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nContent-Length: 2\r\n"
             b"Content-Length: 200\r\n\r\n", b"{}", 400),
            (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nTransfer-Encoding: chunked\r\n\r\n",
             chunked, 413)):
        first, rest = refused_then(serve.port, head, body, hidden)
        errors += 1
        check(status_of(first) == status and b"Connection: close" in first,
              "refusal %r: %r" % (head[:90], first[:90]))
        check(b"HTTP/1.1" not in rest, "nothing after the refusal of %r runs: %r" % (head[:90], rest[:90]))

    # A header block is bounded as a whole, not only line by line: 8 KB lines past 1 MiB end the
    # connection unanswered (the server would hold all of them), while blocks below it pass, also
    # one after another on a kept-alive connection.
    line = b"X-Pad: " + b"a" * 8000 + b"\r\n"
    with socket.create_connection(("127.0.0.1", serve.port)) as s:
        s.settimeout(30)
        sent, answer = 0, b""
        try:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
            for sent in range(1, 20001):
                s.sendall(line)
            s.sendall(b"\r\n")
            answer = s.recv(100)
        except OSError:
            pass
        check(sent < 20000 and not answer.startswith(b"HTTP/1.1 200"),
              "a 160 MB header block is cut: %d lines, %r" % (sent, answer[:40]))
    with socket.create_connection(("127.0.0.1", serve.port)) as s:
        s.settimeout(30)
        for _ in range(3):
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n" + line * 120 + b"\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer or len(answer) < answer.find(b"\r\n\r\n") + 4 + content_length(answer):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
            check(status_of(answer) == 200, "a 960 KB header block passes: %r" % answer[:40])

    # The rest of a refused body without a line break does not hold the connection: the server
    # closes it once the refusal is written, while the client is still sending that rest a byte
    # at a time (a connection held by the library would stay open as long as bytes came).
    for head in (b"POST /tokenize HTTP/1.1\r\nHost: x\r\nContent-Length: 400\r\n\r\n",
                 b"POST /tokenize HTTP/1.1\r\nHost: x\r\nx-api-key: k1\r\nContent-Length: 2147483648\r\n\r\n"):
        errors += 1
        with socket.create_connection(("127.0.0.1", serve.port)) as s:
            s.settimeout(0.2)
            s.sendall(head)
            data, ended = b"", False
            for _ in range(150):  # 30 s of dribbling at most
                try:
                    s.sendall(b"x")
                    chunk = s.recv(65536)
                    if not chunk:
                        ended = True
                        break
                    data += chunk
                except socket.timeout:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    ended = True
                    break
        check(ended and status_of(data) in (401, 413), "connection closed after %r: %r %r" % (head[:60], ended, data[:40]))

    metrics = {}
    code, text = serve.curl("/metrics")
    for family in text_string_to_metric_families(text.decode()):
        for sample in family.samples:
            metrics[sample.name] = sample.value
    check(metrics.get("vorn:request_failure_total") == errors,
          "failure counter %r equals the %d error replies" % (metrics.get("vorn:request_failure_total"), errors))
    check(metrics.get("vorn:num_requests_running") == 0, "nothing running")
    check(metrics.get("vorn:e2e_request_latency_seconds_count") == 0, "histograms parsed")
    check(serve.stop() == 0, "keys server stops")


def test_bodies_and_tokens():
    folder = model_folder()
    serve = Serve({"ready": {"options": ["tokenize"]}}, "--tokenizer", folder, "--log-requests",
                  "--worker-env", "INFERENCE_CAPACITY=8")
    serve.wait_for("openai_api_ready")
    cases = [
        (b"[1]", 400, "request body must be an object"),
        (b"{\"a\":", 400, "the request body is not valid JSON: "),
        (b"{\"prompt\": \"\xff\"}", 400, "the request body is not valid JSON: "),
        (b"[" * 100000 + b"]" * 100000, 400, "the request body is not valid JSON: "),
        (b"{\"prompt\": 5}", 400, "prompt must be a text"),
        (b"{\"prompt\": \"hi\", \"model\": \"other\"}", 404, "The model does not exist."),
    ]
    for data, code, message in cases:
        got, body = serve.json("/tokenize", data=data)
        check(got == code and body["error"]["message"].startswith(message),
              "tokenize %r: %r %r" % (data[:20], got, body))
    # A compressed body that breaks after a whole JSON object has come through is refused whole:
    # what was decoded before the fault never runs (it would answer 200 here).
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    sound = packer.compress(b'{"tokens": []}') + packer.flush(zlib.Z_FULL_FLUSH)
    for broken in (b"\xff" * 8, b"\x00" * 8):
        with socket.create_connection(("127.0.0.1", serve.port)) as s:
            s.settimeout(30)
            s.sendall(b"POST /detokenize HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
                      b"Content-Length: %d\r\n\r\n" % (len(sound) + len(broken)) + sound)
            time.sleep(0.3)  # the sound part is decoded on its own before the broken one arrives
            s.sendall(broken)
            answer = b""
            while b"\r\n\r\n" not in answer or len(answer) < answer.find(b"\r\n\r\n") + 4 + content_length(answer):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        body = json.loads(answer.split(b"\r\n\r\n", 1)[1] or b"{}")
        check(status_of(answer) == 400 and body.get("error", {}).get("message")
              == "the request body could not be read to its end", "broken gzip body: %r" % answer[:200])

    # The prompt counts against the context like any request text: 8 tokens hold 1024 bytes.
    got, body = serve.json("/tokenize", data=json.dumps({"prompt": "a" * 1100}).encode())
    check(got == 400 and body["error"]["code"] == "context_length_exceeded"
          and body["error"]["param"] == "prompt", "long prompt: %r" % (body,))

    lines = [json.loads(l) for l in open(os.path.join(FIXTURES, "roberta.expected.jsonl"))][1:]
    picked = [l for l in lines if l["a"] != l["b"] and 0 < len(l["t"]) < 200][:3]
    for line in picked:
        got, body = serve.json("/tokenize", data=json.dumps({"prompt": line["t"]}).encode())
        check(got == 200 and body["tokens"] == line["b"] and body["count"] == len(line["b"])
              and body["max_model_len"] == 8, "tokenize %r: %r" % (line["t"], body))
        got, body = serve.json("/tokenize", data=json.dumps(
            {"prompt": line["t"], "add_special_tokens": False, "return_token_strs": True}).encode())
        check(got == 200 and body["tokens"] == line["a"] and len(body["token_strs"]) == len(line["a"]),
              "tokenize without specials %r" % line["t"])
    random_ids = [l for l in lines if l["r"]][:3]
    for line in random_ids:
        got, body = serve.json("/detokenize", data=json.dumps({"tokens": line["r"]}).encode())
        check(got == 200 and body == {"prompt": line["f"]}, "detokenize %r: %r" % (line["r"], body))
    vocabulary = json.loads(open(os.path.join(FIXTURES, "roberta.expected.jsonl")).readline())["meta"]["vocab_size"]
    for tokens, message in (([1, 2.0], "tokens must be a list of token ids"),
                            ([-1], "tokens must be a list of token ids"),
                            ([vocabulary], "Token id %d is out of vocabulary" % vocabulary)):
        got, body = serve.json("/detokenize", data=json.dumps({"tokens": tokens}).encode())
        check(got == 400 and body["error"]["message"] == message, "detokenize %r: %r" % (tokens, body))
    check(serve.json("/detokenize", data=b"{\"tokens\": []}") == (200, {"prompt": ""}), "empty detokenize")
    # A path that is not UTF-8 is answered, and its request log line is still JSON.
    got, _ = serve.curl("/v1/%FF")
    check(got == 404, "percent-encoded bad byte path: %r" % got)
    time.sleep(0.1)
    lines = serve.lines()
    check(not any("raw" in l for l in lines), "every status and log line is JSON")
    check({"http": "GET", "path": "/v1/\ufffd", "status": 404} in lines, "bad path logged")
    check({"http": "POST", "path": "/tokenize", "status": 400} in lines, "refusal logged")
    # What the HTTP library refuses by itself still comes as a JSON error.
    answer = raw_exchange(serve.port, "GARBAGE\r\n\r\n")
    body = answer[answer.find(b"\r\n\r\n") + 4:]
    check(status_of(answer) == 400 and json.loads(body or b"{}").get("error", {}).get("message") == "Bad Request",
          "malformed request: %r" % answer[:120])
    answer = raw_exchange(serve.port, "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
    check(status_of(answer) == 413, "chunked GET body refused: %r" % answer[:60])
    time.sleep(0.1)
    check({"http": "GET", "path": "/health", "status": 413} in serve.lines(), "early refusal logged")
    check(serve.stop() == 0, "tokens server stops")
    shutil.rmtree(folder)


def test_body_budget():
    serve = Serve({}, env={"VORN_FAKE_LIMITS": json.dumps({"bodyBytes": 4096})})
    serve.wait_for("openai_api_ready")
    code, body = serve.json("/tokenize", data=json.dumps({"prompt": "a" * 8000}).encode())
    check(code == 503 and body["error"]["code"] == "overloaded", "bodies over the shared budget: %r" % (body,))
    code, body = serve.json("/tokenize", data=json.dumps({"prompt": 5}).encode())
    check(code == 400 and body["error"]["message"] == "prompt must be a text", "budget given back")
    serve.stop()


def test_no_tokenizer():
    serve = Serve({}, "--tokenizer", "/nonexistent/model")
    serve.wait_for("openai_api_ready")
    for _ in range(2):
        got, body = serve.json("/tokenize", data=b"{\"prompt\": \"x\"}")
        check(got == 400 and body["error"]["message"].startswith("this server has no tokenizer for text prompts (")
              and body["error"]["param"] == "prompt", "no tokenizer: %r" % (body,))
    serve.stop()


def test_worker_endings():
    cases = [
        ({"start": [{"exit": 3}]}, [], 3),
        ({"start": [{"exit": 0}]}, [], 1),
        ({"start": [{"kill": True}]}, [], 137),
        ({"start": [{"line": "not json"}]}, [], 70),
        ({"start": [{"bigLine": 70 << 20}]}, [], 70),
        ({"readyAfterMs": 8000}, ["--load-stall-seconds", "1.5"], 70),
    ]
    for script, options, expected in cases:
        serve = Serve(script, *options)
        # The end is the event; a 70 MiB line takes serve and its worker seconds of work, many
        # more on a loaded machine, so only a stall with no work done is taken for a hang.
        status = serve.ended()
        lines = serve.lines()
        check(status == expected, "worker %r ends serve with %r, not %r (None: it stalled)" % (script, status, expected))
        check(not any("worker_restart" in l for l in lines), "no restart before ready: %r" % script)
        if "readyAfterMs" in script:
            stalls = [l for l in lines if "worker_stalled" in l]
            check(stalls and stalls[0]["worker_stalled"].startswith("loading: no progress for ")
                  and stalls[0]["phase"] == "loading", "loading stall line: %r" % stalls)
        serve.stop()


def test_restarts():
    script = {"afterReady": [{"afterMs": 300, "exit": 5}]}
    serve = Serve(script, "--worker-restarts", "2", "--worker-restart-backoff", "0.2")
    status = serve.process.wait(timeout=60)
    lines = serve.lines()
    restarts = [l["worker_restart"] for l in lines if "worker_restart" in l]
    check(status == 5, "restarts used up: exit %r" % status)
    check([(r["restart"], r["of"], r["in_s"]) for r in restarts] == [(1, 2, 0.2), (2, 2, 0.4)],
          "restart lines: %r" % restarts)
    check(all(r["reason"] == "worker exited with status 5" for r in restarts), "restart reason")
    check(sum(1 for l in lines if "openai_api_ready" in l) == 3, "each worker announced once")
    serve.stop()


def test_ready_waits_for_replicas():
    script = {"ready": {"slots": 4, "poolSlots": 4, "loading": 1, "replicas": 0},
              "afterReady": [{"afterMs": 2000, "event": {"type": "ready", "slots": 4, "loading": 0}}]}
    serve = Serve(script)
    deadline = time.time() + 5
    code, body = serve.curl("/health")
    while body == b"loading" and time.time() < deadline:
        time.sleep(0.02)
        code, body = serve.curl("/health")
    check((code, body) == (503, b"loading (0 of 1 replicas ready)"), "replicas loading: %r" % ((code, body),))
    check(not any("openai_api_ready" in l for l in serve.lines()), "no ready line while replicas load")
    check(serve.wait_for("openai_api_ready"), "ready line once all replicas loaded")
    check(serve.curl("/health") == (200, b"ok"), "health after the replicas")
    serve.stop()


def test_bad_worker_event():
    serve = Serve({"afterReady": [{"afterMs": 100, "event": {"type": "delta"}}]}, "--worker-restarts", "0")
    status = serve.process.wait(timeout=30)
    failed = [l for l in serve.lines() if "worker_failed" in l]
    check(status == 70 and failed and failed[0]["worker_failed"].startswith("[json.exception."),
          "event without id: %r %r" % (status, failed))
    serve.stop()


def test_failed_worker_health():
    serve = Serve({"afterReady": [{"afterMs": 200, "exit": 4}]}, "--worker-restart-backoff", "3")
    serve.wait_for("worker_restart")
    code, body = serve.curl("/health")
    check(code == 503 and body == b"restarting the worker after: worker exited with status 4",
          "health while backing off: %r" % ((code, body),))
    code, body = serve.json("/v1/models")
    check(code == 503 and body["error"]["code"] == "worker_exited", "models while backing off")
    check(serve.stop() == 0, "SIGTERM during the backoff ends with 0")


def test_command_line_keys_and_host():
    serve = Serve({}, "--api-key", "sekrit-one", "sekrit-two", "--host", "127.0.0.1")
    serve.wait_for("openai_api_ready")
    with open("/proc/%d/cmdline" % serve.process.pid, "rb") as f:
        cmdline = f.read()
    check(b"sekrit" not in cmdline, "keys blanked in cmdline: %r" % cmdline)
    check(serve.curl("/v1/models", "-H", "x-api-key: sekrit-two")[0] == 200, "blanked keys still work")
    check(any("INFERENCE_API_KEY" in l.get("warning", "") for l in serve.lines()), "command-line key warning")
    check(any(l.get("openai_api", "").startswith("http://127.0.0.1:") for l in serve.lines()), "loopback")
    serve.stop()
    open_serve = Serve({}, "--host", "0.0.0.0")
    open_serve.wait_for("openai_api")
    check(any("without an API key" in l.get("warning", "") for l in open_serve.lines()), "keyless warning")
    open_serve.stop()
    default = Serve({})
    default.wait_for("openai_api")
    check(any(l.get("openai_api", "").startswith("http://127.0.0.1:") for l in default.lines()),
          "default host is loopback")
    default.stop()
    # An IPv6 address is written in brackets, and the URL as printed reaches the server.
    v6 = Serve({}, "--host", "::1")
    v6.wait_for("openai_api_ready")
    url = [l["openai_api"] for l in v6.lines() if "openai_api" in l]
    check(url == ["http://[::1]:%d/v1" % v6.port], "IPv6 base URL: %r" % url)
    models = subprocess.run(["curl", "-s", "-g", "-m", "30", url[0] + "/models"], capture_output=True) if url else None
    check(models is not None and b'"object":"list"' in models.stdout, "the printed URL answers: %r" % (models,))
    v6.stop()


def become_subreaper():
    """Orphans of the processes this harness starts come back to it, so their ends can be
    waited for and their statuses read."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl")


def wait_pid(pid, timeout):
    """The exit status (or -signal) of a child or orphan of this harness, None at the time-out."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    return None


def probed(path, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(path) as f:
                return json.loads(f.read())
        except (OSError, ValueError):
            time.sleep(0.02)
    return {}


def test_worker_start():
    """The worker as serve starts it: a group of its own, descriptors 0 to 2 only (pipes on 0
    and 1, serve's standard error on 2), serve's environment with the overlay, and default
    signal handling although serve ignores SIGPIPE."""
    folder = tempfile.mkdtemp()
    probe = os.path.join(folder, "probe.json")
    serve = Serve({}, env={"VORN_FAKE_PROBE": probe, "TMPDIR": folder, "INFERENCE_API_KEY": "sekrit",
                           "INFERENCE_API_KEYS": "a,b", "INFERENCE_HARNESS_MARK": "kept",
                           "HARNESS_PLAIN": "plain too"})
    check(serve.wait_for("openai_api_ready"), "probing worker ready")
    seen = probed(probe)
    pid = serve.process.pid
    check(seen.get("ppid") == pid, "worker is serve's child: %r" % seen.get("ppid"))
    check(seen.get("pgid") == seen.get("pid") and seen.get("pgid") != os.getpgid(pid),
          "worker leads a group of its own: %r" % ((seen.get("pid"), seen.get("pgid")),))
    fds = seen.get("fds", {})
    check(sorted(fds) == ["0", "1", "2"], "only descriptors 0 to 2: %r" % fds)
    check(fds.get("0", "").startswith("pipe:") and fds.get("1", "").startswith("pipe:")
          and fds.get("0") != fds.get("1"), "pipes on 0 and 1: %r" % fds)
    check(fds.get("2") == os.readlink("/proc/%d/fd/2" % pid), "serve's standard error on 2: %r" % fds)
    check(seen.get("argv") == [os.path.realpath(FAKE), "worker"] and seen.get("exe") == os.path.realpath(FAKE),
          "own executable with the one argument: %r" % seen.get("argv"))
    env = seen.get("environ", {})
    check((env.get("INFERENCE_API_KEY"), env.get("INFERENCE_API_KEYS")) == ("", ""), "no keys for the worker")
    check(env.get("INFERENCE_EXIT_WITH_PARENT") == str(pid), "worker watches serve: %r" % env.get("INFERENCE_EXIT_WITH_PARENT"))
    check(env.get("_VORN_PARENT_PID") == str(pid), "launcher id: %r" % env.get("_VORN_PARENT_PID"))
    check(env.get("INFERENCE_HARNESS_MARK") == "kept" and env.get("HARNESS_PLAIN") == "plain too",
          "serve's environment passed on")
    progress = env.get("INFERENCE_PROGRESS_FILE", "")
    check(os.path.dirname(progress) == folder and os.path.basename(progress).startswith("vorn-progress-")
          and os.path.isfile(progress) and os.path.getsize(progress) == 56, "progress file: %r" % progress)
    with open("/proc/%d/status" % pid) as f:
        ignored = int(re.search(r"SigIgn:\s*([0-9a-f]+)", f.read()).group(1), 16)
    check(ignored & (1 << (signal.SIGPIPE - 1)) != 0, "serve ignores SIGPIPE")
    # The C library's own real-time signals (32 and 33) are its business.
    standard = (1 << 31) - 1
    check(int(seen.get("sigIgnored", "1"), 16) & standard == 0 and int(seen.get("sigBlocked", "1"), 16) == 0,
          "worker starts with default signal handling: %r" % ((seen.get("sigIgnored"), seen.get("sigBlocked")),))
    check(serve.stop() == 0, "probing serve stops")
    check(not os.path.exists(progress), "progress file removed at shutdown")
    shutil.rmtree(folder)


def test_serving_stall():
    serve = Serve({"replies": {"*": [{"freeze": True}, {"hold": True}]}}, "--stall-seconds", "1",
                  "--worker-restarts", "0")
    check(serve.wait_for("openai_api_ready"), "stalling worker ready")
    client = subprocess.Popen(["curl", "-s", "-m", "30", "-H", "Content-Type: application/json", "--data-binary",
                               json.dumps({"model": "vorn", "messages": [{"role": "user", "content": "x"}]}),
                               "http://127.0.0.1:%d/v1/chat/completions" % serve.port], stdout=subprocess.PIPE)
    try:
        status = serve.process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        status = None
    client.kill()
    client.wait()
    stalls = [l for l in serve.lines() if "worker_stalled" in l]
    check(status == 70, "serving stall ends serve with 70: %r" % status)
    check(len(stalls) == 1 and re.fullmatch(r"serving: no progress for [0-9]+ s", stalls[0]["worker_stalled"])
          and stalls[0]["phase"] == "serving", "serving stall line: %r" % stalls)
    serve.stop()


LAUNCHER = r"""
import os, subprocess, sys
env = dict(os.environ, INFERENCE_EXIT_WITH_PARENT=str(os.getpid()))
child = subprocess.Popen(sys.argv[2:], env=env, stderr=open(sys.argv[1], "w"))
print(child.pid, flush=True)
sys.stdin.read()
"""


def test_exit_with_parent():
    """Serve ends with the launcher named by INFERENCE_EXIT_WITH_PARENT and stops its worker;
    a worker never outlives serve, even one that reads nothing when serve is killed outright."""
    become_subreaper()
    folder = tempfile.mkdtemp()
    probe = os.path.join(folder, "probe.json")
    errors = os.path.join(folder, "serve.err")
    environment = {k: v for k, v in os.environ.items() if not k.startswith("INFERENCE_") and not k.startswith("VORN_FAKE")}
    environment.update({"VORN_FAKE_PROBE": probe, "TMPDIR": folder, "VORN_FAKE_SCRIPT": "{}"})
    launcher = subprocess.Popen([sys.executable, "-c", LAUNCHER, errors, FAKE, "serve", "--port", "0"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment)
    serve_pid = int(launcher.stdout.readline())
    worker = probed(probe).get("pid")
    deadline = time.time() + 10
    while time.time() < deadline and "openai_api_ready" not in open(errors).read():
        time.sleep(0.02)
    check("openai_api_ready" in open(errors).read(), "serve under a watching launcher gets ready")
    launcher.kill()
    launcher.wait()
    check(wait_pid(serve_pid, 10) == 0, "serve stops with status 0 when its launcher ends")
    check(worker is not None and not os.path.exists("/proc/%d" % worker), "its worker stopped with it")

    os.unlink(probe)
    serve = Serve({"afterReady": [{"deaf": True}]}, env={"VORN_FAKE_PROBE": probe, "TMPDIR": folder})
    check(serve.wait_for("openai_api_ready"), "deaf worker ready")
    worker = probed(probe).get("pid")
    serve.process.kill()
    serve.process.wait()
    check(worker is not None and wait_pid(worker, 10) == 0, "a worker whose serve was killed ends on its own")

    os.unlink(probe)
    serve = Serve({"afterReady": [{"stuck": True}]}, env={"VORN_FAKE_PROBE": probe, "TMPDIR": folder})
    check(serve.wait_for("openai_api_ready"), "stuck worker ready")
    worker = probed(probe).get("pid")
    serve.process.kill()
    serve.process.wait()
    # Its main loop never sees the SIGTERM; the watch ends it after a grace of a few seconds.
    check(worker is not None and wait_pid(worker, 60) == 70, "a stuck worker whose serve was killed ends")

    for value, status, text in (("1", 2, "INFERENCE_EXIT_WITH_PARENT must be the parent's process id"),
                                ("12x", 2, "INFERENCE_EXIT_WITH_PARENT must be the parent's process id"),
                                (str(launcher.pid), 70, "")):
        result = subprocess.run([FAKE, "serve", "--port", "0"], capture_output=True, timeout=10,
                                env=dict(environment, INFERENCE_EXIT_WITH_PARENT=value))
        said = result.stderr.decode()
        check(result.returncode == status and (text in said if text else said == ""),
              "INFERENCE_EXIT_WITH_PARENT=%s: %r %r" % (value, result.returncode, said))
    shutil.rmtree(folder)


def landing_oracle(host, keys, model):
    example = json.dumps({"model": "<model from /v1/models>" if keys else model,
                          "messages": [{"role": "user", "content": "Hi"}]})
    base = "http://%s/v1" % host
    lines = ["Vorn AI: an OpenAI-compatible API (no web page here).", "",
             "Base URL for OpenAI clients: " + base]
    if keys:
        lines.append("API key: Authorization: Bearer <key> (vorn-ai shows where the key is)")
    lines += ["",
              "  POST /v1/chat/completions   chat (OpenAI)",
              "  POST /v1/completions        text completion",
              "  POST /v1/responses          OpenAI Responses",
              "  POST /v1/messages           Anthropic Messages",
              "  GET  /v1/models             the served model",
              "  GET  /health                ok once the model is ready",
              "  GET  /metrics               Prometheus",
              "", "Try it:",
              "  curl " + base + "/chat/completions -H 'Content-Type: application/json'"
              + (" -H 'Authorization: Bearer <key>'" if keys else "") + " \\",
              "    -d '" + example + "'", "",
              "Chat in the terminal: vorn-ai (the menu, then Chat)."]
    return ("\n".join(lines) + "\n").encode()


def test_landing_page():
    # Python's json.dumps writes the example with a blank after every colon and comma; the
    # model name holds both, and a final backslash, inside its string.
    name = "x:y,z\\"
    serve = Serve({}, "--served-model-name", name)
    host = "127.0.0.1:%d" % serve.port
    for path in ("/", "/v1", "/v1/"):
        check(serve.curl(path) == (200, landing_oracle(host, False, name)), "landing text at " + path)
    check(serve.curl("/", "-H", "Host:") == (200, landing_oracle("HOST:PORT", False, name)),
          "landing text without a Host header")
    check(serve.curl("/", "-H", "Host: example.org:81") == (200, landing_oracle("example.org:81", False, name)),
          "landing text names the Host header")
    check(serve.stop() == 0, "landing server stops")
    serve = Serve({}, env={"INFERENCE_API_KEY": "k"})
    check(serve.curl("/") == (200, landing_oracle("127.0.0.1:%d" % serve.port, True, "vorn")),
          "landing text with keys")
    check(serve.stop() == 0, "landing server with keys stops")


def read_responses(data):
    """Splits the bytes of a connection into (status, body) pairs by their framing
    (Content-Length or chunked)."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            out.append((None, data))
            break
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(b":") for l in lines[1:])}
        if headers.get(b"transfer-encoding") == b"chunked":
            body = b""
            while True:
                size, _, rest = rest.partition(b"\r\n")
                n = int(size, 16)
                body += rest[:n]
                rest = rest[n + 2:]
                if n == 0:
                    break
        else:
            n = int(headers.get(b"content-length", b"0"))
            body, rest = rest[:n], rest[n:]
        out.append((status, body))
        data = rest
    return out


def test_pipelined_requests():
    # Requests sent back to back in one write are all answered, in order.
    serve = Serve({"replies": {"*": [{"event": {"type": "delta", "text": "hi", "outputTokens": 1}},
                                     {"event": {"type": "done", "stopReason": "stop"}}]}})
    serve.wait_for("openai_api_ready")

    def chat(stream):
        body = json.dumps({"messages": [{"role": "user", "content": "q"}], "stream": stream}).encode()
        return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
                + body)

    health = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
    last = b"GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    cases = [("gets", [health, health], ["ok", "ok"]),
             ("chat", [chat(False), chat(False), health], ["chat", "chat", "ok"]),
             ("stream", [chat(True), health], ["stream", "ok"])]
    for name, requests, kinds in cases:
        c = socket.create_connection(("127.0.0.1", serve.port))
        c.sendall(b"".join(requests) + last)
        c.settimeout(20)
        data = b""
        try:
            while True:
                got = c.recv(65536)
                if not got:
                    break
                data += got
        except OSError:
            pass
        c.close()
        answers = read_responses(data)
        shown = [a for a, _ in answers]
        ok = len(answers) == len(kinds) + 1 and all(status == 200 for status, _ in answers)
        for (status, body), kind in zip(answers, kinds + ["version"]):
            if kind == "ok":
                ok = ok and body == b"ok"
            elif kind == "chat":
                ok = ok and json.loads(body)["choices"][0]["message"]["content"].endswith("hi")
            elif kind == "stream":
                ok = ok and body.endswith(b"data: [DONE]\n\n")
            else:
                ok = ok and json.loads(body) == {"version": "vorn-openai/3"}
        check(ok, "pipelined %s: %r" % (name, shown))
    check(serve.stop() == 0, "pipelining server stops")


def test_ranges_ignored():
    """No answer here is a resource to take pieces of: a Range header changes nothing, neither
    the status (no 206) nor the body (whole, no Content-Range), whatever the method or route."""
    serve = Serve({"replies": {"*": [{"event": {"type": "delta", "text": "hi", "outputTokens": 1}},
                                     {"event": {"type": "done", "stopReason": "stop"}}]}})
    serve.wait_for("openai_api_ready")

    def exchange(method, path, body, extra):
        head = b"%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % (method, path) + extra
        if body is not None:
            head += b"Content-Length: %d\r\n" % len(body)
        with socket.create_connection(("127.0.0.1", serve.port)) as s:
            s.settimeout(20)
            s.sendall(head + b"\r\n" + (body or b""))
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        if b"transfer-encoding: chunked" in head.lower():
            whole = b""
            while body:
                size, _, body = body.partition(b"\r\n")
                whole, body = whole + body[:int(size, 16)], body[int(size, 16) + 2:]
            body = whole
        return status_of(data), head.lower(), body

    chat = json.dumps({"messages": [{"role": "user", "content": "q"}]}).encode()
    stream = json.dumps({"messages": [{"role": "user", "content": "q"}], "stream": True}).encode()
    cases = [(b"GET", b"/v1/models", None, "same"), (b"GET", b"/version", None, "same"),
             (b"GET", b"/metrics", None, "whole"), (b"POST", b"/v1/chat/completions", b"[1]", "same"),
             (b"POST", b"/v1/chat/completions", chat, "chat"), (b"POST", b"/v1/chat/completions", stream, "stream")]
    for method, path, body, kind in cases:
        plain = exchange(method, path, body, b"")
        for ranges in (b"bytes=0-10", b"bytes=0-3,5-9", b"bytes=-4"):
            status, head, got = exchange(method, path, body, b"Range: " + ranges + b"\r\n")
            ok = status == plain[0] and status in (200, 400) and b"content-range" not in head
            if kind == "same":
                ok = ok and got == plain[2]
            elif kind == "whole":
                try:
                    names = {f.name for f in text_string_to_metric_families(got.decode("utf-8", "replace"))}
                except (ValueError, IndexError):
                    names = set()
                ok = ok and {"vorn:request_failure", "vorn:num_requests_running"} <= names
            elif kind == "chat":
                ok = ok and json.loads(got)["choices"][0]["message"]["content"].endswith("hi")
            else:
                ok = ok and got.startswith(b"data: {") and got.endswith(b"data: [DONE]\n\n")
            check(ok, "%s %s with Range %s: %r %r" % (method, path, ranges, status, got[:80]))
    check(serve.stop() == 0, "ranges server stops")


def test_http10_streams():
    """A stream to an HTTP/1.0 request has no chunk framing (such a client cannot read it):
    the events go out as they are and the server closes the connection after the last one.
    The same request as HTTP/1.1 stays chunked."""
    serve = Serve({"replies": {"*": [{"event": {"type": "delta", "text": "hi", "outputTokens": 1}},
                                     {"event": {"type": "done", "stopReason": "stop"}}]}})
    serve.wait_for("openai_api_ready")
    messages = [{"role": "user", "content": "q"}]
    # Path, body, and how the last event of the dialect looks.
    cases = [("/v1/chat/completions", {"messages": messages}, b"data: [DONE]\n\n"),
             ("/v1/messages", {"messages": messages, "max_tokens": 50}, b"event: message_stop\n"),
             ("/v1/responses", {"input": "q"}, b"event: response.completed\n")]

    def exchange(version, path, body, extra):
        head = b"POST %s %s\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
            path.encode(), version, len(body))
        with socket.create_connection(("127.0.0.1", serve.port)) as s:
            s.settimeout(20)
            s.sendall(head + extra + b"\r\n" + body)
            data = b""
            closed = False
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        closed = True
                        break
                    data += chunk
                    # An HTTP/1.1 connection stays open after the last chunk.
                    if version == b"HTTP/1.1" and data.endswith(b"\r\n0\r\n\r\n"):
                        break
            except socket.timeout:
                pass
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = [(k.strip().lower(), v.strip().lower()) for k, _, v in (l.partition(b":") for l in lines[1:])]
        return status_of(data), headers, rest, closed

    for path, fields, last in cases:
        body = json.dumps(dict(fields, model="vorn", stream=True)).encode()
        for extra in (b"", b"Connection: keep-alive\r\n"):
            status, headers, rest, closed = exchange(b"HTTP/1.0", path, body, extra)
            names = [k for k, _ in headers]
            ok = (status == 200 and b"transfer-encoding" not in names and b"content-length" not in names
                  and [v for k, v in headers if k == b"connection"] == [b"close"]
                  and rest.startswith((b"data: {", b"event: ")) and last in rest
                  and rest.endswith(b"\n\n") and b"\r\n" not in rest and closed)
            check(ok, "HTTP/1.0 stream %s %r: %r %r %r closed=%r" % (path, extra, status, headers, rest[-80:], closed))
        status, headers, rest, _ = exchange(b"HTTP/1.1", path, body, b"")
        whole = read_responses(b"HTTP/1.1 %d X\r\nTransfer-Encoding: chunked\r\n\r\n" % status + rest)
        check(status == 200 and (b"transfer-encoding", b"chunked") in headers and len(whole) == 1
              and last in whole[0][1] and whole[0][1].endswith(b"\n\n"),
              "HTTP/1.1 stream %s stays chunked: %r %r" % (path, headers, rest[-80:]))
    # What an HTTP/1.0 client makes of it: the events as they are.
    chat = json.dumps({"model": "vorn", "messages": messages, "stream": True})
    result = subprocess.run(["curl", "--http1.0", "-sN", "-m", "30", "-D", "-", "-H", "Content-Type: application/json",
                             "--data-binary", chat, "http://127.0.0.1:%d/v1/chat/completions" % serve.port],
                            capture_output=True)
    head, _, events = result.stdout.partition(b"\r\n\r\n")
    data = [line for line in events.split(b"\n") if line]
    check(result.returncode == 0 and b"transfer-encoding" not in head.lower()
          and all(line.startswith(b"data: ") for line in data) and data[-1] == b"data: [DONE]"
          and "".join(json.loads(line[6:])["choices"][0]["delta"].get("content", "") for line in data[:-1]
                      if json.loads(line[6:])["choices"]).endswith("hi"),
          "curl --http1.0 reads the stream: %r %r" % (result.returncode, result.stdout[-200:]))
    check(serve.stop() == 0, "HTTP/1.0 streaming server stops")


def test_transfer_codings():
    """A body coding the library would read until the connection ends is refused at once:
    400 when chunked is not the last coding, 501 for codings not served; a length beside
    chunked is answered, and the connection then ends."""
    serve = Serve({})
    serve.wait_for("openai_api_ready")
    body = b'{"messages":[{"role":"user","content":"hi"}]}'
    head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    for coding, status in (("identity", 400), ("gzip", 400), ("chunked, gzip", 400), ("chunked, chunked", 400),
                           ("gzip, chunked", 501), ("deflate ,\tChunked", 501), ("chunked;x=1", 400),
                           ("chunked,", 400)):
        # Nothing of the body is sent: the refusal comes from the header block alone.
        reply = raw_exchange(serve.port, head + "Transfer-Encoding: %s\r\n\r\n" % coding, wait=10)
        check(status_of(reply) == status and b'"error"' in reply,
              "Transfer-Encoding %r refused %d at once: %r" % (coding, status, reply[:80]))
    # Neither a length nor a coding: no body, answered at once.
    bare = raw_exchange(serve.port, head + "\r\n", wait=10)
    check(status_of(bare) == 400 and b"messages" in bare, "a POST without a body is answered at once: %r" % bare[-120:])
    on_messages = raw_exchange(serve.port, head.replace("chat/completions", "messages") +
                               "Transfer-Encoding: identity\r\n\r\n", wait=10)
    check(status_of(on_messages) == 400 and b'"type":"error"' in on_messages,
          "the refusal in the Messages error shape: %r" % on_messages[:200])
    chunk = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    both = (head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n").encode() + chunk
    with socket.create_connection(("127.0.0.1", serve.port)) as s:
        s.settimeout(10)
        s.sendall(both + b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            try:
                piece = s.recv(65536)
            except OSError:
                break
            if not piece:
                break
            data += piece
    check(status_of(data) == 200 and data.count(b"HTTP/1.1 ") == 1 and b"connection: close" in data.lower(),
          "Content-Length beside chunked: answered, then the connection ends: %r" % data[:300])
    check(serve.stop() == 0, "coding server stops")


def test_hostile_worker_metrics():
    """A worker's numbers outside their type or range are left out of the statistics with one
    warning line each: the request ends normally, the worker is not restarted, no counter wraps."""
    done = {"type": "done", "stopReason": "stop",
            "metrics": {"inputTokens": "12", "outputTokens": -5, "cachedTokens": 1e30, "queueMs": "soon",
                        "decodeMs": [1], "mtp": {"cycles": -1}}}
    serve = Serve({"replies": {"*": [{"event": {"type": "delta", "text": "ok", "outputTokens": 1}},
                                     {"event": done}]}})
    serve.wait_for("openai_api_ready")
    for stream in (False, True):
        code, body = serve.curl("/v1/chat/completions", "-N", data=json.dumps(
            {"messages": [{"role": "user", "content": "hi"}], "stream": stream}).encode())
        check(code == 200 and (b"data: [DONE]" in body if stream else json.loads(body)["choices"][0]["message"]
                               ["content"].endswith("ok")), "a request with hostile metrics ends normally: %r" % body[:200])
    check(serve.curl("/health") == (200, b"ok"), "the worker stays up")
    values = {}
    for family in text_string_to_metric_families(serve.curl("/metrics")[1].decode()):
        for sample in family.samples:
            values[sample.name] = sample.value
    check(values["vorn:request_success_total"] == 2 and values["vorn:prompt_tokens_total"] == 0
          and values["vorn:generation_tokens_total"] == 0 and values["vorn:prompt_tokens_cached_total"] == 0
          and values["vorn:spec_decode_num_cycles_total"] == 0,
          "no counter took a hostile value: %r" % {k: v for k, v in values.items() if k.endswith("_total")})
    lines = serve.lines()
    warnings = [l["warning"] for l in lines if "warning" in l]
    check(len(warnings) == 2 and all("metrics.inputTokens" in w and "metrics.mtp.cycles" in w for w in warnings),
          "one warning line per event: %r" % warnings)
    check(not any("worker_restart" in l or "worker_failed" in l for l in lines), "no restart: %r" % lines[-3:])
    check(serve.stop() == 0, "hostile-metrics server stops")


def test_usage():
    result = subprocess.run([FAKE, "serve", "--help", "--port", "x"], capture_output=True)
    check(result.returncode == 0 and result.stdout.startswith(b"vorn-engine serve --host ADDRESS"), "usage")
    # Every numeric option names itself and its value.
    for option, value in (("--port", "65536"), ("--port", "x"), ("--event-timeout", "soon"),
                          ("--worker-restarts", "-1"), ("--responses-store", "1e3"), ("--max-request-mb", "big")):
        result = subprocess.run([FAKE, "serve", option, value], capture_output=True)
        lines = result.stderr.decode().splitlines()
        error = json.loads(lines[-1]).get("error", "") if lines else ""
        check(result.returncode == 2 and error.startswith("invalid %s value %s" % (option, json.dumps(value))),
              "%s %s refused by name: %r" % (option, value, error))


def outcome():
    """A script's exit status: 1 after any failed check (their count on standard error), else 0."""
    if FAILURES:
        print("%d failures" % len(FAILURES), file=sys.stderr)
        return 1
    print("all passed")
    return 0


def main():
    for test in (test_usage, test_transfer_codings, test_hostile_worker_metrics, test_landing_page, test_pipelined_requests, test_ranges_ignored, test_http10_streams,
                 test_loading_then_ready, test_keys_and_early_refusals, test_bodies_and_tokens,
                 test_body_budget, test_no_tokenizer, test_worker_endings, test_restarts, test_ready_waits_for_replicas,
                 test_bad_worker_event, test_failed_worker_health,
                 test_command_line_keys_and_host, test_worker_start, test_serving_stall, test_exit_with_parent):
        print("--", test.__name__, file=sys.stderr)
        test()
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
