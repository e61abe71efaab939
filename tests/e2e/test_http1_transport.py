"""The HTTP/1.1 transport and the gateway listener over real sockets: framing,
persistent connections, the server's own refusals, request bodies relayed to
an upstream, TLS, and the start-up failures of the listener."""
import re
import socket
import ssl
import struct

import pytest
import trustme

from doubles import RecordingUpstream

IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                         r"Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")


class Conn:
    """A raw client connection that reads whole HTTP/1.1 responses."""

    def __init__(self, port, sock=None, timeout=10):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        fields = [tuple(line.split(": ", 1)) for line in lines[1:]]
        return version, int(status), reason, fields

    def read_response(self, method="GET"):
        """(status, reason, fields, body); bodies framed by Content-Length or chunked."""
        _, status, reason, fields = self.read_head()
        names = {n.lower(): v for n, v in fields}
        body = b""
        if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
            return status, reason, fields, body
        if names.get("transfer-encoding", "").lower() == "chunked":
            while True:
                while b"\r\n" not in self.buf:
                    self._fill()
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                size = int(size_line, 16)
                while len(self.buf) < size + 2:
                    self._fill()
                body += self.buf[:size]
                self.buf = self.buf[size + 2:]
                if size == 0:
                    return status, reason, fields, body
        length = int(names.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, reason, fields, body

    def is_closed_by_peer(self):
        """True when the server closed the connection (nothing more to read)."""
        try:
            return not self.buf and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def field(fields, name):
    return next((v for n, v in fields if n.lower() == name.lower()), None)


@pytest.fixture
def gateway(start_gateway):
    return start_gateway()


@pytest.fixture
def relaying_gateway(start_gateway):
    """A gateway relaying /echo without a session to a recording upstream."""
    upstream = RecordingUpstream().start()
    gw = start_gateway(env={"APP_UPSTREAM": upstream.url, "SKIP_AUTH_ROUTES": "^/(echo|sse|bytes)"})
    yield gw, upstream
    upstream.stop()


def test_healthz_twice_on_one_connection(gateway):
    """tests whether /healthz carries the fixed fields and the connection stays open."""
    c = Conn(gateway.port)
    for _ in range(2):
        c.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        status, reason, fields, body = c.read_response()
        assert (status, reason, body) == (200, "OK", b"ok")
        assert [n for n, _ in fields][:2] == ["Server", "Date"]
        assert field(fields, "Server").startswith("CorvaneNative/1.0")
        assert IMF_FIXDATE.match(field(fields, "Date"))
        assert field(fields, "Content-Type") == "text/plain; charset=utf-8"
        assert field(fields, "Content-Length") == "2"
    c.close()


@pytest.mark.parametrize("request_bytes,method,status,body", [
    (b"GET /.auth/x HTTP/1.1\r\n\r\n", "GET", 404, b""),
    (b"HEAD /healthz HTTP/1.1\r\n\r\n", "HEAD", 200, b""),
    (b"GET //healthz HTTP/1.1\r\n\r\n", "GET", 200, b"ok"),
    (b"OPTIONS /healthz?x=1 HTTP/1.1\r\n\r\n", "GET", 200, b"ok"),
])
def test_routed_answers_keep_the_connection(gateway, request_bytes, method, status, body):
    """tests whether routed answers (empty 404, HEAD, "//" reduction) leave the connection usable."""
    c = Conn(gateway.port)
    c.send(request_bytes)
    got_status, _, fields, got_body = c.read_response(method)
    assert (got_status, got_body) == (status, body)
    if method == "HEAD":
        assert field(fields, "Content-Length") == "2"
    c.send(b"GET /healthz HTTP/1.1\r\n\r\n")
    assert c.read_response()[3] == b"ok"
    c.close()


@pytest.mark.parametrize("name,wire", [
    ("both framings", b"POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
                      b"0\r\n\r\n"),
    ("length first", b"POST /healthz HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"0\r\n\r\n"),
    ("chunked not last", b"POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n"),
    ("length not a number", b"POST /healthz HTTP/1.1\r\nContent-Length: 4x\r\n\r\nabcd"),
    ("conflicting lengths", b"POST /healthz HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n"),
    ("malformed line", b"GET / HTTP/1.1\r\nNo colon here\r\n\r\n"),
])
def test_ambiguous_framing_is_refused_with_400_and_close(gateway, name, wire):
    """tests whether request-smuggling shapes get 400 and the connection closes."""
    c = Conn(gateway.port)
    c.send(wire + b"GET /healthz HTTP/1.1\r\n\r\n")
    status, _, fields, _ = c.read_response()
    assert status == 400, name
    assert field(fields, "Connection") == "close"
    assert c.is_closed_by_peer()
    c.close()


@pytest.mark.parametrize("wire,status", [
    (b"TRACE /healthz HTTP/1.1\r\n\r\n", 501),
    (b"BREW /healthz HTTP/1.1\r\n\r\n", 501),
    (b"GET /healthz HTTP/2.0\r\n\r\n", 505),
    (b"GET /healthz HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n", 431),
    (b"GET /healthz HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(101)) + b"\r\n", 431),
])
def test_server_refusals_close_the_connection(gateway, wire, status):
    """tests whether unsupported methods, versions and oversize heads are refused and closed."""
    c = Conn(gateway.port)
    c.send(wire)
    got, _, fields, _ = c.read_response()
    assert got == status
    assert field(fields, "Server").startswith("CorvaneNative/1.0")
    assert c.is_closed_by_peer()
    c.close()


def test_expect_100_continue_then_body_is_drained(gateway):
    """tests whether 100 Continue precedes routing and an unread body never becomes a request."""
    c = Conn(gateway.port)
    c.send(b"POST /healthz HTTP/1.1\r\nContent-Length: 21\r\nExpect: 100-continue\r\n\r\n")
    version, status, reason, _ = c.read_head()
    assert (version, status, reason) == ("HTTP/1.1", 100, "Continue")
    c.send(b"GET /nothing HTTP/1.1")  # 21 bytes of body that look like a request
    status, _, _, body = c.read_response()
    assert (status, body) == (200, b"ok")
    c.send(b"GET /healthz HTTP/1.1\r\n\r\n")
    assert c.read_response()[:1] == (200,)
    c.close()


def test_reset_by_client_gives_one_quiet_line(gateway):
    """tests whether a client resetting the connection gives the one-line report."""
    c = Conn(gateway.port)
    c.send(b"GET /healthz HTTP/1.1\r\n\r\n")
    assert c.read_response()[3] == b"ok"  # the server now waits for the next request
    port = c.sock.getsockname()[1]
    # SO_LINGER with a zero time-out makes close() send RST instead of FIN.
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    line = f"[app] connection from ('127.0.0.1', {port}) reset (peer disconnected)\n"
    gateway.wait_output(line, stream="stderr")
    assert "Exception" not in gateway.stderr


def test_chunked_trailers_are_consumed(gateway):
    """tests whether trailer fields after the last chunk are not read as the next request."""
    c = Conn(gateway.port)
    c.send(b"POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5;ext=1\r\nhello\r\n0\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n"
           b"GET /.auth/x HTTP/1.1\r\n\r\n")
    assert c.read_response()[0] == 200
    assert c.read_response()[0] == 404
    c.close()


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
@pytest.mark.parametrize("size", [5, 150_000])
def test_request_body_reaches_the_upstream(relaying_gateway, framing, size):
    """tests whether Content-Length and chunked bodies are relayed byte for byte."""
    gw, upstream = relaying_gateway
    payload = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    c = Conn(gw.port)
    if framing == "content-length":
        c.send(b"POST /echo HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size + payload)
    else:
        head = b"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        pieces = [payload[i:i + 70_000] for i in range(0, size, 70_000)]
        c.send(head + b"".join(b"%x;n=1\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n")
    status, _, _, body = c.read_response()
    assert (status, body) == (200, b"ok")
    rec = upstream.requests_to("/echo")[-1]
    assert rec.method == "POST"
    assert rec.body == payload
    c.send(b"GET /healthz HTTP/1.1\r\n\r\n")
    assert c.read_response()[3] == b"ok"
    c.close()


@pytest.mark.parametrize("version,target,framing", [
    ("HTTP/1.1", "/sse?count=3&interval=0", "chunked"),
    ("HTTP/1.0", "/sse?count=3&interval=0", "close"),
    ("HTTP/1.1", "/bytes?size=70000", "length"),
])
def test_streamed_response_framing(relaying_gateway, version, target, framing):
    """tests whether a relayed response is chunked, length-delimited, or close-delimited for HTTP/1.0."""
    gw, _ = relaying_gateway
    c = Conn(gw.port)
    c.send(f"GET {target} {version}\r\nHost: x\r\n\r\n".encode())
    if framing == "close":
        _, status, _, fields = c.read_head()
        assert field(fields, "Transfer-Encoding") is None
        assert field(fields, "Content-Length") is None
        body = c.buf
        while chunk := c.sock.recv(65536):
            body += chunk
    else:
        status, _, fields, body = c.read_response()
        assert (field(fields, "Transfer-Encoding") == "chunked") == (framing == "chunked")
    assert status == 200
    if "sse" in target:
        assert body == b"".join(f"id: {i}\ndata: event {i}\n\n".encode() for i in range(3))
    else:
        assert len(body) == 70000
        c.send(b"GET /healthz HTTP/1.1\r\n\r\n")
        assert c.read_response()[3] == b"ok"
    c.close()


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    ca = trustme.CA()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    d = tmp_path_factory.mktemp("tls")
    paths = {"ca": d / "ca.pem", "cert": d / "cert.pem", "key": d / "key.pem", "other_key": d / "other.pem"}
    ca.cert_pem.write_to_path(str(paths["ca"]))
    cert.private_key_pem.write_to_path(str(paths["key"]))
    cert.cert_chain_pems[0].write_to_path(str(paths["cert"]))
    ca.issue_cert("localhost").private_key_pem.write_to_path(str(paths["other_key"]))
    return paths


def tls_conn(port, ca_path, timeout=10, alpn=None):
    ctx = ssl.create_default_context(cafile=str(ca_path))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return Conn(port, ctx.wrap_socket(raw, server_hostname="localhost"), timeout)


@pytest.mark.parametrize("http2,offered,selected", [
    (False, ["h2", "http/1.1"], "http/1.1"),
    (True, ["h2", "http/1.1"], "h2"),
    (True, ["http/1.1"], "http/1.1"),
])
def test_https_alpn(start_gateway, tls_files, http2, offered, selected):
    """tests whether ALPN gives h2 exactly when HTTP/2 is on and offered, and the listening line."""
    gw = start_gateway(env={"TLS_CERT_FILE": tls_files["cert"], "TLS_KEY_FILE": tls_files["key"],
                            "HTTP20_ENABLED": "true" if http2 else "false"})
    suffix = " (HTTP/2 enabled)" if http2 else ""
    assert f"[app] Listening on https://0.0.0.0:{gw.port}{suffix}\n" in gw.stdout
    c = tls_conn(gw.port, tls_files["ca"], alpn=offered)
    assert c.sock.selected_alpn_protocol() == selected
    c.close()


def test_https_healthz(start_gateway, tls_files):
    """tests whether TLS serves /healthz and keeps the connection open."""
    gw = start_gateway(env={"TLS_CERT_FILE": tls_files["cert"], "TLS_KEY_FILE": tls_files["key"]})
    c = tls_conn(gw.port, tls_files["ca"])
    for _ in range(2):
        c.send(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status, _, fields, body = c.read_response()
        assert (status, body) == (200, b"ok")
        assert field(fields, "Server").startswith("CorvaneNative/1.0")
    c.close()


def test_silent_tls_client_does_not_block_others(start_gateway, tls_files):
    """tests whether a client that never handshakes leaves the listener accepting."""
    gw = start_gateway(env={"TLS_CERT_FILE": tls_files["cert"], "TLS_KEY_FILE": tls_files["key"]})
    silent = socket.create_connection(("127.0.0.1", gw.port))
    try:
        # Well inside the handshake limit a second client is served.
        c = tls_conn(gw.port, tls_files["ca"], timeout=5)
        c.send(b"GET /healthz HTTP/1.1\r\n\r\n")
        assert c.read_response()[3] == b"ok"
        c.close()
    finally:
        silent.close()


def test_second_gateway_on_same_port_exits_1(start_gateway):
    """tests whether a taken port gives the "cannot listen" line and status 1."""
    first = start_gateway()
    second = start_gateway(port=first.port, wait=False)
    assert second.wait_exit() == 1
    assert re.search(rf"^\[app\] ERROR: cannot listen on port {first.port}: .+ \u2014 is another Corvane "
                     r"Emulator \(or a stale instance\) still running\?$", second.stderr, re.M)
    assert "Listening" not in second.stdout


@pytest.mark.parametrize("which", ["missing", "mismatched key", "not a certificate"])
def test_unloadable_certificate_exits_1(start_gateway, tls_files, which):
    """tests whether an unloadable chain or key gives the exact error line and status 1."""
    cert, key = tls_files["cert"], tls_files["key"]
    if which == "missing":
        cert = tls_files["cert"].parent / "absent.pem"
    elif which == "mismatched key":
        key = tls_files["other_key"]
    else:
        cert = tls_files["key"]
    gw = start_gateway(env={"TLS_CERT_FILE": cert, "TLS_KEY_FILE": key}, wait=False)
    assert gw.wait_exit() == 1
    assert re.search(r"^\[app\] ERROR: Failed to load TLS certificate: .+$", gw.stderr, re.M)
    assert "Listening" not in gw.stdout


@pytest.mark.parametrize("config,env,status", [
    ("SITE_PORT = [unclosed\n", {}, 1),
    ("", {"SITE_PORT": "80a"}, 1),
])
def test_bad_settings_stop_before_listening(start_gateway, config, env, status):
    """tests whether an invalid config.toml or port stops the gateway before it listens."""
    gw = start_gateway(config=config, env=env, wait=False)
    assert gw.wait_exit() == status
    assert "Listening" not in gw.stdout
    assert gw.stderr.strip()


def test_config_without_value_is_usage_error(start_gateway):
    """tests whether --config without a path exits with status 2."""
    gw = start_gateway(args=("--config",), wait=False)
    assert gw.wait_exit() == 2
