"""Protected routes end to end: the session check, the identity headers that
reach the upstream, refusals, skip-auth routes and the /oauth2/ pass-through.

The gateway runs as a black box between a session-provider double per IdP
and a recording upstream (tests/e2e/doubles.py)."""
import base64
import http.client
import json
import socket

import pytest

from conftest import free_port, wait_for
from doubles import RecordingUpstream, SessionProviderDouble

FIXED = ["X-Real-IP", "X-Forwarded-Proto", "X-Forwarded-Host", "X-MS-CLIENT-PRINCIPAL-IDP",
         "X-Corvane-User-Id-Claim"]
IDENTITY_SET = ["X-Forwarded-User", "X-Forwarded-Email", "X-MS-CLIENT-PRINCIPAL-NAME",
                "X-MS-TOKEN-AAD-ACCESS-TOKEN", "X-MS-TOKEN-AAD-ID-TOKEN", "X-MS-CLIENT-PRINCIPAL",
                "X-MS-CLIENT-PRINCIPAL-ID"]
IDENTITY_NAMES = {
    "x-auth-request-user", "x-auth-request-email", "x-auth-request-id-token",
    "x-ms-token-aad-id-token", "x-auth-request-access-token", "x-ms-token-aad-access-token",
    "x-forwarded-user", "x-forwarded-email", "x-ms-client-principal", "x-corvane-user-id-claim",
    "x-ms-client-principal-id", "x-ms-client-principal-idp", "x-ms-client-principal-name"}


def fold(name):
    return name.lower().replace("_", "-")


