#!/usr/bin/python3
"""The generation routes of `vorn-engine-fake serve` from outside: curl byte goldens of event
streams, errors before and inside a stream, client disconnects (a cancel per open worker
request in the scripted worker's envelope log), drafts, message token counts, and the real
OpenAI and Anthropic SDKs (npm, maxRetries 0) over every route."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_harness as h  # noqa: E402

check = h.check
NODE = os.environ.get("VORN_NODE", "node")


def event(kind, after=0, **members):
    members["type"] = kind
    return {"event": members, "afterMs": after}


HELLO = [event("prepared", inputTokens=5, cachedTokens=0),
         event("delta", text="Hello", outputTokens=1),
         event("delta", after=10, text=" world", outputTokens=2),
         event("done", stopReason="stop", metrics={"inputTokens": 5, "outputTokens": 2})]


def script(log, **extra):
    base = {
        "ready": {"slots": 2, "options": ["maxTokens", "tokenize"], "drafts": True, "promptIds": 50265,
                  "features": {"logprobs": True}},
        "tokens": [11, 12, 13],
        "log": log,
        "replies": {
            "*": HELLO,
            "hello": HELLO,
            "ctx": [event("error", error="context_too_large", inputTokens=100, maxTokens=50)],
            "late": [event("delta", text="partial", outputTokens=1), event("error", after=10, error="gpu_lost")],
            "hold": [event("delta", text="x", outputTokens=1), {"hold": True}],
            "holdfirst": [{"hold": True}],
            "burst": [event("delta", text="w%d" % i, outputTokens=i + 1) for i in range(40)]
            + [event("done", stopReason="stop")],
            "weather": [event("delta", text="Let me look.\n<tool_call>\n<function=get_weather>\n", outputTokens=3),
                        event("delta", text="<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>",
                              outputTokens=6),
                        event("done", stopReason="stop")],
        },
    }
    base.update(extra)
    return base


def envelopes(log):
    try:
        with open(log) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def wait_envelope(log, predicate, timeout=5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = [e for e in envelopes(log) if predicate(e)]
        if found:
            return found
        time.sleep(0.02)
    return []


def chat_body(text, **extra):
    body = {"model": "vorn", "messages": [{"role": "user", "content": text}]}
    body.update(extra)
    return json.dumps(body).encode()


def post(serve, path, data, *headers, stream=False):
    args = ["-H", "Content-Type: application/json"]
    for header in headers:
        args += ["-H", header]
    if stream:
        args = ["-N", "-D", "/dev/stderr"] + args
    return serve.curl(path, *args, data=data)


def new_serve(*options, **extra):
    log = tempfile.NamedTemporaryFile(delete=False, suffix=".log").name
    serve = h.Serve(script(log, **extra), *options)
    serve.wait_for("openai_api_ready")
    return serve, log


def test_goldens():
    serve, log = new_serve()
    # The first request of a fresh server: ids count from 1 and the clock reads 0.
    code, body = post(serve, "/v1/chat/completions", chat_body("hello", stream=True,
                                                                chat_template_kwargs={"enable_thinking": False}))
    chunk = ('data: {"id":"chatcmpl-00000000000000000000000000000002","object":"chat.completion.chunk",'
             '"created":0,"model":"vorn","choices":[{"index":0,%s,"logprobs":null,"finish_reason":%s}]}\n\n')
    golden = (chunk % ('"delta":{"role":"assistant","content":""}', "null")
              + chunk % ('"delta":{"content":"Hello"}', "null")
              + chunk % ('"delta":{"content":" world"}', "null")
              + chunk % ('"delta":{}', '"stop"')
              + "data: [DONE]\n\n").encode()
    check(code == 200 and body == golden, "chat stream golden:\n%s" % body.decode(errors="replace"))
    result = subprocess.run(["curl", "-sN", "-D", "-", "-o", "/dev/null", "--data-binary", "@-",
                             "http://127.0.0.1:%d/v1/chat/completions" % serve.port],
                            input=chat_body("hello", stream=True), capture_output=True)
    head = result.stdout.decode().lower()
    check("content-type: text/event-stream" in head and "transfer-encoding: chunked" in head
          and "cache-control: no-cache" in head and "x-accel-buffering: no" in head, "stream headers: %s" % head)
    code, body = serve.json("/v1/chat/completions", data=chat_body("hello", chat_template_kwargs={"enable_thinking": False}))
    check(code == 200 and body["choices"][0]["message"]["content"] == "Hello world"
          and body["usage"]["prompt_tokens"] == 5 and body["usage"]["completion_tokens"] == 2, "chat answer %r" % body)
    # The Messages stream names its events and ends with message_stop.
    code, body = serve.curl("/v1/messages", data=json.dumps({
        "model": "vorn", "max_tokens": 20, "stream": True, "thinking": {"type": "disabled"},
        "messages": [{"role": "user", "content": "hello"}]}).encode())
    names = [line[7:] for line in body.decode().split("\n") if line.startswith("event: ")]
    check(code == 200 and names == ["message_start", "content_block_start", "content_block_delta",
                                    "content_block_delta", "content_block_stop", "message_delta", "message_stop"],
          "messages events %r" % names)
    # Every generation envelope reached the worker as "generate" with its own id.
    generated = [e for e in envelopes(log) if e.get("type") == "generate"]
    check(len(generated) == 4 and len({e["id"] for e in generated}) == 4, "envelopes %r" % generated)
    serve.stop()


def test_stops_and_tool_calls():
    """Stop strings and tool calls through the structured-output module's filter and parser."""
    serve, log = new_serve("--tool-call-parser", "qwen3_coder", ready={
        "slots": 2, "options": ["maxTokens", "tools"], "drafts": True})
    code, body = serve.json("/v1/messages", data=json.dumps({
        "model": "vorn", "max_tokens": 20, "stop_sequences": ["wor"], "thinking": {"type": "disabled"},
        "messages": [{"role": "user", "content": "hello"}]}).encode())
    check(code == 200 and body["content"] == [{"type": "text", "text": "Hello "}]
          and body["stop_reason"] == "stop_sequence" and body["stop_sequence"] == "wor", "stop sequence %r" % body)
    stopped = [e["id"] for e in envelopes(log) if e.get("type") == "generate"][-1]
    check(wait_envelope(log, lambda e: e.get("type") == "cancel" and e["id"] == stopped) != [],
          "a met stop string cancels the worker request")
    tools = [{"type": "function", "function": {"name": "get_weather", "parameters": {
        "type": "object", "properties": {"city": {"type": "string"}}}}}]
    code, body = serve.json("/v1/chat/completions", "-H", "X-VORN-Session: t1", data=chat_body(
        "weather", tools=tools, chat_template_kwargs={"enable_thinking": False}))
    choice = body["choices"][0] if code == 200 else {}
    calls = choice.get("message", {}).get("tool_calls") or []
    check(choice.get("finish_reason") == "tool_calls" and len(calls) == 1
          and calls[0]["function"]["name"] == "get_weather"
          and json.loads(calls[0]["function"]["arguments"]) == {"city": "Paris"}
          and choice["message"]["content"] == "Let me look.", "tool call %r" % body)
    # An answer with a tool call is not remembered for drafts.
    code, body = serve.json("/v1/vorn/draft", data=json.dumps({"id": "d", "session": "t1", "text": "x"}).encode())
    drafts = wait_envelope(log, lambda e: e.get("type") == "draft", timeout=2)
    check(code == 204 and [m["role"] for m in drafts[0]["messages"]] == ["user"], "tool-call answer not kept %r" % drafts)
    serve.stop()


