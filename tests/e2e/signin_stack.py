"""The real sign-in stack for end-to-end tests.

Starts real peers around the gateway: one loopback OpenID Connect provider
(tests/e2e/oidc, mockoidc inside) and one oauth2-proxy instance per IdP,
each with the command line the launcher gives it, plus a recording upstream.
"""
import base64
import html
import os
import secrets
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import requests

from conftest import TOOLS_DIR, Process, base_env, free_port, wait_for

OAUTH2_PROXY = Path(os.environ.get("CORVANE_OAUTH2_PROXY", str(TOOLS_DIR / "bin" / "oauth2-proxy")))
TEST_OIDC = Path(os.environ.get("CORVANE_TEST_OIDC", str(TOOLS_DIR / "bin" / "corvane-test-oidc")))

# Provider value and default scopes per kind, as the launcher assigns them.
KIND_PROVIDER = {"microsoft": "oidc", "openid-connect": "oidc", "oidc": "oidc"}
KIND_SKIPS_PROFILE_CLAIMS = {"microsoft"}
KIND_PKCE = {"microsoft": "S256"}


def _port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def free_port_run(count):
    """A base port such that base .. base+count-1 are all free right now."""
    def attempt():
        base = free_port()
        if base + count < 65535 and all(_port_is_free(base + i) for i in range(count)):
            return base
        return None
    return wait_for(attempt, timeout=10, what="a run of free ports")


class OidcProvider(Process):
    """corvane-test-oidc: mockoidc on loopback plus a user queue and a logout endpoint."""

    def __init__(self, client_id, client_secret):
        super().__init__([str(TEST_OIDC), "-addr", "127.0.0.1:0",
                          "-client-id", client_id, "-client-secret", client_secret])
        self.client_id = client_id
        self.client_secret = client_secret
        self.wait_output("issuer ")
        line = next(l for l in self.stdout.splitlines() if l.startswith("issuer "))
        self.issuer = line.split(" ", 1)[1].strip()
        self.base = self.issuer.rsplit("/oidc", 1)[0]

    @property
    def logout_endpoint(self):
        return self.base + "/oidc/logout"

    def queue_user(self, sub, email="", preferred_username="", groups=(), email_verified=True):
        r = requests.post(self.base + "/admin/users", timeout=5, json={
            "sub": sub, "email": email, "preferred_username": preferred_username,
            "groups": list(groups), "email_verified": email_verified})
        assert r.status_code == 204, r.text

    def logouts(self):
        return requests.get(self.base + "/admin/logouts", timeout=5).json()


def oauth2_proxy_command(idp, port, *, kind, client_id, client_secret, cookie_secret,
                         issuer, whitelist_domain, cookie_secure="false",
                         scopes="openid profile email", trusted_proxy_ips=("127.0.0.1", "::1")):
    """The instance's command line, argument for argument as the launcher plans it."""
    provider = KIND_PROVIDER[kind]
    args = [
        str(OAUTH2_PROXY),
        f"--provider={provider}",
        f"--client-id={client_id}",
        f"--client-secret={client_secret}",
        f"--cookie-secret={cookie_secret}",
        f"--cookie-name=_oauth2_proxy_{idp}",
        f"--http-address=0.0.0.0:{port}",
        "--redirect-url=/oauth2/callback",
        "--email-domain=*",
        "--reverse-proxy=true",
        "--set-xauthrequest=true",
        "--pass-access-token=true",
        "--set-authorization-header=true",
        "--pass-authorization-header=true",
        "--skip-provider-button=true",
        f"--cookie-secure={cookie_secure}",
        "--cookie-expire=8h",
        "--cookie-refresh=55m",
        f"--whitelist-domain={whitelist_domain}",
        "--upstream=static://202",
        f"--scope={scopes}",
    ]
    if kind in KIND_SKIPS_PROFILE_CLAIMS:
        args.append("--skip-claims-from-profile-url=true")
    if provider == "oidc":
        args.append(f"--oidc-issuer-url={issuer}")
        if kind in KIND_PKCE:
            args.append(f"--code-challenge-method={KIND_PKCE[kind]}")
    args += [f"--trusted-proxy-ip={ip}" for ip in trusted_proxy_ips]
    return args


