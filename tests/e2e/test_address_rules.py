# SPDX-License-Identifier: Apache-2.0
"""The byte rules of the webhook address as the program applies them: a
colon in an unbracketed host refused before anything is sent, characters
that print as nothing escaped in the error line, and NO_PROXY ranges of
IPv4-mapped IPv6 addresses holding the IPv4 hosts they map."""

import socket
import tempfile

import harness
from harness import run
from receiver import Receiver

ECHO = "传参: ".encode()
REPLY = b'{"errcode":0,"errmsg":"ok"}'


class AddressRules(harness.TestCase):
    def setUp(self):
        self.secret = harness.new_secret()
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def send(self, webhook, env=None):
        config = harness.write_config(self.directory.name, webhook,
                                      self.secret)
        return run(["-conf", config, "-content", "hello"], env=env)

    def assertParseError(self, result, webhook, shown, reason):
        """One echo line with the signed `webhook`, then the "parse" line
        with the address quoted, `shown` standing for `webhook`."""
        self.assertEqual(result.status, 1, result.stdout)
        self.assertEqual(result.stderr, b"")
        echo, error, end = result.stdout.split(b"\n")
        self.assertTrue(echo.startswith(ECHO + webhook.encode() +
                                        b"&timestamp="), echo)
        signed = echo[len(ECHO) + len(webhook.encode()):].decode()
        self.assertEqual(error.decode(),
                         f'parse "{shown}{signed}": {reason}')
        self.assertEqual(end, b"")

    def test_colon_in_an_unbracketed_host_is_refused(self):
        with Receiver(self.secret) as receiver:
            for webhook in (f"http://127.0.0.1:{receiver.port}:/robot",
                            f"http://a:127.0.0.1:{receiver.port}/robot"):
                with self.subTest(webhook=webhook):
                    self.assertParseError(
                        self.send(webhook), webhook, webhook,
                        'invalid character ":" in host name')
            self.assertEqual(receiver.received(), [])

    def test_characters_that_print_as_nothing_are_escaped(self):
        # A format character (Arabic number sign), an unassigned code point
        # and private use, in an address refused for its bad escape.
        webhook = "http://127.0.0.1:1/\u0600\u0378\ue000\u4e2d%zz"
        self.assertParseError(self.send(webhook), webhook,
                              "http://127.0.0.1:1/\\u0600\\u0378\\ue000"
                              "\u4e2d%zz",
                              'invalid URL escape "%zz"')

    def test_mapped_range_in_no_proxy_holds_ipv4_hosts(self):
        # 0.0.0.0 reaches this machine without being a loopback address, so
        # only NO_PROXY keeps the request away from the proxy; the proxy
        # is a bound port that listens to nobody.
        with socket.socket() as dead, Receiver(self.secret) as receiver:
            dead.bind(("127.0.0.1", 0))
            proxy = f"http://127.0.0.1:{dead.getsockname()[1]}"
            cases = [(host, no_proxy)
                     for host in ("0.0.0.0", "[::ffff:0.0.0.0]")
                     for no_proxy in ("::ffff:0.0.0.0/104",
                                      "::FFFF:0:0/96, other.test")]
            if harness.WINDOWS:
                # Windows connects to no IPv4-mapped address.
                cases = [c for c in cases if not c[0].startswith("[")]
            for host, no_proxy in cases:
                with self.subTest(host=host, no_proxy=no_proxy):
                    before = len(receiver.received())
                    result = self.send(receiver.url(host=host),
                                       {"HTTP_PROXY": proxy,
                                        "NO_PROXY": no_proxy})
                    self.assertEqual(result.status, 0, result.stdout)
                    self.assertTrue(result.stdout.endswith(
                        b"\n" + REPLY + b"\n"), result.stdout)
                    [request] = receiver.received()[before:]
                    self.assertTrue(request.signature_ok)
            # Without the range the same request goes to the proxy.
            result = self.send(receiver.url(host="0.0.0.0"),
                               {"HTTP_PROXY": proxy})
            self.assertEqual(result.status, 1, result.stdout)


if __name__ == "__main__":
    harness.main()
