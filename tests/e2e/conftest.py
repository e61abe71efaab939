"""Shared end-to-end fixtures: start the built corvane as a black box."""
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CORVANE_BIN = os.environ.get("CORVANE_BIN", str(ROOT / "build" / "asan" / "corvane"))
TOOLS_DIR = Path(os.environ.get("CORVANE_TOOLS_DIR", str(ROOT / ".tools")))
ARTIFACTS = ROOT / "tests" / "e2e" / "artifacts"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=20.0, interval=0.02, what="condition"):
    """Polls `predicate` until it returns a truthy value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Process:
    """A child process whose output is collected on background threads."""

    def __init__(self, argv, env=None, cwd=None):
        self.argv = argv
        self._out = []
        self._err = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(
            argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._threads = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
        ]
        for t in self._threads:
            t.start()

    def _pump(self, pipe, sink):
        for line in iter(pipe.readline, b""):
            with self._lock:
                sink.append(line.decode("utf-8", "replace"))

    @property
    def stdout(self):
        with self._lock:
            return "".join(self._out)

    @property
    def stderr(self):
        with self._lock:
            return "".join(self._err)

    def wait_output(self, text, timeout=20.0, stream="stdout"):
        def found():
            if text in (self.stdout if stream == "stdout" else self.stderr):
                return True
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"process exited ({self.proc.returncode}) before printing {text!r}\n"
                    f"stdout:\n{self.stdout}\nstderr:\n{self.stderr}")
            return False
        wait_for(found, timeout, what=repr(text))

    def wait_exit(self, timeout=20.0):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            for t in self._threads:
                t.join(timeout=2)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self._threads:
            t.join(timeout=2)


class Gateway(Process):
    def __init__(self, port, argv, env, cwd):
        super().__init__(argv, env=env, cwd=cwd)
        self.port = port

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"


def base_env(**overrides):
    env = {k: v for k, v in os.environ.items()}
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env.update({k: str(v) for k, v in overrides.items()})
    return env


@pytest.fixture
def tmp_cwd(tmp_path):
    return tmp_path


@pytest.fixture
def start_gateway(tmp_path):
    """Starts `corvane --run-app` with a temporary config and environment.

    Returns a function (config=None, env=None, args=(), wait=True) -> Gateway.
    Every gateway started is stopped at the end of the test.
    """
    started = []

    def start(config=None, env=None, args=(), wait=True, port=None):
        port = port or free_port()
        workdir = tempfile.mkdtemp(dir=tmp_path)
        if config is not None:
            Path(workdir, "config.toml").write_text(config, encoding="utf-8")
        environment = base_env(SITE_PORT=port)
        for k, v in (env or {}).items():
            if v is None:
                environment.pop(k, None)
            else:
                environment[k] = str(v)
        gw = Gateway(port, [CORVANE_BIN, "--run-app", *args], environment, workdir)
        started.append(gw)
        if wait:
            gw.wait_output("[app] Listening on")
        return gw

    yield start
    for gw in started:
        gw.stop()
