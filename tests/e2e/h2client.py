"""A small frame-level HTTP/2 client on the h2 library, for end-to-end tests.

Every read waits on the socket with a deadline; nothing sleeps."""
import socket
import ssl
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


class Stream:
    def __init__(self):
        self.status = None
        self.headers = []
        self.trailers = []
        self.body = b""
        self.data_frames = []
        self.ended = False
        self.reset = False
        self.end_order = None


class H2Client:
    def __init__(self, port, tls_ca=None, timeout=20.0):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls_ca:
            ctx = ssl.create_default_context(cafile=str(tls_ca))
            ctx.set_alpn_protocols(["h2"])
            raw = ctx.wrap_socket(raw, server_hostname="localhost")
            assert raw.selected_alpn_protocol() == "h2"
        self.sock = raw
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.streams = {}
        self.remote_settings_seen = 0
        self.closed = False
        self.goaway = False
        self._ended = 0
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, method, path, headers=(), body=None, end=True, extra_pseudo=()):
        sid = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "http"), (":authority", "localhost"),
                  (":path", path), *extra_pseudo, *headers]
        self.conn.send_headers(sid, fields, end_stream=end and body is None)
        self.streams[sid] = Stream()
        if body is not None:
            self.send(sid, body, end=end)
        self.flush()
        return sid

    def send(self, sid, data, end=False):
        """Sends body bytes as the flow-control window allows."""
        view = memoryview(data)
        while view:
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.pump(lambda: self.conn.local_flow_control_window(sid) > 0)
                continue
            self.conn.send_data(sid, bytes(view[:window]))
            view = view[window:]
            self.flush()
        if end:
            self.conn.end_stream(sid)
            self.flush()

    def reset(self, sid):
        self.conn.reset_stream(sid)
        self.flush()

    def pump(self, done, timeout=20.0):
        """Reads and handles events until done() is true; fails at the deadline."""
        deadline = time.monotonic() + timeout
        while not done():
            if self.closed:
                raise AssertionError("connection closed before the condition held")
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting on the HTTP/2 connection")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                self.closed = True
                continue
            for event in self.conn.receive_data(data):
                self._handle(event)
            self.flush()

    def _handle(self, event):
        s = self.streams.get(getattr(event, "stream_id", 0))
        if isinstance(event, h2.events.ResponseReceived):
            hdrs = list(event.headers)
            s.status = dict(hdrs)[":status"]
            s.headers = [(n, v) for n, v in hdrs if not n.startswith(":")]
        elif isinstance(event, h2.events.TrailersReceived):
            s.trailers = list(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            s.body += event.data
            s.data_frames.append(len(event.data))
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            s.ended = True
            self._ended += 1
            s.end_order = self._ended
        elif isinstance(event, h2.events.StreamReset):
            s.reset = True
        elif isinstance(event, h2.events.RemoteSettingsChanged):
            self.remote_settings_seen += 1
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = True

    def get(self, path, **kw):
        sid = self.request("GET", path, **kw)
        self.pump(lambda: self.streams[sid].ended or self.streams[sid].reset)
        return self.streams[sid]

    def enable_connect_protocol(self):
        return self.conn.remote_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL, 0)

    def close(self):
        try:
            self.conn.close_connection()
            self.flush()
        except Exception:
            pass
        self.sock.close()
