# SPDX-License-Identifier: Apache-2.0
"""check_reply against a local receiver: each kind of final reply with and
without the key. Without it every run is as it always was (the reply
printed, exit 0, nothing on standard error); with it the same standard
output, then exit 1 and the refusal line on standard error when the
service refused the message."""

import os
import tempfile

import harness
from harness import run
from receiver import Receiver, Reply, expected_sign

ECHO = "传参: ".encode()
REFUSED = b"the service refused the message: "
HTML_404 = (b"<html>\r\n<head><title>404 Not Found</title></head>\r\n"
            b"<body>\r\n<center><h1>404 Not Found</h1></center>\r\n"
            b"</body>\r\n</html>\r\n")
HTML_502 = HTML_404.replace(b"404 Not Found", b"502 Bad Gateway")
JSON = [("Content-Type", "application/json")]

# (name, the final reply, the refusal line with check_reply, or None)
CASES = [
    ("errcode 0", Reply(200, b'{"errcode":0,"errmsg":"ok"}', JSON), None),
    ("errcode 310000",
     Reply(200, b'{"errcode":310000,"errmsg":"sign not match"}', JSON),
     b"HTTP 200, errcode 310000"),
    ("404 html", Reply(404, HTML_404), b"HTTP 404"),
    ("502 html", Reply(502, HTML_502), b"HTTP 502"),
    ("string errcode", Reply(200, b'{"errcode":"310000"}', JSON), None),
    ("errcode 0.0", Reply(200, b'{"errcode":0.0}', JSON), None),
    ("errcode 2.5", Reply(200, b'{"errcode":2.5}', JSON),
     b"HTTP 200, errcode 2.5"),
    ("json, not an object", Reply(200, b'[{"errcode":310000}]', JSON), None),
    ("gzip, decoded before the check",
     Reply(200, b'{"errcode":-1}', JSON, gzip=True), b"HTTP 200, errcode -1"),
]


class ReplyCheck(harness.TestCase):
    def setUp(self):
        self.secret = harness.new_secret()
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def send(self, webhook, options=""):
        path = os.path.join(self.directory.name, "robot.yaml")
        with open(path, "w", encoding="utf-8") as file:
            file.write(f'webhook: "{webhook}"\nsecret: "{self.secret}"\n'
                       f'{options}')
        return run(["-conf", path, "-content", "nightly report"])

    def both_ways(self, receiver, path="/robot/send?access_token=t"):
        """The run without the key and the run with it, each with the first
        request it made."""
        runs = []
        self.webhook = receiver.url(path)
        for options in ("", "check_reply: true\n"):
            before = len(receiver.received())
            result = self.send(self.webhook, options)
            first = receiver.received()[before]
            self.assertTrue(first.signature_ok)
            runs.append((result, first))
        return runs

    def assertBothWays(self, runs, body, refusal):
        """Both printed exactly the echo line of their signed address, then
        `body` and a LF; without the key the run succeeded in silence, with
        it it ended by `refusal` (None: as without)."""
        (without, first_without), (with_key, first_with) = runs
        for result, first in runs:
            signed = (f"{self.webhook}&timestamp={first.timestamp}&sign="
                      f"{expected_sign(self.secret.encode(), first.timestamp)}")
            self.assertEqual(result.stdout,
                             ECHO + signed.encode() + b"\n" + body + b"\n")
        self.assertEqual(without.stderr, b"")
        self.assertEqual(without.status, 0)
        if refusal is None:
            self.assertEqual(with_key.stderr, b"")
            self.assertEqual(with_key.status, 0)
        else:
            self.assertEqual(with_key.stderr, REFUSED + refusal + b"\n")
            self.assertEqual(with_key.status, 1)

    def test_each_final_reply_with_and_without_the_key(self):
        for name, reply, refusal in CASES:
            with self.subTest(name):
                with Receiver(self.secret, default=reply) as receiver:
                    runs = self.both_ways(receiver)
                self.assertBothWays(runs, reply.body, refusal)

    def test_only_the_final_reply_of_a_redirect_counts(self):
        refusing = b'{"errcode":310000,"errmsg":"sign not match"}'
        routes = {
            "/robot/send": Reply(307, b'{"errcode":0}',
                                 [("Location", "/final")]),
            "/final": Reply(200, refusing, JSON),
        }
        with Receiver(self.secret, routes) as receiver:
            runs = self.both_ways(receiver)
            paths = [r.target.split("?")[0] for r in receiver.received()]
        self.assertEqual(paths, ["/robot/send", "/final"] * 2)
        self.assertBothWays(runs, refusing, b"HTTP 200, errcode 310000")

    def test_a_50_mb_reply(self):
        body = (b'{"errmsg":"' + b"x" * (50 << 20) +
                b'","errcode":310000}')
        with Receiver(self.secret, default=Reply(200, body, JSON)) as receiver:
            runs = self.both_ways(receiver)
        self.assertBothWays(runs, body, b"HTTP 200, errcode 310000")

    def test_check_reply_false_and_empty_are_the_same_as_absent(self):
        reply = Reply(502, HTML_502)
        for options in ("check_reply: false\n", "check_reply:\n",
                        "check_reply: ~\n"):
            with self.subTest(options):
                with Receiver(self.secret, default=reply) as receiver:
                    result = self.send(receiver.url(), options)
                self.assertEqual(result.stdout.partition(b"\n")[2],
                                 HTML_502 + b"\n")
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.status, 0)


if __name__ == "__main__":
    harness.main()
