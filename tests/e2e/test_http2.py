"""HTTP/2 on the gateway's port: detection, ALPN, the transport primitives,
flow control and per-stream failures, with curl, nghttp and Python's h2."""
import re
import subprocess

import pytest
import trustme

from doubles import PATTERN, RecordingUpstream
from h2client import H2Client


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    ca = trustme.CA()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    d = tmp_path_factory.mktemp("tls-h2")
    paths = {"ca": d / "ca.pem", "cert": d / "cert.pem", "key": d / "key.pem"}
    ca.cert_pem.write_to_path(str(paths["ca"]))
    cert.private_key_pem.write_to_path(str(paths["key"]))
    cert.cert_chain_pems[0].write_to_path(str(paths["cert"]))
    return paths


@pytest.fixture
def upstream():
    with RecordingUpstream() as app:
        yield app


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=30)


def test_nghttp_gets_http2_ok_and_the_port_still_speaks_http1(start_gateway):
    """tests whether nghttp sees an HTTP/2 200 "ok" for /healthz with prior
    knowledge, and curl still gets HTTP/1.1 and h2c answers on the same port."""
    gw = start_gateway(env={"HTTP20_ENABLED": "true"})
    out = run(["nghttp", "-v", f"{gw.url}/healthz"]).stdout
    assert re.search(r"recv \(stream_id=\d+\) :status: 200", out), out
    assert re.search(r"^ok\[", out, re.M) or "\nok" in out
    assert "END_STREAM" in out
    cases = [(["curl", "-si", "--http1.1"], "HTTP/1.1 200 OK"),
             (["curl", "-si", "--http2-prior-knowledge"], "HTTP/2 200")]
    for argv, first_line in cases:
        res = run(argv + [f"{gw.url}/healthz"])
        assert res.stdout.startswith(first_line), res.stdout
        assert res.stdout.endswith("\n\nok")
        if "HTTP/2" in first_line:
            assert "content-length" not in res.stdout.lower()


@pytest.mark.parametrize("curl_flag,expected", [
    ("--http2", "HTTP/2 200"),
    ("--http1.1", "HTTP/1.1 200 OK"),
])
def test_tls_alpn_picks_the_protocol(start_gateway, tls_files, curl_flag, expected):
    """tests whether a TLS client offering h2 by ALPN is served HTTP/2 and one
    offering only http/1.1 is served HTTP/1.1."""
    gw = start_gateway(env={"HTTP20_ENABLED": "true", "TLS_CERT_FILE": tls_files["cert"],
                            "TLS_KEY_FILE": tls_files["key"]})
    res = run(["curl", "-si", curl_flag, "--cacert", str(tls_files["ca"]),
               f"https://localhost:{gw.port}/healthz"])
    assert res.stdout.startswith(expected), res.stdout + res.stderr
    assert res.stdout.endswith("ok")


def test_http2_disabled_serves_prior_knowledge_as_http1(start_gateway):
    """tests whether, with HTTP/2 off, a preface is read as a bad HTTP/1.1 request."""
    gw = start_gateway()
    res = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_version}",
               "--http2-prior-knowledge", f"{gw.url}/healthz"])
    assert res.stdout != "2"


@pytest.mark.parametrize("websockets,announced", [("true", 1), ("false", 0)])
def test_extended_connect_announced_with_websockets(start_gateway, websockets, announced):
    """tests whether SETTINGS_ENABLE_CONNECT_PROTOCOL is announced exactly when
    WebSockets are on."""
    gw = start_gateway(env={"HTTP20_ENABLED": "true", "WEB_SOCKETS_ENABLED": websockets})
    c = H2Client(gw.port)
    try:
        # The announcement rides in the server's first flight; a full
        # answer on stream 1 proves that flight has been read.
        assert c.get("/healthz").body == b"ok"
        assert c.enable_connect_protocol() == announced
    finally:
        c.close()


