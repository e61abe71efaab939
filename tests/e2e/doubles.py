"""Test doubles for the gateway's two kinds of upstream.

SessionProviderDouble stands in for one oauth2-proxy instance: it answers the
session check (/oauth2/auth) from the session cookie with the X-Auth-Request
headers, answers /oauth2/start, /oauth2/callback and /oauth2/sign_out with
redirects, and records every request it receives.

RecordingUpstream stands in for the protected application: it records every
request (method, target, header fields in order with their case, body) and
offers a few routes for streaming checks:

    /sse?count=N&interval=S   N server-sent events, one every S seconds
    /bytes?size=N             N bytes (a repeating pattern), Content-Length set
    /cookies                  three Set-Cookie fields
    /status/<code>            an empty answer with that status
    anything else             200 "ok"

Request bodies are read as they arrive (Content-Length or chunked); for a
large upload only the size and SHA-256 are kept (see body_limit).

Both run on a background thread; use them as context managers or call
start() / stop(). Example:

    with SessionProviderDouble(port) as idp, RecordingUpstream() as app:
        cookie = idp.add_session(user="alice", email="alice@example.test")
        ...
        app.requests[-1].header("X-MS-CLIENT-PRINCIPAL")
"""
import hashlib
import secrets
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(range(256)) * 64  # 16 KiB


