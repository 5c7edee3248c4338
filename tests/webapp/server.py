#!/usr/bin/env python3
"""The test web application: a stand-in for the Tolvek web app and its desktop API.

Python 3 standard library only. Run:

    server.py --port 0 --record requests.jsonl [--config config.json]
              [--state state.json] [--session VALUE] [--host 127.0.0.1]
              [--tls-cert cert.pem --tls-key key.pem]

It prints "ready <port>" on standard output once it listens (port 0 takes a
free one). With --tls-cert and --tls-key it speaks HTTPS with that
certificate, to play another host (a sign-in page) that the program reaches
only over https.

What it serves
--------------
GET of any page path ("/", "/page", "/?hotkeys=1", ...): an HTML page titled
"Tolvek test app" whose background fills the viewport with one solid colour
(default #3C8D5A) and whose heading "Tolvek test app" is drawn in white.
The page sets the cookie

    tolvek_session=<value>; Path=/; HttpOnly; SameSite=Lax

whenever the request does not already carry that exact value, and the cookie
"tolvek_theme=<value>; Path=/; SameSite=Lax" in the same way when a theme is
configured. The session value is the config's "session", else --session,
else a random value drawn once per server run.

Desktop API and downloads (the built-in answers, used when no queued answer
is waiting for the route):

    GET  /api/desktop/hotkeys        200, the config's "hotkeys" JSON
                                     (default {"toggleMain":"Ctrl+Alt+K","toggleMainEnabled":true})
    POST /api/desktop/hotkeys        200 {}
    GET  /api/reminders/due          200 {"reminders":[]}
    POST /api/reminders/ack          200 {}
    POST /api/desktop/notifications  200 {}
    GET  /downloads/latest.json      200, the config's "manifest" JSON; 404 when not configured
    GET  /downloads/<name>           200, the bytes of the file the config's "files" maps the
                                     path to; 404 otherwise
    /favicon.ico, any other /api/... or /downloads/... path, any other method: 404 {}

Config file (--config, JSON, read again on every request, so a test changes
answers while the server runs; write it by rename so that no request reads
half a file; a missing file means all defaults, an unreadable one keeps the
last good config):

    {
      "session": "abc",            the session cookie's value; null: set no session cookie
      "theme": "dark",             the tolvek_theme cookie's value; absent or null: none
      "colour": "#3C8D5A",         the page's background colour
      "page_html": "<a ...>",      extra HTML put into the page's body
      "hotkeys": {...},            the JSON that GET /api/desktop/hotkeys answers
      "manifest": {...},           the JSON that GET /downloads/latest.json answers
      "files": {"/downloads/x": "/abs/path"},
      "queues": {                  queued answers per route, "METHOD /path" (no query)
        "GET /api/reminders/due": [answer, answer, ...],
        "POST /api/reminders/ack": [{"status": 500, "times": 2}]
      }
    }

A queued answer is an object:

    "status": 200                  HTTP status (default 200)
    "json": <any JSON>             body, written compactly, Content-Type application/json
    "text": "..."                  body, Content-Type text/plain; charset=utf-8
    "html": "..."                  body, Content-Type text/html; charset=utf-8
    "file": "/abs/path"            body from a file, Content-Type application/octet-stream
    "content_type": "..."          overrides the Content-Type
    "headers": [["Name", "v"]]     extra response headers
    "declared_length": 123         the Content-Length sent (the body is sent as it is and
                                   the connection closed): a download that says it is larger
    "delay_ms": 0                  wait before answering
    "drop": true                   close the connection without any answer
    "times": 1                     how many requests this entry answers

Without "json", "text", "html" or "file" the body is "{}" (application/json).
Each request of a route takes the next queued answer; once the queue is used
up, the route gives its built-in answer again. A route's queue starts from
its beginning whenever its JSON value in the config changes; what has been
used is kept in --state (if given), so a restarted server goes on where the
previous one stopped.

Record file (--record): one JSON object per line per request, appended
before the answer is sent:

    {"time": 1700000000.123, "method": "GET", "path": "/api/reminders/due",
     "query": "a=1", "headers": [["Host", "127.0.0.1:41234"], ...],
     "body": "...", "status": 200}

"headers" keeps the order and repetitions of the request; "body" is the
request body decoded as UTF-8 (invalid bytes replaced).
"""

