"""WebSocket sessions through the gateway to a real WebSocket server: the
HTTP/1.1 Upgrade form, the HTTP/2 extended CONNECT form driven with h2, and a
headless browser over TLS with HTTP/2."""
import os
import shutil
import threading

import pytest
import trustme
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect
from websockets.sync.server import serve

from conftest import wait_for
from doubles import SessionProviderDouble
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
