"""WebSocket sessions through the gateway to a real WebSocket server: the
HTTP/1.1 Upgrade form, the HTTP/2 extended CONNECT form driven with h2, and a
headless browser over TLS with HTTP/2."""
import os
import shutil
import socket
import threading
import time

import pytest
import trustme
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect
from websockets.sync.server import serve

from conftest import free_port, wait_for
from doubles import RawUpstream, RecordingUpstream, SessionProviderDouble
from h2client import H2Client

IDENTITY_NAMES = {
    "x-auth-request-user", "x-auth-request-email", "x-auth-request-id-token",
    "x-ms-token-aad-id-token", "x-auth-request-access-token", "x-ms-token-aad-access-token",
    "x-forwarded-user", "x-forwarded-email", "x-ms-client-principal", "x-corvane-user-id-claim",
    "x-ms-client-principal-id", "x-ms-client-principal-idp", "x-ms-client-principal-name"}


class EchoServer:
    """A WebSocket upstream: /echo echoes, /close-4001 closes with 4001 after
    the first message; records each handshake's fields and each close code."""

    def __init__(self):
        self.handshakes = []
        self.close_codes = []
        self._server = serve(self._handle, "127.0.0.1", 0, max_size=None)
        self.port = self._server.socket.getsockname()[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _handle(self, ws):
        self.handshakes.append((ws.request.path, list(ws.request.headers.raw_items())))
        try:
            for message in ws:
                if ws.request.path.startswith("/close-4001"):
                    ws.close(4001, "upstream done")
                    break
                ws.send(message)
        except ConnectionClosed:
            pass
        self.close_codes.append(ws.close_code)

    def stop(self):
        self._server.shutdown()
        self._thread.join(timeout=5)


@pytest.fixture
def echo():
    server = EchoServer()
    yield server
    server.stop()


@pytest.fixture
def ws_gateway(start_gateway, echo):
    def start(**env):
        settings = {"APP_UPSTREAM": f"http://127.0.0.1:{echo.port}", "SKIP_AUTH_ROUTES": "^/(echo|close)",
                    "HTTP20_ENABLED": "true"}
        settings.update(env)
        return start_gateway(env=settings)
    return start


def test_messages_and_close_codes_pass_both_ways(ws_gateway, echo):
    """tests whether text and a 1 MB binary message are echoed through the
    gateway and the client's close code reaches the upstream."""
    gw = ws_gateway()
    with connect(f"ws://127.0.0.1:{gw.port}/echo", max_size=None, open_timeout=20) as ws:
        ws.send("héllo")
        assert ws.recv(timeout=20) == "héllo"
        blob = os.urandom(1 << 20)
        ws.send(blob)
        assert ws.recv(timeout=30) == blob
        ws.close(4000, "client done")
    wait_for(lambda: echo.close_codes, what="upstream close")
    assert echo.close_codes == [4000]


def test_upstream_close_ends_the_client_session(ws_gateway):
    """tests whether the upstream closing (code 4001) ends the client's session
    with that code."""
    gw = ws_gateway()
    with connect(f"ws://127.0.0.1:{gw.port}/close-4001", open_timeout=20) as ws:
        ws.send("bye")
        with pytest.raises(ConnectionClosed) as closed:
            ws.recv(timeout=20)
    assert closed.value.rcvd.code == 4001


def test_identity_fields_never_reach_the_upstream(ws_gateway, echo):
    """tests whether identity fields sent by the client, also spelt with "_",
    are removed on a route exempt from sign-in, while the handshake fields stay."""
    gw = ws_gateway()
    forged = [("X-MS-CLIENT-PRINCIPAL", "forged"), ("X_MS_CLIENT_PRINCIPAL_NAME", "mallory"),
              ("x-forwarded-user", "mallory"), ("X-Other", "kept")]
    with connect(f"ws://127.0.0.1:{gw.port}/echo?q=1", additional_headers=forged,
                 open_timeout=20) as ws:
        ws.send("x")
        ws.recv(timeout=20)
    path, fields = echo.handshakes[-1]
    assert path == "/echo?q=1"
    names = {n.lower().replace("_", "-") for n, _ in fields}
    assert not names & IDENTITY_NAMES
    values = {n.lower(): v for n, v in fields}
    assert values["x-other"] == "kept"
    assert values["upgrade"].lower() == "websocket"
    assert "sec-websocket-key" in values


def test_signed_in_session_carries_identity_fields(start_gateway, echo):
    """tests whether a signed-in WebSocket handshake reaches the upstream with
    the gateway's identity fields in place of forged ones."""
    with SessionProviderDouble() as idp:
        cookie = idp.add_session(user="alice", email="alice@example.test")
        gw = start_gateway(env={"APP_UPSTREAM": f"http://127.0.0.1:{echo.port}",
                                "IDP_LIST": "entra", "OAUTH2_PROXY_PORT_BASE": idp.port})
        with connect(f"ws://127.0.0.1:{gw.port}/echo", open_timeout=20,
                     additional_headers=[("Cookie", cookie), ("x-real-ip", "6.6.6.6"),
                                         ("X-MS-CLIENT-PRINCIPAL-NAME", "mallory")]) as ws:
            ws.send("x")
            assert ws.recv(timeout=20) == "x"
    _, fields = echo.handshakes[-1]
    values = {}
    for n, v in fields:
        values.setdefault(n.lower(), []).append(v)
    assert values["x-ms-client-principal-name"] == ["alice@example.test"] or \
        values["x-ms-client-principal-name"] == ["alice"]
    assert values["x-real-ip"] != ["6.6.6.6"]
    assert "x-ms-client-principal" in values


def ws_frame(payload, opcode=0x1):
    """A masked client frame (RFC 6455 section 5.2), payload under 126 bytes."""
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


def test_extended_connect_session_over_http2(ws_gateway, echo):
    """tests whether an RFC 8441 extended CONNECT gets 200 without fields, the
    upstream sees a GET Upgrade with a generated key, frames pass both ways
    and ending the stream closes the session."""
    gw = ws_gateway(VERBOSE="true")
    c = H2Client(gw.port)
    try:
        c.get("/healthz")
        assert c.enable_connect_protocol() == 1
        sid = c.request("CONNECT", "/echo", headers=[("sec-websocket-version", "13")],
                        end=False, extra_pseudo=[(":protocol", "websocket")])
        c.pump(lambda: c.streams[sid].status is not None)
        assert (c.streams[sid].status, c.streams[sid].headers) == ("200", [])
        c.send(sid, ws_frame(b"over h2"))
        c.pump(lambda: len(c.streams[sid].body) >= 2 + len(b"over h2"))
        body = c.streams[sid].body
        assert body[0] == 0x81 and body[1] == len(b"over h2") and body[2:] == b"over h2"
        c.send(sid, ws_frame(b"\x03\xe8", opcode=0x8), end=True)
        c.pump(lambda: c.streams[sid].ended)
    finally:
        c.close()
    _, fields = echo.handshakes[-1]
    names = [n.lower() for n, _ in fields]
    assert names[:2] == ["connection", "upgrade"]
    key = dict((n.lower(), v) for n, v in fields)["sec-websocket-key"]
    assert len(key) == 24
    assert "[app] extended CONNECT headers as received: [" in gw.stderr


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    ca = trustme.CA()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    d = tmp_path_factory.mktemp("tls-ws")
    paths = {"cert": d / "cert.pem", "key": d / "key.pem"}
    cert.private_key_pem.write_to_path(str(paths["key"]))
    cert.cert_chain_pems[0].write_to_path(str(paths["cert"]))
    return paths


@pytest.mark.skipif(not shutil.which("chromium"), reason="chromium is not installed")
def test_browser_websocket_over_http2_and_tls(ws_gateway, tls_files, tmp_path):
    """tests whether headless Chromium, talking HTTP/2 to the TLS gateway,
    opens its WebSocket by extended CONNECT and gets its messages echoed."""
    from playwright.sync_api import sync_playwright

    gw = ws_gateway(VERBOSE="true", TLS_CERT_FILE=tls_files["cert"], TLS_KEY_FILE=tls_files["key"])
    with sync_playwright() as p:
        browser = p.chromium.launch_persistent_context(
            str(tmp_path / "profile"), executable_path=shutil.which("chromium"), headless=True,
            ignore_https_errors=True,
            args=["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run",
                  "--ignore-certificate-errors"])
        try:
            page = browser.new_page()
            page.goto(f"https://localhost:{gw.port}/healthz")
            echoed = page.evaluate("""() => new Promise((resolve, reject) => {
                const ws = new WebSocket(`wss://${location.host}/echo`);
                const got = [];
                ws.onopen = () => { ws.send("one"); ws.send("two"); };
                ws.onmessage = (e) => { got.push(e.data); if (got.length == 2) { ws.close(1000); resolve(got); } };
                ws.onerror = () => reject(new Error("websocket error"));
                setTimeout(() => reject(new Error("no echo")), 20000);
            })""")
        except Exception as e:
            raise AssertionError(f"{e}\n{gw.stderr}")
        finally:
            browser.close()
    assert echoed == ["one", "two"], gw.stderr
    assert "[app] extended CONNECT headers as received:" in gw.stderr


# --- refused and failed handshakes -------------------------------------------

UPGRADE_REQUEST = (b"GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                   b"Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n")


def http1_upgrade(port, timeout=20.0):
    """Sends an Upgrade handshake and returns every byte until the gateway closes."""
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(UPGRADE_REQUEST)
        got = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"gateway did not close; got {got!r}")
            s.settimeout(left)
            data = s.recv(65536)
            if not data:
                return got
            got += data


def h2_connect(port, timeout=20.0):
    """Opens an extended CONNECT stream and returns it once it has ended or been reset."""
    c = H2Client(port, timeout=timeout)
    try:
        c.pump(lambda: c.remote_settings_seen, timeout=timeout)
        sid = c.request("CONNECT", "/ws", headers=[("sec-websocket-version", "13")], end=False,
                        extra_pseudo=[(":protocol", "websocket")])
        c.pump(lambda: c.streams[sid].ended or c.streams[sid].reset, timeout=timeout)
        return c.streams[sid]
    finally:
        c.close()


def dechunk(data):
    """Decodes a complete chunked body; fails when the last chunk is missing."""
    out = b""
    while True:
        size_line, sep, data = data.partition(b"\r\n")
        assert sep, "chunked body cut before its last chunk"
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            assert data == b"\r\n"
            return out
        out += data[:size]
        assert data[size:size + 2] == b"\r\n"
        data = data[size + 2:]


@pytest.fixture
def raw_gateway(start_gateway):
    started = []

    def start(answer, close=False, **env):
        app = RawUpstream(answer, close=close).start()
        started.append(app)
        settings = {"APP_UPSTREAM": app.url, "SKIP_AUTH_ROUTES": "^/", "HTTP20_ENABLED": "true"}
        settings.update(env)
        return start_gateway(env=settings), app
    yield start
    for app in started:
        app.stop()


FORBIDDEN_HEAD = b"HTTP/1.1 403 Forbidden\r\nX-Why: origin not allowed\r\nContent-Length: 6"
CHUNKED_HEAD = b"HTTP/1.1 403 Forbidden\r\nX-Why: origin not allowed\r\nTransfer-Encoding: chunked"

# (case, answer pieces, close after them, upstream head, decoded body, body complete)
REFUSALS = [
    ("length-with-head", [FORBIDDEN_HEAD + b"\r\n\r\ndenied"], False, FORBIDDEN_HEAD, b"denied",
     True),
    ("length-after-head", [FORBIDDEN_HEAD + b"\r\n\r\n", b"den", b"ied"], False, FORBIDDEN_HEAD,
     b"denied", True),
    ("chunked", [CHUNKED_HEAD + b"\r\n\r\n5\r\nhello\r\n", b"6;ext=1\r\n world\r\n",
                 b"0\r\nX-Trailer: t\r\n\r\n"], False, CHUNKED_HEAD, b"hello world", True),
    ("chunked-cut", [CHUNKED_HEAD + b"\r\n\r\n5\r\nhello\r\n"], True, CHUNKED_HEAD, b"hello",
     False),
    ("until-close", [b"HTTP/1.1 403 Forbidden\r\n\r\nno", b" way"], True,
     b"HTTP/1.1 403 Forbidden", b"no way", True),
]


@pytest.mark.parametrize("client", ["http1", "h2"])
@pytest.mark.parametrize("case,answer,close,head,body,complete", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_refused_upgrade_passes_the_answer_on(raw_gateway, client, case, answer, close, head, body,
                                              complete):
    """tests whether an upstream's refusal reaches an HTTP/1.1 client with its
    head byte for byte and its whole body in the head's framing, and an HTTP/2
    client as that status without fields and the body's bytes; a body the
    upstream cut short is never presented as complete."""
    gw, _ = raw_gateway(answer, close=close)
    if client == "http1":
        got = http1_upgrade(gw.port)
        got_head, sep, got_body = got.partition(b"\r\n\r\n")
        assert (got_head, sep) == (head, b"\r\n\r\n")
        if case.startswith("chunked"):
            if complete:
                assert dechunk(got_body) == body
            else:
                with pytest.raises(AssertionError, match="cut"):
                    dechunk(got_body)
                assert body in got_body
        else:
            assert got_body == body
    else:
        stream = h2_connect(gw.port)
        assert (stream.status, stream.headers, stream.body) == ("403", [], body)
        assert (stream.ended, stream.reset) == (complete, not complete)


# (case, upstream answer, HTTP/1.1 client receives it unchanged)
BAD_STATUS = [("no-second-word", b"HTTP/1.1\r\n\r\n"),
              ("not-a-number", b"HTTP/1.1 abc Weird\r\n\r\n"),
              ("interim-status", b"HTTP/1.1 100 Continue\r\n\r\n")]


@pytest.mark.parametrize("case,answer", BAD_STATUS, ids=[c[0] for c in BAD_STATUS])
def test_answer_without_status_number_gives_http2_502(raw_gateway, case, answer):
    """tests whether an answer whose first line has no usable final status
    gives an HTTP/2 client 502, while an HTTP/1.1 client gets the upstream's
    bytes as they are."""
    gw, _ = raw_gateway([answer], close=False)
    stream = h2_connect(gw.port)
    assert (stream.status, stream.headers, stream.body, stream.ended) == ("502", [], b"", True)
    assert http1_upgrade(gw.port) == answer


def assert_gateway_502(client, port):
    if client == "http1":
        got = http1_upgrade(port)
        assert got.startswith(b"HTTP/1.1 502 "), got
        assert got.partition(b"\r\n\r\n")[2] == b""
    else:
        stream = h2_connect(port)
        assert (stream.status, stream.body, stream.ended) == ("502", b"", True)


@pytest.mark.parametrize("client", ["http1", "h2"])
def test_upstream_closing_before_its_head_gives_502(raw_gateway, client):
    """tests whether an upstream that closes half way through its head gives
    502 and the "closed before completing" line naming host and port."""
    gw, app = raw_gateway([b"HTTP/1.1 101 Switching Pro"], close=True)
    assert_gateway_502(client, gw.port)
    gw.wait_output(f"[app] upstream WebSocket handshake with 127.0.0.1:{app.port} "
                   "closed before completing\n", stream="stderr")


@pytest.mark.parametrize("client", ["http1", "h2"])
def test_unreachable_upstream_gives_502(start_gateway, client):
    """tests whether an upstream nobody listens on gives 502 and the
    "connect ... failed" line naming host and port."""
    port = free_port()
    gw = start_gateway(env={"APP_UPSTREAM": f"http://127.0.0.1:{port}", "SKIP_AUTH_ROUTES": "^/",
                            "HTTP20_ENABLED": "true"})
    assert_gateway_502(client, gw.port)
    gw.wait_output(f"[app] upstream WebSocket connect to 127.0.0.1:{port} failed: ",
                   stream="stderr")


def test_silent_upstream_gives_502_after_the_handshake_time_out(raw_gateway):
    """tests whether an upstream that accepts but never answers gives both
    client forms 502 once the 10-second handshake receive has expired (both
    run at once, so the test waits the time-out only once)."""
    gw, app = raw_gateway([], close=False)
    outcome = {}

    def http1():
        start = time.monotonic()
        outcome["http1"] = (http1_upgrade(gw.port, timeout=40), time.monotonic() - start)

    t = threading.Thread(target=http1)
    t.start()
    start = time.monotonic()
    stream = h2_connect(gw.port, timeout=40)
    h2_waited = time.monotonic() - start
    t.join(timeout=40)
    got, http1_waited = outcome["http1"]
    assert got.startswith(b"HTTP/1.1 502 "), got
    assert (stream.status, stream.body, stream.ended) == ("502", b"", True)
    assert len(app.heads) == 2
    # The relay's own deliberate wait, not the client's or a connection time-out.
    assert 9 <= http1_waited < 30 and 9 <= h2_waited < 30
    assert f"[app] WebSocket relay to 127.0.0.1:{app.port} failed: " in gw.stderr


def test_disabled_websockets_relay_upgrade_as_ordinary_request(start_gateway):
    """tests whether, with WEB_SOCKETS_ENABLED=false, an Upgrade request is
    relayed as an ordinary request without its Connection and Upgrade fields."""
    with RecordingUpstream() as app:
        gw = start_gateway(env={"APP_UPSTREAM": app.url, "SKIP_AUTH_ROUTES": "^/",
                                "WEB_SOCKETS_ENABLED": "false"})
        with socket.create_connection(("127.0.0.1", gw.port), timeout=20) as s:
            s.sendall(UPGRADE_REQUEST.replace(b"Connection: Upgrade",
                                              b"Connection: keep-alive, Upgrade"))
            got = b""
            while b"\r\n\r\nok" not in got:
                data = s.recv(65536)
                assert data, got
                got += data
        assert got.startswith(b"HTTP/1.1 200 ")
        rec = wait_for(lambda: app.requests_to("/ws"), what="relayed request")[-1]
    assert rec.method == "GET"
    assert rec.header("Upgrade") is None
    assert "upgrade" not in (rec.header("Connection") or "").lower()
    assert rec.header("Sec-WebSocket-Key") == "dGhlIHNhbXBsZSBub25jZQ=="
