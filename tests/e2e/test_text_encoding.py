"""Unicode arguments, the program's name as invoked, and the kinds of
standard input, with the same expectations for every build of the program
(the Windows one runs under wine)."""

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


if __name__ == "__main__":
    harness.main()