def test_errors():
    serve, log = new_serve("--worker-env", "INFERENCE_CAPACITY=8")
    code, body = serve.json("/v1/chat/completions", data=chat_body("ctx", stream=True))
    check(code == 400 and body["error"]["code"] == "context_length_exceeded" and body["error"]["message"] ==
          "This model's maximum context length is 8 tokens. However, you requested 150 tokens (100 in the "
          "messages, 50 in the completion). Please reduce the length of the messages or completion.",
          "context error before the stream: %r %r" % (code, body))
    code, body = serve.curl("/v1/chat/completions", data=chat_body("late", stream=True))
    events = [e for e in body.decode().split("\n\n") if e]
    check(code == 200 and events[-1] == "data: [DONE]" and json.loads(events[-2][6:]) == {
        "error": {"message": "inference failed: gpu_lost", "type": "server_error", "param": None, "code": None}},
        "error inside the stream: %r" % events[-2:])
    code, body = serve.curl("/v1/messages", data=json.dumps({
        "model": "vorn", "max_tokens": 9, "stream": True, "messages": [{"role": "user", "content": "late"}]}).encode())
    check(code == 200 and body.decode().rstrip().endswith(
        'event: error\ndata: {"type":"error","error":{"type":"api_error","message":"inference failed: gpu_lost"}}'),
        "messages error inside the stream: %r" % body[-200:])
    code, body = serve.json("/v1/messages", data=json.dumps({
        "model": "vorn", "max_tokens": 9, "messages": [{"role": "user", "content": "ctx"}]}).encode())
    check(code == 400 and body["type"] == "error" and body["error"]["type"] == "invalid_request_error",
          "messages error object %r" % body)
    cases = [
        ("/v1/chat/completions", b"", 400, "messages"),
        ("/v1/chat/completions", b"[]", 400, "request body must be an object"),
        ("/v1/chat/completions/", b"{}", 404, "no route /v1/chat/completions/"),
        ("/v1/chat", b"{}", 404, "no route /v1/chat"),
        ("/v1/chat/completions", chat_body("a" * 1100), 400, "This model's maximum context length is 8 tokens. "
         "However, the request's text is"),
        ("/v1/completions", json.dumps({"prompt": "a" * 1100}).encode(), 400, "This model's maximum"),
        ("/v1/responses", json.dumps({"input": "a" * 1100}).encode(), 400, "This model's maximum"),
    ]
    for path, data, status, start in cases:
        code, body = serve.json(path, data=data)
        message = body["error"]["message"] if isinstance(body, dict) else body
        check(code == status and start in message, "%s %r: %r %r" % (path, data[:30], code, body))
    code, body = serve.json("/v1/completions", data=json.dumps({"prompt": "a" * 1100}).encode())
    check(body["error"]["param"] == "prompt", "completions text check names prompt")
    code, body = serve.json("/v1/responses", data=json.dumps({"input": "a" * 1100}).encode())
    check(body["error"]["param"] == "input", "responses text check names input")
    # An image URL's bytes do not count against the context.
    picture = {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "x" * 2000}}]}
    code, body = serve.json("/v1/chat/completions", data=json.dumps({"messages": [picture]}).encode())
    check(not (isinstance(body, dict) and body.get("error", {}).get("code") == "context_length_exceeded"),
          "url bytes skipped: %r" % body)
    code, _ = post(serve, "/v1/chat/completions", chat_body("hello"), "X-VORN-Session: " + "s" * 512)
    check(code == 200, "512-byte session accepted")
    code, body = serve.json("/v1/chat/completions", "-H", "X-VORN-Session: " + "s" * 513, data=chat_body("hello"))
    check(code == 400 and body["error"]["param"] == "X-VORN-Session", "513-byte session refused")
    check(serve.stop() == 0, "errors server stops")