import argparse
import hashlib
import ssl
import html
import json
import os
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

DEFAULT_HOTKEYS = {"toggleMain": "Ctrl+Alt+K", "toggleMainEnabled": True}
DEFAULT_COLOUR = "#3C8D5A"
PAGE_TITLE = "Tolvek test app"


class AppState:
    """What the handler threads share: the last good config, queue positions, the record file."""

    def __init__(self, config_path, record_path, state_path, session):
        self.config_path = config_path
        self.record_path = record_path
        self.state_path = state_path
        self.session = session
        self.lock = threading.Lock()
        self.last_config = {}
        self.queue_state = self._load_queue_state()

    def _load_queue_state(self):
        if not self.state_path:
            return {}
        try:
            with open(self.state_path, encoding="utf-8") as f:
                value = json.load(f)
            return value if isinstance(value, dict) else {}
        except (OSError, ValueError):
            return {}

    def _save_queue_state(self):
        if not self.state_path:
            return
        tmp = self.state_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.queue_state, f)
        os.replace(tmp, self.state_path)

    def config(self):
        if not self.config_path:
            return {}
        try:
            with open(self.config_path, encoding="utf-8") as f:
                value = json.load(f)
            if not isinstance(value, dict):
                raise ValueError("the config is not a JSON object")
        except FileNotFoundError:
            value = {}
        except (OSError, ValueError) as error:
            print(f"webapp: config not read, keeping the last one: {error}", file=sys.stderr)
            with self.lock:
                return self.last_config
        with self.lock:
            self.last_config = value
        return value

    def session_value(self, config):
        if "session" in config:
            return config["session"]
        return self.session

    def next_queued(self, config, route):
        """The next queued answer of the route, or None when its queue is used up."""
        queues = config.get("queues") or {}
        queue = queues.get(route)
        if not isinstance(queue, list) or not queue:
            return None
        key = hashlib.sha256(json.dumps(queue, sort_keys=True).encode()).hexdigest()
        with self.lock:
            entry = self.queue_state.get(route)
            if not isinstance(entry, dict) or entry.get("key") != key:
                entry = {"key": key, "used": 0}
            used = entry["used"]
            position = 0
            chosen = None
            for answer in queue:
                times = answer.get("times", 1) if isinstance(answer, dict) else 1
                if used < position + times:
                    chosen = answer
                    break
                position += times
            if chosen is None:
                return None
            entry["used"] = used + 1
            self.queue_state[route] = entry
            self._save_queue_state()
        return chosen if isinstance(chosen, dict) else {"json": chosen}

    def record(self, entry):
        if not self.record_path:
            return
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(line)


