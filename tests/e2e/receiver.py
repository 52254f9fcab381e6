# SPDX-License-Identifier: Apache-2.0
"""A webhook receiver on 127.0.0.1 for the end-to-end tests.

It records every request exactly as it arrived (request line, headers in
order, body) and checks the signature in its query independently of the
program: Base64 of HMAC-SHA256 keyed by the secret over "TIMESTAMP\\nSECRET",
query-escaped.
"""

import base64
import errno
import os
import gzip
import hashlib
import hmac
import http.server
import re
import socket
import threading
import urllib.parse
from dataclasses import dataclass, field

SIGNED_TAIL = re.compile(r"&timestamp=(-?[0-9]+)&sign=([^&]*)$")


def expected_sign(secret: bytes, timestamp: str) -> str:
    mac = hmac.new(secret, timestamp.encode() + b"\n" + secret,
                   hashlib.sha256).digest()
    return urllib.parse.quote_plus(base64.b64encode(mac).decode(), safe="-_.~")


@dataclass
class Recorded:
    method: str
    target: str
    version: str
    headers: list  # (name, value) in the order received
    body: bytes
    timestamp: str | None = None
    signature_ok: bool | None = None  # None: no signature in the query

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


@dataclass
class Reply:
    status: int = 200
    body: bytes = b'{"errcode":0,"errmsg":"ok"}'
    headers: list = field(default_factory=list)
    gzip: bool = False


class Receiver:
    """Serves until stop(); `routes` maps a path (without query) to a Reply
    or to a function of the Recorded request that returns one. It listens
    on one port at each of `addresses`."""

    def __init__(self, secret: bytes | str = b"", routes=None,
                 default=None, addresses=("127.0.0.1",)):
        self.secret = secret.encode() if isinstance(secret, str) else secret
        self.routes = dict(routes or {})
        self.default = default or Reply()
        self.requests: list[Recorded] = []
        self._lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one_request(self):
                try:
                    super().handle_one_request()
                except (ConnectionError, socket.timeout):
                    self.close_connection = True

            def _any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                recorded = Recorded(self.command, self.path,
                                    self.request_version,
                                    list(self.headers.items()), body)
                match = SIGNED_TAIL.search(self.path)
                if match:
                    recorded.timestamp = match.group(1)
                    recorded.signature_ok = (
                        match.group(2) == expected_sign(receiver.secret,
                                                        match.group(1)))
                with receiver._lock:
                    receiver.requests.append(recorded)
                route = receiver.routes.get(self.path.split("?")[0],
                                            receiver.default)
                reply = route(recorded) if callable(route) else route
                payload = reply.body
                headers = list(reply.headers)
                if reply.gzip:
                    payload = gzip.compress(payload)
                    headers.append(("Content-Encoding", "gzip"))
                self.send_response(reply.status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_HEAD = _any

        self._servers = _listen(addresses, Handler)
        self._server = self._servers[0]
        self.port = self._server.server_address[1]
        # A short poll keeps stop() from waiting half a second.
        self._threads = [threading.Thread(target=server.serve_forever,
                                          args=(0.02,), daemon=True)
                         for server in self._servers]

    def start(self):
        for thread in self._threads:
            thread.start()
        # Await them: a connection is accepted once serve_forever runs.
        for server in self._servers:
            with socket.create_connection(server.server_address, timeout=5):
                pass
        return self

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for thread in self._threads:
            thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def url(self, path="/robot/send?access_token=t", host="127.0.0.1"):
        return f"http://{host}:{self.port}{path}"

    def received(self) -> list[Recorded]:
        with self._lock:
            return list(self.requests)


def _listen(addresses, handler, attempts=20):
    """HTTP servers on one port at each of `addresses`: the first is given
    a port by the system, the others take the same one, and when one of
    them finds it taken all start again on another."""
    for _ in range(attempts):
        servers = []
        try:
            for address in addresses:
                port = servers[0].server_address[1] if servers else 0
                server = http.server.ThreadingHTTPServer((address, port),
                                                         handler)
                server.daemon_threads = True
                servers.append(server)
            return servers
        except OSError as error:
            for server in servers:
                server.server_close()
            if error.errno != errno.EADDRINUSE or not servers:
                raise
    raise OSError(errno.EADDRINUSE, f"no port free at {addresses}")


class RawServer:
    """Accepts connections on 127.0.0.1 and hands each socket to `handle`
    in its own thread: for replies no well-behaved server gives."""

    def __init__(self, handle):
        self._handle = handle
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._stopping = False
        self._connections = []
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while not self._stopping:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self._connections.append(connection)
            threading.Thread(target=self._run, args=(connection,),
                             daemon=True).start()

    def _run(self, connection):
        try:
            self._handle(connection)
        except OSError:
            pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stopping = True
        # shutdown() wakes the blocked accept(); close() alone may not.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for connection in self._connections:
            connection.close()
        self._thread.join()

    def url(self, path="/robot/send?access_token=t"):
        return f"http://127.0.0.1:{self.port}{path}"


def read_request(connection) -> bytes:
    """Reads one request's head and its Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    match = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(match.group(1)) if match else 0
    while len(body) < length:
        chunk = connection.recv(65536)
        if not chunk:
            break
        body += chunk
    return data


def serve(secret_file, port_file):
    """Serves until terminated, telling each request on standard output:
    `python3 receiver.py serve SECRET_FILE PORT_FILE` (the demo's use)."""
    import json
    import signal
    import sys

    with open(secret_file, "rb") as file:
        secret = file.read()

    def tell(request):
        print(f"received: {request.method} {request.target} "
              f"{request.version}", flush=True)
        for name, value in request.headers:
            print(f"  {name}: {value}", flush=True)
        # The bytes as they came, and whether they are one JSON value.
        try:
            json.loads(request.body)
            well_formed = "well-formed JSON"
        except ValueError:
            well_formed = "NOT JSON"
        body = request.body.decode("utf-8", "backslashreplace")
        print(f"  body ({len(request.body)} bytes, {well_formed}): {body}",
              flush=True)
        verdict = {True: "valid", False: "INVALID", None: "missing"}
        print(f"  signature: {verdict[request.signature_ok]}", flush=True)
        return Reply()

    receiver = Receiver(secret, default=tell).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(port_file + ".tmp", "w") as file:
        file.write(str(receiver.port))
    os.replace(port_file + ".tmp", port_file)
    try:
        signal.pause()
    finally:
        receiver.stop()


if __name__ == "__main__":
    import sys
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: receiver.py serve SECRET_FILE PORT_FILE")
