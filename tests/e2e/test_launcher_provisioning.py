"""oauth2-proxy provisioning by the launcher, against a local HTTPS release feed.

The feed double serves the release JSON, real archives built here (tar.gz,
tgz and zip holding a small shell script that answers --version) and their
published digests, over TLS with a trustme certificate that the launcher
trusts through SSL_CA_BUNDLE. Each run ends in plan building, which stops
with the missing-client-id error once provisioning is done, so no child is
ever started here.
"""
import hashlib
import io
import json
import os
import socket
import ssl
import subprocess
import tarfile
import threading
import zipfile
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
import trustme

from conftest import CORVANE_BIN, base_env

PLATFORM = "linux-amd64"
DEFAULT_TAG = "v7.15.3"
PLAN_ERROR = "[start] ERROR: IDP_ENTRA_CLIENT_ID is required"


def fake_proxy_script(tag):
    return (f"#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"oauth2-proxy {tag} (built with go)\"; exit 0; fi\n"
            "exec sleep 1000\n").encode()


def build_archive(name, tag):
    """An archive named like a release asset, holding the script in a folder."""
    member = f"oauth2-proxy-{tag}.{PLATFORM}/oauth2-proxy"
    content = fake_proxy_script(tag)
    buf = io.BytesIO()
    if name.endswith(".zip"):
        with zipfile.ZipFile(buf, "w") as zf:
            info = zipfile.ZipInfo(member)
            info.external_attr = 0o755 << 16
            zf.writestr(info, content)
    else:
        with tarfile.open(fileobj=buf, mode="w:gz") as tf:
            info = tarfile.TarInfo(member)
            info.size = len(content)
            info.mode = 0o644  # the launcher adds execute permission itself
            tf.addfile(info, io.BytesIO(content))
    return buf.getvalue()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@dataclass
class Seen:
    path: str
    headers: dict


class FeedDouble:
    """HTTPS double of the GitHub API and release downloads.

    routes maps a path to (status, body bytes); every request is recorded.
    """

    def __init__(self, ca):
        self.routes = {}
        self.seen = []
        double = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                double.seen.append(Seen(self.path, {k.lower(): v for k, v in self.headers.items()}))
                status, body = double.routes.get(self.path, (404, b'{"message": "Not Found"}'))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert("127.0.0.1").configure_cert(ctx)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def paths(self):
        return [s.path for s in self.seen]

    def publish(self, tag, names, latest=True, digest_member=True, sum_files=False, corrupt=False):
        """Publishes a release with one archive per name; returns the archives."""
        assets = []
        archives = {}
        for name in names:
            data = build_archive(name, tag)
            archives[name] = data
            self.routes[f"/assets/{name}"] = (200, data)
            digest = sha256(b"tampered" if corrupt else data)
            asset = {"name": name, "browser_download_url": f"{self.base}/assets/{name}"}
            if digest_member:
                asset["digest"] = f"sha256:{digest}"
            assets.append(asset)
            if sum_files:
                sum_name = f"{name}-sha256sum.txt"
                self.routes[f"/assets/{sum_name}"] = (200, f"{digest}  {name}\n".encode())
                assets.append({"name": sum_name, "browser_download_url": f"{self.base}/assets/{sum_name}"})
        release = json.dumps({"tag_name": tag, "assets": assets}).encode()
        self.routes[f"/api/repos/oauth2-proxy/oauth2-proxy/releases/tags/{tag}"] = (200, release)
        if latest:
            self.routes["/api/repos/oauth2-proxy/oauth2-proxy/releases/latest"] = (200, release)
        return archives

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    authority = trustme.CA()
    path = tmp_path_factory.mktemp("ca") / "ca.pem"
    authority.cert_pem.write_to_path(str(path))
    authority.path = path
    return authority


@pytest.fixture
def feed(ca):
    double = FeedDouble(ca)
    yield double
    double.close()


