# SPDX-License-Identifier: Apache-2.0
"""Nothing of the signing secret stays in the program's memory once the
request is signed: a core dumped (gcore) while the exchange waits for a
server that never answers holds no 8-byte slice of the secret, nor of what
it could be rebuilt from (the Base64 text of a !!binary secret), whatever
form the configuration gives it: a short one (held inside the string
itself), a long one, one longer than the HMAC's block (hashed into the
key), quoted, and from a configuration piped in. Needs root for gcore's
ptrace where the system restricts it, and gdb."""

import base64
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading

import harness
from receiver import RawServer, read_request

SLICE = 8


def slices_found(core: bytes, secret: bytes) -> list[int]:
    """The offsets in `secret` of each SLICE-byte slice that `core` holds."""
    return [at for at in range(len(secret) - SLICE + 1)
            if secret[at:at + SLICE] in core]


class SecretInCore(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        # Under qemu the core is the emulator's, which holds the emulated
        # program's memory whole; under wine it would be wine's.
        if harness.WINDOWS:
            print("skipped: a core of the emulated program would be wine's",
                  file=sys.stderr)
            sys.exit(77)
        if not shutil.which("gcore"):
            print("skipped: gcore (gdb) not installed", file=sys.stderr)
            sys.exit(77)

    def dump_while_waiting(self, config_text: bytes, from_stdin=False):
        """Starts a delivery with `config_text` as its configuration to a
        server that reads the request and never answers, dumps the
        program's core once the request has arrived, and returns it."""
        arrived = threading.Event()
        release = threading.Event()

        def silent(connection):
            read_request(connection)
            arrived.set()
            release.wait(60)

        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        with RawServer(silent) as server:
            config_text = config_text.replace(b"URL", server.url().encode())
            path = os.path.join(directory.name, "robot.yaml")
            with open(path, "wb") as file:
                file.write(config_text)
            args = ["-content", "waiting"]
            args += ["-conf", "/dev/stdin"] if from_stdin else ["-conf", path]
            words, executable = harness.command(args)
            process = subprocess.Popen(
                words, executable=executable,
                stdin=subprocess.PIPE if from_stdin else subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=harness.program_environment())
            if from_stdin:
                # Through a pipe: read as it comes, the buffer growing.
                process.stdin.write(config_text)
                process.stdin.close()
            try:
                self.assertTrue(arrived.wait(30), "the request never came")
                prefix = os.path.join(directory.name, "core")
                subprocess.run(["gcore", "-o", prefix, str(process.pid)],
                               check=True, capture_output=True, timeout=120)
                with open(f"{prefix}.{process.pid}", "rb") as core:
                    return core.read()
            finally:
                process.kill()
                process.stdin = None
                process.communicate()
                release.set()

    def test_no_slice_of_the_secret_outlives_the_signing(self):
        token = "tok" + secrets.token_hex(12)
        long_secret = "SEC" + secrets.token_hex(32)
        binary = secrets.token_bytes(48)
        cases = [
            ("short", secrets.token_hex(6), None, False),
            ("long", long_secret, None, False),
            ("longer than the block", "SEC" + secrets.token_hex(100), None,
             False),
            ("double-quoted", long_secret, '"{}"', False),
            ("!!binary", binary, "!!binary {}", False),
            ("piped in", long_secret, None, True),
        ]
        for name, secret, form, from_stdin in cases:
            with self.subTest(name):
                if isinstance(secret, bytes):
                    text = base64.b64encode(secret).decode()
                    # Both the bytes and their Base64 are the secret.
                    wanted = [secret, text.encode()]
                else:
                    text = secret
                    wanted = [secret.encode()]
                harness.remember_secret(wanted[0])
                value = form.format(text) if form else text
                core = self.dump_while_waiting(
                    f'webhook: "URL/robot/send?access_token={token}"\n'
                    f"secret: {value}\n".encode(), from_stdin)
                # The search finds what is still there: the address is.
                self.assertIn(token.encode(), core)
                for secret_bytes in wanted:
                    self.assertEqual(slices_found(core, secret_bytes), [])


if __name__ == "__main__":
    harness.main()
