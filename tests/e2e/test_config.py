# SPDX-License-Identifier: Apache-2.0
"""Finding, reading and decoding the configuration, through the binary."""

import os
import shutil
import subprocess
import tempfile

import harness
from harness import run

SECRET = "SECe2e-config-0123456789"


def echo_start(webhook: str) -> bytes:
    return f"传参: {webhook}&timestamp=".encode()


def write(path: str, text: str | bytes) -> None:
    with open(path, "wb") as out:
        out.write(text.encode() if isinstance(text, str) else text)


def config_text(webhook: str) -> str:
    return f"webhook: {webhook}\nsecret: {SECRET}\n"


class Layout(harness.TestCase):
    """A copy of the program in bin/, the working directory in work/."""

    def setUp(self):
        harness.remember_secret(SECRET)
        self.root = tempfile.mkdtemp(prefix="robopost-config-")
        self.bin = os.path.join(self.root, "bin")
        self.work = os.path.join(self.root, "work")
        os.mkdir(self.bin)
        os.mkdir(self.work)
        # The built program's own name: robopost.exe for Windows.
        self.name = os.path.basename(harness.BINARY)
        self.program = os.path.join(self.bin, self.name)
        shutil.copy2(harness.BINARY, self.program)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def send(self, *args):
        return run(["-content", "hi", *args], binary=self.program,
                   cwd=self.work)

    def assertRead(self, result, webhook):
        self.assertEqual(result.stderr, b"")
        self.assertNotEqual(result.status, 2)
        self.assertTrue(result.stdout.startswith(echo_start(webhook)),
                        result.stdout[:200])

    def assertStopped(self, result, text):
        self.assertRun(result, b"", text.encode() + b"\n", 2)

    def assertStoppedBy(self, result, before, reason):
        """Stopped with `before` and the system's description of the error
        (`reason` on Linux) as the one line on standard error."""
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.status, 2)
        self.assertTrue(result.stderr.endswith(b"\n"), result.stderr)
        self.assertSystemError(result.stderr[:-1].decode(), before, reason)


class FindingTheFile(Layout):
    def setUp(self):
        super().setUp()
        write(os.path.join(self.bin, "config.yaml"),
              config_text("http://127.0.0.1:9/beside"))
        write(os.path.join(self.work, "config.yaml"),
              config_text("http://127.0.0.1:9/working"))

    def test_default_and_explicit_name_read_the_file_beside_the_program(self):
        for args in ([], ["-conf", "config.yaml"], ["-conf=config.yaml"]):
            with self.subTest(args=args):
                self.assertRead(self.send(*args),
                                "http://127.0.0.1:9/beside")

    def test_any_other_value_is_relative_to_the_working_directory(self):
        self.assertRead(self.send("-conf", "./config.yaml"),
                        "http://127.0.0.1:9/working")
        self.assertRead(self.send("-conf", "../work/config.yaml"),
                        "http://127.0.0.1:9/working")
        self.assertRead(
            self.send("-conf", os.path.join(self.work, "config.yaml")),
            "http://127.0.0.1:9/working")

    def test_other_case_is_another_name(self):
        # Not the default, so a path in the working directory, which has no
        # configuration (whether the file system ignores case or not).
        os.remove(os.path.join(self.work, "config.yaml"))
        self.assertStoppedBy(self.send("-conf", "Config.yaml"),
                             "open Config.yaml: ", "No such file or directory")

    def test_program_started_through_a_relative_path(self):
        result = run(["-content", "hi"], binary=f"../bin/{self.name}",
                     cwd=self.work)
        self.assertRead(result, "http://127.0.0.1:9/beside")

    def test_program_started_through_a_symbolic_link(self):
        # Linux reports the program's own file, not the link; Windows the
        # path the program was started by.
        elsewhere = os.path.join(self.root, "links")
        os.mkdir(elsewhere)
        link = os.path.join(elsewhere, self.name)
        os.symlink(self.program, link)
        write(os.path.join(elsewhere, "config.yaml"),
              config_text("http://127.0.0.1:9/link"))
        self.assertRead(run(["-content", "hi"], binary=link, cwd=self.work),
                        "http://127.0.0.1:9/link" if harness.WINDOWS
                        else "http://127.0.0.1:9/beside")