def closed_port_base():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"https://127.0.0.1:{s.getsockname()[1]}"


class Site:
    """A working directory, resource directory and cache for one launcher."""

    def __init__(self, root, ca_path):
        self.root = root
        self.cwd = root / "cwd"
        self.res = root / "res"
        self.cache = root / "cache"
        for d in (self.cwd, self.res, self.cache):
            d.mkdir()
        self.ca_path = ca_path
        self.exe = self.res / "bin" / "oauth2-proxy" / "oauth2-proxy"

    def cached(self, tag):
        return self.cache / "corvane-emulator" / "oauth2-proxy" / PLATFORM / tag / "oauth2-proxy"

    def install(self, tag):
        self.exe.parent.mkdir(parents=True, exist_ok=True)
        self.exe.write_bytes(fake_proxy_script(tag))
        self.exe.chmod(0o755)

    def seed_cache(self, tag):
        path = self.cached(tag)
        path.parent.mkdir(parents=True)
        path.write_bytes(fake_proxy_script(tag))

    def run(self, feed_base, **settings):
        lines = [f'OAUTH2_PROXY_COOKIE_SECRET = "{"a" * 22}=="', f'OAUTH2_PROXY_PLATFORM = "{PLATFORM}"']
        lines += [f'{k} = "{v}"' for k, v in settings.items()]
        (self.cwd / "config.toml").write_text("\n".join(lines) + "\n")
        env = {k: v for k, v in base_env().items()
               if not k.startswith(("IDP_", "SITE_", "APP_", "OAUTH2_PROXY_", "SAMPLE_APP_", "TLS_"))}
        env.update(CORVANE_RESOURCE_DIR=str(self.res), XDG_CACHE_HOME=str(self.cache),
                   SSL_CA_BUNDLE=str(self.ca_path), NO_PROXY="127.0.0.1", no_proxy="127.0.0.1",
                   CORVANE_GITHUB_API_BASE=f"{feed_base}/api", CORVANE_GITHUB_DOWNLOAD_BASE=f"{feed_base}/dl")
        self.last_env = env
        return subprocess.run([CORVANE_BIN], cwd=self.cwd, env=env, capture_output=True, text=True, timeout=120)


@pytest.fixture
def site(tmp_path, ca):
    return Site(tmp_path, ca.path)


def installed_line(site, tag):
    return f"[start] oauth2-proxy {tag} installed at {site.exe}"


@pytest.mark.parametrize("names,chosen,digest_member,sum_files", [
    # tests whether the .tar.gz is preferred on Linux and checked against the "digest" member
    ([f"oauth2-proxy-v7.16.0.{PLATFORM}.zip", f"oauth2-proxy-v7.16.0.{PLATFORM}.tar.gz",
      "oauth2-proxy-v7.16.0.darwin-amd64.tar.gz"], f"oauth2-proxy-v7.16.0.{PLATFORM}.tar.gz", True, False),
    # tests whether a zip is read and checked against the published sha256sum file
    ([f"oauth2-proxy-v7.16.0.{PLATFORM}.zip"], f"oauth2-proxy-v7.16.0.{PLATFORM}.zip", False, True),
    # tests whether a .tgz is read as a compressed tar archive
    ([f"oauth2-proxy-v7.16.0.{PLATFORM}.tgz"], f"oauth2-proxy-v7.16.0.{PLATFORM}.tgz", True, False),
])
def test_first_install_downloads_verifies_unpacks_and_caches(site, feed, names, chosen, digest_member, sum_files):
    feed.publish("v7.16.0", names, digest_member=digest_member, sum_files=sum_files)
    r = site.run(feed.base)
    assert r.returncode == 1, r.stderr
    assert PLAN_ERROR in r.stderr
    out = r.stdout.splitlines()
    expected = ["[start] oauth2-proxy not found. Downloading latest...",
                f"[start] Downloading {chosen} (v7.16.0) ...",
                installed_line(site, "v7.16.0")]
    assert [line for line in out if line in expected] == expected
    assert site.exe.read_bytes() == fake_proxy_script("v7.16.0")
    assert site.exe.stat().st_mode & 0o111 == 0o111
    assert site.cached("v7.16.0").read_bytes() == fake_proxy_script("v7.16.0")
    feed_request = feed.seen[0]
    assert feed_request.path == "/api/repos/oauth2-proxy/oauth2-proxy/releases/latest"
    assert feed_request.headers["accept"] == "application/vnd.github+json"
    assert feed_request.headers["user-agent"] == "corvane-emulator"
    download = next(s for s in feed.seen if s.path == f"/assets/{chosen}")
    assert download.headers["user-agent"] == "corvane-emulator"
    assert "accept" not in download.headers or download.headers["accept"] != "application/vnd.github+json"


