"""A test stand-in for the maker's site: files over HTTP and HTTPS, per-path knobs that make
answers slow, cut, wrong or refused, scripted answers of the account API, and a log of every
request (method, path, Range, Authorization, peer).

    testsite.py --root DIR [--bind ADDR] [--cert PEM --key PEM]

Prints one JSON line when ready: {"http": PORT, "https": PORT or null}. Both servers share
the knobs, the scripts and the log. Control, on either server:

    POST /_control/knobs    {"path": P, "knobs": {...}}     knobs of one path (replaces them)
    POST /_control/script   {"path": P, "answers": [...]}   answers in turn; the last repeats
    POST /_control/reset                                    forget knobs, scripts and the log
    GET  /_control/log                                      the request log as JSON

Knobs: "delay" seconds before answering; "throttle" bytes per second; "status" S for the
first "times" requests (all of them without "times"); "ignore_range"; "wrong_range" (the
Content-Range start one byte off); "cut" N bytes then close (only the first "cut_times" requests when given); "redirect" a Location for 302; "no_length" to answer without a Content-Length (the connection's end ends the body);
"body" the text to serve instead of a file; "cf_ray" a header value; "loc" the location
/cdn-cgi/trace reports; "require_token" a bearer that must come, else 401; "drop" N: the
first N requests get their connection closed without an answer.
A scripted answer is {"status": S, "body": JSON or "text": TEXT, "expect_token": T?}.
"""
import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
from urllib.parse import urlsplit

STATE_LOCK = threading.Lock()
KNOBS = {}
SCRIPTS = {}
LOG = []
COUNTS = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def _record(self, path):
        with STATE_LOCK:
            LOG.append({
                "method": self.command,
                "path": path,
                "range": self.headers.get("Range"),
                "authorization": self.headers.get("Authorization"),
                "peer": self.client_address[0],
                "peer_port": self.client_address[1],
                "port": self.server.server_address[1],
                "tls": isinstance(self.connection, ssl.SSLSocket),
                "connection": id(self.connection),
            })
            COUNTS[path] = COUNTS.get(path, 0) + 1
            return COUNTS[path]

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, data, headers=(), content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _json(self, status, value):
        self._send(status, json.dumps(value).encode(), content_type="application/json")

    def do_POST(self):
        self._dispatch()

    def do_GET(self):
        self._dispatch()

    def _dispatch(self):
        path = urlsplit(self.path).path
        if path.startswith("/_control/"):
            return self._control(path)
        count = self._record(path)
        body = self._body()
        with STATE_LOCK:
            knobs = dict(KNOBS.get(path, {}))
            script = SCRIPTS.get(path)
        if knobs.get("delay"):
            time.sleep(float(knobs["delay"]))
        if count <= knobs.get("drop", 0):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if "status" in knobs and count <= knobs.get("times", 1 << 62):
            return self._send(int(knobs["status"]), b"refused\n", content_type="text/plain")
        if "redirect" in knobs:
            return self._send(302, b"", [("Location", knobs["redirect"])])
        token = knobs.get("require_token")
        if token is not None and self.headers.get("Authorization") != "Bearer " + token:
            return self._send(401, b"no\n", content_type="text/plain")
        if script is not None:
            return self._scripted(path, script, body)
        if path == "/cdn-cgi/trace":
            text = "fl=1\nh=test\nloc=%s\n" % knobs.get("loc", "DE")
            return self._send(200, text.encode(), content_type="text/plain")
        self._file(path, knobs, count)

    def _scripted(self, path, script, body):
        with STATE_LOCK:
            answer = script[0] if len(script) == 1 else script.pop(0)
        expect = answer.get("expect_token")
        if expect is not None and self.headers.get("Authorization") != "Bearer " + expect:
            return self._json(401, {"error": "unauthorized"})
        if "text" in answer:
            return self._send(answer["status"], answer["text"].encode(), content_type="text/plain")
        self._json(answer["status"], answer.get("body"))

    def _file(self, path, knobs, count=0):
        if "body" in knobs:
            data = knobs["body"].encode()
        else:
            full = os.path.normpath(os.path.join(self.root, path.lstrip("/")))
            if not full.startswith(os.path.abspath(self.root)) or not os.path.isfile(full):
                return self._send(404, b"not found\n", content_type="text/plain")
            with open(full, "rb") as f:
                data = f.read()
        status, start, headers = 200, 0, []
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and not knobs.get("ignore_range"):
            first, _, last = rng[6:].partition("-")
            start = int(first)
            end = min(int(last), len(data) - 1) if last else len(data) - 1
            if start >= len(data):
                return self._send(416, b"", [("Content-Range", "bytes */%d" % len(data))])
            shown = start + 1 if knobs.get("wrong_range") else start
            headers.append(("Content-Range", "bytes %d-%d/%d" % (shown, end, len(data))))
            data = data[start:end + 1]
            status = 206
        if "cf_ray" in knobs:
            headers.append(("cf-ray", knobs["cf_ray"]))
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if knobs.get("no_length"):
            # The end of the connection is the end of the body.
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        cut = knobs.get("cut")
        if cut is not None and count > knobs.get("cut_times", 1 << 62):
            cut = None
        if cut is not None:
            self.wfile.write(data[:int(cut)])
            self.wfile.flush()
            self.close_connection = True
            return
        rate = knobs.get("throttle")
        if rate:
            step = max(1, int(rate) // 10)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(step / float(rate))
            return
        self.wfile.write(data)

    def _control(self, path):
        body = self._body()
        value = json.loads(body) if body else None
        with STATE_LOCK:
            if path == "/_control/knobs":
                KNOBS[value["path"]] = value["knobs"]
                COUNTS.pop(value["path"], None)
            elif path == "/_control/script":
                SCRIPTS[value["path"]] = list(value["answers"])
            elif path == "/_control/reset":
                KNOBS.clear()
                SCRIPTS.clear()
                LOG.clear()
                COUNTS.clear()
            elif path == "/_control/log":
                return self._json(200, list(LOG))
            else:
                return self._send(404, b"")
        self._json(200, {"ok": True})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that hang up early (cut bodies, refused handshakes) are part of the tests.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, OSError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    Handler.root = os.path.abspath(args.root)
    if ":" in args.bind:
        Server.address_family = __import__("socket").AF_INET6
    plain = Server((args.bind, args.http_port), Handler)
    servers = [plain]
    secure_port = None
    if args.cert:
        secure = Server((args.bind, args.https_port), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
        secure_port = secure.server_address[1]
        servers.append(secure)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({"http": plain.server_address[1], "https": secure_port}), flush=True)
    try:
        sys.stdin.read()  # runs until its input closes
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
