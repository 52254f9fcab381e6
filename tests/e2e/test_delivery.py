# SPDX-License-Identifier: Apache-2.0
"""Delivery over plain HTTP to a local receiver: the echo line, the request
on the wire, the printed reply, redirects and each way a delivery fails."""

import base64
import os
import re
import subprocess
import tempfile
import time

import harness
from harness import run
from receiver import RawServer, Receiver, Reply, read_request

ECHO = "传参: ".encode()
REPLY = b'{"errcode":0,"errmsg":"ok"}'


def body_of(content: str) -> bytes:
    return ('{"msgtype":"text","text":{"content":"' + content + '"},'
            '"link":{"title":"","text":"","messageUrl":"","picUrl":""},'
            '"markdown":{"title":"","text":""}}').encode()


class Delivery(harness.TestCase):
    def setUp(self):
        self.secret = harness.new_secret()
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def send(self, webhook, args=("-content", "hello"), **kwargs):
        config = harness.write_config(self.directory.name, webhook,
                                      self.secret)
        return run(["-conf", config, *args], **kwargs)

    def signed(self, webhook, recorded):
        """The signed address the program must have formed, rebuilt from
        the timestamp the receiver saw and a signature computed here."""
        from receiver import expected_sign
        return (webhook + "&timestamp=" + recorded.timestamp + "&sign=" +
                expected_sign(self.secret.encode(), recorded.timestamp))

    def test_markdown_from_a_pipe_on_the_wire_and_printed(self):
        with Receiver(self.secret) as receiver:
            webhook = receiver.url()
            result = self.send(webhook, ["-type", "markdown", "-title",
                                         "Nightly"],
                               input_bytes=b"# Build\n\n- **ok** <b>\n")
            [request] = receiver.received()
        self.assertTrue(request.signature_ok)
        now_ms = int(time.time()) * 1000
        self.assertLessEqual(abs(int(request.timestamp) - now_ms), 5000)
        self.assertTrue(request.timestamp.endswith("000"))
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.version, "HTTP/1.1")
        self.assertEqual(request.target,
                         self.signed(webhook, request)[len(
                             f"http://127.0.0.1:{receiver.port}"):])
        body = ('{"msgtype":"markdown","text":{"content":""},"link":'
                '{"title":"","text":"","messageUrl":"","picUrl":""},'
                '"markdown":{"title":"Nightly","text":"# Build\\n\\n- '
                '**ok** \\u003cb\\u003e"}}').encode()
        self.assertEqual(request.body, body)
        self.assertEqual(request.headers, [
            ("Host", f"127.0.0.1:{receiver.port}"),
            ("User-Agent", f"robopost/{harness.VERSION}"),
            ("Content-Length", str(len(body))),
            ("Content-Type", "application/json"),
            ("Accept-Encoding", "gzip"),
        ])
        self.assertRun(result, ECHO + self.signed(webhook, request).encode() +
                       b"\n" + REPLY + b"\n", b"", 0)

    def test_replies_are_printed_as_they_came_whatever_the_status(self):
        cases = [
            (Reply(200, b""), b"\n"),
            (Reply(200, b"line\n"), b"line\n\n"),
            (Reply(404, b"not here"), b"not here\n"),
            (Reply(500, b'{"errcode":1}'), b'{"errcode":1}\n'),
            (Reply(200, "总结 \x00 bytes".encode()), "总结 \x00 bytes\n".encode()),
            (Reply(200, b"x" * 300000, gzip=True), b"x" * 300000 + b"\n"),
        ]
        for reply, printed in cases:
            with self.subTest(status=reply.status, body=reply.body[:20]):
                with Receiver(self.secret, default=reply) as receiver:
                    result = self.send(receiver.url())
                    [request] = receiver.received()
                self.assertEqual(result.status, 0)
                self.assertEqual(result.stderr, b"")
                echo, reply_text = result.stdout.split(b"\n", 1)
                self.assertTrue(echo.startswith(ECHO))
                self.assertEqual(reply_text, printed)
                self.assertTrue(request.signature_ok)

    def test_address_without_a_query_takes_the_parameters_in_its_path(self):
        with Receiver(self.secret) as receiver:
            webhook = receiver.url("/robot/send")
            result = self.send(webhook)
            [request] = receiver.received()
        self.assertTrue(request.target.startswith("/robot/send&timestamp="))
        self.assertTrue(request.signature_ok)
        self.assertRun(result, ECHO + self.signed(webhook, request).encode() +
                       b"\n" + REPLY + b"\n", b"", 0)

    def test_each_redirect_kind(self):
        # (status, method of the follow-up, whether it carries the body)
        for status, method, with_body in ((301, "GET", False),
                                          (302, "GET", False),
                                          (303, "GET", False),
                                          (307, "POST", True),
                                          (308, "POST", True)):
            with self.subTest(status=status):
                routes = {
                    "/robot/send": Reply(status, b"moved", [
                        ("Location", "../final/place?x=1")]),
                    "/final/place": Reply(200, b"arrived"),
                }
                with Receiver(self.secret, routes) as receiver:
                    webhook = receiver.url()
                    result = self.send(webhook)
                    first, follow = receiver.received()
                self.assertRun(result, ECHO +
                               self.signed(webhook, first).encode() +
                               b"\narrived\n", b"", 0)
                self.assertEqual(follow.method, method)
                self.assertEqual(follow.target, "/final/place?x=1")
                self.assertEqual(follow.body, body_of("hello") if with_body
                                 else b"")
                expected = [("Host", f"127.0.0.1:{receiver.port}"),
                            ("User-Agent", f"robopost/{harness.VERSION}")]
                if with_body:
                    expected.append(("Content-Length",
                                     str(len(body_of("hello")))))
                expected += [("Content-Type", "application/json"),
                             ("Referer", self.signed(webhook, first)),
                             ("Accept-Encoding", "gzip")]
                self.assertEqual(follow.headers, expected)

    def test_redirect_chain_stops_after_ten_requests(self):
        def onward(request):
            step = int(re.match(r"/loop/(\d+)", request.target).group(1))
            return Reply(302, b"", [("Location", f"/loop/{step + 1}")])

        with Receiver(self.secret, default=onward) as receiver:
            webhook = receiver.url("/loop/0?access_token=t")
            result = self.send(webhook)
            requests = receiver.received()
        self.assertEqual(len(requests), 10)
        _, error = self.assertDeliveryFailed(result)
        self.assertEqual(error, f'Post "http://127.0.0.1:{receiver.port}'
                         '/loop/10": stopped after 10 redirects')

    def test_redirect_without_location_is_the_final_reply(self):
        with Receiver(self.secret, default=Reply(302, b"no way on")) as r:
            result = self.send(r.url())
            self.assertEqual(len(r.received()), 1)
        self.assertEqual(result.status, 0)
        self.assertTrue(result.stdout.endswith(b"\nno way on\n"))

    def test_addresses_refused_before_anything_is_sent(self):
        with Receiver(self.secret) as receiver:
            port = receiver.port
            cases = [
                (f"http://127.0.0.1:{port}/a\tb", "parse",
                 "net/url: invalid control character in URL"),
                (f"http://127.0.0.1:{port}/a%zz", "parse",
                 'invalid URL escape "%zz"'),
                (f"ftp://127.0.0.1:{port}/x", "Post",
                 'unsupported protocol scheme "ftp"'),
                ("", "Post", 'unsupported protocol scheme ""'),
                ("http:///robot/send?a=b", "Post",
                 "http: no Host in request URL"),
            ]
            for webhook, operation, reason in cases:
                with self.subTest(webhook=webhook):
                    result = self.send(webhook)
                    address, error = self.assertDeliveryFailed(result)
                    self.assertTrue(address.startswith(
                        webhook + "&timestamp="))
                    quoted = address.replace("\t", "\\t")
                    self.assertEqual(error,
                                     f'{operation} "{quoted}": {reason}')
            self.assertEqual(receiver.received(), [])

    def test_password_is_used_but_never_shown(self):
        password = "pw" + self.secret[3:]
        harness.remember_secret(password)
        with Receiver(self.secret) as receiver:
            webhook = f"http://robot:{password}@127.0.0.1:{receiver.port}/r?a"
            result = self.send(webhook)
            [request] = receiver.received()
        self.assertEqual(request.header("Authorization"), "Basic " +
                         base64.b64encode(f"robot:{password}".encode())
                         .decode())
        self.assertEqual(result.status, 0)
        self.assertIn(b"http://robot:***@127.0.0.1:", result.stdout)

        port = self.unused_port()
        result = self.send(f"http://robot:{password}@127.0.0.1:{port}/r?a")
        self.assertEqual(result.status, 1)
        self.assertIn(f'Post "http://robot:***@127.0.0.1:{port}/r?a'
                      .encode(), result.stdout)

        # Refused before sending: the echo and the "parse" line hide it too.
        result = self.send(f"http://robot:{password}@127.0.0.1:{port}/%zz")
        address, error = self.assertDeliveryFailed(result)
        shown = f"http://robot:***@127.0.0.1:{port}/%zz&timestamp="
        self.assertTrue(address.startswith(shown))
        self.assertTrue(error.startswith(f'parse "{shown}'))

    def test_connection_refused_fails_with_curls_reason(self):
        port = self.unused_port()
        webhook = f"http://127.0.0.1:{port}/robot/send?access_token=t"
        result = self.send(webhook)
        address, error = self.assertDeliveryFailed(result)
        prefix = f'Post "{address}": '
        self.assertTrue(error.startswith(prefix), error)
        reason = error[len(prefix):]
        self.assertIn(str(port), reason)
        self.assertIn("onnect", reason)

    def test_reply_cut_short_is_a_read_failure(self):
        def truncated(connection):
            read_request(connection)
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                               b"\r\npartial")
            connection.close()

        with RawServer(truncated) as server:
            result = self.send(server.url())
        address, error = self.assertDeliveryFailed(result)
        # The reply's own error, not a "Post" line, and never the partial
        # body as if it were the reply.
        self.assertFalse(error.startswith("Post "), error)
        self.assertIn("93 bytes remaining", error)

    def test_server_that_never_answers_is_waited_for(self):
        def silent(connection):
            read_request(connection)
            time.sleep(30)

        with RawServer(silent) as server:
            config = harness.write_config(self.directory.name, server.url(),
                                          self.secret)
            words, executable = harness.command(
                ["-conf", config, "-content", "x"])
            proc = subprocess.Popen(
                words, executable=executable, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=harness.program_environment())
            try:
                time.sleep(2)
                self.assertIsNone(proc.poll())
            finally:
                proc.kill()
                out, err = proc.communicate()
        harness.check_no_secret(harness.Result(out, err, proc.returncode))
        self.assertTrue(out.startswith(ECHO))
        self.assertEqual(out.count(b"\n"), 1)

    def test_configuration_failure_stops_before_any_output(self):
        result = run(["-conf", os.path.join(self.directory.name, "none.yaml"),
                      "-content", "x"])
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.status, 2)
        self.assertTrue(result.stderr.startswith(b"open "))


if __name__ == "__main__":
    harness.main()
