# SPDX-License-Identifier: Apache-2.0
"""Real servers for the end-to-end tests, each run in the foreground from
a temporary directory and listening on 127.0.0.1 (and, for the tests that
need a name that is not loopback, on the address this machine's name
resolves to): nginx (TLS, HTTP/2) in front of the receiver, tinyproxy, and
a throwaway certificate authority.
"""

import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from receiver import RawServer


def require(*programs):
    """Skips (exit 77) when a server program is missing; bootstrap installs
    them, so on CI this never happens."""
    missing = [p for p in programs if not shutil.which(p) and
               not os.path.exists(f"/usr/sbin/{p}")]
    if missing:
        print(f"skipped: {' '.join(missing)} not installed", file=sys.stderr)
        sys.exit(77)


def program(name):
    return shutil.which(name) or f"/usr/sbin/{name}"


def free_port() -> int:
    """A port that was free a moment ago. Another program may take it
    before it is used: the suites start their servers with start_server()
    and name a dead port with UnusedPort instead."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class UnusedPort:
    """A port on `host` that nothing listens on for as long as this object
    is open: its socket is bound and never listens, so a connection to it
    is refused, and no other program can take the port meanwhile."""

    def __init__(self, host="127.0.0.1"):
        self._socket = socket.socket()
        self._socket.bind((host, 0))
        self.port = self._socket.getsockname()[1]

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Ports for servers that cannot report the one they took (nginx,
# tinyproxy): a random one below Linux's range of ephemeral ports, so that
# no outgoing connection holds it, and another one when it was taken.
_PORTS = range(20000, 32768)
_START_ATTEMPTS = 20
# How each server says that it could not listen on its port.
_PORT_TAKEN = re.compile(r"Address already in use|"
                         r"Could not create listening sockets")


def start_server(launch, pid_file, errors, timeout=10.0):
    """Starts a server that listens on a port its configuration names.

    `launch(port)` writes the configuration for `port` and returns the
    running process; the server is up once `pid_file` has its process id
    (nginx and tinyproxy write it after they listen). `errors(process)`
    returns what an exited server said. When a start fails because the port
    was taken, the next is tried with another port. Returns (process, port);
    raises RuntimeError when the server does not start for another reason,
    or not in `timeout` seconds."""
    said = ""
    for _ in range(_START_ATTEMPTS):
        port = random.choice(_PORTS)
        process = launch(port)
        deadline = time.monotonic() + timeout
        while process.poll() is None and time.monotonic() < deadline:
            try:
                with open(pid_file) as file:
                    if file.read().strip():
                        return process, port
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        if process.poll() is None:
            stop_process(process)
            raise RuntimeError(f"not started in {timeout} s: "
                               f"{errors(process)}")
        said = errors(process)
        if not _PORT_TAKEN.search(said):
            raise RuntimeError(f"exited with {process.returncode}: {said}")
    raise RuntimeError(f"no free port in {_START_ATTEMPTS} attempts: {said}")


def await_port(port, process, timeout=10.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server exited with {process.returncode}")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {host}:{port}")


def stop_process(process):
    """Asks a server to end, and makes sure it has."""
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class OwnName:
    """This machine's name and the IPv4 addresses it resolves to."""

    def __init__(self, name, addresses):
        self.name = name
        self.addresses = tuple(addresses)

    def listen_on(self, *others):
        """`others` and then the name's addresses, each once: where a
        server listens so that it is reached by address and by name."""
        return tuple(dict.fromkeys([*others, *self.addresses]))


def own_name():
    """A host name other than "localhost" that leads to this machine, so a
    request may be sent through a proxy (localhost and loopback addresses
    never are): this machine's name, when every IPv4 address it resolves to
    is one a server here can listen on. That is 127.0.0.1 or 127.0.1.1 (a
    stock Debian host) or a container's own address. None otherwise."""
    name = socket.gethostname()
    try:
        addresses = sorted({info[4][0] for info in
                            socket.getaddrinfo(name, None, socket.AF_INET)})
    except OSError:
        return None
    for address in addresses:
        try:
            with socket.socket() as probe:
                probe.bind((address, 0))
        except OSError:
            return None
    return OwnName(name, addresses) if addresses else None