def test_cache_restore_uses_no_network(site):
    site.seed_cache(DEFAULT_TAG)
    r = site.run(closed_port_base())
    assert f"[start] Restored oauth2-proxy {DEFAULT_TAG} from local cache" in r.stdout
    assert "Downloading" not in r.stdout
    assert PLAN_ERROR in r.stderr
    assert site.exe.read_bytes() == fake_proxy_script(DEFAULT_TAG)
    assert site.exe.stat().st_mode & 0o111 == 0o111


def test_pinned_and_matching_uses_no_network(site):
    site.install("v7.6.0")
    r = site.run(closed_port_base(), OAUTH2_PROXY_VERSION=" v7.6.0 ")
    assert "[start] oauth2-proxy v7.6.0 (pinned)" in r.stdout.splitlines()
    assert PLAN_ERROR in r.stderr


def test_pinned_and_mismatched_reinstalls_the_pin(site, feed):
    site.install("v7.6.0")
    feed.publish("v7.16.0", [f"oauth2-proxy-v7.16.0.{PLATFORM}.tar.gz"], latest=False)
    r = site.run(feed.base, OAUTH2_PROXY_VERSION="v7.16.0")
    assert "[start] oauth2-proxy version mismatch (v7.6.0 \u2192 v7.16.0), updating..." in r.stdout
    assert installed_line(site, "v7.16.0") in r.stdout
    assert feed.paths()[0] == "/api/repos/oauth2-proxy/oauth2-proxy/releases/tags/v7.16.0"
    assert site.exe.read_bytes() == fake_proxy_script("v7.16.0")
    assert PLAN_ERROR in r.stderr


def test_unprobeable_install_with_pin_shows_question_mark(site, feed):
    site.exe.parent.mkdir(parents=True)
    site.exe.write_bytes(b"#!/bin/sh\nexit 0\n")
    site.exe.chmod(0o755)
    feed.publish("v7.16.0", [f"oauth2-proxy-v7.16.0.{PLATFORM}.tar.gz"], latest=False)
    r = site.run(feed.base, OAUTH2_PROXY_VERSION="v7.16.0")
    assert "[start] oauth2-proxy version mismatch (? \u2192 v7.16.0), updating..." in r.stdout
    assert site.exe.read_bytes() == fake_proxy_script("v7.16.0")


def test_rate_limit_falls_back_to_direct_download_of_the_default(site, feed):
    feed.routes["/api/repos/oauth2-proxy/oauth2-proxy/releases/latest"] = (403, b'{"message": "rate limit"}')
    name = f"oauth2-proxy-{DEFAULT_TAG}.{PLATFORM}.tar.gz"
    data = build_archive(name, DEFAULT_TAG)
    dl = f"/dl/oauth2-proxy/oauth2-proxy/releases/download/{DEFAULT_TAG}"
    feed.routes[f"{dl}/{name}"] = (200, data)
    feed.routes[f"{dl}/{name}-sha256sum.txt"] = (200, f"{sha256(data)}  {name}\n".encode())
    r = site.run(feed.base)
    assert ("[start] GitHub API rate limit hit while resolving latest version; falling back to "
            f"{DEFAULT_TAG}") in r.stderr
    assert f"[start] Downloading {name} ({DEFAULT_TAG}) ..." in r.stdout
    assert installed_line(site, DEFAULT_TAG) in r.stdout
    assert feed.paths()[1:3] == [f"{dl}/oauth2-proxy-{DEFAULT_TAG}.{PLATFORM}.zip", f"{dl}/{name}"]
    assert site.cached(DEFAULT_TAG).exists()
    assert PLAN_ERROR in r.stderr


