"""Streaming through the HTTP/1.1 upstream relay: server-sent events arrive
event by event, and large uploads and downloads pass without the gateway
buffering them (its resident memory stays nearly flat)."""
import hashlib
import http.client
import socket
import threading
import time

import pytest

from conftest import free_port
from doubles import RecordingUpstream, SessionProviderDouble, pattern_sha256

SIZE = 50 * 1024 * 1024
RSS_GROWTH_LIMIT = 20 * 1024 * 1024


@pytest.fixture
def signed_in(start_gateway):
    """A gateway between a session-provider double and a recording upstream,
    and a session cookie valid for it. Returns (gateway, upstream, cookie)."""
    idp = SessionProviderDouble(free_port(), "entra").start()
    upstream = RecordingUpstream(body_limit=0).start()
    # ASan's quarantine holds freed blocks back for reuse detection and would
    # count as growth; a small one keeps the measurement about our buffers.
    gw = start_gateway(env={"OAUTH2_PROXY_PORT_BASE": idp.port, "APP_UPSTREAM": upstream.url,
                            "ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=8"})
    cookie = idp.add_session(user="streamer", email="s@x.test")
    yield gw, upstream, cookie
    upstream.stop()
    idp.stop()


def vm_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class RssSampler:
    """Samples a process's resident memory on a thread until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = vm_rss(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.01):
            self.peak = max(self.peak, vm_rss(self.pid))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, vm_rss(self.pid))


def warm_up(gw, cookie):
    """One small relayed request so that lazily created state exists before
    the baseline is taken."""
    conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=30)
    conn.request("POST", "/warm", body=b"x" * 100000, headers={"Cookie": cookie})
    assert conn.getresponse().read() == b"ok"
    conn.close()


def test_server_sent_events_arrive_one_by_one(signed_in):
    """tests whether each server-sent event reaches the client as soon as the
    upstream sends it, rather than all together at the end."""
    gw, _, cookie = signed_in
    count = 5
    with socket.create_connection(("127.0.0.1", gw.port), timeout=30) as s:
        s.sendall(f"GET /sse?count={count}&interval=0.2 HTTP/1.1\r\nHost: gw\r\n"
                  f"Accept: text/event-stream\r\nCookie: {cookie}\r\n\r\n".encode())
        data = b""
        arrivals = []
        while len(arrivals) < count:
            piece = s.recv(65536)
            assert piece, f"connection closed after {len(arrivals)} events: {data!r}"
            data += piece
            now = time.monotonic()
            while len(arrivals) < count and f"data: event {len(arrivals)}\n\n".encode() in data:
                arrivals.append(now)
    head = data.split(b"\r\n\r\n", 1)[0].decode()
    assert head.startswith("HTTP/1.1 200")
    assert "Content-Type: text/event-stream" in head
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    # The upstream spaces events 0.2 s apart: buffered relaying would deliver
    # them in one burst, with near-zero gaps.
    assert arrivals[-1] - arrivals[0] >= 0.5, gaps
    assert sum(1 for g in gaps if g >= 0.1) >= 3, gaps


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_large_upload_streams_through(signed_in, framing):
    """tests whether a 50 MB upload reaches the upstream whole while the
    gateway's resident memory grows by less than 20 MB."""
    gw, upstream, cookie = signed_in
    warm_up(gw, cookie)
    piece = bytes(range(256)) * 256  # 64 KiB
    pieces = SIZE // len(piece)
    expected = hashlib.sha256()
    for _ in range(pieces):
        expected.update(piece)

    conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=60)
    conn.putrequest("PUT", "/upload")
    conn.putheader("Cookie", cookie)
    if framing == "chunked":
        conn.putheader("Transfer-Encoding", "chunked")
    else:
        conn.putheader("Content-Length", str(SIZE))
    conn.endheaders()
    with RssSampler(gw.proc.pid) as rss:
        baseline = vm_rss(gw.proc.pid)
        for _ in range(pieces):
            if framing == "chunked":
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                conn.send(piece)
        if framing == "chunked":
            conn.send(b"0\r\n\r\n")
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"ok")
    conn.close()

    got = upstream.requests_to("/upload")[-1]
    assert (got.body_size, got.body_sha256) == (SIZE, expected.hexdigest())
    assert got.chunked == (framing == "chunked")
    assert rss.peak - baseline < RSS_GROWTH_LIMIT, (baseline, rss.peak)


def test_large_download_streams_through(signed_in):
    """tests whether a 50 MB download reaches the client whole while the
    gateway's resident memory grows by less than 20 MB."""
    gw, _, cookie = signed_in
    warm_up(gw, cookie)
    conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=60)
    conn.request("GET", f"/bytes?size={SIZE}", headers={"Cookie": cookie})
    with RssSampler(gw.proc.pid) as rss:
        baseline = vm_rss(gw.proc.pid)
        resp = conn.getresponse()
        assert resp.status == 200
        assert resp.getheader("Content-Length") == str(SIZE)
        digest = hashlib.sha256()
        size = 0
        while True:
            piece = resp.read(65536)
            if not piece:
                break
            size += len(piece)
            digest.update(piece)
    conn.close()
    assert (size, digest.hexdigest()) == (SIZE, pattern_sha256(SIZE))
    assert rss.peak - baseline < RSS_GROWTH_LIMIT, (baseline, rss.peak)