class CertificateAuthority:
    """A CA made for one test run, and a server certificate it signed for
    localhost, 127.0.0.1 and the names given, for a server key of the kind
    given (`key`: an EC P-256 one, or "rsa:BITS")."""

    def __init__(self, directory, names=(), subject="robopost test CA",
                 key="ec"):
        self.directory = directory
        self.ca = os.path.join(directory, "ca.pem")
        self.certificate = os.path.join(directory, "server.pem")
        self.key = os.path.join(directory, "server.key")
        ca_key = os.path.join(directory, "ca.key")
        request = os.path.join(directory, "server.csr")
        extensions = os.path.join(directory, "server.ext")
        alt_names = ",".join(["DNS:localhost", "IP:127.0.0.1",
                              *(f"DNS:{n}" for n in names)])
        with open(extensions, "w") as file:
            file.write(f"subjectAltName={alt_names}\n"
                       "basicConstraints=CA:FALSE\n"
                       "extendedKeyUsage=serverAuth\n")
        server_key = (["-newkey", key] if key.startswith("rsa:") else
                      ["-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1"])
        # An RSA authority: wine's chain check rejects ECDSA signatures on
        # certificates. The server's own key is an EC one unless asked.
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-keyout", ca_key, "-out", self.ca, "-days", "2",
                      "-subj", f"/CN={subject}",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._openssl("req", *server_key, "-nodes", "-keyout", self.key,
                      "-out", request, "-subj", "/CN=localhost")
        self._openssl("x509", "-req", "-in", request, "-CA", self.ca,
                      "-CAkey", ca_key, "-CAcreateserial", "-out",
                      self.certificate, "-days", "2", "-extfile", extensions)

    def hashed_directory(self):
        """A directory holding the CA under its subject hash."""
        directory = os.path.join(self.directory, "hashed")
        os.makedirs(directory, exist_ok=True)
        shutil.copy(self.ca, os.path.join(directory, "ca.pem"))
        self._openssl("rehash", directory)
        return directory

    @staticmethod
    def _openssl(*args):
        subprocess.run(["openssl", *args], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class ServerProcess:
    """A server program run in the foreground from its own temporary
    directory, started by start_server: a subclass has `name`, `directory`
    and `pid_file`, and gives `_launch(port)` and `_errors(process)`. What
    the server said on its way out is in `errors` once it has stopped."""

    name = "server"
    errors = ""

    def __enter__(self):
        try:
            self.process, self.port = start_server(
                self._launch, self.pid_file, self._errors)
        except RuntimeError as error:
            shutil.rmtree(self.directory, ignore_errors=True)
            raise RuntimeError(f"{self.name}: {error}") from None
        return self

    def __exit__(self, *exc):
        if self.process is not None:
            stop_process(self.process)
            self.errors = self._errors(self.process)
            self.process = None
        shutil.rmtree(self.directory, ignore_errors=True)


class Nginx(ServerProcess):
    """nginx serving TLS with HTTP/2 on 127.0.0.1, passing requests to the
    receiver on `upstream_port`. `extra` is added to the server block. The
    access log records the protocol, method, target and status. The port
    is known once it has started. With `any_key` its OpenSSL takes a key
    of any size (security level 0), so that it can serve a weak one."""

    name = "nginx"

    def __init__(self, ca: CertificateAuthority, upstream_port,
                 extra="", addresses=("127.0.0.1",), any_key=False):
        self.ca = ca
        self.any_key = any_key
        self.upstream_port = upstream_port
        self.extra = extra
        self.addresses = addresses
        self.port = None
        self.process = None
        self.errors = ""
        self.directory = tempfile.mkdtemp(prefix="robopost-nginx-")
        self.access_log = os.path.join(self.directory, "access.log")
        self.error_log = os.path.join(self.directory, "error.log")
        self.pid_file = os.path.join(self.directory, "nginx.pid")
        self.config = os.path.join(self.directory, "nginx.conf")
        os.makedirs(os.path.join(self.directory, "temp"))

    def _write_config(self, port):
        listens = "\n".join(f"listen {a}:{port} ssl http2;"
                            for a in self.addresses)
        temp = os.path.join(self.directory, "temp")
        config = f"""
error_log {self.error_log} warn;
pid {self.pid_file};
events {{ worker_connections 64; }}
http {{
  log_format probe '$server_protocol $request_method $request_uri $status';
  access_log {self.access_log} probe;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  client_max_body_size 0;
  server {{
    {listens}
    ssl_certificate {self.ca.certificate};
    ssl_certificate_key {self.ca.key};
    {self.extra}
    location / {{
      proxy_pass http://127.0.0.1:{self.upstream_port};
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
    }}
  }}
}}
"""
        with open(self.config, "w") as file:
            file.write(config)

    def _launch(self, port):
        self._write_config(port)
        # Only this attempt's complaints count.
        if os.path.exists(self.error_log):
            os.remove(self.error_log)
        env = None
        if self.any_key:
            # The system's configuration would refuse the key on loading.
            openssl_conf = os.path.join(self.directory, "openssl.cnf")
            with open(openssl_conf, "w") as file:
                file.write("openssl_conf = init\n[init]\nssl_conf = ssl\n"
                           "[ssl]\nsystem_default = default\n"
                           "[default]\nCipherString = DEFAULT:@SECLEVEL=0\n")
            env = {**os.environ, "OPENSSL_CONF": openssl_conf}
        return subprocess.Popen(
            [program("nginx"), "-p", self.directory, "-e", self.error_log,
             "-c", self.config, "-g", "daemon off; master_process off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, env=env)

    def _errors(self, process):
        said = process.stderr.read().decode(errors="replace")
        process.stderr.close()
        try:
            with open(self.error_log, errors="replace") as file:
                said += file.read()
        except FileNotFoundError:
            pass
        return said

    def url(self, path="/robot/send?access_token=t", host="localhost"):
        # By name: Schannel matches only the certificate's DNS names.
        return f"https://{host}:{self.port}{path}"

    def log(self, after=0) -> list[str]:
        """The access log's lines, once there are more than `after`."""
        # nginx writes the line once the request is done, which may be
        # after the client has its reply; allow it a moment.
        for _ in range(50):
            with open(self.access_log) as file:
                lines = file.read().splitlines()
            if len(lines) > after:
                return lines
            time.sleep(0.02)
        return lines


class Tinyproxy(ServerProcess):
    """tinyproxy on 127.0.0.1 in the foreground; its log lists each request
    it forwarded or tunnelled. The port is known once it has started."""

    name = "tinyproxy"

    def __init__(self):
        self.port = None
        self.process = None
        self.directory = tempfile.mkdtemp(prefix="robopost-tinyproxy-")
        self.log_file = os.path.join(self.directory, "tinyproxy.log")
        self.pid_file = os.path.join(self.directory, "tinyproxy.pid")
        self.config = os.path.join(self.directory, "tinyproxy.conf")

    def _launch(self, port):
        with open(self.config, "w") as file:
            file.write(f"Port {port}\nListen 127.0.0.1\n"
                       f"Timeout 30\nAllow 127.0.0.1\nLogLevel Info\n"
                       f"LogFile \"{self.log_file}\"\n"
                       f"PidFile \"{self.pid_file}\"\nMaxClients 16\n")
        return subprocess.Popen(
            [program("tinyproxy"), "-d", "-c", self.config],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)

    @staticmethod
    def _errors(process):
        said = process.stderr.read().decode(errors="replace")
        process.stderr.close()
        return said

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self) -> str:
        with open(self.log_file, errors="replace") as file:
            return file.read()


class Socks5:
    """A minimal SOCKS5 proxy (no authentication, CONNECT only) that
    records what each client asked for and relays to loopback addresses
    and `local_addresses` only."""

    def __init__(self, local_addresses=()):
        self._local = set(local_addresses)
        import threading
        self._threading = threading
        self.requests = []  # (address type, host, port)
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._sockets = []

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for sock in self._sockets:
            sock.close()
        self._thread.join()

    def url(self):
        return f"socks5://127.0.0.1:{self.port}"

    def _serve(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            self._sockets.append(client)
            self._threading.Thread(target=self._handle, args=(client,),
                                   daemon=True).start()

    @staticmethod
    def _exactly(sock, count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("short read")
            data += chunk
        return data

    def _handle(self, client):
        try:
            _, methods = self._exactly(client, 2)
            self._exactly(client, methods)
            client.sendall(b"\x05\x00")
            _, command, _, kind = self._exactly(client, 4)
            if kind == 3:
                host = self._exactly(client, self._exactly(client, 1)[0])
                host = host.decode()
            elif kind == 1:
                host = socket.inet_ntoa(self._exactly(client, 4))
            else:
                host = socket.inet_ntop(socket.AF_INET6,
                                        self._exactly(client, 16))
            port = int.from_bytes(self._exactly(client, 2), "big")
            self.requests.append((kind, host, port))
            address = socket.gethostbyname(host)
            if command != 1 or not (address.startswith("127.") or
                                    address in self._local):
                client.sendall(b"\x05\x02\x00\x01" + bytes(6))
                return
            upstream = socket.create_connection((address, port))
            self._sockets.append(upstream)
            client.sendall(b"\x05\x00\x00\x01" + bytes(6))
            relay = self._threading.Thread(
                target=self._pipe, args=(upstream, client), daemon=True)
            relay.start()
            self._pipe(client, upstream)
        except OSError:
            pass

    @staticmethod
    def _pipe(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        finally:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass


class TlsRawServer(RawServer):
    """A RawServer over TLS, with the certificate `ca` signed, offering the
    ALPN protocols `protocols`: it hands each socket and the protocol it
    agreed on ("h2", "http/1.1" or None) to `handle(connection,
    protocol)`."""

    def __init__(self, ca: CertificateAuthority, handle,
                 protocols=("h2", "http/1.1")):
        import ssl
        super().__init__(handle)
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(ca.certificate, ca.key)
        self._context.set_alpn_protocols(list(protocols))

    def _run(self, connection):
        try:
            connection.settimeout(30)
            secure = self._context.wrap_socket(connection, server_side=True)
            self._connections.append(secure)
            self._handle(secure, secure.selected_alpn_protocol())
        except OSError:
            pass

    def url(self, path="/robot/send?access_token=t"):
        # By name: Schannel matches only the certificate's DNS names.
        return f"https://localhost:{self.port}{path}"


def cut_tls(connection):
    """Ends a TLS connection with a TCP close alone, without the TLS
    close_notify alert that says the peer has sent all it meant to."""
    connection.shutdown(socket.SHUT_RDWR)
    connection.close()


# HTTP/2 frame types and error codes (RFC 9113) used by the servers here.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
NO_ERROR, REFUSED_STREAM, HTTP_1_1_REQUIRED = 0, 7, 13


class Http2Connection:
    """The server's side of one HTTP/2 connection, frame by frame: enough
    to read requests and to answer them in ways a server should not. The
    server's settings grant a window as large as the protocol allows, or
    none beyond the default 65,535 bytes when `window` is False."""

    PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

    def __init__(self, connection, window=True):
        self.connection = connection
        self.frames = []  # every frame received: (type, flags, stream, data)
        preface = self._exactly(len(self.PREFACE))
        if preface != self.PREFACE:
            raise ConnectionError("no HTTP/2 preface")
        settings = b""
        if window:
            settings = (4).to_bytes(2, "big") + (2**31 - 1).to_bytes(4, "big")
        self.send(SETTINGS, 0, 0, settings)
        if window:
            self.send(WINDOW_UPDATE, 0, 0,
                      (2**31 - 1 - 65535).to_bytes(4, "big"))

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.connection.recv(count - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def send(self, kind, flags, stream, payload=b""):
        self.connection.sendall(len(payload).to_bytes(3, "big") +
                                bytes([kind, flags]) +
                                stream.to_bytes(4, "big") + payload)

    def read_frame(self):
        """The next frame, after answering what the connection itself
        needs (SETTINGS are acknowledged, PINGs answered, the connection's
        window that DATA takes given back)."""
        while True:
            head = self._exactly(9)
            length = int.from_bytes(head[:3], "big")
            kind, flags = head[3], head[4]
            stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            payload = self._exactly(length)
            self.frames.append((kind, flags, stream, payload))
            if kind == DATA and payload:
                self.send(WINDOW_UPDATE, 0, 0, length.to_bytes(4, "big"))
            if kind == SETTINGS and not flags & ACK:
                self.send(SETTINGS, ACK, 0)
            elif kind == PING and not flags & ACK:
                self.send(PING, ACK, 0, payload)
            elif kind not in (SETTINGS, PING, WINDOW_UPDATE):
                return kind, flags, stream, payload

    def read_request_head(self):
        """Reads up to a request's whole header block: its stream and
        whether the request has a body to follow."""
        while True:
            kind, flags, stream, _ = self.read_frame()
            if kind == HEADERS:
                ended = bool(flags & END_STREAM)
                while not flags & END_HEADERS:
                    kind, flags, _, _ = self.read_frame()
                return stream, not ended

    def read_body(self, stream):
        """Reads the DATA of `stream` up to its END_STREAM, giving back
        the stream's window it takes."""
        body = b""
        while True:
            kind, flags, on, payload = self.read_frame()
            if kind != DATA:
                continue
            if on == stream and payload and not flags & END_STREAM:
                self.send(WINDOW_UPDATE, 0, stream,
                          len(payload).to_bytes(4, "big"))
            if on == stream:
                body += payload
                if flags & END_STREAM:
                    return body

    @staticmethod
    def _literal(text: bytes):
        # An HPACK string, not Huffman-coded, its length a 7-bit prefix.
        if len(text) < 127:
            return bytes([len(text)]) + text
        rest, out = len(text) - 127, bytearray([127])
        while rest >= 128:
            out.append(rest % 128 | 128)
            rest //= 128
        return bytes(out) + bytes([rest]) + text

    def send_headers(self, stream, fields, end_stream=False):
        """A HEADERS frame of `fields` ((name, value) pairs, each a literal
        never indexed)."""
        block = b"".join(b"\x00" + self._literal(name.encode()) +
                         self._literal(value.encode())
                         for name, value in fields)
        self.send(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0),
                  stream, block)

    def send_data(self, stream, data, end_stream=True):
        for at in range(0, max(len(data), 1), 16384):
            last = at + 16384 >= len(data)
            self.send(DATA, END_STREAM if last and end_stream else 0, stream,
                      data[at:at + 16384])

    def reset(self, stream, code):
        self.send(RST_STREAM, 0, stream, code.to_bytes(4, "big"))

    def go_away(self, last_stream, code=NO_ERROR):
        self.send(GOAWAY, 0, 0, last_stream.to_bytes(4, "big") +
                  code.to_bytes(4, "big"))

    def drain(self):
        """Reads frames until the peer closes the connection."""
        try:
            while True:
                self.read_frame()
        except (ConnectionError, OSError):
            pass