def test_rate_limit_with_pin_is_fatal(site, feed):
    feed.routes["/api/repos/oauth2-proxy/oauth2-proxy/releases/tags/v7.16.0"] = (403, b"{}")
    r = site.run(feed.base, OAUTH2_PROXY_VERSION="v7.16.0")
    assert r.returncode == 1
    assert "[start] ERROR: Failed to manage oauth2-proxy: HTTP Error 403" in r.stderr
    assert "rate limit" not in r.stderr
    assert not site.exe.exists()


def test_no_direct_download_name_found_is_fatal(site, feed):
    feed.routes["/api/repos/oauth2-proxy/oauth2-proxy/releases/latest"] = (403, b"{}")
    r = site.run(feed.base)
    assert r.returncode == 1
    assert (f"[start] ERROR: No downloadable asset found for platform '{PLATFORM}' in release {DEFAULT_TAG}"
            in r.stderr)
    assert len(feed.seen) == 4  # the feed, then .zip, .tar.gz and .tgz


@pytest.mark.parametrize("published", ["digest_member", "sum_file", "none"])
def test_digest_mismatch_or_absence_refused_and_installed_file_untouched(site, feed, published):
    site.install("v7.6.0")
    name = f"oauth2-proxy-v7.16.0.{PLATFORM}.tar.gz"
    feed.publish("v7.16.0", [name], latest=False, digest_member=published == "digest_member",
                 sum_files=published == "sum_file", corrupt=True)
    r = site.run(feed.base, OAUTH2_PROXY_VERSION="v7.16.0")
    assert r.returncode == 1
    if published == "none":
        assert f"[start] ERROR: Cannot verify {name}: the release publishes no SHA-256 digest for it" in r.stderr
    else:
        assert f"[start] ERROR: SHA-256 digest of {name} does not match the release" in r.stderr
    assert site.exe.read_bytes() == fake_proxy_script("v7.6.0")
    assert not site.cached("v7.16.0").exists()


@pytest.mark.parametrize("auto_update", [False, True])
def test_update_advice_versus_automatic_update(site, feed, auto_update):
    site.install("v7.6.0")
    feed.publish("v7.16.0", [f"oauth2-proxy-v7.16.0.{PLATFORM}.tar.gz"])
    settings = {"OAUTH2_PROXY_AUTO_UPDATE": "True"} if auto_update else {}
    r = site.run(feed.base, **settings)
    assert "[start] Checking for oauth2-proxy updates..." in r.stdout
    if auto_update:
        assert "[start] Updating oauth2-proxy: v7.6.0 \u2192 v7.16.0" in r.stdout
        assert installed_line(site, "v7.16.0") in r.stdout
        assert site.exe.read_bytes() == fake_proxy_script("v7.16.0")
    else:
        assert ("[start] oauth2-proxy v7.6.0 is installed (latest: v7.16.0). Set OAUTH2_PROXY_AUTO_UPDATE = true "
                "in config.toml to update automatically.") in r.stderr
        assert site.exe.read_bytes() == fake_proxy_script("v7.6.0")
        assert feed.paths() == ["/api/repos/oauth2-proxy/oauth2-proxy/releases/latest"]
    assert PLAN_ERROR in r.stderr