def test_bad_worker_events():
    """A worker event the reply cannot write (a text completion's log-probability entry
    without its token) fails that request (500) and cancels it; the server goes on."""
    bad = [event("delta", text="a", outputTokens=1, logprobs=[{"logprob": -1.0}]),
           event("done", after=300, stopReason="stop")]
    serve, log = new_serve("--tokenizer", h.model_folder(), replies={"*": bad})
    prompt = {"model": "vorn", "prompt": "Say hi", "logprobs": 1}
    code, body = serve.json("/v1/completions", data=json.dumps(prompt).encode())
    check(code == 500 and body["error"]["type"] == "server_error", "bad logprob entry: %r %r" % (code, body))
    prompt["stream"] = True
    code, body = serve.curl("/v1/completions", data=json.dumps(prompt).encode())
    events = [e for e in body.decode().split("\n\n") if e]
    check(code == 200 and events[-1] == "data: [DONE]" and '"server_error"' in events[-2],
          "bad logprob inside a stream: %r" % events[-2:])
    last = [e["id"] for e in envelopes(log) if e.get("type") == "generate"][-1]
    cancels = wait_envelope(log, lambda e: e.get("type") == "cancel" and e["id"] == last)
    check(len(cancels) == 1, "bad event cancels its request: %r" % cancels)
    # An echoed prompt with no tokens to make needs no worker request.
    before = len(envelopes(log))
    code, body = serve.curl("/v1/completions", data=json.dumps({
        "model": "vorn", "prompt": "Say hi", "echo": True, "max_tokens": 0, "stream": True}).encode())
    events = [json.loads(e[6:]) for e in body.decode().split("\n\n") if e and e != "data: [DONE]"]
    check(code == 200 and body.endswith(b"data: [DONE]\n\n") and events[0]["choices"][0]["text"] == "Say hi"
          and events[-1]["choices"][0]["finish_reason"] == "length" and len(envelopes(log)) == before,
          "echo only: %r" % body[-400:])
    check(serve.curl("/health") == (200, b"ok"), "server alive after bad events")
    check(serve.stop() == 0, "server exits cleanly")


