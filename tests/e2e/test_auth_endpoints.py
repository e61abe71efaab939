"""The /.auth/ endpoints' exact answers, with a session-provider double
standing in for oauth2-proxy's /oauth2/auth."""
import base64
import json
import subprocess

import pytest
import requests

from doubles import SessionProviderDouble
from signin_stack import assert_no_sanitizer_report, free_port_run

ERASE_IDP = "corvane_idp=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"


def jwt(payload):
    body = base64.urlsafe_b64encode(json.dumps(payload, separators=(",", ":")).encode()).rstrip(b"=")
    return "eyJhbGciOiJub25lIn0." + body.decode() + ".c2ln"


@pytest.fixture
def gateway(start_gateway):
    """Starts a gateway for `idps` with a session-provider double on the first
    IdP's port, or with no instance at all when `reachable` is false."""
    doubles = []
    gateways = []

    def start(idps="entra", reachable=True, **settings):
        base = free_port_run(len(idps.split(",")))
        double = None
        if reachable:
            double = SessionProviderDouble(base, idp=idps.split(",")[0]).start()
            doubles.append(double)
        gw = start_gateway(env={"IDP_LIST": idps, "OAUTH2_PROXY_PORT_BASE": base, **settings})
        gateways.append(gw)
        return gw, double

    yield start
    for d in doubles:
        d.stop()
    for gw in gateways:
        assert_no_sanitizer_report(gw.stderr)


def get(gw, target, **headers):
    return requests.get(gw.url + target, headers=headers, allow_redirects=False, timeout=15)


ID_TOKEN = jwt({"sub": "u-1", "email_verified": True, "roles": ["a", "b"], "exp": 1700000000})
SESSION = dict(user="u-1", email="alice@example.com", access_token="access-1", id_token=ID_TOKEN,
               bearer_scheme="Bearer")


def test_me_exact_answer_and_session_check_context(gateway):
    """tests whether /.auth/me answers the one-element array byte for byte and
    asks the session provider with the request's context."""
    gw, double = gateway()
    cookie = double.add_session(**SESSION) + "; other=2"
    r = get(gw, "/.auth/me?x=1", Cookie=cookie,
            **{"X-Forwarded-For": "203.0.113.5, 10.0.0.1"})
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.headers["Cache-Control"] == "no-store"
    assert r.content.decode() == (
        '[{"provider_name": "aad", "user_id": "u-1", "user_claims": [{"typ": "sub", "val": "u-1"}, '
        '{"typ": "email_verified", "val": "True"}, {"typ": "roles", "val": "a,b"}, '
        '{"typ": "exp", "val": "1700000000"}], "access_token": "access-1", "id_token": "'
        + ID_TOKEN + '", "expires_on": "2023-11-14T22:13:20Z", "refresh_token": null}]')
    [check] = double.requests
    assert (check.method, check.target) == ("GET", "/oauth2/auth")
    assert check.header("Cookie") == cookie
    assert check.header("X-Real-IP") == "203.0.113.5"
    assert check.header("X-Forwarded-Proto") == "http"
    assert check.header("X-Forwarded-Host") == f"127.0.0.1:{gw.port}"
    assert check.header("X-Forwarded-Uri") == "/.auth/me?x=1"


@pytest.mark.parametrize("case", ["unknown-cookie", "empty-set", "error-status", "unreachable"])
def test_no_session_me_empty_and_refresh_401(gateway, case):
    """tests whether every kind of missing session gives "[]" and 401."""
    gw, double = gateway(reachable=case != "unreachable")
    cookie = "_oauth2_proxy_entra=unknown"
    if case == "empty-set":
        cookie = double.add_session()  # 2xx without any identity header
    elif case == "error-status":
        cookie = double.add_session(**SESSION)
        double.auth_status = 500
    me = get(gw, "/.auth/me", Cookie=cookie)
    assert (me.status_code, me.content) == (200, b"[]")
    refresh = get(gw, "/.auth/refresh", Cookie=cookie)
    assert (refresh.status_code, refresh.content) == (401, b"")


def test_refresh_with_session(gateway):
    """tests whether /.auth/refresh answers an empty 200 for a valid session."""
    gw, double = gateway()
    r = get(gw, "/.auth/refresh", Cookie=double.add_session(user="u-1"))
    assert (r.status_code, r.content) == (200, b"")
    assert [r.target for r in double.requests] == ["/oauth2/auth"]


