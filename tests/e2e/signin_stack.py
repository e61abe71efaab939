"""The real sign-in stack for end-to-end tests.

Starts real peers around the gateway: one loopback OpenID Connect provider
per IdP (tests/e2e/oidc, mockoidc inside), one oauth2-proxy instance per IdP
(started by the launcher, or here with the command line the launcher plans),
and a recording upstream that shows who is signed in.
"""
import base64
import html
import json
import os
import secrets
import shutil
import socket
import subprocess
from pathlib import Path

import requests

from doubles import RecordingUpstream, _BaseHandler
from conftest import CORVANE_BIN, TOOLS_DIR, Process, base_env, free_port, wait_for

OAUTH2_PROXY = Path(os.environ.get("CORVANE_OAUTH2_PROXY", str(TOOLS_DIR / "bin" / "oauth2-proxy")))
OAUTH2_PROXY_TAG = "v7.15.3"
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


class PageUpstream(RecordingUpstream):
    """The protected application: records every request (doubles.RecordingUpstream)
    and answers with a page that shows who the gateway said is signed in."""

    def _handler_class(self):
        double = self

        class Handler(_BaseHandler):
            def _handle(self):
                self._record(double.body_limit)
                name = html.escape(self.headers.get("X-MS-CLIENT-PRINCIPAL-NAME", ""))
                body = (f"<!DOCTYPE html><html><head><title>Protected page</title></head>"
                        f"<body><h1>Protected page</h1><p id='who'>Signed in as {name}</p>"
                        f"<p id='path'>{html.escape(self.path)}</p></body></html>").encode()
                self._answer(200, [("Content-Type", "text/html; charset=utf-8")], body)

        return Handler

    def last(self, path_prefix="/"):
        found = self.requests_to(path_prefix)
        return found[-1] if found else None


def assert_no_sanitizer_report(stderr):
    """Fails when AddressSanitizer or UBSan reported anything on `stderr`."""
    for marker in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
        assert marker not in stderr, stderr