def new_cookie_secret():
    # 32 bytes of key material, written as 32 URL-safe characters.
    return base64.urlsafe_b64encode(secrets.token_bytes(24)).decode()


class RecordingUpstream:
    """A tiny upstream application that records every request's headers."""

    def __init__(self):
        self.requests = []
        self._lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                with outer._lock:
                    outer.requests.append({"method": self.command, "path": self.path,
                                           "headers": list(self.headers.items())})
                name = html.escape(self.headers.get("X-MS-CLIENT-PRINCIPAL-NAME", ""))
                body = (f"<!doctype html><html><head><title>Protected page</title></head>"
                        f"<body><h1>Protected page</h1><p id='who'>Signed in as {name}</p>"
                        f"<p id='path'>{html.escape(self.path)}</p></body></html>").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = _answer

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def last(self, path_prefix="/"):
        with self._lock:
            for r in reversed(self.requests):
                if r["path"].startswith(path_prefix):
                    return r
        return None

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def header_of(record, name):
    for k, v in record["headers"]:
        if k.lower() == name.lower():
            return v
    return None


class SigninStack:
    """One OIDC provider and one oauth2-proxy instance per IdP, on a port run.

    `idps` is a list of (idp name, kind). Each IdP gets its own provider so a
    test can queue users per IdP; the instances share one cookie secret, as
    under the launcher.
    """

    def __init__(self, idps, gateway_port):
        self.idps = idps
        self.gateway_port = gateway_port
        self.port_base = free_port_run(len(idps))
        self.cookie_secret = new_cookie_secret()
        self.providers = {}
        self.instances = {}
        self.upstream = RecordingUpstream()
        try:
            for i, (idp, kind) in enumerate(idps):
                prov = OidcProvider(client_id=f"client-{idp}", client_secret=f"secret-{idp}")
                self.providers[idp] = prov
                argv = oauth2_proxy_command(
                    idp, self.port_base + i, kind=kind, client_id=prov.client_id,
                    client_secret=prov.client_secret, cookie_secret=self.cookie_secret,
                    issuer=prov.issuer, whitelist_domain=f"127.0.0.1:{gateway_port}")
                self.instances[idp] = Process(argv, env=base_env())
            for i, (idp, _) in enumerate(idps):
                self._wait_ready(idp, self.port_base + i)
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self, idp, port):
        proc = self.instances[idp]

        def ready():
            if proc.proc.poll() is not None:
                raise AssertionError(f"oauth2-proxy for {idp} exited:\n{proc.stderr}\n{proc.stdout}")
            try:
                return requests.get(f"http://127.0.0.1:{port}/ping", timeout=2).status_code == 200
            except requests.RequestException:
                return False
        wait_for(ready, timeout=30, what=f"oauth2-proxy for {idp}")

    def gateway_settings(self, **extra):
        """Settings (as environment) for a gateway in front of this stack."""
        env = {
            "IDP_LIST": ",".join(idp for idp, _ in self.idps),
            "OAUTH2_PROXY_PORT_BASE": self.port_base,
            "APP_UPSTREAM": self.upstream.url,
            "SITE_URL": "http://127.0.0.1",
            "SITE_PORT": self.gateway_port,
        }
        for idp, kind in self.idps:
            pfx = "IDP_" + idp.upper().replace("-", "_")
            env[pfx + "_KIND"] = kind
            env[pfx + "_OIDC_ISSUER_URL"] = self.providers[idp].issuer
            env[pfx + "_LOGOUT_ENDPOINT"] = self.providers[idp].logout_endpoint
        env.update(extra)
        return env

    def stop(self):
        for proc in list(self.instances.values()) + list(self.providers.values()):
            proc.stop()
        self.upstream.stop()
