# SPDX-License-Identifier: Apache-2.0
"""Where the content comes from: flags, a pipe, a redirected file, and a
standard input that cannot be read."""

import json
import os
import tempfile

import harness
from harness import run
from receiver import Receiver


class Content(harness.TestCase):
    def setUp(self):
        self.secret = harness.new_secret()
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def deliver(self, args, **kwargs):
        """Runs one delivery; returns the result and the received body."""
        with Receiver(self.secret) as receiver:
            config = harness.write_config(self.directory.name, receiver.url(),
                                          self.secret)
            result = run(["-conf", config, *args], **kwargs)
            requests = receiver.received()
        return result, requests

    def sent_content(self, args, **kwargs):
        result, requests = self.deliver(args, **kwargs)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(len(requests), 1)
        self.assertTrue(requests[0].signature_ok)
        return json.loads(requests[0].body)

    def test_piped_lines_are_joined_with_one_line_feed(self):
        cases = [
            (b"first\r\nsecond\n\nthird", "first\nsecond\n\nthird"),
            (b"hello\n", "hello"),
            (b"a\n\n", "a\n"),
            (b"", ""),
            (b"tail\r", "tail"),
            (b"in\rside\r\r\n", "in\rside\r"),
        ]
        for stdin in ("pipe", "file"):
            for piped, content in cases:
                with self.subTest(stdin=stdin, piped=piped):
                    body = self.sent_content([], stdin=stdin,
                                             input_bytes=piped)
                    self.assertEqual(body["text"]["content"], content)

    def test_long_lines_and_zero_bytes_arrive_whole(self):
        line = b"x" * 70000 + b"\0" + "总结".encode()
        piped = line + b"\r\n" + line + b"\nend"
        body = self.sent_content(["-type", "link", "-title", "T"],
                                 input_bytes=piped)
        expected = (line + b"\n" + line + b"\nend").decode()
        self.assertEqual(body["link"]["text"], expected)

    def test_content_flag_wins_and_stdin_is_not_read(self):
        body = self.sent_content(["-content", "from flag"],
                                 input_bytes=b"from pipe\n")
        self.assertEqual(body["text"]["content"], "from flag")

    def test_a_space_is_content(self):
        body = self.sent_content(["-content", " "], stdin="pty")
        self.assertEqual(body["text"]["content"], " ")

    def test_an_unreadable_stdin_fails_without_sending(self):
        # A directory is not a character device, so it counts as piped; its
        # read fails. The configuration is not even opened (a missing one
        # would stop the run), and a receiver it names gets nothing.
        with Receiver(self.secret) as receiver:
            live = harness.write_config(self.directory.name, receiver.url(),
                                        self.secret)
            outputs = []
            for config in ("/nonexistent/config.yaml", live):
                with self.subTest(config=config):
                    fd = os.open(self.directory.name, os.O_RDONLY)
                    try:
                        result = run(["-conf", config], stdin=fd)
                    finally:
                        os.close(fd)
                    self.assertEqual(result.status, 1)
                    self.assertEqual(result.stderr, b"")
                    self.assertTrue(result.stdout.endswith(b"\n"))
                    self.assertEqual(result.stdout.count(b"\n"), 1)
                    self.assertIn(b"read", result.stdout)
                    outputs.append(result.stdout)
            self.assertEqual(receiver.received(), [])
        self.assertEqual(outputs[0], outputs[1])


if __name__ == "__main__":
    harness.main()