def oauth2_proxy_has_version(tag=OAUTH2_PROXY_TAG):
    """Whether the built oauth2-proxy reports `tag` (the launcher's version
    probe needs it to use the file without downloading)."""
    try:
        out = subprocess.run([str(OAUTH2_PROXY), "--version"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return tag in out.stdout + out.stderr


def toml_text(settings):
    return "".join(f"{k} = {json.dumps(str(v))}\n" for k, v in settings.items())


class SigninStack:
    """Real peers around one gateway: an OIDC provider per IdP, one
    oauth2-proxy instance per IdP and a recording upstream.

    `idps` is a list of (idp name, kind); each IdP gets its own provider so a
    test can sign in different users per IdP. With `launcher=True` everything
    is started by `corvane --config <file>`, which plans the instances' command
    lines itself; otherwise the stack starts the instances with the same
    command lines and runs `corvane --run-app` in front of them.
    """

    def __init__(self, idps, workdir, launcher=False, **settings):
        self.idps = idps
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.gateway_port = free_port()
        self.port_base = free_port_run(len(idps))
        self.cookie_secret = new_cookie_secret()
        self.providers = {}
        self.instances = {}
        self.processes = []
        self.upstream = PageUpstream().start()
        try:
            for idp, _ in idps:
                self.providers[idp] = OidcProvider(client_id=f"client-{idp}", client_secret=f"secret-{idp}")
            if launcher:
                self._start_through_launcher(settings)
            else:
                self._start_directly(settings)
            for i, (idp, _) in enumerate(idps):
                self._wait_ready(idp, self.port_base + i)
        except BaseException:
            self.stop()
            raise

    @property
    def url(self):
        return f"http://127.0.0.1:{self.gateway_port}"

    def settings(self, **extra):
        """The settings both the launcher and the gateway read."""
        values = {
            "SITE_URL": "http://127.0.0.1",
            "SITE_PORT": self.gateway_port,
            "IDP_LIST": ",".join(idp for idp, _ in self.idps),
            "OAUTH2_PROXY_PORT_BASE": self.port_base,
            "APP_UPSTREAM": self.upstream.url,
            "OAUTH2_PROXY_COOKIE_SECRET": self.cookie_secret,
            "SAMPLE_APP_ENABLED": "false",
        }
        for idp, kind in self.idps:
            pfx = "IDP_" + idp.upper().replace("-", "_")
            prov = self.providers[idp]
            values.update({
                pfx + "_KIND": kind,
                pfx + "_CLIENT_ID": prov.client_id,
                pfx + "_CLIENT_SECRET": prov.client_secret,
                pfx + "_OIDC_ISSUER_URL": prov.issuer,
                pfx + "_LOGOUT_ENDPOINT": prov.logout_endpoint,
            })
        values.update(extra)
        return values

    def _clean_env(self, **overrides):
        # Nothing from the developer's own environment may reach the stack.
        env = {k: v for k, v in base_env().items()
               if not k.startswith(("IDP_", "SITE_", "APP_", "OAUTH2_PROXY_", "SAMPLE_APP_", "TLS_",
                                    "DEFAULT_IDP", "DEBUG_HEADERS", "COOKIE_"))}
        env.update({k: str(v) for k, v in overrides.items()})
        return env

    def _start_directly(self, settings):
        for i, (idp, kind) in enumerate(self.idps):
            prov = self.providers[idp]
            argv = oauth2_proxy_command(
                idp, self.port_base + i, kind=kind, client_id=prov.client_id,
                client_secret=prov.client_secret, cookie_secret=self.cookie_secret,
                issuer=prov.issuer, whitelist_domain=f"127.0.0.1:{self.gateway_port}")
            self.instances[idp] = Process(argv, env=self._clean_env())
            self.processes.append(self.instances[idp])
        config = self.workdir / "config.toml"
        config.write_text(toml_text(self.settings(**settings)), encoding="utf-8")
        gw = Process([CORVANE_BIN, "--run-app", "--config", str(config)], env=self._clean_env(),
                     cwd=str(self.workdir))
        self.processes.append(gw)
        gw.wait_output("[app] Listening on")
        self.main = gw

    def _start_through_launcher(self, settings):
        resources = self.workdir / "resources"
        (resources / "bin" / "oauth2-proxy").mkdir(parents=True)
        shutil.copy2(OAUTH2_PROXY, resources / "bin" / "oauth2-proxy" / "oauth2-proxy")
        config = self.workdir / "config.toml"
        config.write_text(toml_text(self.settings(OAUTH2_PROXY_VERSION=OAUTH2_PROXY_TAG, **settings)),
                          encoding="utf-8")
        env = self._clean_env(CORVANE_RESOURCE_DIR=resources, XDG_CACHE_HOME=self.workdir / "cache")
        launcher = Process([CORVANE_BIN, "--config", str(config)], env=env, cwd=str(self.workdir))
        self.processes.append(launcher)
        launcher.wait_output("[start] All processes started", timeout=60)
        launcher.wait_output("[app] Listening on")
        self.main = launcher

    def _wait_ready(self, idp, port):
        def ready():
            if self.main.proc.poll() is not None:
                raise AssertionError(f"the stack stopped:\n{self.main.stdout}\n{self.main.stderr}")
            proc = self.instances.get(idp)
            if proc is not None and proc.proc.poll() is not None:
                raise AssertionError(f"oauth2-proxy for {idp} exited:\n{proc.stderr}\n{proc.stdout}")
            try:
                return requests.get(f"http://127.0.0.1:{port}/ping", timeout=2).status_code == 200
            except requests.RequestException:
                return False
        wait_for(ready, timeout=30, what=f"oauth2-proxy for {idp}")

    def stop(self):
        for proc in reversed(self.processes):
            proc.stop()
        for prov in self.providers.values():
            prov.stop()
        self.upstream.stop()

    def check_sanitizers(self):
        """Fails when the gateway (or launcher) printed a sanitizer report."""
        if getattr(self, "main", None) is not None:
            assert_no_sanitizer_report(self.main.stderr)
