#!/usr/bin/env python3
"""A tiny application to put behind Corvane: it shows who is signed in.

Every page lists the identity headers it received and the decoded client
principal. Usage: python3 examples/echo_app.py [port]  (default 8081)
"""
import base64
import html
import http.server
import json
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        principal = self.headers.get("X-MS-CLIENT-PRINCIPAL", "")
        try:
            decoded = json.dumps(json.loads(base64.b64decode(principal)), indent=2)
        except ValueError:
            decoded = "(none)"
        rows = "".join(
            f"<tr><td>{html.escape(k)}</td><td>{html.escape(v[:120])}</td></tr>"
            for k, v in self.headers.items())
        name = self.headers.get("X-MS-CLIENT-PRINCIPAL-NAME", "nobody")
        body = (f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>Echo</title></head>"
                f"<body><h1>Signed in as {html.escape(name)}</h1>"
                f"<p><a href='/.auth/me'>/.auth/me</a> &middot; <a href='/.auth/logout'>sign out</a></p>"
                f"<h2>Client principal</h2><pre>{html.escape(decoded)}</pre>"
                f"<h2>Request headers</h2><table>{rows}</table></body></html>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8081
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
