# SPDX-License-Identifier: Apache-2.0
"""timeout: N against receivers that stall on purpose: the whole delivery,
every redirect included, ends at the limit with exit 1 and the stage's own
line: `Post "ADDRESS": timeout of N s reached` until the answer's headers
have arrived (ADDRESS the request under way), `timeout of N s reached`
while its body is read."""

import os
import re
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import run
from receiver import RawServer, expected_sign, read_request

ECHO = "传参: ".encode()
# The run may end this much after the limit: the process's own start and
# end (here 0.01 s, 0.05 s under the sanitizers, 0.15 s to 0.25 s under
# wine alone and 1.14 s under wine beside a full parallel test run).
SLACK = 2.0 if harness.EMULATOR else 1.0


def stall(connection):
    """Holds the connection open, reading what comes, until the client
    goes away or the server stops."""
    try:
        while connection.recv(65536):
            pass
    except OSError:
        pass


def head(status, length, extra=b""):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Length: " +
            str(length).encode() + b"\r\n" + extra + b"\r\n")


class Chain:
    """A raw server whose request for /HOP (without query) is answered by
    ANSWERS[HOP]: a function of the connection, run after the request was
    read. Counts the requests of each path."""

    def __init__(self, answers):
        self.answers = answers
        self.paths = []
        self._lock = threading.Lock()
        self.server = RawServer(self._handle)

    def _handle(self, connection):
        request = read_request(connection)
        target = request.split(b" ", 2)[1].decode()
        path = target.split("?")[0]
        with self._lock:
            self.paths.append(path)
        self.answers[path](connection)

    def __enter__(self):
        self.server.__enter__()
        return self

    def __exit__(self, *exc):
        self.server.__exit__(*exc)

    def url(self, path):
        return self.server.url(path)


def redirect_to(path):
    def answer(connection):
        connection.sendall(head(b"307 Temporary Redirect", 0,
                                b"Location: " + path.encode() + b"\r\n"))
        stall(connection)
    return answer


def headers_then_stall(status=b"200 OK", location=b""):
    """The header block and the body's first bytes, then nothing."""
    def answer(connection):
        extra = b"Location: " + location + b"\r\n" if location else b""
        connection.sendall(head(status, 1000, extra) + b'{"errcode":0,')
        stall(connection)
    return answer


class Timeout(harness.TestCase):
    def setUp(self):
        self.secret = harness.new_secret()
        self.directory = tempfile.mkdtemp(prefix="robopost-timeout-")

    def deliver(self, webhook, timeout):
        """Runs one delivery with `timeout: TIMEOUT`; its result, the seconds
        it took, and the signed address its echo line must show."""
        path = os.path.join(self.directory, f"robot-{time.monotonic_ns()}.yaml")
        with open(path, "w", encoding="utf-8") as file:
            file.write(f'webhook: "{webhook}"\nsecret: "{self.secret}"\n'
                       f"timeout: {timeout}\n")
        start = time.monotonic()
        result = run(["-conf", harness.native_path(path), "-content", "hi"],
                     timeout=60)
        return result, time.monotonic() - start

    def assertTimedOut(self, result, elapsed, limit, line):
        """Exit 1 after `limit` seconds (and less than SLACK more), the echo
        line and `line` (its ADDRESS, if any, the request under way) on
        standard output, nothing on standard error."""
        shown, error = self.assertDeliveryFailed(result)
        self.assertEqual(error, line.replace("SIGNED", shown))
        self.assertGreaterEqual(elapsed, limit)
        self.assertLessEqual(elapsed, limit + SLACK)
        return shown

    def test_each_stage_ends_at_the_limit(self):
        """Each case: the answers of its receiver, the path the webhook
        names, the limit as written, the line, and the paths requested."""
        cases = [
            ("a receiver that never answers", {"/a": stall}, "2",
             'Post "SIGNED": timeout of 2 s reached', ["/a"]),
            ("the answer's body stalls", {"/a": headers_then_stall()}, "2",
             "timeout of 2 s reached", ["/a"]),
            ("a redirect's body stalls",
             {"/a": headers_then_stall(b"307 Temporary Redirect", b"/b"),
              "/b": stall}, "2",
             'Post "SIGNED": timeout of 2 s reached', ["/a"]),
            ("a chain that stalls on its third hop",
             {"/a": redirect_to("/b"), "/b": redirect_to("/c"), "/c": stall},
             "2", 'Post "http://127.0.0.1:PORT/c": timeout of 2 s reached',
             ["/a", "/b", "/c"]),
            ("the limit as written", {"/a": stall}, "1.50",
             'Post "SIGNED": timeout of 1.50 s reached', ["/a"]),
        ]

        def one(case):
            name, answers, limit, line, paths = case
            with Chain(answers) as chain:
                result, elapsed = self.deliver(
                    chain.url("/a?access_token=t"), limit)
                return result, elapsed, chain.server.port, chain.paths

        # All at once: each waits out its limit.
        with ThreadPoolExecutor(len(cases)) as pool:
            runs = list(pool.map(one, cases))
        for (name, _, limit, line, paths), (result, elapsed, port,
                                             requested) in zip(cases, runs):
            with self.subTest(name):
                shown = self.assertTimedOut(
                    result, elapsed, float(limit),
                    line.replace("PORT", str(port)))
                self.assertTrue(re.fullmatch(
                    re.escape(f"http://127.0.0.1:{port}/a?access_token=t"
                              "&timestamp=") + r"\d+&sign=.*", shown), shown)
                self.assertEqual(requested, paths)

    def test_a_reply_within_the_limit_is_as_without_it(self):
        def answer(connection):
            body = b'{"errcode":0,"errmsg":"ok"}'
            connection.sendall(head(b"200 OK", len(body)) + body)
            stall(connection)

        with Chain({"/a": redirect_to("/b"), "/b": answer}) as chain:
            result, elapsed = self.deliver(chain.url("/a?access_token=t"),
                                           "30")
        self.assertEqual(result.status, 0, result.stdout)
        self.assertEqual(result.stderr, b"")
        self.assertTrue(result.stdout.endswith(
            b'\n{"errcode":0,"errmsg":"ok"}\n'), result.stdout)
        self.assertLess(elapsed, 30)


if __name__ == "__main__":
    harness.main()