class OpenAndReadFailures(Layout):
    def test_missing_default_names_the_full_path(self):
        path = harness.native_path(os.path.join(self.bin, "config.yaml"))
        self.assertStoppedBy(self.send(), f"open {path}: ",
                             "No such file or directory")

    def test_empty_value_fails_at_open(self):
        for args in (["-conf", ""], ["-conf="]):
            with self.subTest(args=args):
                self.assertStoppedBy(self.send(*args), "open : ",
                                     "No such file or directory")

    def test_missing_relative_path_is_shown_as_given(self):
        self.assertStoppedBy(self.send("-conf", "./nope/../x.yaml"),
                             "open ./nope/../x.yaml: ",
                             "No such file or directory")

    def test_a_directory_fails_at_read(self):
        self.assertStoppedBy(self.send("-conf", self.bin),
                             f"read {self.bin}: ", "Is a directory")
        os.mkdir(os.path.join(self.bin, "config.yaml"))
        path = harness.native_path(os.path.join(self.bin, "config.yaml"))
        self.assertStoppedBy(self.send(), f"read {path}: ", "Is a directory")

    def test_unreadable_file(self):
        root = os.geteuid() == 0
        if (root and harness.WINDOWS and not os.environ.get(
                "ROBOPOST_WINESERVER_WITHOUT_FILE_OVERRIDE")):
            self.skipTest("wine's server opens the file, with root's power "
                          "to read any (scripts/windows.sh takes it away)")
        path = os.path.join(self.work, "locked.yaml")
        write(path, config_text("x"))
        os.chmod(path, 0)
        # Root reads every file; without that power it is refused too.
        through = harness.WITHOUT_FILE_OVERRIDE if root else ()
        result = run(["-content", "hi", "-conf", "locked.yaml"],
                     binary=self.program, cwd=self.work, through=through)
        self.assertStoppedBy(result, "open locked.yaml: ",
                             "Permission denied")


class Decoding(Layout):
    def conf(self, content):
        write(os.path.join(self.bin, "config.yaml"), content)
        return self.send()

    def test_values_read_as_written(self):
        cases = [
            ("webhook: 'http://127.0.0.1:9/q'\nsecret: 007\n",
             "http://127.0.0.1:9/q"),
            ("\ufeffwebhook: http://127.0.0.1:9/bom\n",
             "http://127.0.0.1:9/bom"),
            ("webhook: 0x10\n", "0x10"),
            ("d: &d {webhook: http://127.0.0.1:9/merged}\n<<: *d\n",
             "http://127.0.0.1:9/merged"),
        ]
        for content, webhook in cases:
            with self.subTest(content=content):
                self.assertRead(self.conf(content), webhook)
        for encoding in ("utf-16-le", "utf-16-be"):
            with self.subTest(encoding=encoding):
                text = "\ufeffwebhook: http://127.0.0.1:9/总结\n"
                self.assertRead(self.conf(text.encode(encoding)),
                                "http://127.0.0.1:9/总结")

    def test_empty_file_gives_empty_values_and_goes_on(self):
        for content in ("", "# nothing here\n\n", "---\n"):
            with self.subTest(content=content):
                self.assertRead(self.conf(content), "")

    def test_every_decode_failure_is_a_fatal_stop(self):
        cases = [
            ("webhook: [a]\n", "yaml: unmarshal errors:\n"
             "  line 1: cannot unmarshal !!seq into string"),
            ("webhook:\n  - a\nsecret: {x: y}\n", "yaml: unmarshal errors:\n"
             "  line 2: cannot unmarshal !!seq into string\n"
             "  line 3: cannot unmarshal !!map into string"),
            ("hello world\n", "yaml: unmarshal errors:\n"
             "  line 1: cannot unmarshal !!str `hello w...` into "
             "main.Config"),
            ("webhook: a\nsecret: b: c\n",
             "yaml: line 2: mapping values are not allowed in this context"),
            ("webhook: *missing\n",
             "yaml: unknown anchor 'missing' referenced"),
            ("%YAML 1.2\n---\nwebhook: a\n",
             "yaml: line 1: found incompatible YAML document"),
            (b"webhook: \x00\n",
             "yaml: line 1: control characters are not allowed"),
            (f"secret: !!binary {SECRET}!\n",
             "yaml: !!binary value contains invalid base64 data"),
            ("[" * 10001, "yaml: line 1: exceeded max depth of 10000"),
        ]
        for content, text in cases:
            with self.subTest(content=content[:40]):
                self.assertStopped(self.conf(content), text)

    def test_a_bad_option_value_stops_before_anything_is_sent(self):
        from receiver import Receiver
        takes = {
            "check_reply": "check_reply takes true or false, not ",
            "timeout": "timeout takes seconds from 0.001 to 86400 (digits "
                       "with an optional fraction), not ",
        }
        cases = [
            ("check_reply", "maybe", "`maybe`"),
            ("check_reply", '"true"', "`true` in quotes"),
            ("timeout", "0", "`0`"),
            ("timeout", "1e3", "`1e3`"),
            ("timeout", "90000", "`90000`"),
            ("timeout", "[1]", "a sequence"),
        ]
        with Receiver(SECRET) as receiver:
            for key, value, shown in cases:
                with self.subTest(key=key, value=value):
                    self.assertStopped(
                        self.conf(config_text(receiver.url()) +
                                  f"{key}: {value}\n"),
                        f"yaml: line 3: {takes[key]}{shown}")
            self.assertEqual(receiver.received(), [])

    def test_the_secret_is_never_shown(self):
        # run() fails the test if the secret appears in either stream.
        self.assertStopped(self.conf(f"secret: !!int {SECRET}\n"),
                           "yaml: cannot decode !!str `***` as a !!int")
        self.assertStopped(self.conf(f"secret: !!binary {SECRET}\n"),
                           "yaml: !!binary value contains invalid base64 data")


