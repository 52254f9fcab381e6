# SPDX-License-Identifier: Apache-2.0
"""Proxies from the environment, against tinyproxy and a small SOCKS5
proxy on 127.0.0.1: plain requests forwarded, https tunnelled with CONNECT,
socks5 resolving names at the proxy, NO_PROXY and loopback going direct,
and HTTP_PROXY refused in a CGI environment."""

import sys
import tempfile

import harness
from harness import run
from receiver import Receiver
from servers import (CertificateAuthority, Nginx, Socks5, Tinyproxy,
                     own_name, require)

REPLY = b'{"errcode":0,"errmsg":"ok"}'


class Proxies(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        require("tinyproxy", "nginx", "openssl")
        # Loopback addresses never go through a proxy, so the target is
        # named by this machine's own name, and the servers listen on the
        # addresses it resolves to as well as on 127.0.0.1.
        own = own_name()
        if own is None:
            print("skipped: this machine's name resolves to no address of "
                  "its own", file=sys.stderr)
            sys.exit(77)
        cls.name = own.name
        cls.own_addresses = own.addresses
        addresses = own.listen_on("127.0.0.1")
        cls.secret = harness.new_secret()
        # Each server is stopped even when a later one fails to start.
        cls.temp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.temp.cleanup)
        cls.ca = CertificateAuthority(cls.temp.name, names=[cls.name])
        cls.receiver = Receiver(cls.secret, addresses=addresses).start()
        cls.addClassCleanup(cls.receiver.stop)
        cls.nginx = Nginx(cls.ca, cls.receiver.port,
                          addresses=addresses).__enter__()
        cls.addClassCleanup(cls.nginx.__exit__)
        cls.proxy = Tinyproxy().__enter__()
        cls.addClassCleanup(cls.proxy.__exit__)

    def setUp(self):
        self.already = len(self.receiver.received())
        self.proxy_log = len(self.proxy.log())
        self.logged = len(self.nginx.log(after=-1))

    def new_requests(self):
        return self.receiver.received()[self.already:]

    def proxied(self):
        """What tinyproxy logged about requests since the test began."""
        return [line for line in
                self.proxy.log()[self.proxy_log:].splitlines()
                if "Request (file descriptor" in line]

    def send(self, webhook, env):
        config = harness.write_config(self.temp.name, webhook, self.secret)
        return run(["-conf", config, "-content", "via proxy"], env=env)

    def test_http_through_the_proxy(self):
        webhook = self.receiver.url(host=self.name)
        cases = [{"HTTP_PROXY": self.proxy.url()},
                 {"http_proxy": f"127.0.0.1:{self.proxy.port}"}]
        # Windows' variable names ignore case: there the two are one.
        if not harness.WINDOWS:
            cases.append({"HTTP_PROXY": "", "http_proxy": self.proxy.url()})
        for env in cases:
            with self.subTest(env=env):
                self.setUp()
                result = self.send(webhook, env)
                self.assertEqual(result.status, 0, result.stdout)
                self.assertTrue(result.stdout.endswith(b"\n" + REPLY + b"\n"))
                [request] = self.new_requests()
                self.assertTrue(request.signature_ok)
                self.assertIn("tinyproxy", request.header("Via") or "")
                [logged] = self.proxied()
                self.assertIn(f"POST http://{self.name}:{self.receiver.port}"
                              "/robot/send?access_token=t&timestamp=", logged)

    def test_https_through_a_connect_tunnel(self):
        webhook = self.nginx.url(host=self.name)
        dead_proxy = f"http://127.0.0.1:{self.unused_port()}"
        result = self.send(webhook, {"HTTPS_PROXY": self.proxy.url(),
                                     "HTTP_PROXY": dead_proxy,
                                     "SSL_CERT_FILE": self.ca.ca})
        self.assertEqual(result.status, 0, result.stdout)
        self.assertTrue(result.stdout.endswith(b"\n" + REPLY + b"\n"))
        [request] = self.new_requests()
        self.assertTrue(request.signature_ok)
        [logged] = self.proxied()
        self.assertIn(f"CONNECT {self.name}:{self.nginx.port}", logged)
        self.assertTrue(self.nginx.log(after=self.logged)[-1]
                        .startswith("HTTP/2.0 POST "))

    def test_no_proxy_and_loopback_go_direct(self):
        dead_proxy = f"http://127.0.0.1:{self.unused_port()}"
        for webhook, env in (
                (self.receiver.url(host=self.name),
                 {"HTTP_PROXY": self.proxy.url(), "NO_PROXY": self.name}),
                (self.receiver.url(host=self.name),
                 {"HTTP_PROXY": self.proxy.url(),
                  "no_proxy": f"other.test, {self.name.upper()}:"
                              f"{self.receiver.port}"}),
                (self.receiver.url(), {"HTTP_PROXY": dead_proxy}),
                (self.receiver.url(host="localhost"),
                 {"HTTP_PROXY": dead_proxy})):
            with self.subTest(webhook=webhook, env=env):
                self.setUp()
                result = self.send(webhook, env)
                self.assertEqual(result.status, 0, result.stdout)
                [request] = self.new_requests()
                self.assertIsNone(request.header("Via"))
                self.assertEqual(self.proxied(), [])

    def test_socks5_proxy_is_handed_the_host_name(self):
        webhook = self.receiver.url(host=self.name)
        with Socks5(local_addresses=self.own_addresses) as socks:
            result = self.send(webhook, {"HTTP_PROXY": socks.url()})
            self.assertEqual(result.status, 0, result.stdout)
            self.assertTrue(result.stdout.endswith(b"\n" + REPLY + b"\n"))
            # Address type 3: the name travels, the proxy resolves it.
            self.assertEqual(socks.requests,
                             [(3, self.name, self.receiver.port)])
        [request] = self.new_requests()
        self.assertTrue(request.signature_ok)

    def test_cgi_environment_refuses_http_proxy(self):
        webhook = self.receiver.url(host=self.name)
        result = self.send(webhook, {"HTTP_PROXY": self.proxy.url(),
                                     "REQUEST_METHOD": "POST"})
        address, error = self.assertDeliveryFailed(result)
        self.assertEqual(error,
                         f'Post "{address}": refusing to '
                         'use HTTP_PROXY in a CGI environment '
                         '(REQUEST_METHOD is set)')
        self.assertEqual(self.new_requests(), [])
        self.assertEqual(self.proxied(), [])

    def test_unreachable_proxy_fails_with_curls_reason(self):
        port = self.unused_port()
        result = self.send(self.receiver.url(host=self.name),
                           {"HTTP_PROXY": f"http://127.0.0.1:{port}"})
        address, error = self.assertDeliveryFailed(result)
        self.assertTrue(error.startswith(f'Post "{address}": '))
        self.assertIn(str(port), error)
        self.assertEqual(self.new_requests(), [])


if __name__ == "__main__":
    harness.main()
