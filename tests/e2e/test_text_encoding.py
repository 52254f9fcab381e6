# SPDX-License-Identifier: Apache-2.0
"""Unicode arguments, the program's name as invoked, and the kinds of
standard input, with the same expectations for every build of the program
(the Windows one runs under wine)."""

import os
import re
import subprocess

import harness
from harness import run
from test_command_line import LISTING


class UnicodeArguments(harness.TestCase):
    # Arguments reach the program as Unicode and its messages show them as
    # UTF-8: the Windows build converts its UTF-16 command line.
    CASES = [
        (["-类型"], "flag provided but not defined: -类型"),
        (["--类型=值"], "flag provided but not defined: -类型"),
        (["-\U0001F600"], "flag provided but not defined: -\U0001F600"),
        (["-é=1"], "flag provided but not defined: -é"),
        (["-content", "内容", "-标题"], "flag provided but not defined: -标题"),
        (["---配置"], "bad flag syntax: ---配置"),
    ]

    def test_flag_names_outside_ascii_come_back_unchanged(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                result = run(args, argv0="prog")
                self.assertRun(result, b"",
                               message.encode() + b"\nUsage of prog:\n" +
                               LISTING, 2)


class ProgramName(harness.TestCase):
    def test_header_shows_the_first_word_less_its_quotes(self):
        # A name with a space is quoted on the command line; the header
        # shows it without the quotes.
        for name in ("prog", "some dir/prog", "机器人", "C:\\Program Files\\r.exe"):
            with self.subTest(name=name):
                result = run(["-h"], argv0=name)
                self.assertRun(result, b"",
                               f"Usage of {name}:\n".encode() + LISTING, 0)


class StandardInputKinds(harness.TestCase):
    def test_a_redirected_file_is_read_a_console_or_null_device_is_not(self):
        # An invalid type is told only after the content was gathered, so
        # it shows that standard input counted as piped.
        for stdin, stdout in (("file", "无效的消息类型\n"),
                              ("pipe", "无效的消息类型\n"),
                              ("pty", "请提供消息内容\n"),
                              ("devnull", "请提供消息内容\n")):
            with self.subTest(stdin=stdin):
                result = run(["-type", "none"], stdin=stdin,
                             input_bytes=b"a\r\nb\x1a\n")
                self.assertEqual(result.stdout, stdout.encode())
                self.assertEqual(result.status, 2)


def run_on_terminal(args, stream):
    """Runs the program with `stream` ("stdout" or "stderr") on a terminal
    and the other on a pipe; returns what the terminal showed, with cursor
    control sequences and carriage returns taken out, and the pipe's bytes.
    """
    words, executable = harness.command(args)
    master, slave = os.openpty()
    other = subprocess.PIPE
    proc = subprocess.Popen(
        words, executable=executable, stdin=subprocess.DEVNULL,
        stdout=slave if stream == "stdout" else other,
        stderr=slave if stream == "stderr" else other,
        env=harness.program_environment())
    os.close(slave)
    shown = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the last writer closed the terminal
            break
        if not data:
            break
        shown += data
    os.close(master)
    with proc.stderr if stream == "stdout" else proc.stdout as pipe:
        piped = pipe.read()
    proc.wait(timeout=60)
    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown).replace(b"\r", b"")
    return shown, piped, proc.returncode


class ConsoleOutput(harness.TestCase):
    # A console shows the same characters whatever its code page (under
    # wine it is 437, where UTF-8 bytes written as they are would show as
    # other characters). A pipe gets the UTF-8 bytes.
    def test_standard_output_on_a_terminal_shows_the_characters(self):
        shown, piped, status = run_on_terminal(
            ["-type", "none", "-content", "x"], "stdout")
        self.assertEqual(shown, "无效的消息类型\n".encode())
        self.assertEqual(piped, b"")
        self.assertEqual(status, 2)

    def test_standard_error_on_a_terminal_shows_the_characters(self):
        shown, piped, status = run_on_terminal([], "stderr")
        self.assertEqual(piped, "请提供消息内容\n".encode())
        texts = [b"-conf", "配置文件路径".encode(), b"-content",
                 "消息内容".encode(), b"-pic", "图片链接".encode(), b"-title",
                 "消息标题".encode(), b"-type", "消息类型:".encode(), b"-url",
                 "消息链接".encode()]
        found = [shown.find(text) for text in texts]
        self.assertNotIn(-1, found, shown)
        self.assertEqual(found, sorted(found), shown)
        self.assertEqual(status, 2)


if __name__ == "__main__":
    harness.main()
