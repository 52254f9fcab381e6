# SPDX-License-Identifier: Apache-2.0
"""Help, parse errors and refusals, with a pty, /dev/null and a pipe."""

import os
import subprocess
import threading

import harness
from harness import run

LISTING = (
    "  -conf string\n"
    "    \t配置文件路径 (default \"config.yaml\")\n"
    "  -content string\n"
    "    \t消息内容\n"
    "  -pic string\n"
    "    \t图片链接\n"
    "  -title string\n"
    "    \t消息标题\n"
    "  -type string\n"
    "    \t消息类型: text, link, markdown (default \"text\")\n"
    "  -url string\n"
    "    \t消息链接\n").encode()

STDIN_KINDS = ("pty", "devnull", "pipe")


def usage(name="prog"):
    return f"Usage of {name}:\n".encode() + LISTING


class Help(harness.TestCase):
    def test_every_help_form_prints_usage_and_exits_zero(self):
        for args in (["-h"], ["--help"], ["-help=1"], ["-h", "x"],
                     ["-type", "link", "--h=0"]):
            for stdin in STDIN_KINDS:
                with self.subTest(args=args, stdin=stdin):
                    self.assertRun(run(args, stdin=stdin, argv0="prog"),
                                   b"", usage(), 0)

    def test_header_names_the_program_as_invoked(self):
        result = run(["-h"], argv0="./some/robopost")
        self.assertTrue(result.stderr.startswith(
            b"Usage of ./some/robopost:\n"))


class ParseErrors(harness.TestCase):
    CASES = [
        (["-title"], "flag needs an argument: -title"),
        (["-content", "x", "--type"], "flag needs an argument: -type"),
        (["-x"], "flag provided but not defined: -x"),
        (["--x=1"], "flag provided but not defined: -x"),
        (["-Type=text"], "flag provided but not defined: -Type"),
        (["---type"], "bad flag syntax: ---type"),
        (["-=x"], "bad flag syntax: -=x"),
    ]

    def test_each_error_then_usage_and_status_two(self):
        for args, message in self.CASES:
            for stdin in STDIN_KINDS:
                with self.subTest(args=args, stdin=stdin):
                    self.assertRun(run(args, stdin=stdin, argv0="prog"), b"",
                                   message.encode() + b"\n" + usage(), 2)


class Refusals(harness.TestCase):
    def test_no_content_from_a_console_or_the_null_device(self):
        for stdin in ("pty", "devnull"):
            for args in ([], ["-type", "nonsense"], ["-content="]):
                with self.subTest(stdin=stdin, args=args):
                    self.assertRun(run(args, stdin=stdin),
                                   "请提供消息内容\n".encode(), LISTING, 2)

    def test_no_content_does_not_open_the_configuration(self):
        result = run(["-conf", "/nonexistent/robopost.yaml"], stdin="pty")
        self.assertRun(result, "请提供消息内容\n".encode(), LISTING, 2)

    def test_invalid_type(self):
        for stdin in STDIN_KINDS:
            with self.subTest(stdin=stdin):
                self.assertRun(
                    run(["-type", "TEXT", "-content", "hi", "-conf",
                         "/nonexistent/robopost.yaml"], stdin=stdin),
                    "无效的消息类型\n".encode(), b"", 2)

    def test_invalid_type_reads_piped_input_to_its_end_first(self):
        # 4 MiB is more than any pipe buffer holds: a program that refused
        # before reading to the end makes the writer meet a broken pipe.
        read_end, write_end = os.pipe()
        outcome = {}

        def writer():
            try:
                with os.fdopen(write_end, "wb") as pipe:
                    pipe.write(b"line\n" * (800 << 10))
                outcome["all_written"] = True
            except BrokenPipeError:
                outcome["all_written"] = False

        thread = threading.Thread(target=writer)
        thread.start()
        words, executable = harness.command(["-type", "Text"])
        proc = subprocess.run(words, executable=executable, stdin=read_end,
                              capture_output=True, timeout=60,
                              env=harness.program_environment())
        os.close(read_end)
        thread.join()
        self.assertEqual(proc.stdout, "无效的消息类型\n".encode())
        self.assertEqual(proc.returncode, 2)
        self.assertTrue(outcome["all_written"])

if __name__ == "__main__":
    harness.main()