def page_html(config, path):
    colour = config.get("colour") or DEFAULT_COLOUR
    extra = config.get("page_html") or ""
    return (
        "<!doctype html>\n"
        '<html lang="en"><head><meta charset="utf-8">'
        f"<title>{PAGE_TITLE}</title>"
        "<style>html,body{height:100%;margin:0}"
        f"body{{background:{colour};color:#FFFFFF;font:28px sans-serif;"
        "display:flex;flex-direction:column;align-items:center;justify-content:center}"
        "a{color:#FFFFFF}</style></head>"
        f"<body><h1>{PAGE_TITLE}</h1><p>{html.escape(path)}</p>{extra}</body></html>\n"
    )


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TolvekTestApp/1"
    app: AppState = None  # set by main

    def log_message(self, format, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        body = self._read_body()
        parts = urlsplit(self.path)
        path = parts.path or "/"
        config = self.app.config()
        route = f"{self.command} {path}"

        answer = self.app.next_queued(config, route)
        if answer is None:
            answer = self._builtin_answer(config, path)

        status = int(answer.get("status", 200))
        self.app.record(
            {
                "time": time.time(),
                "method": self.command,
                "path": path,
                "query": parts.query,
                "headers": [[name, value] for name, value in self.headers.items()],
                "body": body.decode("utf-8", errors="replace"),
                "status": None if answer.get("drop") else status,
            }
        )

        delay = answer.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if answer.get("drop"):
            self.close_connection = True
            return

        content_type = "application/json"
        if "json" in answer:
            payload = json.dumps(answer["json"], separators=(",", ":"), ensure_ascii=False).encode()
        elif "text" in answer:
            payload = str(answer["text"]).encode()
            content_type = "text/plain; charset=utf-8"
        elif "html" in answer:
            payload = answer["html"].encode()
            content_type = "text/html; charset=utf-8"
        elif "file" in answer:
            try:
                with open(answer["file"], "rb") as f:
                    payload = f.read()
                content_type = "application/octet-stream"
            except OSError as error:
                status, payload = 500, json.dumps({"error": str(error)}).encode()
        else:
            payload = b"{}"
        content_type = answer.get("content_type", content_type)

        self.send_response(status)
        self.send_header("Content-Type", content_type)
        declared = answer.get("declared_length")
        self.send_header("Content-Length", str(len(payload) if declared is None else int(declared)))
        if declared is not None:
            self.close_connection = True
        self.send_header("Cache-Control", "no-store")
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    def _cookie_header_has(self, name, value):
        for header in self.headers.get_all("Cookie") or []:
            for pair in header.split(";"):
                key, _, val = pair.strip().partition("=")
                if key == name and val == value:
                    return True
        return False

    def _builtin_answer(self, config, path):
        method = self.command
        if path.startswith("/api/"):
            if method == "GET" and path == "/api/desktop/hotkeys":
                return {"json": config.get("hotkeys", DEFAULT_HOTKEYS)}
            if method == "GET" and path == "/api/reminders/due":
                return {"json": {"reminders": []}}
            if method == "POST" and path in (
                "/api/desktop/hotkeys",
                "/api/reminders/ack",
                "/api/desktop/notifications",
            ):
                return {"json": {}}
            return {"status": 404}
        if path.startswith("/downloads/"):
            if method != "GET":
                return {"status": 404}
            if path == "/downloads/latest.json" and "manifest" in config:
                return {"json": config["manifest"]}
            files = config.get("files") or {}
            if path in files:
                return {"file": files[path]}
            return {"status": 404}
        if method not in ("GET", "HEAD") or path == "/favicon.ico":
            return {"status": 404}

        headers = []
        session = self.app.session_value(config)
        if session is not None and not self._cookie_header_has("tolvek_session", session):
            headers.append(
                ["Set-Cookie", f"tolvek_session={session}; Path=/; HttpOnly; SameSite=Lax"]
            )
        theme = config.get("theme")
        if theme is not None and not self._cookie_header_has("tolvek_theme", theme):
            headers.append(["Set-Cookie", f"tolvek_theme={theme}; Path=/; SameSite=Lax"])
        return {"html": page_html(config, self.path), "headers": headers}

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = do_GET


class Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description="The Tolvek test web application")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--config", help="JSON config file, read on every request")
    parser.add_argument("--record", help="file to append one JSON line per request to")
    parser.add_argument("--state", help="file that keeps the queue positions across restarts")
    parser.add_argument("--session", help="the session cookie's value (default: random)")
    parser.add_argument("--tls-cert", help="PEM certificate chain: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    args = parser.parse_args()

    Handler.app = AppState(
        args.config, args.record, args.state, args.session or secrets.token_urlsafe(18)
    )
    server = Server((args.host, args.port), Handler)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        # The handshake runs on the request's own thread, not in accept().
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print(f"ready {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
