"""Real servers for the end-to-end tests, each run in the foreground from
a temporary directory and listening on 127.0.0.1 only: nginx (TLS, HTTP/2)
in front of the receiver, tinyproxy, and a throwaway certificate authority.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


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
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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


def loopback_name():
    """A host name other than "localhost" that resolves to 127.0.0.1, so a
    request may be sent through a proxy (loopback addresses never are)."""
    name = socket.gethostname()
    try:
        addresses = {info[4][0] for info in
                     socket.getaddrinfo(name, None, socket.AF_INET)}
    except OSError:
        return None
    return name if addresses == {"127.0.0.1"} else None


class CertificateAuthority:
    """A CA made for one test run, and a server certificate it signed for
    localhost, 127.0.0.1 and the names given."""

    def __init__(self, directory, names=(), subject="robopost test CA"):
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
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes"]
        # An RSA authority: wine's chain check rejects ECDSA signatures on
        # certificates. The server's own key stays an EC one.
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-keyout", ca_key, "-out", self.ca, "-days", "2",
                      "-subj", f"/CN={subject}",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._openssl("req", *curve, "-keyout", self.key, "-out", request,
                      "-subj", "/CN=localhost")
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


class Nginx:
    """nginx serving TLS with HTTP/2 on 127.0.0.1, passing requests to the
    receiver on `upstream_port`. `extra` is added to the server block. The
    access log records the protocol, method, target and status."""

    def __init__(self, ca: CertificateAuthority, upstream_port,
                 extra="", addresses=("127.0.0.1",)):
        self.port = free_port()
        self.directory = tempfile.mkdtemp(prefix="robopost-nginx-")
        self.access_log = os.path.join(self.directory, "access.log")
        listens = "\n".join(f"listen {a}:{self.port} ssl http2;"
                            for a in addresses)
        temp = os.path.join(self.directory, "temp")
        os.makedirs(temp)
        config = f"""
error_log {self.directory}/error.log warn;
pid {self.directory}/nginx.pid;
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
    ssl_certificate {ca.certificate};
    ssl_certificate_key {ca.key};
    {extra}
    location / {{
      proxy_pass http://127.0.0.1:{upstream_port};
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
    }}
  }}
}}
"""
        self.config = os.path.join(self.directory, "nginx.conf")
        with open(self.config, "w") as file:
            file.write(config)

    def __enter__(self):
        self.process = subprocess.Popen(
            [program("nginx"), "-p", self.directory, "-e",
             os.path.join(self.directory, "error.log"), "-c", self.config,
             "-g", "daemon off; master_process off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        try:
            await_port(self.port, self.process)
        except RuntimeError as error:
            self.__exit__()
            raise RuntimeError(f"nginx: {error}: {self.errors}") from None
        return self

    def __exit__(self, *exc):
        stop_process(self.process)
        self.errors = self.process.stderr.read().decode(errors="replace")
        self.process.stderr.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def url(self, path="/robot/send?access_token=t", host="localhost"):
        # By name: Schannel matches only the certificate's DNS names.
        return f"https://{host}:{self.port}{path}"

    def log(self) -> list[str]:
        # nginx writes the line once the request is done; allow it a moment.
        for _ in range(50):
            with open(self.access_log) as file:
                lines = file.read().splitlines()
            if lines:
                return lines
            time.sleep(0.02)
        return []


class Tinyproxy:
    """tinyproxy on 127.0.0.1 in the foreground; its log lists each request
    it forwarded or tunnelled."""

    def __init__(self):
        self.port = free_port()
        self.directory = tempfile.mkdtemp(prefix="robopost-tinyproxy-")
        self.log_file = os.path.join(self.directory, "tinyproxy.log")
        self.config = os.path.join(self.directory, "tinyproxy.conf")
        with open(self.config, "w") as file:
            file.write(f"Port {self.port}\nListen 127.0.0.1\n"
                       f"Timeout 30\nAllow 127.0.0.1\nLogLevel Info\n"
                       f"LogFile \"{self.log_file}\"\nMaxClients 16\n")

    def __enter__(self):
        self.process = subprocess.Popen(
            [program("tinyproxy"), "-d", "-c", self.config],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            await_port(self.port, self.process)
        except RuntimeError:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        stop_process(self.process)
        shutil.rmtree(self.directory, ignore_errors=True)

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self) -> str:
        with open(self.log_file, errors="replace") as file:
            return file.read()


class Socks5:
    """A minimal SOCKS5 proxy (no authentication, CONNECT only) that
    records what each client asked for and relays to loopback addresses
    only."""

    def __init__(self):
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
            if command != 1 or not address.startswith("127."):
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
