#!/usr/bin/env python3
"""Relay throughput and memory of the gateway (see bench/README.md)."""
import argparse
import http.server
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = b"x" * 65536


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    size = 200 * 1024 * 1024

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(self.size))
        self.end_headers()
        left = self.size
        while left > 0:
            piece = CHUNK[: min(left, len(CHUNK))]
            self.wfile.write(piece)
            left -= len(piece)

    def do_POST(self):
        total = 0
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                while size:
                    got = len(self.rfile.read(min(size, 65536)))
                    size -= got
                    total += got
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                got = len(self.rfile.read(min(left, 65536)))
                left -= got
                total += got
        body = str(total).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ThreadedServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/release/corvane")
    args = ap.parse_args()

    up_port, gw_port = free_port(), free_port()
    upstream = ThreadedServer(("127.0.0.1", up_port), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    env = dict(os.environ, SITE_PORT=str(gw_port), APP_UPSTREAM=f"http://127.0.0.1:{up_port}",
               SKIP_AUTH_ROUTES="^/")
    gw = subprocess.Popen([args.bin, "--run-app"], env=env, stdout=subprocess.PIPE,
                          cwd=tempfile.mkdtemp())
    try:
        while b"Listening" not in gw.stdout.readline():
            pass
        base = f"http://127.0.0.1:{gw_port}"
        if shutil.which("wrk"):
            out = subprocess.run(["wrk", "-t2", "-c16", "-d5s", base + "/healthz"],
                                 capture_output=True, text=True).stdout
            print(next(l for l in out.splitlines() if "Requests/sec" in l).strip(), "(/healthz)")
        else:
            print("wrk not installed: /healthz rate skipped")

        peak = [rss_kb(gw.pid)]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kb(gw.pid))
                time.sleep(0.05)

        threading.Thread(target=sample, daemon=True).start()
        start_rss = peak[0]
        down = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}",
                               base + "/big"], capture_output=True, text=True).stdout
        with tempfile.NamedTemporaryFile() as f:
            for _ in range(Upstream.size // len(CHUNK)):
                f.write(CHUNK)
            f.flush()
            up = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_upload}",
                                 "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + f.name,
                                 base + "/upload"], capture_output=True, text=True).stdout
        stop.set()
        print(f"download: {float(down) / 1e6:.1f} MB/s, upload: {float(up) / 1e6:.1f} MB/s")
        print(f"gateway RSS: start {start_rss / 1024:.1f} MB, peak {peak[0] / 1024:.1f} MB")
    finally:
        gw.terminate()
        gw.wait()
        upstream.shutdown()


if __name__ == "__main__":
    sys.exit(main())