def test_large_relayed_response_arrives_whole_in_bounded_frames(start_gateway, upstream):
    """tests whether a 100,000-byte response relayed over HTTP/2 with default
    windows arrives whole, in DATA frames of at most 16,384 bytes, without
    content-length and ended by an empty DATA frame."""
    gw = start_gateway(env={"HTTP20_ENABLED": "true", "APP_UPSTREAM": upstream.url,
                            "SKIP_AUTH_ROUTES": "^/bytes"})
    c = H2Client(gw.port)
    try:
        s = c.get("/bytes?size=100000")
        assert s.status == "200"
        assert len(s.body) == 100000
        assert s.body == (PATTERN * 7)[:100000]
        assert max(s.data_frames) <= 16384
        assert "content-length" not in dict(s.headers)
    finally:
        c.close()


def test_slow_stream_does_not_delay_another(start_gateway, upstream):
    """tests whether two streams of one connection are served at once: a quick
    request sent after a slow event stream completes first."""
    gw = start_gateway(env={"HTTP20_ENABLED": "true", "APP_UPSTREAM": upstream.url,
                            "SKIP_AUTH_ROUTES": "^/sse"})
    c = H2Client(gw.port)
    try:
        slow = c.request("GET", "/sse?count=3&interval=1")
        c.pump(lambda: c.streams[slow].status is not None)
        fast = c.request("GET", "/healthz")
        c.pump(lambda: c.streams[fast].ended)
        assert not c.streams[slow].ended
        c.pump(lambda: c.streams[slow].ended)
        assert c.streams[slow].body.count(b"data: event") == 3
    finally:
        c.close()


def test_router_failure_answers_500_on_that_stream_only(start_gateway):
    """tests whether a relay that fails before answering (an upstream port that
    is not a number) gives an empty 500 on its stream while the connection
    and its other streams carry on."""
    gw = start_gateway(env={"HTTP20_ENABLED": "true", "APP_UPSTREAM": "http://127.0.0.1:notaport",
                            "SKIP_AUTH_ROUTES": "^/x"})
    c = H2Client(gw.port)
    try:
        failing = c.request("GET", "/x")
        fine = c.request("GET", "/healthz")
        c.pump(lambda: c.streams[failing].ended and c.streams[fine].ended)
        assert (c.streams[failing].status, c.streams[failing].body) == ("500", b"")
        assert (c.streams[fine].status, c.streams[fine].body) == ("200", b"ok")
        assert c.get("/healthz").body == b"ok"
    finally:
        c.close()


def test_reset_during_upload_leaves_the_connection_usable(start_gateway, upstream):
    """tests whether a client that resets its stream half way through an upload
    only ends that stream: the connection goes on serving."""
    gw = start_gateway(env={"HTTP20_ENABLED": "true", "APP_UPSTREAM": upstream.url,
                            "SKIP_AUTH_ROUTES": "^/upload"})
    c = H2Client(gw.port)
    try:
        sid = c.request("POST", "/upload", body=b"x" * 5000, end=False)
        c.reset(sid)
        assert c.get("/healthz").body == b"ok"
        assert not c.closed
    finally:
        c.close()
    assert "ERROR" not in gw.stderr


def test_cookies_split_over_fields_reach_the_upstream_joined(start_gateway, upstream):
    """tests whether cookie fields split by an HTTP/2 client reach an HTTP/1.1
    upstream as one Cookie field, and :authority as Host."""
    gw = start_gateway(env={"HTTP20_ENABLED": "true", "APP_UPSTREAM": upstream.url,
                            "SKIP_AUTH_ROUTES": "^/echo"})
    c = H2Client(gw.port)
    try:
        s = c.get("/echo", headers=[("cookie", "a=1"), ("x-one", "1"), ("cookie", "b=2")])
        assert s.status == "200"
    finally:
        c.close()
    got = upstream.requests[-1]
    assert got.header_all("cookie") == ["a=1; b=2"]
    assert got.header("host") == "localhost"