class ConfigurationFromAPipe(harness.TestCase):
    """A configuration that never touches the disk: read from a pipe that
    a shell hands over as /dev/fd/N, or from standard input."""

    def setUp(self):
        if harness.WINDOWS:
            self.skipTest("Windows has no /dev/fd or /dev/stdin to name")
        self.secret = harness.new_secret()

    def test_process_substitution_in_bash(self):
        from receiver import Receiver
        # The program (and its emulator, if any) are the script's "$@".
        script = ('exec "$@" -conf <(printf \'webhook: %s\\nsecret: '
                  '%s\\n\' "$HOOK" "$SECRET") -content "tests failed"')
        program, _ = harness.command([])
        with Receiver(self.secret) as receiver:
            environment = harness.program_environment(
                {"HOOK": receiver.url(), "SECRET": self.secret})
            done = subprocess.run(["bash", "-c", script, "bash", *program],
                                  env=environment, capture_output=True,
                                  timeout=60)
            requests = receiver.received()
        result = harness.Result(done.stdout, done.stderr, done.returncode)
        harness.check_no_secret(result)
        self.assertEqual((result.status, result.stderr), (0, b""),
                         result.stdout)
        self.assertTrue(result.stdout.startswith(
            echo_start(receiver.url())), result.stdout)
        [request] = requests
        self.assertTrue(request.signature_ok)
        self.assertIn(b'"content":"tests failed"', request.body)

    def test_standard_input_as_configuration_with_content_from_a_flag(self):
        from receiver import Receiver
        with Receiver(self.secret) as receiver:
            result = run(["-conf", "/dev/stdin", "-content", "hi"],
                         input_bytes=config_text(receiver.url()).replace(
                             SECRET, self.secret).encode())
            [request] = receiver.received()
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertTrue(request.signature_ok)

    def test_standard_input_already_read_as_content(self):
        from receiver import Receiver
        with Receiver(self.secret) as receiver:
            config = config_text(receiver.url()).replace(SECRET, self.secret)
            for conf, stdin in (("/dev/stdin", "pipe"), ("/dev/fd/0", "pipe"),
                                ("/dev/stdin", "file")):
                with self.subTest(conf=conf, stdin=stdin):
                    result = run(["-conf", conf], stdin=stdin,
                                 input_bytes=config.encode())
                    self.assertRun(result, b"", (
                        f"read {conf}: standard input was already read as "
                        "the message content\n").encode(), 2)
            self.assertEqual(receiver.received(), [])


if __name__ == "__main__":
    harness.main()
