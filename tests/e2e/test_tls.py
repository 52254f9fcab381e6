# SPDX-License-Identifier: Apache-2.0
"""HTTPS through nginx on 127.0.0.1 with a throwaway CA: trusted only when
named by SSL_CERT_FILE or SSL_CERT_DIR, host names checked, HTTP/2 used."""

import os
import re
import tempfile
import unittest

import harness
from harness import run
from receiver import Receiver, Reply
from servers import CertificateAuthority, Nginx, own_name, require

ECHO = "传参: ".encode()
REPLY = '{"errcode":0,"errmsg":"总结"}'.encode()


class Tls(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        require("nginx", "openssl")
        cls.secret = harness.new_secret()
        # Each server is stopped even when a later one fails to start.
        cls.temp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.temp.cleanup)
        cls.ca = CertificateAuthority(cls.temp.name)
        os.mkdir(os.path.join(cls.temp.name, "other"))
        cls.other_ca = CertificateAuthority(
            os.path.join(cls.temp.name, "other"), subject="another CA")
        cls.receiver = Receiver(cls.secret, {
            "/robot/send": Reply(200, REPLY, gzip=True),
            "/final": Reply(200, b"plain at last"),
        }).start()
        cls.addClassCleanup(cls.receiver.stop)
        # By name: nginx would rewrite its upstream's own address into its
        # https one.
        final = f"http://localhost:{cls.receiver.port}/final"
        cls.receiver.routes["/hop"] = Reply(302, b"", [("Location", final)])
        # nginx itself answers /early, before it has read the body.
        early = f"location = /early {{ return 302 {final}; }}"
        # Also at this machine's name, which the certificate does not name.
        cls.own = own_name()
        addresses = ("127.0.0.1", "127.0.0.2")
        if cls.own:
            addresses = cls.own.listen_on(*addresses)
        cls.nginx = Nginx(cls.ca, cls.receiver.port, extra=early,
                          addresses=addresses).__enter__()
        cls.addClassCleanup(cls.nginx.__exit__)
        # Servers whose certificates hold RSA keys of these sizes.
        cls.by_key_size = {}
        for bits in (1024, 2048):
            directory = os.path.join(cls.temp.name, f"rsa-{bits}")
            os.mkdir(directory)
            ca = CertificateAuthority(directory, key=f"rsa:{bits}")
            server = Nginx(ca, cls.receiver.port, any_key=True).__enter__()
            cls.addClassCleanup(server.__exit__)
            cls.by_key_size[bits] = server

    def setUp(self):
        self.already = len(self.receiver.received())
        self.logged = len(self.nginx.log(after=-1))

    def new_requests(self):
        return self.receiver.received()[self.already:]

    def send(self, webhook, env=None):
        config = harness.write_config(self.temp.name, webhook, self.secret)
        return run(["-conf", config, "-content", "over tls"], env=env)

    def test_trusted_by_ca_file_over_http2(self):
        webhook = self.nginx.url()
        result = self.send(webhook, {"SSL_CERT_FILE": self.ca.ca})
        self.assertEqual(result.status, 0, result.stdout)
        echo, reply, end = result.stdout.split(b"\n")
        self.assertTrue(echo.startswith(ECHO + webhook.encode() +
                                        b"&timestamp="))
        self.assertEqual(reply, REPLY)  # decoded from gzip
        self.assertEqual(end, b"")
        [request] = self.new_requests()
        self.assertTrue(request.signature_ok)
        self.assertIn(b'"content":"over tls"', request.body)
        target = echo.decode().split(str(self.nginx.port), 1)[1]
        self.assertEqual(self.nginx.log(after=self.logged)[-1],
                         f"HTTP/2.0 POST {target} 200")

    def test_trusted_for_an_address_the_certificate_names(self):
        result = self.send(self.nginx.url(host="127.0.0.1"),
                           {"SSL_CERT_FILE": self.ca.ca})
        self.assertEqual(result.status, 0, result.stdout)
        self.assertTrue(result.stdout.endswith(b"\n" + REPLY + b"\n"))
        self.assertEqual(len(self.new_requests()), 1)

    def test_trusted_by_hashed_directory(self):
        result = self.send(self.nginx.url(),
                           {"SSL_CERT_DIR": self.ca.hashed_directory()})
        self.assertEqual(result.status, 0, result.stdout)
        self.assertTrue(result.stdout.endswith(b"\n" + REPLY + b"\n"))
        self.assertEqual(len(self.new_requests()), 1)

    def assertRefused(self, webhook, env, reason):
        self.setUp()
        result = self.send(webhook, env)
        address, error = self.assertDeliveryFailed(result)
        self.assertTrue(error.startswith(f'Post "{address}": '), error)
        self.assertRegex(error, reason)
        self.assertEqual(self.new_requests(), [])

    @unittest.skipIf(harness.WINDOWS, "wine's Schannel does not check "
                     "certificates against the system's store")
    def test_refused_without_the_ca(self):
        self.assertRefused(self.nginx.url(), None, r"certificate")

    def test_refused_by_a_directory_of_another_ca(self):
        self.assertRefused(self.nginx.url(),
                           {"SSL_CERT_DIR": self.other_ca.hashed_directory()},
                           r"certificate|schannel")

    def test_file_and_directory_each_vouch(self):
        for file, directory in ((self.ca, self.other_ca),
                                (self.other_ca, self.ca)):
            with self.subTest(file=file.ca):
                self.setUp()
                result = self.send(self.nginx.url(), {
                    "SSL_CERT_FILE": file.ca,
                    "SSL_CERT_DIR": directory.hashed_directory()})
                self.assertEqual(result.status, 0, result.stdout)
                self.assertEqual(len(self.new_requests()), 1)

    def test_refused_for_another_name(self):
        names = ["127.0.0.2"]
        if self.own:  # a name nginx listens at that is not in it
            names.append(self.own.name)
        for name in names:
            with self.subTest(name=name):
                self.assertRefused(self.nginx.url(host=name),
                                   {"SSL_CERT_FILE": self.ca.ca},
                                   re.escape(name))

    def test_a_tls_failure_is_told_in_the_tls_library_s_words(self):
        # https to a server that speaks plain http: OpenSSL names its
        # library and the reason (its error strings are loaded), Schannel
        # says it in its own words.
        reason = (r"schannel" if harness.WINDOWS else
                  r"OpenSSL/[0-9.]+: error:[0-9A-F]{8}:SSL routines::"
                  r"wrong version number$")
        self.assertRefused(
            f"https://127.0.0.1:{self.receiver.port}/robot/send?x=1",
            {"SSL_CERT_FILE": self.ca.ca}, reason)

    def test_a_server_key_under_2048_bits_is_refused(self):
        # OpenSSL's security level 2 (Debian's configuration, the static
        # program's built-in level) refuses it in the handshake; Schannel
        # takes it, and the program refuses it before it sends. The same
        # server with 2048 bits is used: the refusal is the key's.
        weak, strong = self.by_key_size[1024], self.by_key_size[2048]
        reason = ("the server's RSA key has 1024 bits, fewer than 2048"
                  if harness.WINDOWS else "EE certificate key too weak")
        self.assertRefused(weak.url(), {"SSL_CERT_FILE": weak.ca.ca},
                           re.escape(reason))
        self.setUp()
        result = self.send(strong.url(), {"SSL_CERT_FILE": strong.ca.ca})
        self.assertEqual(result.status, 0, result.stdout)
        self.assertTrue(result.stdout.endswith(b"\n" + REPLY + b"\n"))
        self.assertEqual(len(self.new_requests()), 1)

    def test_no_referer_from_https_to_http(self):
        result = self.send(self.nginx.url("/hop?access_token=t"),
                           {"SSL_CERT_FILE": self.ca.ca})
        self.assertEqual(result.status, 0, result.stdout)
        self.assertTrue(result.stdout.endswith(b"\nplain at last\n"))
        first, follow = self.new_requests()
        self.assertTrue(first.signature_ok)
        self.assertEqual(follow.method, "GET")
        self.assertEqual(follow.target, "/final")
        self.assertIsNone(follow.header("Referer"))
        self.assertEqual(follow.header("Content-Type"), "application/json")
        self.assertTrue(re.match(r"HTTP/2\.0 POST /hop\?access_token=t&"
                                 r"timestamp=\d+&sign=\S+ 302$",
                                 self.nginx.log(after=self.logged)[-1]))

    @unittest.skipIf(harness.WINDOWS, "curl 7.88 over HTTP/2 fails with "
                     "'stream closed' when the reply and the stream's end "
                     "come before it has sent the body, which under wine "
                     "they always do")
    def test_reply_before_the_body_is_read(self):
        result = self.send(self.nginx.url("/early?access_token=t"),
                           {"SSL_CERT_FILE": self.ca.ca})
        self.assertEqual(result.status, 0, result.stdout)
        self.assertTrue(result.stdout.endswith(b"\nplain at last\n"))
        [follow] = self.new_requests()
        self.assertEqual(follow.target, "/final")
        self.assertTrue(re.match(r"HTTP/2\.0 POST /early\?access_token=t&"
                                 r"timestamp=\d+&sign=\S+ 302$",
                                 self.nginx.log(after=self.logged)[-1]))


if __name__ == "__main__":
    harness.main()