def fetch(port, method, target, headers=(), body=None):
    """One request with header names sent exactly as given; (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


def consecutive_free_ports(count):
    def attempt():
        base = free_port()
        for i in range(1, count):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", base + i))
                except OSError:
                    return None
        return base
    return wait_for(attempt, timeout=10, what="consecutive free ports")


def fake_jwt(claims):
    def part(obj):
        raw = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()
        return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()
    return f"{part({'alg': 'none'})}.{part(claims)}.sig"


@pytest.fixture
def stack(start_gateway):
    """Starts doubles for the given IdPs (ports base, base+1, ...), an upstream
    and the gateway. Returns (gateway, {idp: double}, upstream)."""
    opened = []

    def start(idps=("entra",), env=None, upstream_path=""):
        base = consecutive_free_ports(len(idps))
        doubles = {}
        for i, idp in enumerate(idps):
            doubles[idp] = SessionProviderDouble(base + i, idp).start()
            opened.append(doubles[idp])
        upstream = RecordingUpstream().start()
        opened.append(upstream)
        environment = {"IDP_LIST": ",".join(idps), "OAUTH2_PROXY_PORT_BASE": base,
                       "APP_UPSTREAM": upstream.url + upstream_path}
        environment.update(env or {})
        gw = start_gateway(env=environment)
        return gw, doubles, upstream

    yield start
    for d in opened:
        d.stop()


def test_signed_in_request_carries_fixed_headers_then_identity_set(stack):
    """tests whether a valid session reaches the upstream with the five fixed
    headers and then the identity set, in order, and a decodable principal."""
    gw, idps, upstream = stack(upstream_path="/app/")
    claims = {"preferred_username": "alice@contoso.test", "name": "Alïce Ünicode",
              "email_verified": True, "roles": ["reader", "writer"], "exp": 1700000000}
    id_token = fake_jwt(claims)
    cookie = idps["entra"].add_session(user="alice", email="alice@contoso.test",
                                       access_token="at-123", id_token=id_token)
    status, _, body = fetch(gw.port, "GET", "/orders?id=1", [
        ("Host", "gw.example.test:8080"), ("Cookie", f"theme=dark; {cookie}"),
        ("X-Forwarded-For", "203.0.113.9, 10.0.0.1"), ("Accept", "text/html")])
    assert (status, body) == (200, b"ok")

    check = idps["entra"].requests_to("/oauth2/auth")[-1]
    assert check.method == "GET" and check.target == "/oauth2/auth"
    assert check.header("Cookie") == f"theme=dark; {cookie}"
    assert check.header("X-Real-IP") == "203.0.113.9"
    assert check.header("X-Forwarded-Proto") == "http"
    assert check.header("X-Forwarded-Host") == "gw.example.test:8080"
    assert check.header("X-Forwarded-Uri") == "/orders?id=1"

    got = upstream.requests[-1]
    assert got.target == "/app/orders?id=1"
    assert got.names()[-12:] == FIXED + IDENTITY_SET
    assert got.names()[:4] == ["Accept-Encoding", "Host", "Cookie", "X-Forwarded-For"]
    values = dict(got.headers[-12:])
    assert values["X-Real-IP"] == "203.0.113.9"
    assert values["X-Forwarded-Proto"] == "http"
    assert values["X-Forwarded-Host"] == "gw.example.test:8080"
    assert values["X-MS-CLIENT-PRINCIPAL-IDP"] == "aad"
    assert values["X-Corvane-User-Id-Claim"] == "preferred_username"
    assert values["X-Forwarded-User"] == values["X-MS-CLIENT-PRINCIPAL-ID"] == "alice"
    assert values["X-MS-CLIENT-PRINCIPAL-NAME"] == "alice@contoso.test"
    assert values["X-MS-TOKEN-AAD-ACCESS-TOKEN"] == "at-123"
    assert values["X-MS-TOKEN-AAD-ID-TOKEN"] == id_token

    # Header values travel as Latin-1 text; the principal itself is ASCII base64.
    raw = base64.b64decode(values["X-MS-CLIENT-PRINCIPAL"], validate=True)
    expected = {"auth_typ": "aad", "name_typ": "preferred_username", "role_typ": "roles",
                "claims": [{"typ": "preferred_username", "val": "alice@contoso.test"},
                           {"typ": "name", "val": "Alïce Ünicode"},
                           {"typ": "email_verified", "val": "True"},
                           {"typ": "roles", "val": "reader,writer"},
                           {"typ": "exp", "val": "1700000000"}]}
    assert raw == json.dumps(expected, ensure_ascii=False, separators=(",", ":")).encode()


FORGED = [("X-MS-CLIENT-PRINCIPAL", "forged-1"), ("x-ms-client-principal", "forged-2"),
          ("X_MS_CLIENT_PRINCIPAL", "forged-3"), ("x_forwarded_user", "forged-4"),
          ("X-Forwarded-User", "forged-5"), ("X-Forwarded-User", "forged-6"),
          ("X-Ms-Client-Principal-Idp", "forged-7"), ("X_CORVANE_USER_ID_CLAIM", "forged-8"),
          ("X-MS-TOKEN-AAD-ID-TOKEN", "forged-9"), ("x-auth-request-email", "forged-10"),
          ("X-Ms_Client-Principal_Name", "forged-11")]


@pytest.mark.parametrize("signed_in", [True, False], ids=["signed-in", "skip-auth"])
def test_client_identity_headers_never_reach_the_upstream(stack, signed_in):
    """tests whether identity headers sent by the client, in any letter case,
    with underscores or repeated, are removed on both relay paths."""
    gw, idps, upstream = stack(env={"SKIP_AUTH_ROUTES": "^/public"})
    headers = [("Host", "gw")] + FORGED + [("X-Custom_Header", "kept")]
    if signed_in:
        headers.append(("Cookie", idps["entra"].add_session(user="bob", email="bob@x.test")))
    status, _, _ = fetch(gw.port, "GET", "/private" if signed_in else "/public/page", headers)
    assert status == 200
    got = upstream.requests[-1]
    assert got.header("X-Custom_Header") == "kept"
    assert not [v for _, v in got.headers if v.startswith("forged")]
    identity = [n for n, _ in got.headers if fold(n) in IDENTITY_NAMES]
    if signed_in:
        assert identity == ["X-MS-CLIENT-PRINCIPAL-IDP", "X-Corvane-User-Id-Claim"] + [
            n for n in IDENTITY_SET if n not in ("X-MS-TOKEN-AAD-ACCESS-TOKEN",
                                                 "X-MS-TOKEN-AAD-ID-TOKEN")]
    else:
        assert identity == []
        assert idps["entra"].requests_to("/oauth2/auth") == []


@pytest.mark.parametrize("target,location", [
    ("/orders?page=2", "/.auth/login?post_login_redirect_uri=/orders?page=2"),
    ("/caf%C3%A9/x?q=%20&r=1", "/.auth/login?post_login_redirect_uri=/caf%C3%A9/x?q=%20&r=1"),
    ("/p;v=1?a=<b>", "/.auth/login?post_login_redirect_uri=/p%3Bv=1?a=%3Cb%3E"),
    ("/", "/.auth/login?post_login_redirect_uri=/"),
])
def test_unauthenticated_browser_is_sent_to_sign_in(stack, target, location):
    """tests whether a request without a session, even one carrying a forged
    principal, gets the 302 to /.auth/login with its return path."""
    gw, idps, upstream = stack()
    status, headers, body = fetch(gw.port, "GET", target, [
        ("Host", "gw"), ("X-MS-CLIENT-PRINCIPAL", base64.b64encode(b'{"auth_typ":"aad"}').decode()),
        ("Cookie", "_oauth2_proxy_entra=unknown-session")])
    assert status == 302 and body == b""
    assert dict(headers)["Location"] == location
    assert "Set-Cookie" not in dict(headers)
    assert upstream.requests == []
    assert len(idps["entra"].requests_to("/oauth2/auth")) == 1


def test_no_provider_for_the_request_means_no_session_check(stack):
    """tests whether with two providers, no cookie and no DEFAULT_IDP the
    request is refused without asking any session provider."""
    gw, idps, upstream = stack(idps=("entra", "google"))
    status, headers, _ = fetch(gw.port, "POST", "/api/x", [("Host", "gw")], body=b"{}")
    assert status == 302
    assert dict(headers)["Location"] == "/.auth/login?post_login_redirect_uri=/api/x"
    assert idps["entra"].requests == [] and idps["google"].requests == []


@pytest.mark.parametrize("content_type", ["application/grpc", "application/grpc-web+proto"])
def test_unauthenticated_grpc_call_gets_401(stack, content_type):
    """tests whether a gRPC call without a session gets an empty 401 carrying
    WWW-Authenticate and Content-Type, in that order, never a redirect."""
    gw, _, upstream = stack()
    status, headers, body = fetch(gw.port, "POST", "/pkg.Svc/Call", [
        ("Host", "gw"), ("Content-Type", content_type), ("TE", "trailers")], body=b"")
    assert status == 401 and body == b""
    names = [n for n, _ in headers if n.lower() in ("www-authenticate", "content-type")]
    assert names == ["WWW-Authenticate", "Content-Type"]
    assert dict(headers)["WWW-Authenticate"] == "Bearer"
    assert dict(headers)["Content-Type"] == "application/grpc"
    assert upstream.requests == []


@pytest.mark.parametrize("method,target,relayed", [
    ("GET", "/public/a?x=1", True),
    ("POST", "/public/a", False),
    ("GET", "/x?next=/public", False),
    ("DELETE", "/health", True),
    ("GET", "/health/", False),
])
def test_skip_auth_routes_by_method_and_path(stack, method, target, relayed):
    """tests whether skip-auth entries match the method exactly and search the
    route path only, letting matching requests through without a session."""
    gw, idps, upstream = stack(env={"SKIP_AUTH_ROUTES": "GET=^/public,^/health$"})
    status, _, _ = fetch(gw.port, method, target, [("Host", "gw")],
                         body=b"" if method == "POST" else None)
    if relayed:
        assert status == 200
        assert upstream.requests[-1].target == target
        assert idps["entra"].requests == []
    else:
        assert status == 302
        assert upstream.requests == []


@pytest.mark.parametrize("target,idp,relayed_target", [
    ("/oauth2/entra/start?rd=/x", "entra", "/oauth2/start?rd=/x"),
    ("/oauth2/google/sign_out?rd=/bye", "google", "/oauth2/sign_out?rd=/bye"),
    ("/oauth2/entra", "entra", "/oauth2/"),
])
def test_oauth2_paths_reach_the_named_instance(stack, target, idp, relayed_target):
    """tests whether /oauth2/<idp>/... reaches that IdP's instance as
    /oauth2/... with the two forwarding headers, its answer passed back."""
    gw, idps, upstream = stack(idps=("entra", "google"))
    status, headers, _ = fetch(gw.port, "GET", target, [
        ("Host", "site.test:8443"), ("X-Forwarded-Proto", "https"),
        ("X-MS-CLIENT-PRINCIPAL", "kept-on-this-path")])
    got = idps[idp].requests[-1]
    assert got.target == relayed_target
    assert got.header("X-Forwarded-Proto") == "https"
    assert got.header("X-Forwarded-Host") == "site.test:8443"
    assert len(got.header_all("X-Forwarded-Proto")) == 1
    other = "google" if idp == "entra" else "entra"
    assert idps[other].requests == [] and upstream.requests == []
    if relayed_target == "/oauth2/":
        assert status == 404
    else:
        assert status == 302 and dict(headers)["Location"]


def test_oauth2_callback_follows_the_idp_cookie(stack):
    """tests whether /oauth2/callback goes to the instance that corvane_idp
    names, query unchanged, and its Set-Cookie reaches the client."""
    gw, idps, _ = stack(idps=("entra", "google"))
    status, headers, _ = fetch(gw.port, "GET", "/oauth2/callback?code=c1&state=/after", [
        ("Host", "gw"), ("Cookie", "corvane_idp= Google ")])
    assert status == 302
    assert idps["google"].requests[-1].target == "/oauth2/callback?code=c1&state=/after"
    assert idps["entra"].requests == []
    assert dict(headers)["Location"] == "/after"
    assert [v for n, v in headers if n == "Set-Cookie"][0].startswith("_oauth2_proxy_google=")
    assert idps["google"].requests[-1].header("X-Forwarded-Proto") == "http"


@pytest.mark.parametrize("target,cookie,status", [
    ("/oauth2/callback?code=1", "", 502),
    ("/oauth2/auth", "corvane_idp=entra", 404),
    ("/oauth2/start?rd=/x", "", 404),
    ("/oauth2/github/start", "", 404),
])
def test_oauth2_paths_without_an_instance(stack, target, cookie, status):
    """tests whether /oauth2/ paths that name no provider, or the session
    check endpoint itself, get an empty answer and reach no instance."""
    gw, idps, _ = stack(idps=("entra", "google"))
    headers = [("Host", "gw")] + ([("Cookie", cookie)] if cookie else [])
    got_status, _, body = fetch(gw.port, "GET", target, headers)
    assert (got_status, body) == (status, b"")
    assert idps["entra"].requests == [] and idps["google"].requests == []


def test_upstream_down_gives_502_and_names_it(stack, start_gateway):
    """tests whether an unreachable upstream is answered 502 with an empty body
    and one relay line naming the upstream host and port."""
    base = consecutive_free_ports(1)
    dead = free_port()
    with SessionProviderDouble(base, "entra") as idp:
        gw = start_gateway(env={"OAUTH2_PROXY_PORT_BASE": base,
                                "APP_UPSTREAM": f"http://127.0.0.1:{dead}"})
        cookie = idp.add_session(user="u", email="u@x.test")
        status, _, body = fetch(gw.port, "GET", "/x", [("Host", "gw"), ("Cookie", cookie)])
        assert (status, body) == (502, b"")
        line = f"[app] upstream HTTP/1.1 relay to 127.0.0.1:{dead} (tls=False) failed: "
        gw.wait_output(line, stream="stderr", timeout=10)
        assert gw.stderr.count("upstream HTTP/1.1 relay to") == 1


@pytest.mark.parametrize("failure", ["error-status", "unreachable"])
def test_failed_session_check_is_no_session_and_silent(stack, start_gateway, failure):
    """tests whether a session provider that errs or cannot be reached counts
    as no session: the browser is sent to sign in and nothing is logged."""
    gw, idps, upstream = stack()
    cookie = idps["entra"].add_session(user="u", email="u@x.test")
    if failure == "error-status":
        idps["entra"].auth_status = 500
    else:
        idps["entra"].stop()
    status, headers, _ = fetch(gw.port, "GET", "/x", [("Host", "gw"), ("Cookie", cookie)])
    assert status == 302
    assert dict(headers)["Location"] == "/.auth/login?post_login_redirect_uri=/x"
    assert upstream.requests == []
    assert gw.stderr == ""


def test_empty_identity_set_still_counts_as_a_session(stack):
    """tests whether a 2xx session answer without identity headers lets the
    request through with the five fixed headers only."""
    gw, idps, upstream = stack()
    cookie = idps["entra"].add_session()
    status, _, _ = fetch(gw.port, "GET", "/x", [("Cookie", cookie)])
    assert status == 200
    got = upstream.requests[-1]
    assert got.names()[-5:] == FIXED
    assert got.header("X-Forwarded-Host") == ""
    assert got.header("X-MS-CLIENT-PRINCIPAL") is None


@pytest.mark.parametrize("bundle,host,ok", [
    ("ca", "localhost", True),
    (None, "localhost", False),
    ("ca", "127.0.0.1", False),
], ids=["trusted", "unknown-authority", "wrong-host-name"])
def test_https_upstream_is_verified(start_gateway, tmp_path, bundle, host, ok):
    """tests whether TLS to an https upstream verifies the certificate against
    SSL_CA_BUNDLE and the host name, refusing with 502 otherwise."""
    import ssl

    import trustme
    ca = trustme.CA()
    server_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("localhost").configure_cert(server_ctx)
    ca_file = tmp_path / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    base = consecutive_free_ports(1)
    with SessionProviderDouble(base, "entra") as idp, \
            RecordingUpstream().start(ssl_context=server_ctx) as upstream:
        env = {"OAUTH2_PROXY_PORT_BASE": base,
               "APP_UPSTREAM": f"https://{host}:{upstream.port}",
               "SSL_CA_BUNDLE": str(ca_file) if bundle else None}
        gw = start_gateway(env=env)
        cookie = idp.add_session(user="u", email="u@x.test")
        status, _, body = fetch(gw.port, "GET", "/secure", [("Host", "gw"), ("Cookie", cookie)])
        if ok:
            assert (status, body) == (200, b"ok")
            assert upstream.requests[-1].header("X-MS-CLIENT-PRINCIPAL-ID") == "u"
        else:
            assert (status, body) == (502, b"")
            gw.wait_output(f"[app] upstream HTTP/1.1 relay to {host}:{upstream.port} (tls=True) "
                           "failed: ", stream="stderr", timeout=10)
            assert upstream.requests == []


def h2_request(port, headers, body=b""):
    """One request over cleartext HTTP/2 (prior knowledge); (status, headers, body)."""
    import h2.config
    import h2.connection
    import h2.events
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                header_encoding="utf-8"))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        conn.initiate_connection()
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, headers, end_stream=not body)
        if body:
            conn.send_data(sid, body, end_stream=True)
        s.sendall(conn.data_to_send())
        status, resp_headers, data = None, [], b""
        while True:
            chunk = s.recv(65536)
            assert chunk, "connection closed before the response ended"
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.ResponseReceived):
                    resp_headers = list(event.headers)
                    status = int(dict(resp_headers)[":status"])
                elif isinstance(event, h2.events.DataReceived):
                    data += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, sid)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                    s.sendall(conn.data_to_send())
                    return status, resp_headers, data
            s.sendall(conn.data_to_send())


@pytest.mark.parametrize("signed_in", [True, False], ids=["signed-in", "signed-out"])
def test_http2_client_to_http1_upstream(stack, signed_in):
    """tests whether an HTTP/2 client's request takes the same protected-route
    flow: identity headers computed, its own stripped, or the sign-in redirect."""
    gw, idps, upstream = stack(env={"HTTP20_ENABLED": "true"})
    headers = [(":method", "POST"), (":path", "/h2/items?x=1"), (":scheme", "http"),
               (":authority", "gw.example.test"), ("x-ms-client-principal", "forged"),
               ("x_forwarded_user", "forged"), ("content-type", "text/plain")]
    if signed_in:
        headers.append(("cookie", idps["entra"].add_session(user="h2user", email="h2@x.test")))
    status, resp_headers, body = h2_request(gw.port, headers, b"payload")
    if not signed_in:
        assert status == 302
        assert dict(resp_headers)["location"] == \
            "/.auth/login?post_login_redirect_uri=/h2/items?x=1"
        assert upstream.requests == []
        return
    assert (status, body) == (200, b"ok")
    got = upstream.requests[-1]
    assert (got.method, got.target, got.body) == ("POST", "/h2/items?x=1", b"payload")
    assert got.header("Host") == "gw.example.test"
    assert got.header("X-Forwarded-Host") == "gw.example.test"
    assert got.header("X-MS-CLIENT-PRINCIPAL-ID") == "h2user"
    assert not [v for _, v in got.headers if v == "forged"]
    assert got.names()[-10:] == FIXED + [n for n in IDENTITY_SET if "TOKEN" not in n]


def test_silent_session_provider_is_no_session(start_gateway):
    """tests whether a session provider that accepts the connection but never
    answers counts as no session once the 10-second limit passes, silently."""
    base = consecutive_free_ports(1)
    with socket.socket() as silent, RecordingUpstream() as upstream:
        silent.bind(("127.0.0.1", base))
        silent.listen(8)  # connections complete in the backlog; nothing answers
        gw = start_gateway(env={"OAUTH2_PROXY_PORT_BASE": base, "APP_UPSTREAM": upstream.url})
        status, headers, _ = fetch(gw.port, "GET", "/slow", [("Host", "gw"),
                                                            ("Cookie", "_oauth2_proxy_entra=s")])
        assert status == 302
        assert dict(headers)["Location"] == "/.auth/login?post_login_redirect_uri=/slow"
        assert upstream.requests == []
        assert gw.stderr == ""