@pytest.mark.parametrize("settings,target,location,cookie", [
    ({"IDP_LIST": "entra,google"}, "/.auth/login/Google?post_login_redirect_uri=/a%20b",
     "/oauth2/google/start?rd=/a%20b",
     "corvane_idp=google; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000"),
    ({"OAUTH2_PROXY_COOKIE_SECURE": "true"}, "/.auth/login/entra?post_login_redirect_uri=",
     "/oauth2/entra/start?rd=",
     "corvane_idp=entra; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000; Secure"),
    ({"IDP_LIST": "entra,google"}, "/.auth/login", "/.auth/login/select?post_login_redirect_uri=/", None),
    ({}, "/.auth/login/aad?post_login_redirect_uri=/x?y=1", "/.auth/login/entra?post_login_redirect_uri=/x?y=1",
     None),
], ids=["idp", "secure-empty-rd", "select", "aad"])
def test_login_redirects(gateway, settings, target, location, cookie):
    """tests whether the sign-in entry points redirect with the exact Location and cookie."""
    settings = dict(settings)
    idps = settings.pop("IDP_LIST", "entra")
    gw, _ = gateway(idps=idps, reachable=False, **settings)
    r = get(gw, target)
    assert r.status_code == 302
    assert r.headers["Location"] == location
    assert r.headers.get("Set-Cookie") == cookie


def test_unknown_idp_is_a_json_404(gateway):
    gw, _ = gateway(reachable=False)
    r = get(gw, "/.auth/login/%20Okta")
    assert r.status_code == 404
    assert r.content == b'{"error": "unknown idp", "idp": "%20okta"}'


@pytest.mark.parametrize("query,back", [
    ("", "%252F"),
    ("?post_logout_redirect_uri=/bye%3Fa%3D1", "%252Fbye%253Fa%253D1"),
    ("?post_logout_redirect_uri=https://evil.example/", "%252F"),
    ("?post_logout_redirect_uri=//evil.example/", "%252F"),
    ("?post_logout_redirect_uri=/%5Cevil.example/", "%252F"),
    ("?post_logout_redirect_uri=/x%0D%0ASet-Cookie:%20a=b", "%252F"),
], ids=["default", "path", "absolute", "scheme-relative", "backslash", "crlf"])
def test_logout_first_hop(gateway, query, back):
    """tests whether /.auth/logout sends the browser to the instance's sign-out
    with the bridge as rd, refusing return addresses that leave the site."""
    gw, _ = gateway(reachable=False)
    r = get(gw, "/.auth/logout" + query, Cookie="_oauth2_proxy_entra=s1; corvane_idp=entra")
    assert r.status_code == 302
    assert r.headers["Location"] == (
        "/oauth2/entra/sign_out?rd=%2F.auth%2Fprovider_logout%2Fentra%3Fpost_logout_redirect_uri%3D" + back)
    assert r.headers["Set-Cookie"] == ERASE_IDP


def test_logout_without_provider_returns_home(gateway):
    gw, _ = gateway(idps="entra,google", reachable=False)
    r = get(gw, "/.auth/logout?post_logout_redirect_uri=/bye")
    assert (r.status_code, r.headers["Location"], r.headers["Set-Cookie"]) == (302, "/bye", ERASE_IDP)


@pytest.mark.parametrize("settings,headers,location", [
    ({"IDP_ENTRA_LOGOUT_ENDPOINT": "https://idp.example/logout?client_id=c1"},
     {"Host": "app.example:8443", "X-Forwarded-Proto": "https"},
     "https://idp.example/logout?client_id=c1&post_logout_redirect_uri=https%3A%2F%2Fapp.example%3A8443%2Fbye"),
    ({"IDP_ENTRA_KIND": "microsoft",
      "IDP_ENTRA_OIDC_ISSUER_URL": "https://login.microsoftonline.com/tid/v2.0/"},
     {"Host": "localhost:8080"},
     "https://login.microsoftonline.com/tid/oauth2/v2.0/logout?post_logout_redirect_uri="
     "http%3A%2F%2Flocalhost%3A8080%2Fbye"),
    ({}, {}, "/bye"),
], ids=["configured", "microsoft-issuer", "no-endpoint"])
def test_provider_logout_hop(gateway, settings, headers, location):
    """tests whether the bridge sends the browser to the provider's sign-out
    with the absolute return address, or straight back without an endpoint."""
    gw, _ = gateway(reachable=False, **settings)
    r = get(gw, "/.auth/provider_logout/entra?post_logout_redirect_uri=/bye", **headers)
    assert (r.status_code, r.headers["Location"]) == (302, location)