@dataclass
class Recorded:
    """One request as a double received it."""
    method: str
    target: str
    headers: list  # [(name, value)] in arrival order, names as sent
    body: bytes = b""
    body_size: int = 0
    body_sha256: str = ""
    chunked: bool = False

    def header(self, name, default=None):
        """First value of `name`, ignoring case."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def header_all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def names(self):
        return [n for n, _ in self.headers]


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Double:
    """Common lifecycle: a threading HTTP server on 127.0.0.1:<port>."""

    def __init__(self, port=0):
        self._port = port
        self.scheme = "http"
        self._lock = threading.Lock()
        self._requests = []
        self._server = None
        self._thread = None

    def _handler_class(self):
        raise NotImplementedError

    def start(self, ssl_context=None):
        """Starts serving; with `ssl_context` (a server-side ssl.SSLContext) over TLS."""
        self._server = _Server(("127.0.0.1", self._port), self._handler_class())
        if ssl_context is not None:
            self._server.socket = ssl_context.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        self._server.double = self
        self._port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self if self._server is not None else self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._port

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self._port}"

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def requests_to(self, path_prefix):
        return [r for r in self.requests if r.target.startswith(path_prefix)]

    def clear(self):
        with self._lock:
            self._requests.clear()

    def _record(self, rec):
        with self._lock:
            self._requests.append(rec)


class _BaseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # no access log on the test's output
        pass

    def _read_body(self, limit):
        """Reads the request body as it arrives; keeps at most `limit` bytes."""
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        kept = bytearray()
        digest = hashlib.sha256()
        size = 0

        def take(data):
            nonlocal size
            size += len(data)
            digest.update(data)
            if len(kept) < limit:
                kept.extend(data[: limit - len(kept)])

        chunked = "chunked" in te
        if chunked:
            while True:
                line = self.rfile.readline()
                if not line:
                    break
                n = int(line.split(b";")[0].strip() or b"0", 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                remaining = n
                while remaining:
                    data = self.rfile.read(min(remaining, 65536))
                    if not data:
                        break
                    take(data)
                    remaining -= len(data)
                self.rfile.readline()
        else:
            remaining = int(self.headers.get("Content-Length") or 0)
            while remaining > 0:
                data = self.rfile.read(min(remaining, 65536))
                if not data:
                    break
                take(data)
                remaining -= len(data)
        return bytes(kept), size, digest.hexdigest(), chunked

    def _record(self, body_limit=1 << 20):
        body, size, sha, chunked = self._read_body(body_limit)
        rec = Recorded(self.command, self.path, list(self.headers.items()), body, size, sha,
                       chunked)
        self.server.double._record(rec)
        return rec

    def _answer(self, status, headers=(), body=b""):
        self.send_response(status)
        for n, v in headers:
            self.send_header(n, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = (
        lambda self: self._handle())


@dataclass
class Session:
    user: str = ""
    email: str = ""
    access_token: str = ""
    id_token: str = ""
    # When set, the ID token is sent only as "Authorization: <scheme> <id_token>".
    bearer_scheme: str = ""
    extra_headers: list = field(default_factory=list)


class SessionProviderDouble(_Double):
    """One oauth2-proxy instance for the IdP `idp`.

    add_session() returns the Cookie header text that carries the new
    session. /oauth2/auth answers `auth_status` (default 202) with the
    session's X-Auth-Request headers when the cookie names a known session,
    401 otherwise; set `auth_status` to force an answer (for example 500).
    """

    def __init__(self, port=0, idp="entra"):
        super().__init__(port)
        self.idp = idp
        self.cookie_name = f"_oauth2_proxy_{idp}"
        self.sessions = {}
        self.auth_status = None

    def add_session(self, **fields):
        value = secrets.token_urlsafe(12)
        self.sessions[value] = Session(**fields)
        return f"{self.cookie_name}={value}"

    def _handler_class(self):
        double = self

        class Handler(_BaseHandler):
            def _session(self):
                cookie = self.headers.get("Cookie") or ""
                for part in cookie.split(";"):
                    name, _, value = part.strip().partition("=")
                    if name == double.cookie_name and value in double.sessions:
                        return double.sessions[value]
                return None

            def _handle(self):
                self._record()
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                if url.path == "/oauth2/auth":
                    session = self._session()
                    if double.auth_status is not None and double.auth_status >= 300:
                        return self._answer(double.auth_status)
                    if session is None:
                        return self._answer(401)
                    headers = []
                    for name, value in (("X-Auth-Request-User", session.user),
                                        ("X-Auth-Request-Email", session.email),
                                        ("X-Auth-Request-Access-Token", session.access_token)):
                        if value:
                            headers.append((name, value))
                    if session.id_token:
                        if session.bearer_scheme:
                            headers.append(("Authorization",
                                            f"{session.bearer_scheme} {session.id_token}"))
                        else:
                            headers.append(("X-Auth-Request-Id-Token", session.id_token))
                    headers.extend(session.extra_headers)
                    return self._answer(double.auth_status or 202, headers)
                if url.path == "/oauth2/start":
                    rd = query.get("rd", "/")
                    return self._answer(302, [(
                        "Location",
                        "https://idp.example.test/authorize?state=" + urllib.parse.quote(rd))])
                if url.path == "/oauth2/callback":
                    cookie = double.add_session(user=f"{double.idp}-user",
                                                email=f"user@{double.idp}.example.test")
                    return self._answer(302, [("Location", query.get("state", "/")),
                                              ("Set-Cookie", cookie + "; Path=/; HttpOnly")])
                if url.path == "/oauth2/sign_out":
                    return self._answer(302, [
                        ("Location", query.get("rd", "/")),
                        ("Set-Cookie", f"{double.cookie_name}=; Path=/; Max-Age=0")])
                return self._answer(404)

        return Handler


class RecordingUpstream(_Double):
    """The protected application: records requests, serves streaming routes."""

    def __init__(self, port=0, body_limit=1 << 20):
        super().__init__(port)
        self.body_limit = body_limit

    def _handler_class(self):
        double = self

        class Handler(_BaseHandler):
            def _handle(self):
                self._record(double.body_limit)
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                if url.path == "/sse":
                    return self._sse(int(query.get("count", "5")),
                                     float(query.get("interval", "0.2")))
                if url.path == "/bytes":
                    return self._bytes(int(query.get("size", "0")))
                if url.path == "/cookies":
                    return self._answer(200, [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"),
                                              ("Set-Cookie", "c=3")], b"cookies")
                if url.path.startswith("/status/"):
                    return self._answer(int(url.path.rsplit("/", 1)[1]))
                return self._answer(200, [("Content-Type", "text/plain")], b"ok")

            def _sse(self, count, interval):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(count):
                    if i:
                        time.sleep(interval)
                    event = f"id: {i}\ndata: event {i}\n\n".encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()

            def _bytes(self, size):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                left = size
                while left > 0:
                    piece = PATTERN[: min(left, len(PATTERN))]
                    self.wfile.write(piece)
                    left -= len(piece)

        return Handler


def pattern_sha256(size):
    """SHA-256 of the /bytes?size=N body."""
    digest = hashlib.sha256()
    left = size
    while left > 0:
        piece = PATTERN[: min(left, len(PATTERN))]
        digest.update(piece)
        left -= len(piece)
    return digest.hexdigest()


class RawUpstream:
    """A bare TCP upstream for handshake failure paths: for each connection it
    reads the request head (up to the empty line), records it, then writes the
    `answer` pieces in order, each with its own send. With `close=True` it
    closes after the last piece; otherwise it holds the connection open (saying
    nothing more) until stopped. An empty `answer` with `close=False` is an
    upstream that accepts and never answers.

        with RawUpstream([b"HTTP/1.1 403 Forbidden\\r\\nContent-Length: 2\\r\\n\\r\\n", b"no"],
                         close=False) as app:
            ...
            app.heads[-1]  # the raw handshake bytes
    """

    def __init__(self, answer=(), close=True):
        self.answer = list(answer)
        self.close = close
        self.heads = []
        self._held = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._sock = None
        self._thread = None

    def start(self):
        import socket
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._sock.settimeout(0.05)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    @property
    def port(self):
        return self._sock.getsockname()[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _serve(self):
        import socket
        while not self._stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(20)
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                data = conn.recv(4096)
                if not data:
                    break
                head += data
        except OSError:
            pass
        with self._lock:
            self.heads.append(head)
        try:
            for piece in self.answer:
                conn.sendall(piece)
        except OSError:
            pass
        if self.close:
            conn.close()
        else:
            with self._lock:
                self._held.append(conn)

    def stop(self):
        self._stopping.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
        self._sock.close()
        with self._lock:
            for conn in self._held:
                conn.close()
            self._held.clear()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