def test_up_to_date(site, feed):
    site.install("v7.16.0")
    feed.publish("v7.16.0", [f"oauth2-proxy-v7.16.0.{PLATFORM}.tar.gz"])
    r = site.run(feed.base)
    assert "[start] oauth2-proxy v7.16.0 (up to date)" in r.stdout.splitlines()


def test_feed_unreachable_skips_the_update_check(site):
    site.install("v7.6.0")
    r = site.run(closed_port_base())
    assert "[start] Skipped update check (network unavailable)" in r.stdout.splitlines()
    assert PLAN_ERROR in r.stderr
    assert site.exe.read_bytes() == fake_proxy_script("v7.6.0")


def test_untrusted_certificate_is_refused(site, feed, tmp_path):
    # tests whether SSL_CA_BUNDLE is the only trust: another CA does not verify the feed
    other = trustme.CA()
    other_path = tmp_path / "other.pem"
    other.cert_pem.write_to_path(str(other_path))
    site.ca_path = other_path
    site.install("v7.6.0")
    feed.publish("v7.16.0", [f"oauth2-proxy-v7.16.0.{PLATFORM}.tar.gz"])
    r = site.run(feed.base)
    assert "[start] Skipped update check (network unavailable)" in r.stdout
    assert feed.seen == []


@pytest.mark.parametrize("tag,name,what", [
    ("../../evil", f"oauth2-proxy-v9.{PLATFORM}.tar.gz", "release tag"),
    ("v9.9.9", f"../oauth2-proxy-v9.{PLATFORM}.tar.gz", "asset name"),
])
def test_unsafe_names_from_the_feed_are_refused(site, feed, tag, name, what):
    data = build_archive(name, "v9.9.9")
    feed.routes["/assets/x"] = (200, data)
    release = {"tag_name": tag, "assets": [{"name": name, "browser_download_url": f"{feed.base}/assets/x",
                                            "digest": f"sha256:{sha256(data)}"}]}
    feed.routes["/api/repos/oauth2-proxy/oauth2-proxy/releases/latest"] = (200, json.dumps(release).encode())
    r = site.run(feed.base)
    assert r.returncode == 1
    assert f"[start] ERROR: Refusing to use the {what} " in r.stderr
    assert not site.exe.exists()
    assert "/assets/x" not in feed.paths()
    assert not any(p.name == "evil" for p in site.root.rglob("*"))


def test_no_asset_for_platform(site, feed):
    feed.publish("v7.16.0", ["oauth2-proxy-v7.16.0.darwin-arm64.tar.gz"])
    r = site.run(feed.base)
    assert r.returncode == 1
    assert f"[start] ERROR: No asset found for platform '{PLATFORM}' in release v7.16.0" in r.stderr


def test_missing_ca_bundle_stops_before_provisioning(site):
    site.ca_path = site.root / "missing.pem"
    r = site.run(closed_port_base())
    assert r.returncode == 1
    assert f"[start] ERROR: SSL_CA_BUNDLE file not found: {site.ca_path}" in r.stderr
    assert "oauth2-proxy" not in r.stdout


def test_download_progress_only_on_a_terminal(site, feed):
    """tests whether download progress (bytes and percentage) goes to a terminal's standard error only"""
    import pty
    import select
    import time
    feed.publish("v7.16.0", [f"oauth2-proxy-v7.16.0.{PLATFORM}.tar.gz"])
    plain = site.run(feed.base)
    assert " bytes (" not in plain.stderr
    site.exe.unlink()

    master, slave = pty.openpty()
    proc = subprocess.Popen([CORVANE_BIN], cwd=site.cwd, env=site.last_env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    chunks = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if not select.select([master], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        try:
            data = os.read(master, 4096)
        except OSError:  # EIO once the last writer has gone
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    assert proc.wait(timeout=60) == 1
    proc.stdout.close()
    terminal = b"".join(chunks).decode()
    assert "bytes (100%)" in terminal
    assert PLAN_ERROR in terminal