def read_chunked(f):
    """One HTTP/1.1 response from the file `f`: (head, list of chunk payloads), parsed by hand
    from the framing rules (hex size, CRLF, bytes, CRLF; a zero size ends it)."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = f.read(1)
        if not byte:
            raise ValueError("connection closed inside the head")
        head += byte
    chunks = []
    while True:
        size_line = f.readline()
        check(size_line.endswith(b"\r\n") and size_line[:-2] == size_line[:-2].lower().lstrip(b"0")
              or size_line == b"0\r\n", "chunk size line %r" % size_line)
        size = int(size_line[:-2], 16)
        if size == 0:
            check(f.read(2) == b"\r\n", "last chunk ends the body")
            return head.decode().lower(), chunks
        payload = f.read(size)
        check(f.read(2) == b"\r\n", "chunk of %d bytes ends with CRLF" % size)
        chunks.append(payload)


def test_wire_framing():
    """Events that reach the server together still go out one HTTP chunk each, uncompressed
    whatever the client accepts, and the connection serves the next request afterwards."""
    serve, log = new_serve()
    for accept in ("", "Accept-Encoding: gzip, br\r\n"):
        s = socket.create_connection(("127.0.0.1", serve.port))
        s.settimeout(10)
        f = s.makefile("rb")
        for text in ("burst", "hello"):
            data = chat_body(text, stream=True, chat_template_kwargs={"enable_thinking": False})
            s.sendall(("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n%sContent-Type: application/json\r\n"
                       "Content-Length: %d\r\n\r\n" % (accept, len(data))).encode() + data)
            head, chunks = read_chunked(f)
            check(head.startswith("http/1.1 200") and "content-encoding" not in head, "stream head %r" % head)
            events = [c for c in chunks if c.startswith(b"data: ") and c.endswith(b"\n\n") and c.count(b"\n\n") == 1]
            check(len(events) == len(chunks), "one event per chunk (%s, %r): %r" % (text, accept, chunks[:3]))
            texts = []
            sent = b"".join(chunks).split(b"\n\n")
            for piece in sent[:-2]:
                for choice in json.loads(piece[6:])["choices"]:
                    texts.append(choice["delta"].get("content", ""))
            expected = ["w%d" % i for i in range(40)] if text == "burst" else ["Hello", " world"]
            check(sent[-2:] == [b"data: [DONE]", b""] and "".join(texts) == "".join(expected)
                  and len(chunks) == len(expected) + 3, "%s stream over one connection (%r): %r" % (text, accept, texts))
        s.close()
    check(serve.stop() == 0, "framing server stops")


def stream_texts(chunks):
    """The content texts of a chat stream's chunks, after checking that every chunk is one
    event and the stream ends with [DONE]."""
    check(all(c.startswith(b"data: ") and c.endswith(b"\n\n") and c.count(b"\n\n") == 1 for c in chunks),
          "one event per chunk: %r" % chunks[:3])
    check(chunks and chunks[-1] == b"data: [DONE]\n\n", "stream ends with [DONE]: %r" % chunks[-2:])
    texts = []
    for chunk in chunks[:-1]:
        for choice in json.loads(chunk[6:]).get("choices", []):
            texts.append(choice["delta"].get("content") or "")
    return "".join(texts)


def test_streams_written_together():
    """Many streams at once each get exactly their own events in order; a client that reads
    slowly through a small receive buffer still gets every byte; and a stream whose worker
    falls silent past the event time-out ends with the time-out error, [DONE] and a cancel."""
    streams = 40
    replies = {"m%d" % k: [event("delta", after=1, text="m%d-%d " % (k, i), outputTokens=i + 1) for i in range(60)]
               + [event("done", stopReason="stop")] for k in range(streams)}
    big = [event("delta", text=chr(ord("a") + i) * 30000, outputTokens=i + 1) for i in range(20)]
    replies["big"] = big + [event("done", stopReason="stop")]
    replies["quiet"] = [event("delta", text="q", outputTokens=1), {"hold": True}]
    log = tempfile.NamedTemporaryFile(delete=False, suffix=".log").name
    with tempfile.NamedTemporaryFile("w", delete=False, suffix=".json") as f:
        json.dump(script(log, replies=replies), f)
    serve = h.Serve({}, env={"VORN_FAKE_SCRIPT": f.name})
    serve.wait_for("openai_api_ready")
    off = {"chat_template_kwargs": {"enable_thinking": False}}
    sockets = [open_request(serve.port, "/v1/chat/completions", chat_body("m%d" % k, stream=True, **off))
               for k in range(streams)]
    for k, s in enumerate(sockets):
        s.settimeout(20)
        head, chunks = read_chunked(s.makefile("rb"))
        expected = "".join("m%d-%d " % (k, i) for i in range(60))
        check(head.startswith("http/1.1 200") and stream_texts(chunks) == expected, "stream %d intact" % k)
        s.close()
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.connect(("127.0.0.1", serve.port))
    data = chat_body("big", stream=True, **off)
    slow.sendall(("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: %d\r\n\r\n" % len(data)).encode() + data)
    slow.settimeout(20)
    time.sleep(0.5)  # the server's writes find the buffer full first

    class Slow:
        def __init__(self, s):
            self.s, self.held = s, b""

        def fill(self, n):
            while len(self.held) < n:
                piece = self.s.recv(4096)
                if not piece:
                    break
                self.held += piece
                time.sleep(0.001)

        def read(self, n):
            self.fill(n)
            out, self.held = self.held[:n], self.held[n:]
            return out

        def readline(self):
            while b"\n" not in self.held:
                before = len(self.held)
                self.fill(before + 1)
                if len(self.held) == before:
                    break
            end = self.held.find(b"\n") + 1 or len(self.held)
            out, self.held = self.held[:end], self.held[end:]
            return out

    head, chunks = read_chunked(Slow(slow))
    expected = "".join(chr(ord("a") + i) * 30000 for i in range(20))
    check(stream_texts(chunks) == expected, "a slow reader gets all %d bytes" % len(expected))
    slow.close()
    check(serve.stop() == 0, "streams server stops")
    # The time-out has a server of its own: under a slow build the streams above could reach it.
    serve = h.Serve({}, "--event-timeout", "1", env={"VORN_FAKE_SCRIPT": f.name})
    serve.wait_for("openai_api_ready")
    code, body = serve.curl("/v1/chat/completions", data=chat_body("quiet", stream=True, **off))
    events = [e for e in body.decode().split("\n\n") if e]
    check(code == 200 and events[-1] == "data: [DONE]" and json.loads(events[-2][6:])["error"]["message"]
          == "timed out waiting for the worker", "a silent worker ends the stream: %r" % events[-2:])
    quiet = [e["id"] for e in envelopes(log) if e.get("type") == "generate" and e["messages"][-1]["content"] == "quiet"]
    cancels = wait_envelope(log, lambda e: e.get("type") == "cancel" and e["id"] in quiet)
    check(len(quiet) == 1 and len(cancels) == 1, "the silent request is cancelled: %r" % cancels)
    metrics = serve.curl("/metrics")[1].decode()
    check("vorn:num_requests_running 0" in metrics, "nothing left running after the time-out")
    check(serve.stop() == 0, "time-out server stops")
    os.unlink(f.name)


def open_request(port, path, data):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % (path, len(data))).encode() + data)
    return s


def test_disconnects():
    serve, log = new_serve()
    # During a stream: the first chunk arrives, then the client leaves.
    s = open_request(serve.port, "/v1/chat/completions", chat_body("hold", stream=True, n=2))
    s.settimeout(5)
    got = b""
    while b"data:" not in got:
        got += s.recv(65536)
    s.close()
    ids = [e["id"] for e in envelopes(log) if e.get("type") == "generate"]
    cancels = wait_envelope(log, lambda e: e.get("type") == "cancel" and e["id"] in ids)
    time.sleep(0.3)
    cancels = [e["id"] for e in envelopes(log) if e.get("type") == "cancel"]
    check(sorted(cancels) == sorted(ids) and len(ids) == 2, "stream disconnect cancels %r of %r" % (cancels, ids))
    # During a non-streamed wait, before any token.
    s = open_request(serve.port, "/v1/messages", json.dumps({
        "model": "vorn", "max_tokens": 9, "messages": [{"role": "user", "content": "holdfirst"}]}).encode())
    wait_envelope(log, lambda e: e.get("type") == "generate" and e["id"] not in ids)
    s.shutdown(socket.SHUT_RDWR)
    s.close()
    new = [e["id"] for e in envelopes(log) if e.get("type") == "generate" and e["id"] not in ids]
    found = wait_envelope(log, lambda e: e.get("type") == "cancel" and e["id"] in new)
    check(len(new) == 1 and len(found) == 1, "non-streamed disconnect cancels: %r" % found)
    metrics = serve.curl("/metrics")[1].decode()
    check("vorn:num_requests_running 0" in metrics, "nothing left running")
    check(serve.stop() == 0, "disconnect server stops")


def test_client_that_stops_reading():
    """A client that stops reading a stream while the worker still generates: once the socket
    takes nothing for the write time-out (5 s), the stream ends and the worker's request is
    cancelled, and the server goes on serving."""
    flood = [event("delta", text="y" * 60000, outputTokens=i + 1) for i in range(150)] + [{"hold": True}]
    log = tempfile.NamedTemporaryFile(delete=False, suffix=".log").name
    with tempfile.NamedTemporaryFile("w", delete=False, suffix=".json") as f:
        json.dump(script(log, replies={"*": flood}), f)  # too large for the environment
    serve = h.Serve({}, env={"VORN_FAKE_SCRIPT": f.name})
    serve.wait_for("openai_api_ready")
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", serve.port))
    data = chat_body("flood", stream=True)
    s.sendall(("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n" % len(data)).encode() + data)
    ids = [e["id"] for e in wait_envelope(log, lambda e: e.get("type") == "generate")]
    cancels = wait_envelope(log, lambda e: e.get("type") == "cancel", timeout=30)
    check(len(ids) == 1 and [e["id"] for e in cancels] == ids, "a stalled reader's request cancelled: %r" % cancels)
    metrics = serve.curl("/metrics")[1].decode()
    check("vorn:request_cancelled_total 1" in metrics and "vorn:num_requests_running 0" in metrics,
          "stalled reader counted as cancelled")
    s.close()
    check(serve.stop() == 0, "stalled-reader server stops")
    os.unlink(f.name)


def test_leaving_while_messages_are_counted():
    """A client that leaves while the worker renders its messages: the tokenize request is
    cancelled in the worker, nothing stays running, the worker's late reply is dropped, and no
    answer is written."""
    serve, log = new_serve("--log-requests", holdTokenize=True)
    messages = [{"role": "user", "content": "hi"}]
    for path, body in (("/v1/messages/count_tokens", {"model": "vorn", "messages": messages}),
                       ("/tokenize", {"messages": messages})):
        before = {e["id"] for e in envelopes(log) if e.get("type") == "tokenize"}
        s = open_request(serve.port, path, json.dumps(body).encode())
        sent = wait_envelope(log, lambda e: e.get("type") == "tokenize" and e["id"] not in before)
        s.shutdown(socket.SHUT_RDWR)
        s.close()
        ids = [e["id"] for e in sent]
        cancels = wait_envelope(log, lambda e: e.get("type") == "cancel" and e["id"] in ids)
        check(len(ids) == 1 and len(cancels) == 1, "%s: the rendering is cancelled: %r %r" % (path, ids, cancels))
        deadline = time.time() + 5
        while time.time() < deadline and not [l for l in serve.lines() if l.get("path") == path]:
            time.sleep(0.02)
        logged = [l for l in serve.lines() if l.get("path") == path]
        check(len(logged) == 1 and logged[0].get("status") == 499, "%s: logged as left: %r" % (path, logged))
    metrics = serve.curl("/metrics")[1].decode()
    check("vorn:num_requests_running 0" in metrics, "nothing left running after leaving counts")
    # The request log gives a stream, whose status is not known when it is logged, and the
    # metrics text status -1; a plain answer its status.
    code, streamed = post(serve, "/v1/chat/completions", chat_body("hello", stream=True))
    check(code == 200 and streamed.endswith(b"data: [DONE]\n\n"), "a stream beside the counts: %r" % streamed[-40:])
    post(serve, "/v1/chat/completions", chat_body("hello"))
    logged = [(l.get("path"), l.get("status")) for l in serve.lines() if "http" in l][-4:]
    check(logged == [("/tokenize", 499), ("/metrics", -1), ("/v1/chat/completions", -1),
                     ("/v1/chat/completions", 200)], "request log statuses: %r" % logged)
    # A client that left got no error reply, so nothing failed (as for a generation it leaves).
    check("vorn:request_failure_total 0" in metrics, "leaving is no failure: %r" %
          [l for l in metrics.splitlines() if "failure" in l])
    code, _ = serve.json("/v1/models")
    check(code == 200, "the server still answers")
    check(serve.stop() == 0, "counting server stops")


def test_drafts_and_tokens():
    serve, log = new_serve()
    code, _ = post(serve, "/v1/chat/completions", chat_body("hello", chat_template_kwargs={"enable_thinking": False}),
                   "X-VORN-Session: s1")
    check(code == 200, "chat with a session")
    code, body = serve.curl("/v1/vorn/draft", data=json.dumps({"id": "d1", "session": "s1", "text": "more"}).encode())
    check((code, body) == (204, b""), "draft started: %r" % ((code, body),))
    drafts = wait_envelope(log, lambda e: e.get("type") == "draft")
    check(len(drafts) == 1 and [(m["role"], m["content"]) for m in drafts[0]["messages"]] ==
          [("user", "hello"), ("assistant", "Hello world"), ("user", "more")] and drafts[0]["sessionId"] == "s1",
          "draft envelope %r" % drafts)
    for data, status, message in (
            ({"session": "s1", "text": "x"}, 400, "a draft needs an id"),
            ({"id": "d2", "session": "s1", "text": 5}, 400, "a draft needs text"),
            ({"id": "d2", "session": "a.b", "text": "x"}, 404, "nothing is known to extend")):
        code, body = serve.json("/v1/vorn/draft", data=json.dumps(data).encode())
        check(code == status and body["error"]["message"] == message, "draft %r: %r" % (data, body))
    check(serve.curl("/v1/vorn/draft/cancel", data=b'{"id": "nothing"}') == (204, b""), "cancel unknown draft")
    # A completed stream is remembered too; two choices are not.
    post(serve, "/v1/chat/completions", chat_body("hello", stream=True, chat_template_kwargs={"enable_thinking": False}),
         "X-VORN-Session: s2")
    post(serve, "/v1/chat/completions", chat_body("hello", n=2), "X-VORN-Session: s3")
    for session, roles in (("s2", ["user", "assistant", "user"]), ("s3", ["user"])):
        code, _ = serve.curl("/v1/vorn/draft", data=json.dumps({"id": "e" + session, "session": session,
                                                                  "text": "t"}).encode())
        sent = wait_envelope(log, lambda e: e.get("type") == "draft" and e["id"] == "e" + session)
        check(code == 204 and sent and [m["role"] for m in sent[0]["messages"]] == roles,
              "draft of %s: %r" % (session, sent))
    # Messages are rendered by the worker: its ids come back.
    code, body = serve.json("/tokenize", data=json.dumps({"messages": [{"role": "user", "content": "hi"}]}).encode())
    check(code == 200 and body == {"count": 3, "max_model_len": 131328, "tokens": [11, 12, 13]},
          "tokenize messages %r" % body)
    rendered = wait_envelope(log, lambda e: e.get("type") == "tokenize")
    check(len(rendered) == 1 and rendered[0]["messages"] == [{"role": "user", "content": "hi"}],
          "tokenize envelope %r" % rendered)
    code, body = serve.json("/tokenize", data=json.dumps({"messages": [], "add_generation_prompt": False}).encode())
    check(code == 400 and body["error"]["param"] == "add_generation_prompt", "no generation prompt refused")
    code, body = serve.json("/v1/messages/count_tokens", data=json.dumps({
        "model": "vorn", "messages": [{"role": "user", "content": "hi"}]}).encode())
    check(code == 200 and body == {"input_tokens": 3, "context_management": {"original_input_tokens": 3}},
          "count tokens %r" % body)
    check(serve.stop() == 0, "drafts server stops")
    plain, _ = new_serve(ready={"slots": 1})
    code, body = plain.json("/tokenize", data=json.dumps({"messages": []}).encode())
    check(code == 400 and body["error"]["message"] == "tokenize messages is not supported by this worker",
          "worker without tokenize %r" % body)
    plain.stop()


def test_stored_responses_belong_to_their_key():
    serve, log = new_serve("--api-key", "k1", "k2")
    one, two = "Authorization: Bearer k1", "x-api-key: k2"
    code, body = serve.json("/v1/responses", "-H", one, data=json.dumps({"input": "hello"}).encode())
    check(code == 200 and body["status"] == "completed", "response made %r" % body)
    rid = body["id"]
    code, other = serve.json("/v1/responses/" + rid, "-H", two)
    check(code == 404 and other["error"]["message"] == "Response with id '%s' not found." % rid,
          "another key does not see it %r" % other)
    code, mine = serve.json("/v1/responses/" + rid, "-H", one)
    check(code == 200 and mine == body, "its own key reads it back")
    code, refused = serve.json("/v1/responses", "-H", two, data=json.dumps(
        {"input": "hello", "previous_response_id": rid}).encode())
    check(code == 404, "another key cannot continue it %r" % refused)
    code, gone = serve.json("/v1/responses/" + rid, "-H", two, "-X", "DELETE")
    check(code == 404 and gone["error"]["message"] == "no stored response at /v1/responses/" + rid,
          "another key cannot delete it %r" % gone)
    code, gone = serve.json("/v1/responses/" + rid, "-H", one, "-X", "DELETE")
    check(code == 200 and gone == {"id": rid, "object": "response", "deleted": True}, "deleted %r" % gone)
    check(serve.json("/v1/responses/" + rid, "-H", one)[0] == 404, "deleted is gone")
    code, body = serve.json("/v1/responses", "-H", one, data=json.dumps({"input": "hello", "store": False}).encode())
    check(serve.json("/v1/responses/" + body["id"], "-H", one)[0] == 404, "store false keeps nothing")
    serve.stop()


def test_sdks():
    folder = h.model_folder()
    serve, log = new_serve("--api-key", "k1", "--tokenizer", folder)
    result = subprocess.run([NODE, os.path.join(os.path.dirname(os.path.abspath(__file__)), "generation_sdk.mjs"),
                             str(serve.port)], capture_output=True, timeout=120)
    if result.returncode != 0:
        check(False, "sdk client failed: %s" % result.stderr.decode()[-3000:])
        serve.stop()
        return
    seen = json.loads(result.stdout)
    hello = "</think>Hello world"  # thinking on and no reasoning parser: the raw closing tag stays
    check(seen["chat"]["content"] == hello and seen["chat"]["finish"] == "stop"
          and seen["chat"]["usage"]["total_tokens"] == 7, "sdk chat %r" % seen["chat"])
    check(seen["chatStream"] == {"content": hello, "finish": "stop"}, "sdk chat stream %r" % seen["chatStream"])
    check(seen["completion"] == {"text": "Hello world", "finish": "stop"}, "sdk completion %r" % seen["completion"])
    check(seen["completionStream"] == "Hello world", "sdk completion stream %r" % seen["completionStream"])
    check(seen["response"]["status"] == "completed" and seen["response"]["text"].endswith("Hello world"),
          "sdk response %r" % seen["response"])
    check(seen["responseStream"] == seen["response"], "sdk response stream %r" % seen["responseStream"])
    check(seen["retrieved"] is True, "stored response read back")
    check(seen["followUp"].endswith("Hello world"), "previous_response_id continues")
    check(seen["retrieveDeleted"] and seen["retrieveDeleted"]["status"] == 404, "deleted is gone %r" % seen["retrieveDeleted"])
    check(seen["message"]["text"].endswith("Hello world") and seen["message"]["stop"] == "end_turn"
          and seen["message"]["usage"]["input_tokens"] == 5, "sdk message %r" % seen["message"])
    check(seen["messageStream"] == {"text": seen["message"]["text"], "stop": "end_turn"},
          "sdk message stream %r" % seen["messageStream"])
    check(seen["countTokens"]["input_tokens"] == 3, "sdk count tokens %r" % seen["countTokens"])
    e = seen["chatContextError"]
    check(e and e["status"] == 400 and e["code"] == "context_length_exceeded", "sdk context error %r" % e)
    e = seen["chatLateError"]
    check(e and "inference failed: gpu_lost" in e["message"], "sdk error inside a chat stream %r" % e)
    e = seen["messagesContextError"]
    check(e and e["status"] == 400 and e["name"] == "BadRequestError", "sdk messages error %r" % e)
    e = seen["messagesLateError"]
    check(e and "inference failed: gpu_lost" in e["message"], "sdk error inside a messages stream %r" % e)
    e = seen["responsesLateError"]
    check(e is not None, "sdk error inside a responses stream %r" % e)
    e = seen["unknownResponse"]
    check(e and e["status"] == 404, "unknown response %r" % e)
    check(serve.stop() == 0, "sdk server stops")


def test_sdk_error_classes():
    """Each refusal reaches the SDKs as the error class of its status, with its type and param."""
    replies = dict(script("")["replies"], fail=[event("error", error="gpu_lost")], die=[{"exit": 3}])
    serve, log = new_serve("--api-key", "k1", replies=replies)
    result = subprocess.run([NODE, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sdk_errors.mjs"),
                             str(serve.port)], capture_output=True, timeout=120)
    if result.returncode != 0:
        check(False, "sdk error client failed: %s" % result.stderr.decode()[-3000:])
        serve.stop()
        return
    seen = json.loads(result.stdout)
    bad, server = "invalid_request_error", "server_error"
    expected = {
        "openaiParam": (400, "BadRequestError", bad, "min_tokens"),
        "openaiCompletionParam": (400, "BadRequestError", bad, "n"),
        "openaiKey": (401, "AuthenticationError", "authentication_error", None),
        "openaiMissing": (404, "NotFoundError", bad, None),
        "openaiWorker": (500, "InternalServerError", server, None),
        "anthropicParam": (400, "BadRequestError", bad, None),
        "anthropicKey": (401, "AuthenticationError", "authentication_error", None),
        "anthropicMissing": (404, "NotFoundError", bad, None),
        "anthropicWorker": (500, "InternalServerError", "api_error", None),
        "openaiExited": (503, "InternalServerError", server, None),
        "anthropicRefused": (503, "ServiceUnavailableError", "overloaded_error", None),
        "openaiRefused": (503, "InternalServerError", server, None),
    }
    for name, (status, kind, error_type, param) in expected.items():
        e = seen.get(name) or {}
        check(e.get("status") == status and e.get("name") == kind and e.get("param") == param
              and (error_type is None or e.get("type") == error_type) and e.get("message"),
              "%s: %r" % (name, e))
    check(seen["openaiExited"]["code"] == "worker_exited" and seen["openaiKey"]["message"] == "invalid API key",
          "codes and messages: %r" % seen)
    serve.stop()


def main():
    for test in (test_goldens, test_wire_framing, test_stops_and_tool_calls, test_errors, test_bad_worker_events, test_disconnects, test_client_that_stops_reading,
                 test_streams_written_together,
                 test_leaving_while_messages_are_counted,
                 test_drafts_and_tokens,
                 test_stored_responses_belong_to_their_key, test_sdks,
                 test_sdk_error_classes):
        print("--", test.__name__, file=sys.stderr)
        test()
    if h.FAILURES:
        print("%d failures" % len(h.FAILURES), file=sys.stderr)
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