def test_select_page(gateway):
    gw, _ = gateway(idps="entra,google,corp", reachable=False, IDP_CORP_DISPLAY_NAME="Corp")
    r = get(gw, "/.auth/login/select?post_login_redirect_uri=/orders?x=1")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["Cache-Control"] == "no-store"
    page = r.text
    assert page.startswith("<!DOCTYPE html>")
    hrefs = [f'href="/.auth/login/{idp}?post_login_redirect_uri=/orders?x=1"' for idp in ("entra", "google", "corp")]
    positions = [page.index(h) for h in hrefs]
    assert positions == sorted(positions)
    assert "<span>Microsoft</span>" in page and "<span>Google</span>" in page and "<span>Corp</span>" in page
    assert 'src="https://cdn.simpleicons.org/google"' in page


def test_debug_headers(gateway):
    """tests whether /.debug/headers reports the session with keys in order and
    never shows a token."""
    gw, double = gateway(DEBUG_HEADERS_ENDPOINT_ENABLED="on")
    r = get(gw, "/.debug/headers", Cookie=double.add_session(**SESSION) + "; corvane_idp=entra")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == [
        "enabled", "x-ms-client-principal-id", "x-ms-client-principal-idp", "x-ms-client-principal-name",
        "x-ms-client-principal", "x-ms-client-principal-decoded", "default-idp", "selected-idp-cookie",
        "effective-idp", "x-corvane-user-id-claim", "x-ms-token-aad-access-token-present",
        "x-ms-token-aad-id-token-present", "x-forwarded-user", "x-forwarded-email"]
    assert body["x-ms-client-principal-id"] == "u-1"
    assert body["x-ms-client-principal-idp"] == "aad"
    assert body["x-ms-client-principal-decoded"]["auth_typ"] == "aad"
    assert body["selected-idp-cookie"] == "entra" and body["effective-idp"] == "entra"
    assert body["x-corvane-user-id-claim"] == "preferred_username"
    assert body["x-ms-token-aad-access-token-present"] is True
    assert body["x-ms-token-aad-id-token-present"] is True
    assert "access-1" not in r.text and ID_TOKEN not in r.text


def test_debug_headers_disabled(gateway):
    gw, _ = gateway()
    r = get(gw, "/.debug/headers")
    assert (r.status_code, r.content) == (404, b'{"error": "not found"}')


def curl_head_and_body(url, http2, headers=()):
    """Status, header fields (lower-case names) and body as curl received them."""
    argv = ["curl", "-s", "-i", "--max-time", "15"]
    argv.append("--http2-prior-knowledge" if http2 else "--http1.1")
    for k, v in headers:
        argv += ["-H", f"{k}: {v}"]
    raw = subprocess.run(argv + [url], capture_output=True, check=True).stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    fields = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
    return lines[0], [(k.lower(), v) for k, v in fields], body


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2c"])
def test_same_answers_over_both_protocols(gateway, http2):
    """tests whether the endpoints answer alike over HTTP/1.1 and plain HTTP/2."""
    gw, double = gateway(idps="entra,google", HTTP20_ENABLED="true")
    cookie = double.add_session(**SESSION)
    status, fields, body = curl_head_and_body(
        gw.url + "/.auth/login/google?post_login_redirect_uri=/x", http2)
    assert status.startswith("HTTP/2 302" if http2 else "HTTP/1.1 302")
    assert ("location", "/oauth2/google/start?rd=/x") in fields
    assert ("set-cookie", "corvane_idp=google; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000") in fields

    status, fields, body = curl_head_and_body(gw.url + "/.auth/me", http2, [("Cookie", cookie)])
    assert status.split()[1] == "200"
    assert json.loads(body)[0]["user_id"] == "u-1"

    status, fields, _ = curl_head_and_body(gw.url + "/.auth/logout", http2, [("Cookie", cookie)])
    assert ("location", "/oauth2/entra/sign_out?rd=%2F.auth%2Fprovider_logout%2Fentra%3F"
                        "post_logout_redirect_uri%3D%252F") in fields
