# SPDX-License-Identifier: Apache-2.0
"""Runs the built robopost binary as a black box for the end-to-end tests."""

import os
import shlex
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass

BINARY = os.environ.get("ROBOPOST_BINARY", "")
# A program that runs BINARY, for a binary built for another system: wine
# for the Windows program, qemu-aarch64-static for the aarch64 one. Empty
# to run BINARY itself.
EMULATOR = shlex.split(os.environ.get("ROBOPOST_EMULATOR", ""))
# The program is the Windows one (under wine).
WINDOWS = os.environ.get("ROBOPOST_WINDOWS", "") == "1"
# For the Windows program: a helper that starts it with an exact command
# line, for tests that choose the name the program is invoked by (wine
# would put the program's full path there).
LAUNCHER = os.environ.get("ROBOPOST_LAUNCHER", "")
# The version the build gave the program, as in its User-Agent.
VERSION = os.environ.get("ROBOPOST_VERSION", "")
# The start of the echo line, before the signed address.
ECHO = "传参: ".encode()
# Starts a program as root without root's power to read any file, so that
# a file's permissions apply to it as to anyone else's program.
WITHOUT_FILE_OVERRIDE = ["setpriv", "--inh-caps=-all",
                         "--bounding-set=-dac_override,-dac_read_search",
                         "--"]


def program_environment(extra=None) -> dict:
    """The environment the program starts with, built here rather than
    inherited: what the system needs to run it (PATH, HOME, LANG), wine's
    own settings under the emulator, and the sanitizers' options in the
    sanitized build; then `extra`. Nothing of the caller's proxies or trust
    settings (these machines set SSL_CERT_FILE, SSL_CERT_DIR and
    CURL_CA_BUNDLE) reaches the program unless a test puts it there."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for name, value in os.environ.items():
        if (name in ("HOME", "LANG") or name.startswith("WINE") or
                name.endswith("SAN_OPTIONS")):
            env[name] = value
    if extra:
        env.update(extra)
    return env


def native_path(path: str) -> str:
    """`path` as the program itself sees it: under wine, the root of the
    Linux file system is drive Z:."""
    if WINDOWS:
        return "Z:" + os.path.abspath(path).replace("/", "\\")
    return path


def command(args, binary=None, argv0=None, native=False):
    """The words that start the program with `args` (invoked as `argv0`
    when given), and the file to execute for them. `native`: `binary` is
    one of this machine's own programs, started without the emulator."""
    program = binary or BINARY
    if EMULATOR and not native:
        if argv0 and LAUNCHER:
            line = subprocess.list2cmdline([argv0, *args])
            return [*EMULATOR, LAUNCHER, native_path(program), line], None
        if argv0:  # qemu's -0 gives the program its argv[0]
            return [*EMULATOR, "-0", argv0, program, *args], None
        return [*EMULATOR, program, *args], None
    return [argv0 or program, *args], program

# Secrets the tests have put into configurations; no output may show one.
_secrets: list[bytes] = []


def remember_secret(secret: str | bytes) -> None:
    _secrets.append(secret.encode() if isinstance(secret, str) else secret)


def new_secret() -> str:
    """A fresh random signing secret, registered for the output check."""
    import secrets
    secret = "SEC" + secrets.token_hex(16)
    remember_secret(secret)
    return secret


def write_config(directory, webhook: str, secret: str) -> str:
    """Writes a two-key configuration file and returns its path."""
    path = os.path.join(directory, "robot.yaml")
    with open(path, "w", encoding="utf-8") as file:
        file.write(f'webhook: "{webhook}"\nsecret: "{secret}"\n')
    return path


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int


def run(args, stdin="pipe", input_bytes=b"", env=None, cwd=None,
        binary=None, argv0=None, timeout=60, through=(),
        native=False) -> Result:
    """Runs the binary with `args`.

    stdin is "pipe" (input_bytes are written, then the pipe is closed),
    "pty" (a real terminal), "devnull", an open descriptor, or "file"
    (input_bytes in a regular file). `through` is a command that runs the
    program (e.g. WITHOUT_FILE_OVERRIDE); the program is then invoked by
    its path, whatever `argv0` says. `native` as for `command`.
    """
    words, executable = command(args, binary, argv0, native)
    if through:
        if executable:
            words[0] = executable
        words, executable = [*through, *words], None
    full_env = program_environment(env)
    master = slave = None
    stdin_arg = subprocess.PIPE
    to_write = input_bytes
    temp = None
    if stdin == "pty":
        master, slave = os.openpty()
        stdin_arg = slave
        to_write = None
    elif stdin == "devnull":
        stdin_arg = subprocess.DEVNULL
        to_write = None
    elif isinstance(stdin, int):  # an open descriptor of the caller's
        stdin_arg = stdin
        to_write = None
    elif stdin == "file":
        temp = tempfile.TemporaryFile()
        temp.write(input_bytes)
        temp.seek(0)
        stdin_arg = temp
        to_write = None
    try:
        proc = subprocess.Popen(words, executable=executable, stdin=stdin_arg,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env, cwd=cwd)
        out, err = proc.communicate(to_write, timeout=timeout)
    finally:
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
        if temp:
            temp.close()
    result = Result(out, err, proc.returncode)
    check_no_secret(result)
    return result


def check_no_secret(result: Result) -> None:
    for secret in _secrets:
        if secret and (secret in result.stdout or secret in result.stderr):
            raise AssertionError("a signing secret appeared in the output")


class TestCase(unittest.TestCase):
    def assertRun(self, result: Result, stdout: bytes, stderr: bytes,
                  status: int):
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.stderr, stderr)
        self.assertEqual(result.status, status)

    def assertDeliveryFailed(self, result: Result) -> tuple[str, str]:
        """A run whose delivery failed: status 1, nothing on standard
        error, and on standard output exactly the echo line and one error
        line. Returns the address the echo line shows and the error line."""
        self.assertEqual(result.status, 1, result.stdout)
        self.assertEqual(result.stderr, b"")
        lines = result.stdout.split(b"\n")
        self.assertEqual(len(lines), 3, result.stdout)
        echo, error, end = lines
        self.assertTrue(echo.startswith(ECHO), echo)
        self.assertEqual(end, b"")
        return echo[len(ECHO):].decode(), error.decode()

    def unused_port(self, host="127.0.0.1") -> int:
        """A port on `host` that nothing listens on until the test ends."""
        from servers import UnusedPort
        port = UnusedPort(host)
        self.addCleanup(port.close)
        return port.port

    def assertSystemError(self, text: str, before: str, reason: str):
        """`text` is `before` and then the system's description of an error,
        `reason` on Linux. Under wine the description is wine's own
        wording, so only that one follows, on the same line, is checked."""
        if WINDOWS:
            self.assertTrue(text.startswith(before), text)
            description = text[len(before):]
            self.assertTrue(description.strip(), text)
            self.assertNotIn("\n", description)
        else:
            self.assertEqual(text, before + reason)


def main():
    if not BINARY or not os.path.exists(BINARY):
        print("ROBOPOST_BINARY is not set to the built program",
              file=sys.stderr)
        sys.exit(2)
    if not VERSION:
        print("ROBOPOST_VERSION is not set to the project's version",
              file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
