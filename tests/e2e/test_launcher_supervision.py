"""The launcher's start-up sequence and supervision of its children.

A fake oauth2-proxy (a shell script installed as the provisioned executable,
pinned to its own version so that no network is used) stands in for the
instances; the gateway is the real `corvane --run-app`.
"""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import CORVANE_BIN, Process, base_env, free_port, wait_for

TAG = "v7.15.3"
LAUNCHER_PREFIXES = ("IDP_", "SITE_", "APP_", "OAUTH2_PROXY_", "SAMPLE_APP_", "TLS_")

BEHAVIOURS = {
    "runs": 'printf "%s\\n" "$@" > "$0.args"; exec sleep 1000',
    "fails": 'echo "line one"; echo "line two" >&2; exit 3',
    "ignores_sigterm": "trap '' TERM; exec sleep 1000",
}


def fake_proxy(behaviour):
    return (f"#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"oauth2-proxy {TAG}\"; exit 0; fi\n"
            f"{BEHAVIOURS[behaviour]}\n")


def closed_port_base():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"https://127.0.0.1:{s.getsockname()[1]}"


def proc_stat(pid):
    """(state, ppid) of a process, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def alive(pid):
    stat = proc_stat(pid)
    return stat is not None and stat[0] not in ("Z", "X")


def children_of(pid):
    result = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            stat = proc_stat(int(entry.name))
            if stat and stat[1] == pid and stat[0] not in ("Z", "X"):
                result.append(int(entry.name))
    return result


def cmdline(pid):
    return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]


def environ(pid):
    pairs = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return dict(p.decode().split("=", 1) for p in pairs if b"=" in p)


class Launcher:
    """Working and resource directories with a fake oauth2-proxy installed."""

    def __init__(self, root, behaviour="runs"):
        self.cwd = root / "cwd"
        self.res = root / "res"
        self.cwd.mkdir()
        exe = self.res / "bin" / "oauth2-proxy" / "oauth2-proxy"
        exe.parent.mkdir(parents=True)
        exe.write_text(fake_proxy(behaviour))
        exe.chmod(0o755)
        self.exe = exe
        self.env = {k: v for k, v in base_env().items() if not k.startswith(LAUNCHER_PREFIXES)}
        self.env.update(CORVANE_RESOURCE_DIR=str(self.res), XDG_CACHE_HOME=str(root / "cache"),
                        CORVANE_GITHUB_API_BASE=closed_port_base(),
                        CORVANE_GITHUB_DOWNLOAD_BASE=closed_port_base())
        self.site_port = free_port()
        self.port_base = free_port()
        self.processes = []

    def settings(self, **extra):
        values = {
            "OAUTH2_PROXY_VERSION": TAG,
            "OAUTH2_PROXY_COOKIE_SECRET": "c2VjcmV0c2VjcmV0c2VjcmV0",
            "SITE_PORT": str(self.site_port),
            "OAUTH2_PROXY_PORT_BASE": str(self.port_base),
            "IDP_ENTRA_CLIENT_ID": "client",
            "IDP_ENTRA_CLIENT_SECRET": "secret",
            "IDP_ENTRA_OIDC_ISSUER_URL": "https://login.example/v2.0",
        }
        values.update(extra)
        return {k: v for k, v in values.items() if v is not None}

    def write_config(self, path="config.toml", **extra):
        target = self.cwd / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text("".join(f'{k} = "{v}"\n' for k, v in self.settings(**extra).items()))

    def start(self, *args):
        p = Process([CORVANE_BIN, *args], env=self.env, cwd=self.cwd)
        self.processes.append(p)
        return p

    def run(self, *args):
        return subprocess.run([CORVANE_BIN, *args], cwd=self.cwd, env=self.env, capture_output=True, text=True,
                              timeout=120)

    def stop_all(self):
        for p in self.processes:
            kids = children_of(p.proc.pid) if p.proc.poll() is None else []
            p.stop(signal.SIGKILL)
            for k in kids:
                try:
                    os.kill(k, signal.SIGKILL)
                except ProcessLookupError:
                    pass


@pytest.fixture
def make_launcher(tmp_path):
    made = []

    def make(behaviour="runs"):
        root = tmp_path / f"l{len(made)}"
        root.mkdir()
        launcher = Launcher(root, behaviour)
        made.append(launcher)
        return launcher

    yield make
    for launcher in made:
        launcher.stop_all()


def started(launcher, *args):
    """Starts the launcher and waits until both children are up."""
    p = launcher.start(*args)
    p.wait_output("[start] All processes started. Press Ctrl+C to stop.", timeout=60)
    kids = wait_for(lambda: (lambda k: k if len(k) == 2 else None)(children_of(p.proc.pid)), timeout=20,
                    what="two children")
    return p, kids


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_every_child_and_exits_0(make_launcher, sig):
    """tests whether SIGTERM and SIGINT stop all children in reverse order with exit status 0"""
    launcher = make_launcher()
    launcher.write_config()
    p, kids = started(launcher)
    out = p.stdout
    for line in ["[start] oauth2-proxy v7.15.3 (pinned)",
                 f"[start] Site URL    : http://localhost:{launcher.site_port}",
                 f"[start] App upstream: http://localhost:8081",
                 "[start] IDPs        : entra",
                 f"[start] Starting oauth2-proxy for 'entra' on port {launcher.port_base}",
                 f"[start] Starting app on port {launcher.site_port}"]:
        assert line in out.splitlines(), out
    p.proc.send_signal(sig)
    assert p.wait_exit(timeout=30) == 0
    assert p.stdout.endswith("\n\n[start] Shutting down processes...\n")
    wait_for(lambda: not any(alive(k) for k in kids), timeout=10, what="children gone")


@pytest.mark.parametrize("logging", [False, True])
def test_exiting_child_is_reported_with_its_captured_lines(make_launcher, logging):
    """tests whether the first child to exit ends the launcher with 1 and shows its output"""
    launcher = make_launcher("fails")
    launcher.write_config(OAUTH2_PROXY_STANDARD_LOGGING="true" if logging else None)
    p = launcher.start()
    assert p.wait_exit(timeout=60) == 1
    err = p.stderr.splitlines()
    assert "[start] oauth2-proxy (entra) exited unexpectedly (code 3)" in err
    if logging:
        assert "[start]   line one" not in err
        assert "line one" in p.stdout.splitlines()
    else:
        at = err.index("[start] oauth2-proxy (entra) exited unexpectedly (code 3)")
        assert err[at + 1:at + 3] == ["[start]   line one", "[start]   line two"]
    assert "[start] Shutting down processes..." in p.stdout
    assert children_of(p.proc.pid) == []


def test_child_ignoring_sigterm_is_killed_after_the_grace_period(make_launcher):
    """tests whether a child that ignores SIGTERM is killed about 5 s after the request"""
    launcher = make_launcher("ignores_sigterm")
    launcher.write_config()
    p, kids = started(launcher)
    begin = time.monotonic()
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_exit(timeout=30) == 0
    elapsed = time.monotonic() - begin
    assert 4.5 <= elapsed < 15, elapsed
    wait_for(lambda: not any(alive(k) for k in kids), timeout=10, what="children gone")


def test_killed_launcher_takes_children_down(make_launcher):
    """tests whether the parent-death signal ends every child when the launcher is killed"""
    launcher = make_launcher()
    launcher.write_config()
    p, kids = started(launcher)
    p.proc.kill()
    p.wait_exit(timeout=10)
    wait_for(lambda: not any(alive(k) for k in kids), timeout=20, what="children gone after SIGKILL")


@pytest.mark.parametrize("args,config_path,expected_gateway_args", [
    ((), "config.toml", [b"--run-app"]),
    (("--config", "conf/dev.toml"), "conf/dev.toml", [b"--run-app", b"--config", b"conf/dev.toml"]),
    (("--config=conf/dev.toml", "-v"), "conf/dev.toml", [b"--run-app", b"--config", b"conf/dev.toml"]),
])
def test_gateway_arguments_and_environment(make_launcher, args, config_path, expected_gateway_args):
    """tests whether the gateway gets --config only when given, and the APP_UPSTREAM/VERBOSE overrides"""
    launcher = make_launcher()
    launcher.write_config(config_path)
    p, kids = started(launcher, *args, "--app-upstream", "http://localhost:3000///")
    assert "[start] App upstream: http://localhost:3000" in p.stdout.splitlines()
    gateway = next(k for k in kids if b"--run-app" in cmdline(k))
    assert cmdline(gateway)[1:] == expected_gateway_args
    gw_env = environ(gateway)
    assert gw_env["APP_UPSTREAM"] == "http://localhost:3000"
    assert gw_env.get("VERBOSE") == ("true" if "-v" in args else launcher.env.get("VERBOSE"))
    instance = next(k for k in kids if k != gateway)
    assert environ(instance).get("APP_UPSTREAM") == launcher.env.get("APP_UPSTREAM")
    args_file = Path(f"{launcher.exe}.args")
    wait_for(args_file.exists, timeout=10, what="instance arguments")
    instance_args = wait_for(lambda: args_file.read_text().splitlines() or None, timeout=10, what="arguments")
    assert f"--http-address=0.0.0.0:{launcher.port_base}" in instance_args
    assert instance_args[-1] == "--trusted-proxy-ip=::1"
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_exit(timeout=30) == 0


def test_sample_app_is_started_only_for_true(make_launcher):
    launcher = make_launcher()
    launcher.write_config(SAMPLE_APP_ENABLED="TRUE", SAMPLE_APP_PORT="9000")
    p = launcher.start()
    p.wait_output("[start] All processes started. Press Ctrl+C to stop.", timeout=60)
    lines = p.stdout.splitlines()
    assert "[start] Sample app  : http://localhost:9000 (internal)" in lines
    assert "[start] App upstream: http://localhost:9000" in lines
    assert "[start] Starting sample_app on port 9000" in lines
    p.stop()

    other = make_launcher()
    other.write_config(SAMPLE_APP_ENABLED="1")
    q = other.start()
    q.wait_output("[start] All processes started. Press Ctrl+C to stop.", timeout=60)
    assert "sample_app" not in q.stdout
    q.stop()


@pytest.mark.parametrize("settings,message", [
    ({"IDP_LIST": " , "}, "IDP_LIST must include at least one IDP"),
    ({"SITE_URL": "ftp://example"}, "SITE_URL must start with http:// or https://"),
    ({"TLS_CERT_FILE": "/nonexistent/c.pem", "TLS_KEY_FILE": "/nonexistent/k.pem"},
     "TLS_CERT_FILE not found: /nonexistent/c.pem"),
    ({"OAUTH2_PROXY_PORT_BASE": "50a0"}, "OAUTH2_PROXY_PORT_BASE must be an integer"),
    ({"IDP_LIST": "my.idp"}, "Invalid IDP name in IDP_LIST: 'my.idp'"),
    ({"IDP_ENTRA_KIND": "saml"}, "Unsupported IDP kind for entra: saml"),
    ({"IDP_ENTRA_CLIENT_SECRET": ""}, "IDP_ENTRA_CLIENT_SECRET is required"),
    ({"IDP_ENTRA_OIDC_ISSUER_URL": None}, "IDP_ENTRA_OIDC_ISSUER_URL is required for OIDC provider (microsoft)"),
    ({"IDP_ENTRA_EXTRA_ARGS": "--foo='a b"}, "IDP_ENTRA_EXTRA_ARGS cannot be split into arguments: "
                                             "a quotation is not closed"),
    ({"OAUTH2_PROXY_VERSION": "v1/../../x"}, None),
])
def test_configuration_errors_print_exact_lines_and_start_no_child(make_launcher, settings, message):
    launcher = make_launcher()
    launcher.write_config(**settings)
    r = launcher.run()
    assert r.returncode == 1
    if message is not None:
        assert f"[start] ERROR: {message}" in r.stderr.splitlines()
    else:
        assert "[start] ERROR: " in r.stderr
    assert "Starting" not in r.stdout


def test_missing_config_warns_creates_the_secret_and_stops_at_the_client_id(make_launcher):
    launcher = make_launcher()
    r = launcher.run()
    assert r.returncode == 1
    assert "[start] WARNING: config file not found and no IDP environment variables set" in r.stderr
    assert ("[start] OAUTH2_PROXY_COOKIE_SECRET was not set \u2014 generated and saved to config.toml"
            in r.stdout.splitlines())
    assert "[start] Skipped update check (network unavailable)" in r.stdout
    assert r.stderr.splitlines()[-1] == "[start] ERROR: IDP_ENTRA_CLIENT_ID is required"
    config = launcher.cwd / "config.toml"
    assert config.read_text().startswith("\nOAUTH2_PROXY_COOKIE_SECRET = \"")
    assert config.stat().st_mode & 0o777 == 0o600
    again = launcher.run()
    assert "WARNING: config file not found" not in again.stderr
    assert "was not set" not in again.stdout


def test_environment_prefixes_override_the_file_and_verbose_lists_masked(make_launcher):
    launcher = make_launcher()
    launcher.write_config(IDP_ENTRA_CLIENT_ID=None, VERBOSE=None)
    launcher.env.update(IDP_ENTRA_CLIENT_ID="from-env", VERBOSE="true", OAUTH2_PROXY_PORT_BASE="50a0")
    r = launcher.run()
    assert "[start] --- Resolved configuration" not in r.stdout  # VERBOSE from the environment is ignored
    assert r.stderr.splitlines()[-1] == "[start] ERROR: OAUTH2_PROXY_PORT_BASE must be an integer"
    r = launcher.run("--verbose")
    lines = r.stdout.splitlines()
    assert "[start]   IDP_ENTRA_CLIENT_ID = from-env" in lines
    assert "[start]   IDP_ENTRA_CLIENT_SECRET = ***" in lines
    assert "[start]   OAUTH2_PROXY_COOKIE_SECRET = ***" in lines
    assert "= secret" not in r.stdout and "c2VjcmV0c2VjcmV0c2VjcmV0" not in r.stdout


def test_child_that_cannot_start(make_launcher):
    """tests whether an instance that cannot be started at all ends the launcher non-zero"""
    launcher = make_launcher()
    launcher.exe.write_text("#!/nonexistent/interpreter\n")
    launcher.write_config(OAUTH2_PROXY_VERSION=None)
    r = launcher.run()
    assert r.returncode == 1
    assert "[start] Skipped update check (network unavailable)" in r.stdout
    assert f"[start] ERROR: Cannot start oauth2-proxy (entra) ({launcher.exe}): No such file or directory" \
        in r.stderr.splitlines()
    assert "Starting app" not in r.stdout


@pytest.mark.parametrize("args,code,stream,text", [
    (("--help",), 0, "stdout", "Corvane Emulator"),
    (("-v", "--run-app"), 2, "stderr", "corvane: error: unrecognized arguments: --run-app"),
    (("--config",), 2, "stderr", "corvane: error: argument --config: expected one argument"),
])
def test_command_line(make_launcher, args, code, stream, text):
    launcher = make_launcher()
    r = launcher.run(*args)
    assert r.returncode == code
    assert text in getattr(r, stream)
    if code == 2:
        assert r.stderr.startswith("usage: corvane")
    assert not (launcher.cwd / "config.toml").exists()
